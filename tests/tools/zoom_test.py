#!/usr/bin/env python3
"""capture --zoom/--pan: the delivered frames are the zoomed window of the source scaled to the
output size. Each frame is compared with ffmpeg's crop-and-scale (bilinear) of the same source
frame: luma PSNR at least 30 dB, and well below that against the unzoomed picture."""
import math
import os
import shutil
import subprocess
import sys
import tempfile

tool = sys.argv[1]
if not shutil.which("ffmpeg"):
    print("ffmpeg missing: skipped")
    sys.exit(0)

W, H = 640, 480


def lumas(path, width, height):
    data = open(path, "rb").read()
    at, frames = data.index(b"\n") + 1, []
    while at < len(data):
        at = data.index(b"\n", at) + 1
        frames.append(data[at:at + width * height])
        at += width * height * 2
    return frames


def psnr(a, b):
    se = sum((x - y) ** 2 for x, y in zip(a[::3], b[::3])) / len(a[::3])
    return 99.0 if se == 0 else 10 * math.log10(255 * 255 / se)


def run(*args):
    return subprocess.run([tool, *args], capture_output=True, text=True)


with tempfile.TemporaryDirectory() as work:
    state = os.path.join(work, "state")
    source = os.path.join(work, "source.y4m")
    # One still picture (smooth shapes), so every captured frame has the same reference.
    subprocess.run(["ffmpeg", "-v", "error", "-f", "lavfi", "-i", f"testsrc2=s={W}x{H}:r=30", "-vf",
                    "gblur=sigma=2,format=yuv422p", "-frames:v", "1", "-f", "yuv4mpegpipe", source], check=True)
    out = os.path.join(work, "zoomed.y4m")
    result = run("capture", "--format", "YUY2", "--size", f"{W}x{H}", "--frames", "6", "--fast", "--state", state,
                 "--source", source, "--zoom", "43", "--pan", "40,-20", "--out", out)
    assert result.returncode == 0, result.stderr
    # Zoom 43 of 640x480: scale 85/128, window 425 x 319; pan (40, -20) moves it to (146, 60).
    reference = os.path.join(work, "reference.y4m")
    subprocess.run(["ffmpeg", "-v", "error", "-i", source, "-vf",
                    f"crop=425:319:146:60,scale={W}:{H}:flags=bilinear,format=yuv422p", "-f", "yuv4mpegpipe",
                    reference], check=True)
    expected = lumas(reference, W, H)[0]
    unzoomed = lumas(source, W, H)[0]
    frames = lumas(out, W, H)
    assert len(frames) == 6
    figures = [psnr(f, expected) for f in frames]
    print("luma PSNR against ffmpeg's crop and scale: " + ", ".join(f"{p:.1f}" for p in figures) + " dB")
    assert min(figures) >= 30, figures
    assert max(psnr(f, unzoomed) for f in frames) < 25

    # A level beyond the size's largest is refused before any file is written.
    bad_out = os.path.join(work, "bad.y4m")
    bad = run("capture", "--format", "YUY2", "--size", f"{W}x{H}", "--frames", "2", "--fast", "--state", state,
              "--zoom", "87", "--out", bad_out)
    assert bad.returncode != 0 and "zoom level 87 is outside 0..86" in bad.stderr, bad.stderr
    assert not os.path.exists(bad_out)
    bad = run("capture", "--frames", "2", "--fast", "--state", state, "--pan", "4", "--out", bad_out)
    assert bad.returncode != 0 and "--pan" in bad.stderr, bad.stderr
print("zoom: ok")

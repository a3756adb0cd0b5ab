#!/usr/bin/env python3
"""capture --zoom/--pan: the delivered frames are the zoomed window of the source scaled to the
output size, in every output format the zoom reaches (YUY2 up to and above 480 rows, RGB24, I420
made from the camera's MJPEG). Each frame's luma is compared with ffmpeg's crop-and-scale
(bilinear) of the same source picture: PSNR at least MIN_PSNR dB (MIN_PSNR_RGB24 for RGB24), and
below MAX_UNZOOMED_PSNR
against the unzoomed picture. MJPEG frames are not zoomed by the driver: the request is refused
with a message that says so."""
import math
import os
import shutil
import subprocess
import sys
import tempfile

tool, raw_profile = sys.argv[1], sys.argv[2]
if not shutil.which("ffmpeg"):
    print("ffmpeg missing: skipped")
    sys.exit(0)

MIN_PSNR = 30.0           # dB, luma, against the zoomed reference
# RGB24's luma is taken back from R, G and B; where a bar's colour edge pairs one pixel's luma
# with its neighbour's chroma, the driver's conversion clips, which costs a few dB.
MIN_PSNR_RGB24 = 26.0
MAX_UNZOOMED_PSNR = 25.0  # dB, luma, against the whole picture scaled

# Zoom 43 with pan (40, -20). The scale is 128 - 43 = 85 (in 128ths); the window is the frame
# size x 85 / 128 rounded up, centred, moved by the pan, its origin rounded down to even:
#   640 x 480 frame (outputs 640x480 and 320x240):  425 x 319 at (320 - 213 + 40, 240 - 160 - 20)
#   1280 x 720 frame (output 1280x720):             850 x 479 at (640 - 425 + 40, 360 - 240 - 20)
WINDOW_480 = (425, 319, 146, 60)
WINDOW_720 = (850, 479, 254, 100)
CASES = [
    # camera, format, output size, source size, window
    ("built-in", "YUY2", (640, 480), (640, 480), WINDOW_480),
    ("built-in", "YUY2", (1280, 720), (1280, 720), WINDOW_720),
    ("built-in", "RGB24", (640, 480), (640, 480), WINDOW_480),
    ("profile", "RGB24", (1280, 720), (1280, 720), WINDOW_720),
    ("profile", "I420", (320, 240), (640, 480), WINDOW_480),
    ("profile", "I420", (640, 480), (640, 480), WINDOW_480),
]
FRAMES = 4


def run(*args):
    return subprocess.run([tool, *args], capture_output=True, text=True)


def ffmpeg(*args):
    return subprocess.run(["ffmpeg", "-v", "error", *args], check=True, capture_output=True).stdout


def write_source(path, w, h):
    """One still picture (smooth shapes), so every captured frame has the same reference."""
    ffmpeg("-f", "lavfi", "-i", f"testsrc2=s={w}x{h}:r=30", "-vf", "gblur=sigma=2,format=yuv422p", "-frames:v", "1",
           "-f", "yuv4mpegpipe", path)


def lumas(path, w, h, vf=None):
    """The luma planes of every frame of a picture file (or an image sequence pattern)."""
    args = ["-i", path] + (["-vf", vf] if vf else []) + ["-f", "rawvideo", "-pix_fmt", "gray", "-"]
    data = ffmpeg(*args)
    size = w * h
    return [data[i:i + size] for i in range(0, len(data) - size + 1, size)]


def bmp_lumas(pattern, w, h):
    """The driver's RGB24 is Y plus the chroma terms, without a change of range, so the luma
    weights of the same colour space give its Y back."""
    data = ffmpeg("-i", pattern, "-f", "rawvideo", "-pix_fmt", "rgb24", "-")
    size = w * h * 3
    frames = []
    for i in range(0, len(data) - size + 1, size):
        rgb = data[i:i + size]
        frames.append(bytes(min(255, (299 * rgb[k] + 587 * rgb[k + 1] + 114 * rgb[k + 2] + 500) // 1000)
                            for k in range(0, size, 3)))
    return frames


def psnr(a, b):
    se = sum((x - y) ** 2 for x, y in zip(a[::3], b[::3])) / len(a[::3])
    return 99.0 if se == 0 else 10 * math.log10(255 * 255 / se)


def captured_lumas(fmt, out, w, h):
    return bmp_lumas(os.path.join(out, "frame-%04d.bmp"), w, h) if fmt == "RGB24" else lumas(out, w, h)


with tempfile.TemporaryDirectory() as work:
    sources = {}
    for size in {c[3] for c in CASES}:
        sources[size] = os.path.join(work, f"source-{size[0]}x{size[1]}.y4m")
        write_source(sources[size], *size)
    for camera, fmt, (w, h), source_size, (cw, ch, cx, cy) in CASES:
        label = f"{camera} {fmt} {w}x{h}"
        source = sources[source_size]
        camera_args = ["--camera", raw_profile] if camera == "profile" else []
        out = os.path.join(work, f"{camera}-{fmt}-{w}x{h}" + ("" if fmt == "RGB24" else ".y4m"))
        result = run("capture", "--format", fmt, "--size", f"{w}x{h}", "--frames", str(FRAMES), "--fast", "--state",
                     os.path.join(work, camera + "-state"), "--source", source, "--zoom", "43", "--pan", "40,-20",
                     "--out", out, *camera_args)
        assert result.returncode == 0, f"{label}: {result.stderr}"
        expected = lumas(source, w, h, f"crop={cw}:{ch}:{cx}:{cy},scale={w}:{h}:flags=bilinear")[0]
        unzoomed = lumas(source, w, h, f"scale={w}:{h}:flags=bilinear")[0]
        frames = captured_lumas(fmt, out, w, h)
        assert len(frames) == FRAMES, f"{label}: {len(frames)} frames"
        figures = [psnr(f, expected) for f in frames]
        print(f"{label}: luma PSNR against ffmpeg's crop and scale: " +
              ", ".join(f"{p:.1f}" for p in figures) + " dB")
        assert min(figures) >= (MIN_PSNR_RGB24 if fmt == "RGB24" else MIN_PSNR), (label, figures)
        assert max(psnr(f, unzoomed) for f in frames) < MAX_UNZOOMED_PSNR, label

    state = os.path.join(work, "built-in-state")
    # A level beyond the size's largest is refused before any file is written.
    bad_out = os.path.join(work, "bad.y4m")
    bad = run("capture", "--format", "YUY2", "--size", "640x480", "--frames", "2", "--fast", "--state", state,
              "--zoom", "87", "--out", bad_out)
    assert bad.returncode != 0 and "zoom level 87 is outside 0..86" in bad.stderr, bad.stderr
    assert not os.path.exists(bad_out)
    bad = run("capture", "--frames", "2", "--fast", "--state", state, "--pan", "4", "--out", bad_out)
    assert bad.returncode != 0 and "--pan" in bad.stderr, bad.stderr
    # MJPEG frames leave the driver unzoomed: asking for a zoom says so and writes nothing.
    bad_out = os.path.join(work, "bad-mjpeg")
    bad = run("capture", "--format", "MJPEG", "--size", "640x480", "--frames", "2", "--fast", "--state", state,
              "--zoom", "43", "--out", bad_out)
    assert bad.returncode != 0 and "do not apply to MJPEG" in bad.stderr, bad.stderr
    assert not os.path.exists(bad_out)
print("zoom: ok")

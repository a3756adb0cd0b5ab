#!/usr/bin/env python3
"""Processed MJPEG frames come out at the size asked for with the right picture, at every MJPEG
size the built-in camera offers, also those wider than the driver's working frame (1600 and
more pixels). The mirror setting (custom property 0) makes the driver decode and encode every
frame again. Each delivered JPEG must have the requested size (ffprobe) and match ffmpeg's
scale of the camera's source picture by PSNR, in 4:4:4 YUV."""
import json
import os
import shutil
import subprocess
import sys
import tempfile

from pictures import ffmpeg_psnr, write_smooth_source

tool = sys.argv[1]
MIN_PSNR = 28.0  # dB; smooth content keeps scaler and JPEG differences small
SOURCE_W, SOURCE_H = 640, 480
MIRROR = "0"     # id of the mirror item in the custom property set
if not shutil.which("ffmpeg") or not shutil.which("ffprobe"):
    print("ffmpeg missing: skipped")
    sys.exit(0)


def run(*args):
    result = subprocess.run([tool, *args], capture_output=True, text=True)
    assert result.returncode == 0, f"{args}: {result.stderr}"
    return result.stdout


def mjpeg_sizes(state):
    pin = next(p for p in json.loads(run("info", "--json", "--state", state))["pins"] if p["name"] == "capture")
    sizes = []
    for r in pin["ranges"]:
        size = (r["width"], r["height"])
        if r["fourcc"] == "MJPG" and not r.get("outside_output_sizes") and size not in sizes:
            sizes.append(size)
    return sizes


def picture_size(path):
    out = subprocess.run(["ffprobe", "-v", "error", "-select_streams", "v:0", "-show_entries",
                          "stream=width,height", "-of", "csv=p=0", path], check=True, capture_output=True,
                         text=True).stdout
    w, h = out.strip().split(",")
    return int(w), int(h)


def psnr(captured, source, w, h):
    return ffmpeg_psnr(captured, source, f"scale={w}:{h}:flags=bicubic", "yuv444p")


with tempfile.TemporaryDirectory() as work:
    state = os.path.join(work, "state")
    source = os.path.join(work, "source.y4m")
    write_smooth_source(source, SOURCE_W, SOURCE_H)
    run("property", "--state", state, "set", "customprop", MIRROR, "1")
    assert json.loads(run("property", "--state", state, "get", "customprop", MIRROR, "--json"))["value"] == 1
    sizes = mjpeg_sizes(state)
    assert any(w > 1296 for w, _ in sizes), sizes
    assert (640, 480) in sizes, sizes
    failures = []
    for w, h in sizes:
        out = os.path.join(work, f"{w}x{h}")
        run("capture", "--format", "MJPEG", "--size", f"{w}x{h}", "--frames", "3", "--fast", "--state", state,
            "--source", source, "--out", out)
        frames = sorted(os.listdir(out))
        assert frames, f"{w}x{h}: no frames"
        for name in frames:
            path = os.path.join(out, name)
            got = picture_size(path)
            score = psnr(path, source, w, h) if got == (w, h) else 0.0
            print(f"MJPEG {w}x{h} {name}: {got[0]}x{got[1]}, {score:.1f} dB")
            if got != (w, h) or score < MIN_PSNR:
                failures.append((w, h, name, got, score))
    assert not failures, f"frames of the wrong size or picture: {failures}"
print("processed sizes: ok")

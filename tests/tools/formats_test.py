#!/usr/bin/env python3
"""Every data range the capture pin offers delivers the right picture.

For the built-in camera and for a camera given by a profile, every (format, size) of the capture
pin's data ranges is captured through lumacapctl (the real read path: camera, bus, driver,
processing, kernel-streaming client) from one known smooth picture, and a delivered frame is
compared with a reference that ffmpeg scales from the same picture. The comparison is made in
4:4:4 YUV (an RGB24 frame is converted back by ffmpeg), so that the driver's own colour
conversion coefficients cost little. PSNR must reach MIN_PSNR dB in each; a frame of zeros, a
picture in a corner of the frame or the wrong picture scores far below.
"""
import json
import os
import shutil
import subprocess
import sys
import tempfile

from pictures import ffmpeg_psnr, write_smooth_source

tool, raw_profile = sys.argv[1], sys.argv[2]
MIN_PSNR = 28.0  # dB, over all planes; smooth content keeps scaler, window and JPEG differences small
SOURCE_W, SOURCE_H = 640, 480
if not shutil.which("ffmpeg"):
    print("ffmpeg missing: skipped")
    sys.exit(0)


def capture_ranges(state, camera_args):
    out = subprocess.run([tool, "info", "--json", "--state", state, *camera_args], check=True,
                         capture_output=True, text=True).stdout
    pin = next(p for p in json.loads(out)["pins"] if p["name"] == "capture")
    names = {"YUY2": "YUY2", "MJPG": "MJPEG", "RGB24": "RGB24", "I420": "I420"}
    seen = []
    for r in pin["ranges"]:
        key = (names[r["fourcc"]], r["width"], r["height"])
        if key not in seen and not r.get("outside_output_sizes"):
            seen.append(key)
    return seen


# The driver's view of a 640 x 480 camera frame at the CIF sizes, when it converts to RGB24 or
# I420: the crop window its zoom geometry sets at zoom 0 (the output's 11:9 shape, 583 x 477 at
# (28, 0)), scaled to the output. Its YUY2 pipeline scales the whole frame at every size.
CIF_WINDOW = "crop=583:477:28:0,"


def reference_filter(fmt, w, h):
    """ffmpeg filter from the source picture to what the range should show: the picture scaled
    to the size (the camera scales its source to the sizes it streams; below 640x480 it streams
    640x480 and the driver scales that frame)."""
    window = CIF_WINDOW if fmt in ("RGB24", "I420") and (w, h) in ((176, 144), (352, 288)) else ""
    return f"{window}scale={w}:{h}:flags=bicubic"


def psnr(captured, source, fmt, w, h, pix_fmt):
    return ffmpeg_psnr(captured, source, reference_filter(fmt, w, h), pix_fmt)


def last_picture(fmt, out):
    if fmt == "MJPEG":
        return os.path.join(out, sorted(os.listdir(out))[-1])
    if fmt == "RGB24":
        return os.path.join(out, sorted(os.listdir(out))[-1])
    return out  # a .y4m; ffmpeg takes its first frame, every frame shows the same picture


def check_camera(work, label, camera_args):
    state = os.path.join(work, label + "-state")
    source = os.path.join(work, "source.y4m")
    ranges = capture_ranges(state, camera_args)
    assert ranges, label
    results = []
    for fmt, w, h in ranges:
        out = os.path.join(work, f"{label}-{fmt}-{w}x{h}")
        if fmt in ("YUY2", "I420"):
            out += ".y4m"
        run = subprocess.run([tool, "capture", "--format", fmt, "--size", f"{w}x{h}", "--frames", "2", "--fast",
                              "--state", state, "--source", source, "--out", out, *camera_args],
                             capture_output=True, text=True)
        assert run.returncode == 0, f"{label} {fmt} {w}x{h}: {run.stderr}"
        score = psnr(last_picture(fmt, out), source, fmt, w, h, "yuv444p")
        results.append((fmt, w, h, score))
        print(f"{label} {fmt} {w}x{h}: {score:.1f} dB")
    bad = [r for r in results if r[3] < MIN_PSNR]
    assert not bad, f"{label}: pictures below {MIN_PSNR} dB: {bad}"
    return {r[0] for r in results}


with tempfile.TemporaryDirectory() as work:
    write_smooth_source(os.path.join(work, "source.y4m"), SOURCE_W, SOURCE_H, frames=2)
    formats = check_camera(work, "built-in", [])
    assert {"YUY2", "MJPEG", "RGB24"} <= formats, formats
    formats = check_camera(work, "profile", ["--camera", raw_profile])
    assert {"YUY2", "MJPEG", "RGB24", "I420"} <= formats, formats
print("formats: ok")

#!/usr/bin/env python3
"""lumacapctl snapshot: the companion application's handshake with the driver gives a .bmp picture that
ffprobe opens at the stream's size and whose pixels match the camera's source picture converted by ffmpeg;
a snapshot that never comes, or a bad request, ends with a clear line, a non-zero exit and no picture."""
import json
import os
import shutil
import signal
import subprocess
import sys
import tempfile
import time

from pictures import make_source, psnr

tool = sys.argv[1]
if not shutil.which("ffprobe") or not shutil.which("ffmpeg"):
    print("ffmpeg/ffprobe missing: skipped")
    sys.exit(0)

# RGB PSNR of the snapshot against the source picture converted to rgb24 by ffmpeg. A YUY2 or I420
# frame differs only by the two colour conversions' rounding and the chroma upsampling, as does the
# driver's own RGB24 frame: 40 dB. An MJPEG frame also loses a little to the camera's encoder: 33 dB.
# The camera's JPEG carries the source's samples as they are, which a JPEG decoder reads as full
# range, and the driver's RGB24 conversion reads YUY2 samples the same way: their reference converts
# the source so too. A black, grey or colour-swapped picture scores below 7 dB on this source, an
# upside-down one 15 dB, one in the wrong range about 25 dB.
MIN_PSNR = 40.0
MIN_PSNR_JPEG = 33.0


def probe(path):
    out = subprocess.run(["ffprobe", "-v", "error", "-show_entries", "stream=width,height,pix_fmt,codec_name",
                          "-of", "json", path], check=True, capture_output=True, text=True).stdout
    return json.loads(out)["streams"][0]


def rgb(path, full_range=False):
    args = ["ffmpeg", "-v", "error", "-i", path, "-frames:v", "1", *(["-vf", "scale=in_range=full"] if full_range else []),
            "-f", "rawvideo", "-pix_fmt", "rgb24", "-"]
    return subprocess.run(args, check=True, capture_output=True).stdout


def snapshot(work, *args):
    return subprocess.run([tool, "snapshot", "--fast", "--state", os.path.join(work, "state"), *args],
                          capture_output=True, text=True)


with tempfile.TemporaryDirectory() as work:
    source = os.path.join(work, "source.y4m")
    make_source(source)
    # A camera whose few YUY2 sizes leave room in the format table for the formats the driver makes.
    small = os.path.join(work, "small.json")
    with open(small, "w") as f:
        json.dump({"descriptors": {"video": {"formats": [
            {"type": "yuy2", "frames": [{"width": 640, "height": 480, "intervals": [333333]},
                                        {"width": 320, "height": 240, "intervals": [333333]}]}]}}}, f)

    w, h = 640, 480
    cases = [  # format, camera profile, raw format in the driver's file, reference in full range, threshold
        ("YUY2", None, "YUY2", False, MIN_PSNR),
        ("MJPEG", None, "RGB24", True, MIN_PSNR_JPEG),
        ("I420", small, "I420", False, MIN_PSNR),
        ("RGB24", small, "RGB24", True, MIN_PSNR),
    ]
    for fmt, profile, raw, full_range, threshold in cases:
        out = os.path.join(work, f"snap-{fmt}.bmp")
        run = snapshot(work, "--format", fmt, "--size", f"{w}x{h}", "--out", out, "--source", source,
                       *(["--camera", profile] if profile else []))
        assert run.returncode == 0, (fmt, run.stderr)
        assert f"img2-001.raw: {w}x{h} {raw}" in run.stdout, run.stdout
        stream = probe(out)
        assert (stream["codec_name"], stream["width"], stream["height"], stream["pix_fmt"]) == ("bmp", w, h, "bgr24"), \
            (fmt, stream)
        # The driver's file is the camera's frame: its header and size hold together.
        with open(os.path.join(work, "state", "C", "img2-001.raw"), "rb") as f:
            header = f.read(24)
            assert header[0] == 24 and int.from_bytes(header[4:8], "little") == w, header
        score = psnr(rgb(out), rgb(source, full_range))
        print(f"{fmt} {w}x{h}: RGB PSNR {score:.1f} dB (at least {threshold})")
        assert score >= threshold, (fmt, score)

    # Bad requests, and a snapshot that never comes (drive C: of the state folder is a file, so the
    # driver cannot write the snapshot): one clear line, a non-zero exit, and no picture.
    blocked = os.path.join(work, "blocked")
    os.makedirs(blocked)
    open(os.path.join(blocked, "C"), "w").close()
    for args, message in [
        (["--size", "1000x700", "--out", "bad.bmp"], "offers no YUY2 1000x700"),
        (["--format", "NV12", "--out", "bad.bmp"], "bad value 'NV12'"),
        (["--out", "bad.png"], "written as .bmp files"),
        (["--out", "bad.bmp", "--state", blocked], "no snapshot came within 90 video frames"),
    ]:
        run = snapshot(work, *[os.path.join(work, a) if a.startswith("bad.") else a for a in args])
        assert run.returncode != 0, args
        lines = run.stderr.strip().splitlines()
        assert len(lines) == 1 and message in lines[0], (args, run.stderr)
    assert not [f for f in os.listdir(work) if f.startswith("bad")], os.listdir(work)

    # Ctrl-C while the application waits for the snapshot (on the real clock, on the folder where
    # none can come): exit 130 with a line saying so, and no picture.
    out = os.path.join(work, "stopped.bmp")
    process = subprocess.Popen([tool, "snapshot", "--state", blocked, "--out", out],
                               stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
    lock = os.path.join(blocked, "run.lock")
    deadline = time.time() + 30
    while time.time() < deadline and process.poll() is None:
        with open(lock) as f:
            if f.read() == f"{process.pid} snapshot\n":
                break
        time.sleep(0.01)
    process.send_signal(signal.SIGINT)
    stdout, stderr = process.communicate(timeout=60)
    assert process.returncode == 130 and stdout == "" and \
        stderr == "lumacapctl snapshot: interrupted after 0 of 1 snapshots (no picture written)\n", \
        (process.returncode, stdout, stderr)
    assert not os.path.exists(out)
print("snapshot: ok")

#!/usr/bin/env python3
"""lumacapctl run and capture: the files they write are read by ffprobe as the frames asked for."""
import json
import os
import shutil
import subprocess
import sys
import tempfile

tool = sys.argv[1]
if not shutil.which("ffprobe"):
    print("ffprobe missing: skipped")
    sys.exit(0)


def probe(path, *extra):
    out = subprocess.run(["ffprobe", "-v", "error", "-count_frames", "-show_entries",
                          "stream=width,height,nb_read_frames,pix_fmt,codec_name", "-of", "json", *extra, path],
                         check=True, capture_output=True, text=True).stdout
    return json.loads(out)["streams"][0]


with tempfile.TemporaryDirectory() as work:
    state = os.path.join(work, "state")
    # The main job, on the virtual clock.
    run = subprocess.run([tool, "run", "--fast", "--state", state, "--out", os.path.join(work, "capture")],
                         check=True, capture_output=True, text=True).stdout
    assert "30 frames delivered, 0 dropped" in run, run
    stream = probe(os.path.join(work, "capture", "capture.y4m"))
    assert (stream["width"], stream["height"], int(stream["nb_read_frames"]), stream["pix_fmt"]) == \
        (640, 480, 30, "yuv422p"), stream

    # MJPEG frames land as files, byte for byte as delivered.
    folder = os.path.join(work, "mjpeg")
    out = subprocess.run([tool, "capture", "--format", "MJPEG", "--size", "640x480", "--frames", "5", "--fast",
                          "--state", state, "--out", folder], check=True, capture_output=True, text=True).stdout
    assert "5 frames delivered" in out, out
    files = sorted(os.listdir(folder))
    assert files == [f"frame-{i:04d}.jpg" for i in range(1, 6)], files
    stream = probe(os.path.join(folder, files[0]))
    assert (stream["codec_name"], stream["width"], stream["height"]) == ("mjpeg", 640, 480), stream

    # Bad requests are refused with a message.
    bad = subprocess.run([tool, "capture", "--format", "YUY2", "--size", "123x45", "--frames", "1", "--fast",
                          "--state", state, "--out", folder], capture_output=True, text=True)
    assert bad.returncode != 0 and "offers no YUY2 123x45" in bad.stderr, bad.stderr
print("capture: ok")

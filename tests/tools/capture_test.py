#!/usr/bin/env python3
"""lumacapctl run and capture: the files they write are read by ffprobe as the frames asked for."""
import json
import os
import re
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

    # The camera's frame counter is its test pattern's: a source's pictures carry none, even when
    # they are the pattern's own with frames left out (every third frame kept here).
    full = os.path.join(work, "full.y4m")
    subprocess.run([tool, "capture", "--fast", "--state", state, "--frames", "30", "--out", full], check=True,
                   capture_output=True)
    with open(full, "rb") as f:
        data = f.read()
    body = data.index(b"\n") + 1
    size = len(b"FRAME\n") + 640 * 480 * 2
    decimated = os.path.join(work, "decimated.y4m")
    with open(decimated, "wb") as f:
        f.write(data[:body] + b"".join(data[at:at + size] for at in range(body, len(data), 3 * size)))
    out = subprocess.run([tool, "capture", "--fast", "--state", state, "--frames", "10", "--source", decimated,
                          "--out", os.path.join(work, "from-source.y4m")], check=True, capture_output=True,
                         text=True).stdout
    assert "10 frames delivered, 0 dropped (presentation-time gaps 0, driver drop count 0)" in out, out

    # MJPEG frames land as files, byte for byte as delivered.
    folder = os.path.join(work, "mjpeg")
    out = subprocess.run([tool, "capture", "--format", "MJPEG", "--size", "640x480", "--frames", "5", "--fast",
                          "--state", state, "--out", folder], check=True, capture_output=True, text=True).stdout
    assert "5 frames delivered" in out, out
    files = sorted(os.listdir(folder))
    assert files == [f"frame-{i:04d}.jpg" for i in range(1, 6)], files
    stream = probe(os.path.join(folder, files[0]))
    assert (stream["codec_name"], stream["width"], stream["height"]) == ("mjpeg", 640, 480), stream

    # The formats the driver makes: RGB24 as .bmp files, I420 as a 4:2:0 .y4m, from a camera whose
    # few YUY2 sizes leave room in the format table for both.
    profile = os.path.join(work, "small.json")
    with open(profile, "w") as f:
        json.dump({"descriptors": {"video": {"formats": [
            {"type": "yuy2", "frames": [{"width": 640, "height": 480, "intervals": [333333]},
                                        {"width": 320, "height": 240, "intervals": [333333]}]},
            {"type": "mjpeg", "frames": [{"width": 1024, "height": 576, "intervals": [333333]}]}]}}}, f)
    common = ["--frames", "3", "--fast", "--state", state, "--camera", profile]
    folder = os.path.join(work, "rgb24")
    out = subprocess.run([tool, "capture", "--format", "RGB24", "--size", "320x240", "--out", folder, *common],
                         check=True, capture_output=True, text=True).stdout
    assert "3 frames delivered" in out, out
    files = sorted(os.listdir(folder))
    assert files == [f"frame-{i:04d}.bmp" for i in range(1, 4)], files
    stream = probe(os.path.join(folder, files[0]))
    assert (stream["codec_name"], stream["width"], stream["height"], stream["pix_fmt"]) == \
        ("bmp", 320, 240, "bgr24"), stream
    y4m = os.path.join(work, "i420.y4m")
    subprocess.run([tool, "capture", "--format", "I420", "--size", "640x480", "--out", y4m, *common], check=True,
                   capture_output=True)
    stream = probe(y4m)
    assert (stream["width"], stream["height"], int(stream["nb_read_frames"]), stream["pix_fmt"]) == \
        (640, 480, 3, "yuv420p"), stream

    # A size the camera offers but the driver cannot deliver: info marks it, capture says why.
    described = json.loads(subprocess.run([tool, "info", "--json", "--state", state, "--camera", profile],
                                          check=True, capture_output=True, text=True).stdout)
    marked = {(r["fourcc"], r["width"], r["height"]) for p in described["pins"] for r in p["ranges"]
              if r.get("outside_output_sizes")}
    assert marked == {("MJPG", 1024, 576)}, marked
    text = subprocess.run([tool, "info", "--state", state, "--camera", profile], check=True, capture_output=True,
                          text=True).stdout
    assert "MJPG  1024x576  30 fps  (not one of the driver's output sizes" in text, text
    refused = subprocess.run([tool, "capture", "--format", "MJPEG", "--size", "1024x576", "--out", folder, *common],
                             capture_output=True, text=True)
    assert refused.returncode == 1 and "not one of the driver's output sizes" in refused.stderr, refused.stderr

    # A folder starts afresh: the frame files of an earlier capture (either kind) go first, one
    # line says how many, and files that are not frame files stay.
    folder = os.path.join(work, "reused")
    os.makedirs(folder)
    kept = ["notes.txt", "frame-0001.png", "frame-12.jpg", "frame-123.jpg", "frame-0003.jpg.bak", "frame-00x1.jpg"]
    for name in kept:
        open(os.path.join(folder, name), "w").close()
    os.makedirs(os.path.join(folder, "frame-0009.jpg"))  # a folder, not a frame file
    kept.append("frame-0009.jpg")
    runs = [
        # (format, size, frames, camera, frame files removed (not the one the first frame replaces),
        #  extension and size of the frames left)
        ("MJPEG", "640x480", 8, [], 0, (".jpg", 640, 480)),
        ("MJPEG", "320x240", 3, [], 7, (".jpg", 320, 240)),
        ("RGB24", "320x240", 2, ["--camera", profile], 3, (".bmp", 320, 240)),
        ("RGB24", "640x480", 1, ["--camera", profile], 1, (".bmp", 640, 480)),
    ]
    for fmt, size, frames, camera, removed, (extension, width, height) in runs:
        out = subprocess.run([tool, "capture", "--format", fmt, "--size", size, "--frames", str(frames), "--fast",
                              "--state", state, "--out", folder, *camera], check=True, capture_output=True,
                             text=True).stdout
        said = [line for line in out.splitlines() if line.startswith("removed ")]
        expected = [f"removed {removed} frame file{'s' if removed > 1 else ''} of an earlier capture from {folder}"]
        assert said == (expected if removed else []), (fmt, size, out)
        frames_left = sorted(name for name in os.listdir(folder) if name not in kept)
        assert frames_left == [f"frame-{i:04d}{extension}" for i in range(1, frames + 1)], (fmt, size, frames_left)
        for name in frames_left:
            stream = probe(os.path.join(folder, name))
            assert (stream["width"], stream["height"]) == (width, height), (fmt, size, name, stream)
        assert sorted(set(os.listdir(folder)) & set(kept)) == sorted(kept), os.listdir(folder)

    # The built-in camera's formats fill the driver's format table before the I420 rows: the
    # refusal says so and names the profile that offers I420, which does.
    refused = subprocess.run([tool, "capture", "--format", "I420", "--size", "640x480", "--frames", "1", "--fast",
                              "--state", state, "--out", os.path.join(work, "none.y4m")], capture_output=True,
                             text=True)
    lines = refused.stderr.strip().splitlines()
    assert refused.returncode == 1 and len(lines) == 1, refused.stderr
    named = re.search(r"--camera (\S+)\)$", lines[0])
    assert "offers no I420 640x480" in lines[0] and "60-row format table is full" in lines[0] and named, lines[0]
    source_root = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..")
    described = json.loads(subprocess.run([tool, "info", "--json", "--state", state, "--camera",
                                           os.path.join(source_root, named.group(1))],
                                          check=True, capture_output=True, text=True).stdout)
    assert any(r["fourcc"] == "I420" and (r["width"], r["height"]) == (640, 480)
               for p in described["pins"] for r in p["ranges"]), named.group(1)
    assert not os.path.exists(os.path.join(work, "none.y4m"))

    # Bad requests are refused with a message.
    bad = subprocess.run([tool, "capture", "--format", "YUY2", "--size", "123x45", "--frames", "1", "--fast",
                          "--state", state, "--out", folder], capture_output=True, text=True)
    assert bad.returncode != 0 and "offers no YUY2 123x45" in bad.stderr, bad.stderr
print("capture: ok")

#!/usr/bin/env python3
"""lumacapctl still: stills taken beside a running capture of a known picture open in ffprobe at the size
asked, and their pixels match the picture scaled by ffmpeg; an MJPEG still is the JPEG the camera made, ending at
its end-of-image marker; bad requests leave no file behind."""
import json
import os
import re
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

# Luma PSNR of a still against the source picture scaled by ffmpeg (bilinear) to the still's size.
# A YUY2 still at the source's size is the camera's frame as it is: 40 dB. A JPEG one at that size
# loses a little to the encoder: 35 dB. One scaled up (the camera by nearest neighbour, ffmpeg
# bilinear) differs at every edge of this busy picture: 30 dB. A black, grey or shifted picture
# scores below 15 dB on this source.
MIN_PSNR_SAME_SIZE = 40.0
MIN_PSNR_JPEG = 35.0
MIN_PSNR_SCALED = 30.0


def probe(path):
    out = subprocess.run(["ffprobe", "-v", "error", "-count_frames", "-show_entries",
                          "stream=width,height,nb_read_frames,codec_name", "-of", "json", path],
                         check=True, capture_output=True, text=True).stdout
    return json.loads(out)["streams"][0]


def luma(path, pix_fmt, width, height, scale=False):
    """The Y plane as stored, without range or colour conversion."""
    args = ["ffmpeg", "-v", "error", "-i", path, "-frames:v", "1"]
    if scale:
        args += ["-vf", f"scale={width}:{height}:flags=bilinear"]
    args += ["-f", "rawvideo", "-pix_fmt", pix_fmt, "-"]
    data = subprocess.run(args, check=True, capture_output=True).stdout
    return data[:width * height]


def still(work, *args):
    return subprocess.run([tool, "still", "--fast", "--state", os.path.join(work, "state"), *args],
                          capture_output=True, text=True)


with tempfile.TemporaryDirectory() as work:
    source = os.path.join(work, "source.y4m")
    make_source(source)

    cases = [  # format, size, stored pixel format, threshold
        ("YUY2", (640, 480), "yuv422p", MIN_PSNR_SAME_SIZE),
        ("YUY2", (1280, 720), "yuv422p", MIN_PSNR_SCALED),
        ("MJPEG", (640, 480), "yuvj422p", MIN_PSNR_JPEG),
        ("MJPEG", (1280, 720), "yuvj422p", MIN_PSNR_SCALED),
    ]
    for fmt, (w, h), pix_fmt, threshold in cases:
        out = os.path.join(work, f"still-{fmt}-{w}x{h}" + (".jpg" if fmt == "MJPEG" else ".y4m"))
        run = still(work, "--format", fmt, "--size", f"{w}x{h}", "--out", out, "--source", source)
        assert run.returncode == 0, run.stderr
        assert "1 still taken beside" in run.stdout and ", 0 dropped" in run.stdout, run.stdout
        stream = probe(out)
        expected = ("mjpeg" if fmt == "MJPEG" else "rawvideo", w, h, 1)
        assert (stream["codec_name"], stream["width"], stream["height"], int(stream["nb_read_frames"])) == expected, \
            (fmt, stream)
        if fmt == "MJPEG":
            # The JPEG as the camera made it: it ends at its end-of-image marker, with no padding.
            with open(out, "rb") as f:
                jpeg = f.read()
            assert jpeg.startswith(b"\xff\xd8") and jpeg.endswith(b"\xff\xd9"), (fmt, w, h, jpeg[-8:].hex())
        score = psnr(luma(out, pix_fmt, w, h), luma(source, "yuv420p", w, h, scale=True))
        print(f"{fmt} {w}x{h}: luma PSNR {score:.1f} dB (at least {threshold})")
        assert score >= threshold, (fmt, w, h, score)

    # A camera whose dedicated stills are wider than the frame the driver's zoom crops from (1296
    # pixels): the still is processed whole, at its own size, and is the camera's picture.
    profile = os.path.join(work, "large-stills.json")
    with open(profile, "w") as f:
        json.dump({"descriptors": {"transport_stream": None, "video": {"still_method": 2, "formats": [
            {"type": "yuy2", "frames": [{"width": 640, "height": 480, "intervals": [333333]},
                                        {"width": 1600, "height": 1200, "intervals": [2000000]}],
             "stills": [[640, 480], [1600, 1200]]}]}}}, f)
    large_source = os.path.join(work, "large-source.y4m")
    make_source(large_source, 1600, 1200)
    out = os.path.join(work, "large-still.y4m")
    run = still(work, "--camera", profile, "--format", "YUY2", "--size", "1600x1200", "--out", out,
                "--source", large_source)
    assert run.returncode == 0, run.stderr
    stream = probe(out)
    assert (stream["width"], stream["height"], int(stream["nb_read_frames"])) == (1600, 1200, 1), stream
    score = psnr(luma(out, "yuv422p", 1600, 1200), luma(large_source, "yuv420p", 1600, 1200))
    print(f"YUY2 1600x1200 dedicated still: luma PSNR {score:.1f} dB (at least {MIN_PSNR_SAME_SIZE})")
    assert score >= MIN_PSNR_SAME_SIZE, score

    # Several stills in one run: one file each, numbered.
    out = os.path.join(work, "burst.jpg")
    run = still(work, "--format", "MJPEG", "--size", "640x480", "--out", out, "--count", "3", "--source", source)
    assert run.returncode == 0, run.stderr
    files = sorted(f for f in os.listdir(work) if f.startswith("burst"))
    assert files == ["burst-1.jpg", "burst-2.jpg", "burst-3.jpg"], files
    for f in files:
        assert probe(os.path.join(work, f))["codec_name"] == "mjpeg"
        with open(os.path.join(work, f), "rb") as jpeg:
            assert jpeg.read().endswith(b"\xff\xd9"), f

    # Ctrl-C once the first of many stills is written (on the real clock): exit 130 with a line
    # saying how far the run came, and that many whole stills, listed, with nothing after them.
    out = os.path.join(work, "stopped", "cut.jpg")
    process = subprocess.Popen([tool, "still", "--state", os.path.join(work, "state"), "--format", "MJPEG",
                                "--size", "640x480", "--out", out, "--count", "1000", "--source", source],
                               stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
    first = os.path.join(work, "stopped", "cut-1.jpg")
    deadline = time.time() + 60
    while time.time() < deadline and not os.path.exists(first) and process.poll() is None:
        time.sleep(0.01)
    process.send_signal(signal.SIGINT)
    stdout, stderr = process.communicate(timeout=60)
    stopped = re.fullmatch(r"lumacapctl still: interrupted after (\d+) of 1000 stills\n", stderr)
    assert process.returncode == 130 and stopped, (process.returncode, stderr)
    count = int(stopped.group(1))
    files = [os.path.join(work, "stopped", f"cut-{i}.jpg") for i in range(1, count + 1)]
    assert count >= 1 and sorted(os.listdir(os.path.dirname(out))) == sorted(os.path.basename(f) for f in files), \
        (count, os.listdir(os.path.dirname(out)))
    assert stdout.splitlines()[:-1] == files and stdout.splitlines()[-1].startswith(
        f"{count} still{'' if count == 1 else 's'} taken beside"), stdout
    for f in files:
        assert probe(f)["codec_name"] == "mjpeg", f
        with open(f, "rb") as jpeg:
            assert jpeg.read().endswith(b"\xff\xd9"), f
    score = psnr(luma(files[0], "yuvj422p", 640, 480), luma(source, "yuv420p", 640, 480, scale=True))
    assert score >= MIN_PSNR_JPEG, score

    # Bad requests: a clear line, a non-zero exit, and no file.
    for args, message in [
        (["--format", "YUY2", "--size", "800x600", "--out", "bad.y4m"], "offers no YUY2 still of 800x600"),
        (["--format", "MJPEG", "--size", "640x480", "--out", "bad.png"], "written as .jpg files"),
        (["--format", "NV12", "--size", "640x480", "--out", "bad.y4m"], "bad value 'NV12'"),
        (["--format", "YUY2", "--out", "bad.y4m"], "--size is required"),
    ]:
        run = still(work, *[os.path.join(work, a) if a.startswith("bad.") else a for a in args])
        assert run.returncode != 0, args
        lines = run.stderr.strip().splitlines()
        assert len(lines) == 1 and message in lines[0], (args, run.stderr)
    assert not [f for f in os.listdir(work) if f.startswith("bad")], os.listdir(work)
print("still: ok")

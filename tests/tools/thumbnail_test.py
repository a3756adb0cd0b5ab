#!/usr/bin/env python3
"""lumacapctl register and thumbnail: the plug-in registered in a state folder makes, for a JPEG photo and for a
4:2:2 .y4m one, a BMP thumbnail at the size the ratio gives that ffprobe opens without a word and whose pixels
match the photo scaled down by ffmpeg; the photo sent (the JPEG, or the .y4m frame as YUY2) comes out byte
for byte; ratio 0 gives no thumbnail."""
import os
import shutil
import subprocess
import sys
import tempfile

from pictures import psnr

tool = sys.argv[1]
if not shutil.which("ffprobe") or not shutil.which("ffmpeg"):
    print("ffmpeg/ffprobe missing: skipped")
    sys.exit(0)

# RGB PSNR of a thumbnail against ffmpeg's area downscale of the photo. From a .y4m photo the plug-in's
# YUY2 path gives 45 dB; from a JPEG its own decode and colour reading give 30 dB. A grey or black picture
# scores about 6 dB on this source.
MIN_PSNR = {"jpg": 27.0, "y4m": 40.0}


def rgb(path, width, height, scale=False):
    args = ["ffmpeg", "-v", "error", "-i", path, "-frames:v", "1"]
    if scale:
        args += ["-vf", f"scale={width}:{height}:flags=area"]
    args += ["-f", "rawvideo", "-pix_fmt", "rgb24", "-"]
    return subprocess.run(args, check=True, capture_output=True).stdout


def run(*args):
    return subprocess.run([tool, *args], capture_output=True, text=True)


with tempfile.TemporaryDirectory() as work:
    state = os.path.join(work, "state")
    registered = run("register", "--state", state)
    assert registered.returncode == 0, registered.stderr
    assert os.path.isfile(os.path.join(state, "hkcr.reg")), registered.stdout

    cases = [  # photo kind (its extension), ffmpeg output options, ratio, thumbnail size
        ("jpg", ["-pix_fmt", "yuvj422p", "-q:v", "2"], 4, (160, 120)),
        ("y4m", ["-pix_fmt", "yuv422p"], 2, (320, 240)),
        ("Y4M", ["-pix_fmt", "yuv422p", "-f", "yuv4mpegpipe"], 2, (320, 240)),  # extensions in any case
    ]
    for kind, encode, ratio, (w, h) in cases:
        photo = os.path.join(work, f"photo.{kind}")
        subprocess.run(["ffmpeg", "-v", "error", "-f", "lavfi", "-i", "testsrc2=size=640x480:rate=30", "-frames:v", "1",
                        *encode, photo], check=True)
        thumb, through = os.path.join(work, f"thumb-{kind}.bmp"), os.path.join(work, f"through.{kind}")
        made = run("thumbnail", photo, "--ratio", str(ratio), "--state", state, "--out", thumb, "--photo-out", through)
        assert made.returncode == 0, made.stderr
        assert "passed through unchanged" in made.stdout and f"thumbnail: {w}x{h} ARGB32" in made.stdout, made.stdout
        if kind == "jpg":
            with open(photo, "rb") as f:
                sent = f.read()
        else:  # a .y4m photo is sent as its frame in YUY2
            sent = subprocess.run(["ffmpeg", "-v", "error", "-i", photo, "-f", "rawvideo", "-pix_fmt", "yuyv422", "-"],
                                  check=True, capture_output=True).stdout
        with open(through, "rb") as f:
            assert f.read() == sent, kind
        probe = subprocess.run(["ffprobe", "-v", "warning", "-show_entries", "stream=codec_name,width,height",
                                "-of", "csv=p=0", thumb], capture_output=True, text=True, check=True)
        assert probe.stderr == "" and probe.stdout.strip() == f"bmp,{w},{h}", (kind, probe.stdout, probe.stderr)
        score = psnr(rgb(thumb, w, h), rgb(photo, w, h, scale=True))
        least = MIN_PSNR[kind.lower()]
        print(f"{kind} photo, ratio {ratio}: {w}x{h} thumbnail, RGB PSNR {score:.1f} dB (at least {least})")
        assert score >= least, (kind, score)

    none = run("thumbnail", os.path.join(work, "photo.jpg"), "--ratio", "0", "--state", state,
               "--out", os.path.join(work, "none.bmp"))
    assert none.returncode == 0 and "thumbnail: none" in none.stdout, none.stdout + none.stderr
    assert not os.path.exists(os.path.join(work, "none.bmp"))
print("thumbnail: ok")

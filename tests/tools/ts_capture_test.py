#!/usr/bin/env python3
"""lumacapctl capture --format TS: the camera's own transport stream comes through byte for byte;
H.264 frames multiplexed by the driver decode to the source's pictures; the video pin streams
beside the transport-stream pin without losing a frame."""
import json
import os
import shutil
import subprocess
import sys
import tempfile

tool = sys.argv[1]
if not shutil.which("ffprobe") or not shutil.which("ffmpeg"):
    print("ffmpeg missing: skipped")
    sys.exit(0)
encoders = subprocess.run(["ffmpeg", "-hide_banner", "-encoders"], capture_output=True, text=True).stdout
if "libx264" not in encoders:
    print("no H.264 encoder in ffmpeg: skipped")
    sys.exit(0)

PACKET = 188


def run(*args, ok=True):
    result = subprocess.run([tool, "capture", "--format", "TS", "--fast", *args], capture_output=True, text=True)
    if ok:
        assert result.returncode == 0, result.stderr
    return result


def probe(path):
    """Codec and decoded frame count of each stream."""
    out = subprocess.run(["ffprobe", "-v", "error", "-count_frames", "-show_entries",
                          "stream=codec_name,nb_read_frames", "-of", "json", path],
                         check=True, capture_output=True, text=True).stdout
    return [[s["codec_name"], s["nb_read_frames"]] for s in json.loads(out)["streams"]]


def frame_hashes(path, frames):
    """MD5 of each decoded picture (ffmpeg's own decoder)."""
    out = subprocess.run(["ffmpeg", "-v", "error", "-i", path, "-frames:v", str(frames), "-f", "framemd5", "-"],
                         check=True, capture_output=True, text=True).stdout
    return [line.split(",")[-1].strip() for line in out.splitlines() if not line.startswith("#")]


def y4m_frame_numbers(path):
    """The camera's pattern writes each frame's number as 24 blocks along the top band."""
    data = open(path, "rb").read()
    header_end = data.index(b"\n")
    words = data[:header_end].split()
    width = int(next(w for w in words if w.startswith(b"W"))[1:])
    height = int(next(w for w in words if w.startswith(b"H"))[1:])
    band = max(16, (height // 10) & ~7)
    block = (width // 26) & ~1
    frame_bytes = width * height * 2  # planar 4:2:2
    numbers = []
    at = header_end + 1
    while at < len(data):
        at = data.index(b"\n", at) + 1
        luma = data[at:at + width * height]
        at += frame_bytes

        def mean(i):
            x0 = i * block
            xs = range(x0 + block // 4, x0 + (3 * block + 3) // 4)
            ys = range(band // 4, 3 * band // 4)
            return sum(luma[y * width + x] for y in ys for x in xs) / (len(xs) * len(ys))
        assert mean(0) > 160 and mean(1) < 96, "no frame-number band"
        n = 0
        for i in range(24):
            n = (n << 1) | (1 if mean(i + 2) > 125 else 0)
        numbers.append(n)
    return numbers


with tempfile.TemporaryDirectory() as work:
    def path(name):
        return os.path.join(work, name)

    source = ["-f", "lavfi", "-i", "testsrc2=size=320x240:rate=30", "-frames:v", "40", "-c:v", "libx264",
              "-g", "10", "-bf", "0", "-pix_fmt", "yuv420p"]
    subprocess.run(["ffmpeg", "-v", "error", *source, "-f", "h264", path("src.h264")], check=True)
    subprocess.run(["ffmpeg", "-v", "error", *source, "-f", "mpegts", path("src.ts")], check=True)
    reference = frame_hashes(path("src.h264"), 40)

    # The camera's own transport stream: the file's first 12 frames, byte for byte.
    run("--frames", "12", "--source", path("src.ts"), "--state", path("s1"), "--out", path("pass.ts"))
    captured = open(path("pass.ts"), "rb").read()
    original = open(path("src.ts"), "rb").read()
    assert len(captured) % PACKET == 0 and 0 < len(captured) < len(original), len(captured)
    assert captured == original[:len(captured)], "the pass-through changed the camera's bytes"
    assert probe(path("pass.ts")) == [["h264", "12"]], probe(path("pass.ts"))
    assert frame_hashes(path("pass.ts"), 12) == reference[:12]

    # H.264 frames multiplexed by the driver: one H.264 stream, every frame, decoded cleanly to
    # the source's pictures.
    run("--frames", "20", "--source", path("src.h264"), "--state", path("s2"), "--out", path("mux.ts"))
    assert probe(path("mux.ts")) == [["h264", "20"]], probe(path("mux.ts"))
    decode = subprocess.run(["ffmpeg", "-v", "error", "-i", path("mux.ts"), "-f", "null", "-"],
                            capture_output=True, text=True)
    assert decode.returncode == 0 and decode.stderr == "", decode.stderr
    assert frame_hashes(path("mux.ts"), 20) == reference[:20]

    # Both pins at once, in both driver builds: the video pin's frames follow each other.
    for build in ("win10", "legacy"):
        out = run("--frames", "30", "--source", path("src.h264"), "--with-video", "--size", "640x480",
                  "--build", build, "--state", path("s3-" + build), "--out", path("both.ts")).stdout
        assert "video: 30 frames delivered, 0 dropped" in out, out
        assert probe(path("both.ts")) == [["h264", "30"]], probe(path("both.ts"))
        numbers = y4m_frame_numbers(path("both.y4m"))
        assert len(numbers) == 30, numbers
        assert numbers == list(range(numbers[0], numbers[0] + 30)), numbers

    # Bad sources are refused with a message.
    open(path("bad.ts"), "wb").write(b"\x47" + bytes(100))
    bad = run("--frames", "1", "--source", path("bad.ts"), "--state", path("s4"), "--out", path("x.ts"), ok=False)
    assert bad.returncode != 0 and "188-byte packets" in bad.stderr, bad.stderr
    bad = run("--frames", "1", "--source", path("missing.h264"), "--state", path("s4"), "--out", path("x.ts"), ok=False)
    assert bad.returncode != 0 and "missing.h264" in bad.stderr, bad.stderr
print("ts capture: ok")

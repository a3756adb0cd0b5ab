#!/usr/bin/env python3
"""lumacapctl capture --format TS, in three parts (each its own test):

builtin   the camera's own stream, in both driver builds, alone and beside the video pin: ffmpeg
          decodes it without an error line, 30 frames spaced exactly, each the camera's pattern
          frame of the same number (as its YUY2 frames show it) within 30 dB PSNR;
sources   a .ts source comes through byte for byte; H.264 frames multiplexed by the driver decode
          to the source's pictures; the video pin streams beside the transport-stream pin;
refusals  sources the camera could not send, a stream without video, the cable pulled, Ctrl-C,
          privacy on and options that do not apply: exit status, message and the files left;
unplug    the cable pulled after every frame count below --frames: the file holds exactly that many
          frames, however many frames the read that completed them carried (with none, no file);
          a pull due at --frames itself never comes and the capture ends whole; with the video pin
          beside it and no frame to go out, no video frame goes out either, run after run."""
import concurrent.futures
import json
import os
import random
import re
import shutil
import signal
import subprocess
import sys
import tempfile
import time

tool = sys.argv[1]
part = sys.argv[2] if len(sys.argv) > 2 else "all"
if not shutil.which("ffprobe") or not shutil.which("ffmpeg"):
    print("ffmpeg missing: skipped")
    sys.exit(0)
encoders = subprocess.run(["ffmpeg", "-hide_banner", "-encoders"], capture_output=True, text=True).stdout
have_x264 = "libx264" in encoders

PACKET = 188
NULL_PACKET = bytes([0x47, 0x1F, 0xFF, 0x10]) + b"\xff" * 184
MIN_PSNR = 30.0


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


def presentation_times(path):
    out = subprocess.run(["ffprobe", "-v", "error", "-show_entries", "packet=pts", "-of", "csv=p=0", path],
                         check=True, capture_output=True, text=True).stdout
    return [int(line.strip(",")) for line in out.split() if line.strip(",")]


def frame_hashes(path, frames):
    """MD5 of each decoded picture (ffmpeg's own decoder)."""
    out = subprocess.run(["ffmpeg", "-v", "error", "-i", path, "-frames:v", str(frames), "-f", "framemd5", "-"],
                         check=True, capture_output=True, text=True).stdout
    return [line.split(",")[-1].strip() for line in out.splitlines() if not line.startswith("#")]


def clean_decode(path):
    """ffmpeg decodes the whole file with no error line."""
    decode = subprocess.run(["ffmpeg", "-v", "error", "-i", path, "-f", "null", "-"], capture_output=True, text=True)
    assert decode.returncode == 0 and decode.stderr == "", decode.stderr


def y4m_frames(path):
    """The header line and each frame's planes (4:2:2: the camera's YUY2, or a decode to it)."""
    data = open(path, "rb").read()
    header_end = data.index(b"\n")
    words = data[:header_end].split()
    width = int(next(w for w in words if w.startswith(b"W"))[1:])
    height = int(next(w for w in words if w.startswith(b"H"))[1:])
    frame_bytes = width * height * 2
    frames = []
    at = header_end + 1
    while at < len(data):
        at = data.index(b"\n", at) + 1
        frames.append(data[at:at + frame_bytes])
        at += frame_bytes
    return data[:header_end + 1], width, height, frames


def frame_number(planes, width, height):
    """The camera's pattern writes each frame's number as 24 blocks along the top band."""
    band = max(16, (height // 10) & ~7)
    block = (width // 26) & ~1

    def mean(i):
        x0 = i * block
        xs = range(x0 + block // 4, x0 + (3 * block + 3) // 4)
        ys = range(band // 4, 3 * band // 4)
        return sum(planes[y * width + x] for y in ys for x in xs) / (len(xs) * len(ys))
    assert mean(0) > 160 and mean(1) < 96, "no frame-number band"
    n = 0
    for i in range(24):
        n = (n << 1) | (1 if mean(i + 2) > 125 else 0)
    return n


def y4m_frame_numbers(path):
    _, width, height, frames = y4m_frames(path)
    return [frame_number(f, width, height) for f in frames]


def count_frames(path):
    if not os.path.exists(path) or os.path.getsize(path) == 0:
        return 0
    return int(probe(path)[0][1])


def builtin(work):
    def path(name):
        return os.path.join(work, name)

    # The pattern as the camera's YUY2 frames show it, by frame number.
    subprocess.run([tool, "capture", "--format", "YUY2", "--size", "640x480", "--frames", "40", "--fast",
                    "--state", path("s-yuy2"), "--out", path("pattern.y4m")], check=True, capture_output=True)
    header, width, height, frames = y4m_frames(path("pattern.y4m"))
    pattern = {frame_number(f, width, height): f for f in frames}
    assert all(n in pattern for n in range(30)), sorted(pattern)

    for build in ("win10", "legacy"):
        for extra in ([], ["--with-video", "--size", "640x480"]):
            label = build + (" with video" if extra else "")
            name = "own-%s-%d" % (build, len(extra))
            out = run("--frames", "30", "--build", build, "--state", path("s-" + name), "--out", path(name + ".ts"),
                      *extra).stdout
            assert "30 transport-stream frames" in out, (label, out)
            ts = path(name + ".ts")
            clean_decode(ts)
            assert probe(ts) == [["h264", "30"]], (label, probe(ts))
            times = presentation_times(ts)
            assert [b - a for a, b in zip(times, times[1:])] == [3000] * 29, (label, times)
            # Each decoded picture: its number read back, and the YUY2 frame of that number beside it.
            subprocess.run(["ffmpeg", "-v", "error", "-i", ts, "-pix_fmt", "yuv422p", "-f", "yuv4mpegpipe", "-strict",
                            "-1", path(name + "-decoded.y4m")], check=True)
            numbers = y4m_frame_numbers(path(name + "-decoded.y4m"))
            assert numbers == list(range(30)), (label, numbers)
            with open(path(name + "-reference.y4m"), "wb") as reference:
                reference.write(header)
                for n in numbers:
                    reference.write(b"FRAME\n" + pattern[n])
            stats = subprocess.run(["ffmpeg", "-v", "error", "-i", path(name + "-decoded.y4m"), "-i",
                                    path(name + "-reference.y4m"), "-lavfi", "psnr=stats_file=-", "-f", "null", "-"],
                                   check=True, capture_output=True, text=True).stdout
            psnr = [float(m) for m in re.findall(r"psnr_avg:([0-9.]+|inf)", stats.replace("inf", "99"))]
            assert len(psnr) == 30 and min(psnr) >= MIN_PSNR, (label, psnr)
            if extra:
                assert "video: 30 frames delivered, 0 dropped" in out, (label, out)
                video = y4m_frame_numbers(path(name + ".y4m"))
                assert video == list(range(video[0], video[0] + 30)), (label, video)
    print("built-in stream: decodes, 30 frames within %.0f dB of the pattern, both builds, with video too" % MIN_PSNR)


def sources(work):
    if not have_x264:
        print("no H.264 encoder in ffmpeg: sources skipped")
        return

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
    clean_decode(path("mux.ts"))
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
    print("sources: pass-through, driver multiplexing and both pins: ok")


def refusals(work):
    rng = random.Random(21)

    def path(name):
        return os.path.join(work, name)

    def write(name, data):
        with open(path(name), "wb") as f:
            f.write(data)
        return path(name)

    def packet(pid, start, payload):
        return bytes([0x47, (0x40 if start else 0) | (pid >> 8), pid & 0xFF, 0x10]) + payload + \
            b"\xff" * (184 - len(payload))

    write("nulls.ts", NULL_PACKET * 50)
    write("random-packets.ts", b"".join(b"\x47" + rng.randbytes(187) for _ in range(50)))
    write("pid0.ts", b"".join(packet(0, True, rng.randbytes(184)) for _ in range(50)))
    # One video frame start, then 6 MB without one: at 116 bytes a microframe no new frame
    # comes within 5 seconds.
    write("sparse.ts", packet(0x100, True, bytes([0, 0, 1, 0xE0, 0, 0, 0x80, 0, 0])) + NULL_PACKET * 32000)
    write("slow.json", b'{"descriptors": {"transport_stream": {"packet_sizes": ["0x0080"]}}}')
    write("random.h264", rng.randbytes(20000))
    write("no-start-codes.h264", bytes(b | 1 for b in rng.randbytes(20000)))
    write("start-codes-only.h264", b"\x00\x00\x00\x01" * 1000)
    run("--frames", "10", "--state", path("s-own"), "--out", path("own.ts"))
    shutil.copy(path("own.ts"), path("renamed.h264"))
    if have_x264:
        subprocess.run(["ffmpeg", "-v", "error", "-f", "lavfi", "-i", "testsrc2=size=320x240:rate=30", "-frames:v",
                        "30", "-c:v", "libx264", "-bf", "3", "-f", "h264", path("b-frames.h264")], check=True)

    no_video = "carries no video stream"
    no_unit = "no access unit carries a parameter set and a slice"
    cases = [
        # (label, options, exit status, message, files left in the output folder: name -> frames)
        ("50 null packets", ["--source", path("nulls.ts")], 1, "nulls.ts " + no_video, {}),
        ("random packets", ["--source", path("random-packets.ts")], 1, "random-packets.ts " + no_video, {}),
        ("PID 0 junk", ["--source", path("pid0.ts")], 1, "pid0.ts " + no_video, {}),
        ("no new video frame", ["--source", path("sparse.ts"), "--camera", path("slow.json")], 1,
         "no transport stream came within 5 seconds", {}),
        ("20 KB of random bytes", ["--source", path("random.h264")], 1, "random.h264 is not an H.264 stream", {}),
        ("no start codes", ["--source", path("no-start-codes.h264")], 1, no_unit, {}),
        ("start codes only", ["--source", path("start-codes-only.h264")], 1, no_unit, {}),
        ("a .ts named .h264", ["--source", path("renamed.h264")], 1, "renamed.h264 is an MPEG-2 transport stream", {}),
        ("B-frames", ["--source", path("b-frames.h264")], 1, "b-frames.h264 has B-frames", {}),
        ("cable pulled", ["--unplug-after", "3"], 1, "unplugged (surprise removal) after 3 of 10", {"out.ts": 3}),
        ("cable pulled, with video", ["--unplug-after", "3", "--with-video"], 1,
         "unplugged (surprise removal) after 3 of 10", {"out.ts": 3, "out.y4m": None}),
        ("cable pulled at once", ["--unplug-after", "0"], 1, "after 0 of 10", {}),
        ("--scene", ["--scene", "dark"], 2, "--scene does not apply to a transport stream", {}),
        ("--zoom", ["--zoom", "2"], 2, "zoom and pan do not apply to TS", {}),
    ]
    failures = []
    for label, options, status, message, files in cases:
        if "b-frames.h264" in " ".join(options) and not have_x264:
            continue
        folder = path("out-" + re.sub(r"\W+", "-", label))
        os.makedirs(folder)
        result = run("--frames", "10", "--state", path("s-" + os.path.basename(folder)),
                     "--out", os.path.join(folder, "out.ts"), *options, ok=False)
        left = {name: count_frames(os.path.join(folder, name)) if name.endswith(".ts") else None
                for name in os.listdir(folder)}
        lines = result.stderr.strip().splitlines()
        ok = result.returncode == status and len(lines) == 1 and message in lines[0] and left == files
        print("  %-26s exit %d, %s, left %s%s" % (label, result.returncode, lines, left, "" if ok else "  <- WRONG"))
        if not ok:
            failures.append(label)

    # Ctrl-C on the real clock: exit 130, what was stopped said, the whole frames kept.
    process = subprocess.Popen([tool, "capture", "--format", "TS", "--frames", "1000", "--state", path("s-int"),
                                "--out", path("interrupted.ts")], stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                               text=True)
    time.sleep(2)
    process.send_signal(signal.SIGINT)
    stdout, stderr = process.communicate(timeout=30)
    said = re.search(r"interrupted after (\d+) of 1000 transport-stream frames", stderr)
    ok = process.returncode == 130 and said and count_frames(path("interrupted.ts")) == int(said.group(1)) and \
        ("%s transport-stream frames" % said.group(1)) in stdout
    print("  %-26s exit %d, %r%s" % ("Ctrl-C", process.returncode, stderr.strip(), "" if ok else "  <- WRONG"))
    if not ok:
        failures.append("Ctrl-C")

    # Privacy on, set in an earlier run: the driver withholds the transport stream, so the capture
    # ends at once with one line saying so and how to turn it off, and leaves no file; with
    # privacy off again the same state captures.
    folder = path("out-privacy")
    os.makedirs(folder)
    subprocess.run([tool, "set", "privacy=1", "--state", path("s-privacy")], check=True, capture_output=True)
    result = run("--frames", "10", "--with-video", "--state", path("s-privacy"),
                 "--out", os.path.join(folder, "out.ts"), ok=False)
    lines = result.stderr.strip().splitlines()
    ok = result.returncode == 1 and len(lines) == 1 and "privacy is on" in lines[0] and \
        "set privacy=0" in lines[0] and os.listdir(folder) == []
    print("  %-26s exit %d, %s, left %s%s" % ("privacy on", result.returncode, lines, os.listdir(folder),
                                             "" if ok else "  <- WRONG"))
    if not ok:
        failures.append("privacy on")
    subprocess.run([tool, "set", "privacy=0", "--state", path("s-privacy")], check=True, capture_output=True)
    result = run("--frames", "3", "--state", path("s-privacy"), "--out", os.path.join(folder, "out.ts"), ok=False)
    if result.returncode != 0 or count_frames(os.path.join(folder, "out.ts")) != 3:
        print("  privacy off again: exit %d, %s  <- WRONG" % (result.returncode, result.stderr.strip()))
        failures.append("privacy off again")
    assert not failures, failures
    print("refusals: ok")


def unplug(work):
    """--unplug-after N for every N below --frames 10 and a few below 30 (one read may carry
    several frames, up to the last), and --unplug-after 0 with the video pin, several times."""
    def capture(label, frames, after, *extra):
        folder = os.path.join(work, label)
        os.makedirs(folder)
        result = run("--frames", str(frames), "--unplug-after", str(after), "--state", os.path.join(folder, "state"),
                     "--out", os.path.join(folder, "out.ts"), *extra, ok=False)
        return folder, result

    def check(frames, after, *extra):
        label = "%d-of-%d%s" % (after, frames, "-video-%d" % extra[-1] if extra else "")
        folder, result = capture(label, frames, after, *(extra[:-1] if extra else ()))
        ts = os.path.join(folder, "out.ts")
        lines = result.stderr.strip().splitlines()
        problems = []
        if after == frames:  # due once the last frame is in: never pulled
            if result.returncode != 0 or lines:
                problems.append("exit %d, %s" % (result.returncode, lines))
        elif result.returncode != 1 or len(lines) != 1 or \
                "unplugged (surprise removal) after %d of %d transport-stream frames" % (after, frames) not in lines[0]:
            problems.append("exit %d, %s" % (result.returncode, lines))
        if "%d transport-stream frames" % after not in result.stdout.splitlines():
            problems.append("stdout %r" % result.stdout)
        if count_frames(ts) != after or (after == 0 and os.path.exists(ts)):
            problems.append("%d frames in the file%s" % (count_frames(ts), " (an empty file)" if after == 0 else ""))
        elif after:
            decode = subprocess.run(["ffmpeg", "-v", "error", "-i", ts, "-f", "null", "-"], capture_output=True,
                                    text=True)
            if decode.returncode != 0 or decode.stderr:
                problems.append("decode: " + decode.stderr.strip())
        if extra:
            video = os.path.join(folder, "out.y4m")
            if os.path.exists(video) or "video: 0 frames delivered" not in result.stdout:
                problems.append("a video file written (%s), stdout %r" % (os.path.exists(video), result.stdout))
        return label, problems

    jobs = [(10, n) for n in range(11)] + [(30, n) for n in (1, 20, 28, 29, 30)] + \
        [(10, 0, "--with-video", i) for i in range(3)]
    with concurrent.futures.ThreadPoolExecutor(max_workers=4) as pool:
        results = list(pool.map(lambda job: check(*job), jobs))
    for label, problems in results:
        print("  %-16s %s" % (label, "; ".join(problems) or "ok"))
    failed = [label for label, problems in results if problems]
    assert not failed, failed
    print("unplug: ok")


with tempfile.TemporaryDirectory() as work:
    for name, body in (("builtin", builtin), ("sources", sources), ("refusals", refusals), ("unplug", unplug)):
        if part in (name, "all"):
            os.makedirs(os.path.join(work, name))
            body(os.path.join(work, name))
print("ts capture (%s): ok" % part)

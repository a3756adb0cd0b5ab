#!/usr/bin/env python3
"""lumacapctl capture tells the rate the camera streams, not the one asked for.

The driver may commit a longer frame interval than the data range asked (the raw-descriptor
profile streams 15 fps when 30 is asked). For every kind of output, the interval committed on
the wire, read by tshark from the run's --trace (the streaming interface's VS_COMMIT SET_CUR),
is the one the .y4m header carries; presentation-time gaps are counted against it, so frames
that all came at the committed rate count 0 dropped; and the summary names both rates when
they differ, and neither when the driver streams what was asked."""
import os
import re
import shutil
import subprocess
import sys
import tempfile

tool, raw_profile = sys.argv[1], sys.argv[2]
if not shutil.which("tshark"):
    print("tshark missing: skipped")
    sys.exit(0)

FRAMES = 10
# A camera with a transport stream whose driver commits 15 fps for YUY2 640x480 at 30: the
# minimum interval the driver takes from its frame-interval list is the 666666 of the default
# YUY2 frame's list.
SLOW_TS_CAMERA = """{"descriptors": {"video": {"formats": [
 {"type": "mjpeg", "default_frame": 1, "frames": [{"width": 640, "height": 480, "intervals": [333333, 666666]}]},
 {"type": "yuy2", "default_frame": 2, "frames": [{"width": 640, "height": 480, "intervals": [333333, 666666]},
                                                 {"width": 320, "height": 240, "intervals": [333333]}]}]}}}"""


def committed_intervals(pcap):
    """dwFrameInterval of each VS_COMMIT SET_CUR to a streaming interface: {interface: [interval]}."""
    out = subprocess.run(["tshark", "-r", pcap, "-Y",
                          "usbvideo.setup.bRequest == 1 && usbvideo.control.selector == 2 && "
                          "usbvideo.control.interface >= 1 && usb.urb_type == 'S'",
                          "-T", "fields", "-e", "usbvideo.control.interface", "-e", "usbvideo.frame.interval"],
                         check=True, capture_output=True, text=True).stdout
    commits = {}
    for line in out.splitlines():
        interface, interval = line.split("\t")
        commits.setdefault(int(interface, 0), []).append(int(interval))
    return commits


def y4m_rate(path):
    with open(path, "rb") as f:
        header = f.readline().decode()
    found = re.search(r" F(\d+):(\d+) ", header)
    assert found, header
    return int(found.group(1)), int(found.group(2))


def fps_text(interval):
    return "%.3g" % (1e7 / interval)


with tempfile.TemporaryDirectory() as work:
    slow_ts = os.path.join(work, "slow-ts.json")
    with open(slow_ts, "w") as f:
        f.write(SLOW_TS_CAMERA)
    raw = ["--camera", raw_profile]
    cases = [
        # (label, options, .y4m written (None: a folder), summary line prefix, rate asked, interval
        # the camera's descriptors make the driver commit)
        ("raw YUY2", [*raw, "--format", "YUY2"], "out.y4m", "", 30, 666666),
        ("raw I420", [*raw, "--format", "I420"], "out.y4m", "", 30, 666666),
        ("raw MJPEG", [*raw, "--format", "MJPEG"], None, "", 30, 666666),
        ("raw RGB24", [*raw, "--format", "RGB24"], None, "", 30, 666666),
        ("raw YUY2, 15 asked", [*raw, "--format", "YUY2", "--fps", "15"], "out.y4m", "", 15, 666666),
        ("built-in YUY2", ["--format", "YUY2"], "out.y4m", "", 30, 333333),
        ("TS with video", ["--camera", slow_ts, "--format", "TS", "--with-video"], "out.y4m", "video: ", 30, 666666),
    ]
    failures = []
    for label, options, y4m, prefix, asked, premise in cases:
        folder = os.path.join(work, re.sub(r"\W+", "-", label))
        os.makedirs(folder)
        out = os.path.join(folder, "out.ts" if "TS" in options else (y4m or "frames"))
        pcap = os.path.join(folder, "trace.pcap")
        run = subprocess.run([tool, "capture", "--size", "640x480", "--frames", str(FRAMES), "--fast",
                              "--state", os.path.join(folder, "state"), "--trace", pcap, "--out", out, *options],
                             capture_output=True, text=True)
        problems = []
        video_commits = committed_intervals(pcap).get(1, []) if run.returncode == 0 else []
        if run.returncode != 0:
            problems.append("exit %d: %s" % (run.returncode, run.stderr.strip()))
        elif video_commits[-1:] != [premise]:
            problems.append("committed %s on the wire, not the %d this case is about" % (video_commits, premise))
        else:
            committed = video_commits[-1]
            if y4m and y4m_rate(os.path.join(folder, y4m)) != (10000000, committed):
                problems.append("header rate %d:%d, committed %d" % (*y4m_rate(os.path.join(folder, y4m)), committed))
            summary = prefix + "%d frames delivered, 0 dropped" % FRAMES
            lines = [line for line in run.stdout.splitlines() if line.startswith(summary)]
            differs = fps_text(committed) != str(asked)
            note = "(the driver streams %s fps; %s was asked)" % (fps_text(committed), asked)
            if len(lines) != 1:
                problems.append("no summary line %r in %r" % (summary, run.stdout))
            elif ("was asked" in lines[0]) != differs or (differs and note not in lines[0]):
                problems.append("summary %r for %s fps streamed, %s asked" % (lines[0], fps_text(committed), asked))
        print("  %-20s %s" % (label, "; ".join(problems) or "ok"))
        if problems:
            failures.append(label)
    assert not failures, failures
print("capture rate: ok")

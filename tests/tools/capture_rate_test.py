#!/usr/bin/env python3
"""lumacapctl capture tells the rate the camera committed, not the one asked for.

The driver may probe another frame interval than the data range asked (the raw-descriptor
profile is probed at 15 fps when 30 is asked), and the camera may answer the probe with yet
another one, which the driver then commits. For every kind of output, the interval committed on
the wire, read by tshark from the run's --trace (the streaming interface's VS_COMMIT SET_CUR),
is the one the .y4m header carries; presentation-time gaps are counted against it, so frames
that all came at the committed rate count 0 dropped; the summary names both rates when they
differ, and neither when the camera streams what was asked; and under --fast, a figure that
outruns the camera's clock is told as run time, beside the committed rate."""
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

# Cameras that correct the driver's probe. The driver's minimum interval comes from the frame
# after the default one (320x240 here), so a 640x480 capture asked faster than it is probed at
# that minimum, an interval the 640x480 frame does not list; the camera answers with the nearest
# one it has, and the driver commits that answer.
#   Faster: 640x480 lists 666666 only, the probe asks 2000000, the camera answers 666666.
YUY2_FASTER = ('{"type": "yuy2", "frames": [{"width": 640, "height": 480, "intervals": [666666]}, '
               '{"width": 320, "height": 240, "intervals": [2000000]}]}')
#   Slower: the probe asks 800000 (320x240's second interval), the nearest of 640x480's is 1000000.
YUY2_SLOWER = ('{"type": "yuy2", "default_frame": 2, "frames": [{"width": 640, "height": 480, "intervals": '
               '[333333, 1000000]}, {"width": 320, "height": 240, "intervals": [333333, 800000]}]}')
#   Faster than asked: 320x240 is negotiated as 640x480, and its 10 fps is probed as 640x480's
#   interval below the first longer one, 25 fps, which the camera commits.
YUY2_SCALED_FASTER = ('{"type": "yuy2", "frames": [{"width": 640, "height": 480, "intervals": [400000, 2000000]}, '
                      '{"width": 320, "height": 240, "intervals": [1000000]}]}')
MJPEG_ONE = '{"type": "mjpeg", "frames": [{"width": 640, "height": 480, "intervals": [666666]}]}'
MJPEG_TWO = '{"type": "mjpeg", "frames": [{"width": 640, "height": 480, "intervals": [333333, 1000000]}]}'


def camera(*formats):
    return '{"descriptors": {"video": {"formats": [%s]}}}' % ", ".join(formats)


CORRECTING = {
    "yuy2-faster": camera(YUY2_FASTER),
    "yuy2-slower": camera(YUY2_SLOWER),
    "mjpeg-faster": camera(YUY2_FASTER, MJPEG_ONE),
    "mjpeg-slower": camera(YUY2_SLOWER, MJPEG_TWO),
    "yuy2-scaled-faster": camera(YUY2_SCALED_FASTER),
}


def wire_intervals(pcap, selector):
    """dwFrameInterval of each SET_CUR of VS_PROBE (selector 1) or VS_COMMIT (2) to a streaming
    interface: {interface: [interval]}."""
    out = subprocess.run(["tshark", "-r", pcap, "-Y",
                          "usbvideo.setup.bRequest == 1 && usbvideo.control.selector == %d && "
                          "usbvideo.control.interface >= 1 && usb.urb_type == 'S'" % selector,
                          "-T", "fields", "-e", "usbvideo.control.interface", "-e", "usbvideo.frame.interval"],
                         check=True, capture_output=True, text=True).stdout
    sets = {}
    for line in out.splitlines():
        interface, interval = line.split("\t")
        sets.setdefault(int(interface, 0), []).append(int(interval))
    return sets


def y4m_rate(path):
    with open(path, "rb") as f:
        header = f.readline().decode()
    found = re.search(r" F(\d+):(\d+) ", header)
    assert found, header
    return int(found.group(1)), int(found.group(2))


def fps_text(interval):
    """A rate as people write it: 30, 12.5, 29.97."""
    return ("%.2f" % (1e7 / interval)).rstrip("0").rstrip(".")


def summary_problems(line, committed, asked, given, fast):
    """What is wrong with a summary line for frames committed at `committed`, `asked` fps (with
    --fps when `given`, else the format's default rate)."""
    problems = []
    differs = fps_text(committed) != str(asked)
    other = "%s was asked" % asked if given else "the default rate is %s" % asked
    note = "(the driver streams %s fps; %s)" % (fps_text(committed), other)
    if ("driver streams" in line) != differs or (differs and note not in line):
        problems.append("summary %r for %s fps committed, %s asked" % (line, fps_text(committed), asked))
    figure = re.search(r", ([\d.]+) frames per second", line)
    if figure:  # the transport stream's video line has no figure
        outruns = fast and float(figure.group(1)) > 1e7 / committed
        clock = "frames per second of run time (the camera's clock: %s fps)" % fps_text(committed)
        if (clock in line) != outruns or ("run time" in line) != outruns:
            problems.append("summary %r: figure of %s the camera's %s fps clock%s" % (
                line, "above" if outruns else "at most", fps_text(committed), "" if fast else " in real time"))
    return problems


def capture(work, label, options, y4m, prefix, asked, probed, premise, fast=True, size="640x480"):
    """One capture with its --trace: the wire's probe and commit are the case's premise, and
    the .y4m header, the loss count and the summary follow the commit."""
    folder = os.path.join(work, re.sub(r"\W+", "-", label))
    os.makedirs(folder)
    out = os.path.join(folder, "out.ts" if "TS" in options else (y4m or "frames"))
    pcap = os.path.join(folder, "trace.pcap")
    run = subprocess.run([tool, "capture", "--size", size, "--frames", str(FRAMES), *(["--fast"] if fast else []),
                          "--state", os.path.join(folder, "state"), "--trace", pcap, "--out", out, *options],
                         capture_output=True, text=True)
    if run.returncode != 0:
        return ["exit %d: %s" % (run.returncode, run.stderr.strip())]
    probes, commits = wire_intervals(pcap, 1).get(1, []), wire_intervals(pcap, 2).get(1, [])
    if commits[-1:] != [premise] or (probed and probes[-1:] != [probed]):
        return ["probed %s and committed %s on the wire, not the %s and %d this case is about" % (
            probes, commits, probed, premise)]
    committed = commits[-1]
    problems = []
    if y4m and y4m_rate(os.path.join(folder, y4m)) != (10000000, committed):
        problems.append("header rate %d:%d, committed %d" % (*y4m_rate(os.path.join(folder, y4m)), committed))
    # On the real clock a busy machine may lose frames; on the virtual one none is lost.
    summary = prefix + "%d frames delivered, %s" % (FRAMES, "0 dropped" if fast else "")
    lines = [line for line in run.stdout.splitlines() if line.startswith(summary)]
    if len(lines) != 1:
        problems.append("no summary line %r in %r" % (summary, run.stdout))
    else:
        problems += summary_problems(lines[0], committed, asked, "--fps" in options, fast)
    return problems


def paths(work, profiles):
    out = {}
    for name, text in profiles.items():
        out[name] = os.path.join(work, name + ".json")
        with open(out[name], "w") as f:
            f.write(text)
    return out


with tempfile.TemporaryDirectory() as work:
    profile = paths(work, dict(CORRECTING, **{"slow-ts": SLOW_TS_CAMERA}))
    raw = ["--camera", raw_profile]
    cases = [
        # (label, options, .y4m written (None: a folder), summary line prefix, rate asked,
        # interval probed (None: not checked), interval the camera commits)
        ("raw YUY2", [*raw, "--format", "YUY2"], "out.y4m", "", 30, None, 666666),
        ("raw I420", [*raw, "--format", "I420"], "out.y4m", "", 30, None, 666666),
        ("raw MJPEG", [*raw, "--format", "MJPEG"], None, "", 30, None, 666666),
        ("raw RGB24", [*raw, "--format", "RGB24"], None, "", 30, None, 666666),
        ("raw YUY2, 15 asked", [*raw, "--format", "YUY2", "--fps", "15"], "out.y4m", "", 15, None, 666666),
        ("built-in YUY2", ["--format", "YUY2"], "out.y4m", "", 30, None, 333333),
        ("TS with video", ["--camera", profile["slow-ts"], "--format", "TS", "--with-video"], "out.y4m", "video: ", 30,
         None, 666666),
        # The camera corrects the probe: the commit is its answer.
        ("YUY2 corrected faster", ["--camera", profile["yuy2-faster"], "--format", "YUY2"], "out.y4m", "", 15,
         2000000, 666666),
        ("YUY2 corrected slower", ["--camera", profile["yuy2-slower"], "--format", "YUY2", "--fps", "30"], "out.y4m",
         "", 30, 800000, 1000000),
        ("MJPEG corrected faster", ["--camera", profile["mjpeg-faster"], "--format", "MJPEG"], None, "", 15, 2000000,
         666666),
        ("MJPEG corrected slower", ["--camera", profile["mjpeg-slower"], "--format", "MJPEG", "--fps", "30"], None, "",
         30, 800000, 1000000),
        ("I420 corrected faster", ["--camera", profile["yuy2-faster"], "--format", "I420"], "out.y4m", "", 15,
         2000000, 666666),
    ]
    failures = []
    for label, options, y4m, prefix, asked, probed, premise in cases:
        problems = capture(work, label, options, y4m, prefix, asked, probed, premise)
        print("  %-24s %s" % (label, "; ".join(problems) or "ok"))
        if problems:
            failures.append(label)
    # The camera streams faster than asked, at a size the driver scales: the header and the
    # summary tell the rate committed, not the 320x240 range's.
    problems = capture(work, "YUY2 320x240 committed faster", ["--camera", profile["yuy2-scaled-faster"],
                       "--format", "YUY2"], "out.y4m", "", 10, 400000, 400000, size="320x240")
    print("  %-24s %s" % ("320x240 faster", "; ".join(problems) or "ok"))
    if problems:
        failures.append("320x240 faster")
    # On the camera's own clock the figure is the camera's pace: never told as run time.
    problems = capture(work, "real time", ["--format", "YUY2"], "out.y4m", "", 30, None, 333333,
                       fast=False)
    print("  %-24s %s" % ("real time", "; ".join(problems) or "ok"))
    if problems:
        failures.append("real time")
    assert not failures, failures
print("capture rate: ok")

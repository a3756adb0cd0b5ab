#!/usr/bin/env python3
"""Privacy through lumacapctl: with `set privacy=1` run first on the same state folder, no picture the
driver hands out shows the camera's scene. Captures in every format (I420 through the raw-descriptor
camera, YUY2 also from a camera whose frames the driver copies as they came), stills in both formats the
command line takes and snapshots of every format, in both driver builds: each picture matches the
privacy picture at its size and differs clearly from the same picture taken with privacy off. The
transport stream with privacy on: the command line refuses it (the driver's side of it, a pin that
hands out no camera bytes, is tested through the driver's own client).

The reference is the privacy picture as a YUY2 640x480 capture with privacy on delivers it (that
path has always shown it), scaled by ffmpeg to each size. Pictures are compared by their luma: the
Y plane as stored for YUY2, I420 and JPEG files, and for the .bmp files of RGB24 captures and snapshots
the full-range luma of their RGB, which is how the driver made that RGB from its YUV."""
import concurrent.futures
import json
import os
import shutil
import subprocess
import sys
import tempfile

from pictures import make_source, psnr

tool = sys.argv[1]
if not shutil.which("ffmpeg"):
    print("ffmpeg missing: skipped")
    sys.exit(0)

# Against the reference a privacy picture scores about 38 dB or more (ffmpeg's bilinear scaler and
# the driver's differ a little at the icon's edges, JPEG and the snapshot's colour conversions a
# little more); the camera's busy source picture scores about 13 dB, and so does a privacy picture
# against the same picture taken with privacy off. The same picture twice scores infinite dB.
MIN_PSNR_PRIVACY = 25.0
MAX_PSNR_SCENE = 20.0
RAW_PROFILE = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "camera", "profiles",
                           "usb2-camera-raw.json")
COPYING_PROFILE = {"chip": {"large_transfer": False}}


def run(state, verb, *args, camera=None, build="win10"):
    extra = ["--camera", camera] if camera else []
    return subprocess.run([tool, verb, "--fast", "--state", state, "--build", build, *extra, *args],
                          capture_output=True, text=True, timeout=240)


def read_luma(path, width, height):
    """The Y plane of a .y4m, .jpg or .bmp picture (the first frame), or of a folder's last picture."""
    if os.path.isdir(path):
        path = os.path.join(path, sorted(os.listdir(path))[-1])
    if path.endswith(".bmp"):
        rgb = subprocess.run(["ffmpeg", "-v", "error", "-i", path, "-frames:v", "1", "-f", "rawvideo", "-pix_fmt",
                              "rgb24", "-"], check=True, capture_output=True).stdout
        return bytes(min(255, int(0.299 * rgb[i] + 0.587 * rgb[i + 1] + 0.114 * rgb[i + 2] + 0.5))
                     for i in range(0, width * height * 3, 3))
    # The stored pixel format keeps the samples as they are.
    stored = {".jpg": "yuvj422p", ".y4m": "yuv422p"}[os.path.splitext(path)[1]]
    if path.endswith(".y4m"):
        with open(path, "rb") as f:
            if b"C420" in f.readline():
                stored = "yuv420p"
    y = subprocess.run(["ffmpeg", "-v", "error", "-i", path, "-frames:v", "1", "-f", "rawvideo", "-pix_fmt", stored,
                        "-"], check=True, capture_output=True).stdout
    return y[:width * height]


def reference_luma(reference, width, height):
    """The privacy picture (a 640x480 capture) scaled by ffmpeg to width x height."""
    return subprocess.run(["ffmpeg", "-v", "error", "-i", reference, "-frames:v", "1", "-vf",
                           f"scale={width}:{height}:flags=bilinear", "-f", "rawvideo", "-pix_fmt", "yuv422p", "-"],
                          check=True, capture_output=True).stdout[:width * height]


# The pictures taken in each run: (camera, kind, format, width, height). Kinds: capture, still, snapshot.
CASES = [
    ("built-in", "capture", "YUY2", 640, 480),
    ("built-in", "capture", "YUY2", 320, 240),
    ("built-in", "capture", "MJPEG", 640, 480),
    ("built-in", "capture", "MJPEG", 320, 240),
    ("built-in", "capture", "RGB24", 640, 480),
    ("built-in", "capture", "RGB24", 176, 144),
    ("raw", "capture", "I420", 640, 480),
    ("raw", "capture", "I420", 320, 240),
    ("copying", "capture", "YUY2", 640, 480),
    ("built-in", "still", "YUY2", 640, 480),
    ("built-in", "still", "YUY2", 1280, 720),
    ("built-in", "still", "MJPEG", 640, 480),
    ("built-in", "still", "MJPEG", 1280, 720),
    ("built-in", "snapshot", "YUY2", 640, 480),
    ("built-in", "snapshot", "MJPEG", 640, 480),
    ("raw", "snapshot", "RGB24", 640, 480),
    ("raw", "snapshot", "I420", 640, 480),
]


def take(work, state, camera, kind, fmt, width, height, build):
    """Takes one picture; its path."""
    name = f"{kind}-{fmt}-{width}x{height}"
    if kind == "capture":
        out = os.path.join(state, name + (".y4m" if fmt in ("YUY2", "I420") else ""))
        args = ["--format", fmt, "--size", f"{width}x{height}", "--frames", "3"]
    elif kind == "still":
        out = os.path.join(state, name + (".jpg" if fmt == "MJPEG" else ".y4m"))
        args = ["--format", fmt, "--size", f"{width}x{height}"]
    else:
        out = os.path.join(state, name + ".bmp")
        args = ["--format", fmt, "--size", f"{width}x{height}"]
    result = run(state, kind, *args, "--out", out, "--source", os.path.join(work, "source.y4m"), camera=camera,
                 build=build)
    assert result.returncode == 0, (build, kind, fmt, width, height, result.stderr)
    return out


def camera_path(work, camera):
    return {"built-in": None, "raw": RAW_PROFILE, "copying": os.path.join(work, "copying.json")}[camera]


def run_state(work, build, camera, privacy):
    """All cases of one camera in one state folder (runs on a state folder go one at a time); the
    pictures by case."""
    state = os.path.join(work, f"{build}-{camera}-{'on' if privacy else 'off'}")
    os.makedirs(state)
    profile = camera_path(work, camera)
    result = run(state, "set", f"privacy={1 if privacy else 0}", camera=profile, build=build)
    assert result.returncode == 0, result.stderr
    pictures = {}
    for case in CASES:
        if case[0] == camera:
            pictures[case] = take(work, state, profile, *case[1:], build)
    return pictures


def ts_case(work, build):
    """The transport stream with privacy on: the command line refuses it at once, in one line, and
    leaves no file. Returns a problem or None."""
    state = os.path.join(work, f"{build}-ts")
    os.makedirs(state)
    assert run(state, "set", "privacy=1", build=build).returncode == 0
    out = os.path.join(state, "privacy.ts")
    result = run(state, "capture", "--format", "TS", "--frames", "5", "--out", out, build=build)
    lines = result.stderr.strip().splitlines()
    if result.returncode != 1 or len(lines) != 1 or "privacy is on" not in lines[0] or os.path.exists(out):
        return f"{build} TS: exit {result.returncode}, stderr {result.stderr!r}, file left {os.path.exists(out)}"
    return None


def main():
    with tempfile.TemporaryDirectory() as work:
        make_source(os.path.join(work, "source.y4m"))
        with open(os.path.join(work, "copying.json"), "w") as f:
            json.dump(COPYING_PROFILE, f)
        builds = ("win10", "legacy")
        cameras = sorted({case[0] for case in CASES})
        jobs = [(build, camera, privacy) for build in builds for camera in cameras for privacy in (True, False)]
        with concurrent.futures.ThreadPoolExecutor(max_workers=4) as pool:
            runs = {job: pool.submit(run_state, work, *job) for job in jobs}
            ts = [pool.submit(ts_case, work, build) for build in builds]
            pictures = {job: future.result() for job, future in runs.items()}
            problems = [p for p in (future.result() for future in ts) if p]

        # The privacy picture: the YUY2 640x480 capture with privacy on, in each build.
        for build in builds:
            reference = pictures[(build, "built-in", True)][("built-in", "capture", "YUY2", 640, 480)]
            for case in CASES:
                camera, kind, fmt, width, height = case
                hidden = read_luma(pictures[(build, camera, True)][case], width, height)
                shown = read_luma(pictures[(build, camera, False)][case], width, height)
                privacy_score = psnr(hidden, reference_luma(reference, width, height))
                scene_score = psnr(hidden, shown)
                label = f"{build} {camera} {kind} {fmt} {width}x{height}"
                print(f"{label}: {privacy_score:.1f} dB against the privacy picture, "
                      f"{scene_score:.1f} dB against privacy off")
                if privacy_score < MIN_PSNR_PRIVACY:
                    problems.append(f"{label}: not the privacy picture ({privacy_score:.1f} dB)")
                if scene_score >= MAX_PSNR_SCENE:
                    problems.append(f"{label}: the same as with privacy off ({scene_score:.1f} dB)")
    assert not problems, "\n".join(problems)
    print("privacy: ok")


main()

#!/usr/bin/env python3
"""capture --scene: a noisy source that turns dark mid-stream switches the driver's low-light mode
on (the summary says at which frame), and from then on noise reduction makes consecutive frames
differ less. Prints the mean frame-to-frame luma difference before and after."""
import os
import re
import shutil
import subprocess
import sys
import tempfile

tool = sys.argv[1]
if not shutil.which("ffmpeg"):
    print("ffmpeg missing: skipped")
    sys.exit(0)

W, H, FRAMES = 640, 480, 60


def y4m_frames(path):
    """Luma planes of a 4:2:2 .y4m file."""
    data = open(path, "rb").read()
    header_end = data.index(b"\n") + 1
    frame_bytes = W * H * 2
    frames, at = [], header_end
    while at < len(data):
        at = data.index(b"\n", at) + 1
        frames.append(data[at:at + W * H])
        at += frame_bytes
    return frames


def mean_difference(a, b):
    return sum(abs(x - y) for x, y in zip(a[::7], b[::7])) / len(a[::7])


def run(*args):
    return subprocess.run([tool, *args], capture_output=True, text=True)


with tempfile.TemporaryDirectory() as work:
    state = os.path.join(work, "state")
    source = os.path.join(work, "noisy.y4m")
    subprocess.run(["ffmpeg", "-v", "error", "-f", "lavfi", "-i", f"color=c=0x404040:s={W}x{H}:r=30",
                    "-vf", "noise=alls=6:allf=t,format=yuv422p", "-frames:v", str(FRAMES), "-f", "yuv4mpegpipe",
                    source], check=True)
    out = os.path.join(work, "out.y4m")
    dark_after = 12

    def measure(label, tuning=None):
        """Captures the darkening source; the drop of the frame-to-frame difference, in percent."""
        tuning_file = os.path.join(state, "Windows", "System32", "drivers", "KelvorTNRPara.txt")
        if tuning:
            os.makedirs(os.path.dirname(tuning_file), exist_ok=True)
            with open(tuning_file, "w") as f:
                f.write(tuning)
        elif os.path.exists(tuning_file):
            os.remove(tuning_file)
        result = run("capture", "--format", "YUY2", "--size", f"{W}x{H}", "--frames", "40", "--fast", "--state",
                     state, "--source", source, "--scene", f"dark-after={dark_after}", "--out", out)
        assert result.returncode == 0, result.stderr
        switched = re.search(r"low light on at frame (\d+)", result.stdout)
        assert switched, result.stdout
        on_at = int(switched.group(1))
        assert dark_after - 3 <= on_at <= dark_after + 6, result.stdout
        assert "off" not in result.stdout.split("low light", 1)[1], result.stdout
        frames = y4m_frames(out)
        assert len(frames) == 40
        before = [mean_difference(frames[i], frames[i + 1]) for i in range(1, on_at - 2)]
        after = [mean_difference(frames[i], frames[i + 1]) for i in range(on_at + 15, 39)]  # the ramp's last step
        b, a = sum(before) / len(before), sum(after) / len(after)
        print(f"{label}: mean frame-to-frame luma difference {b:.2f} before low light, {a:.2f} at the ramp's end "
              f"({100 * (1 - a / b):.0f}% less)")
        # The picture stays the scene's: mean luma near the source's 0x40.
        mean = sum(frames[-1][::97]) / len(frames[-1][::97])
        assert abs(mean - 0x40) < 12, mean
        return 100 * (1 - a / b)

    assert measure("built-in ramp") > 8
    assert measure("tuned ramp", "1 2 12 20 6 6 10 15 0\n") > 25

    # A bright scene never switches; a dark one from the start switches at once.
    result = run("capture", "--format", "YUY2", "--size", f"{W}x{H}", "--frames", "5", "--fast", "--state", state,
                 "--source", source, "--scene", "bright", "--out", out)
    assert result.returncode == 0 and "low light" not in result.stdout, result.stdout + result.stderr
    result = run("capture", "--format", "YUY2", "--size", f"{W}x{H}", "--frames", "5", "--fast", "--state", state,
                 "--source", source, "--scene", "dark", "--out", out)
    assert result.returncode == 0 and "low light on at frame 1" in result.stdout, result.stdout + result.stderr

    bad = run("capture", "--frames", "1", "--fast", "--state", state, "--scene", "dusk", "--out", out)
    assert bad.returncode != 0 and "--scene" in bad.stderr, bad.stderr
print("lowlight: ok")

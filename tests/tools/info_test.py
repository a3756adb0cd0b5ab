#!/usr/bin/env python3
"""lumacapctl info on the built-in camera and on a camera given as raw descriptor bytes."""
import json
import subprocess
import sys
import tempfile

tool, profile = sys.argv[1], sys.argv[2]


def info(*extra):
    with tempfile.TemporaryDirectory() as state:
        out = subprocess.run([tool, "info", "--json", "--state", state, *extra], check=True,
                             capture_output=True, text=True).stdout
    return json.loads(out)


def ranges(description, pin_name):
    pin = next(p for p in description["pins"] if p["name"] == pin_name)
    return {(r["fourcc"], r.get("width"), r.get("height"), r.get("interval")) for r in pin["ranges"]}


built_in = info()
assert ("YUY2", 640, 480, 333333) in ranges(built_in, "capture"), built_in["pins"][0]
assert built_in["chip"]["id"] == 0x32
assert any(u["guid"] == "{28F03370-6311-4A2E-BA2C-6890EB334016}" for u in built_in["extension_units"])
assert any(w["name"] == "USBActive" and w.get("value") == 1 for w in built_in["registry"])

raw = info("--camera", profile)
capture = ranges(raw, "capture")
assert ("MJPG", 1280, 720, 333333) in capture, capture
assert ("YUY2", 320, 240, 333333) in capture, capture
assert raw["chip"]["id"] == 0x76
assert len(raw["still_formats"]) == 3, raw["still_formats"]
# Ten camera rows, then the RGB24 rows of the YUY2 ones and the I420 rows up to 640x480.
assert len(raw["video_formats"]) == 21 and ("RGB24", 640, 480, 333333) in capture and ("I420", 320, 240, 333333) in capture

text = subprocess.run([tool, "info", "--camera", profile, "--state", tempfile.mkdtemp()], check=True,
                      capture_output=True, text=True).stdout
assert "Video format table" in text and "MJPG  1280x720" in text, text
# Rates as people write them, in the pins' ranges and the format table's rows.
with tempfile.TemporaryDirectory() as work:
    rates = work + "/rates.json"
    with open(rates, "w") as f:
        f.write('{"descriptors": {"video": {"formats": [{"type": "yuy2", "frames": ['
                '{"width": 640, "height": 480, "intervals": [333333, 333667, 20000000]}]}]}}}')
    text = subprocess.run([tool, "info", "--camera", rates, "--state", work + "/state"], check=True,
                          capture_output=True, text=True).stdout
for line in ["      YUY2  640x480  30 fps\n", "      YUY2  640x480  29.97 fps\n", "      YUY2  640x480  0.5 fps\n",
             "640x480  format 1 frame 1  614400 bytes  30 fps  29.97 fps  0.5 fps\n"]:
    assert line in text, (line, text)
# What each loaded driver image carries, side by side.
assert built_in["image"]["build"] == "win10" and built_in["image"]["framework"] == "1.15", built_in["image"]
assert built_in["image"]["exports"] is None and built_in["image"]["version"] is None, built_in["image"]
legacy = info("--build", "legacy")["image"]
assert legacy["build"] == "legacy" and legacy["framework"] is None, legacy
assert legacy["exports"] == {"name": "lumacap.sys", "functions": ["malloc", "free", "exit", "calloc", "realloc"]}, legacy
assert legacy["version"]["FileDescription"] == "UVC Camera Streaming Driver", legacy
text = subprocess.run([tool, "info", "--build", "legacy", "--state", tempfile.mkdtemp()], check=True,
                      capture_output=True, text=True).stdout
assert "exports as lumacap.sys: malloc free exit calloc realloc" in text, text
assert "version resource: UVC Camera Streaming Driver" in text, text
print("info: ok")

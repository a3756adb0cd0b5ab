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
# The uncompressed format's default frame comes first.
assert raw["pins"][0]["ranges"][0]["fourcc"] == "YUY2" and raw["pins"][0]["ranges"][0]["width"] == 640

text = subprocess.run([tool, "info", "--camera", profile, "--state", tempfile.mkdtemp()], check=True,
                      capture_output=True, text=True).stdout
assert "Video format table" in text and "MJPG  1280x720" in text, text
print("info: ok")

#!/usr/bin/env python3
"""Settings kept in the state folder's registry across runs of lumacapctl.

A control value saved in the Settings key is sent to the camera at the next start (the --trace
pcap of that start, dissected by tshark, shows the SET_CUR carrying it), and a device switch of
the DefaultSettings key changes what the next start offers."""
import json
import re
import shutil
import subprocess
import sys
import tempfile
from pathlib import Path

tool = sys.argv[1]
PROCESSING_UNIT = 2  # unit id of the built-in camera's processing unit
BRIGHTNESS = 0x02


def run(state, *args):
    result = subprocess.run([tool, *args, "--state", str(state)], capture_output=True, text=True)
    assert result.returncode == 0, (args, result.returncode, result.stderr)
    return result.stdout


def info(state):
    return json.loads(run(state, "info", "--json"))


def fourccs(description):
    pin = next(p for p in description["pins"] if p["name"] == "capture")
    return {r["fourcc"] for r in pin["ranges"]}


def set_registry_dword(state, key_suffix, name, value):
    """Sets a DWORD under the camera's driver key in the state folder's registry file."""
    path = Path(state) / "registry.reg"
    text = path.read_text()
    section = re.search(r"^\[[^\]]*\\0000\\" + re.escape(key_suffix) + r"\]\n((?:.+\n)*)", text, re.M)
    assert section, f"no {key_suffix} key in {path}"
    body = section.group(1)
    line = f'"{name}"=dword:{value & 0xFFFFFFFF:08x}\n'
    new_body, count = re.subn(rf'^"{re.escape(name)}"=dword:[0-9a-f]{{8}}\n', line, body, flags=re.M)
    if count == 0:
        new_body = body + line
    path.write_text(text[:section.start(1)] + new_body + text[section.end(1):])


def brightness_sets(trace):
    """The brightness values of the SET_CUR requests to the processing unit in a trace."""
    fields = subprocess.run(
        ["tshark", "-r", str(trace), "-Y",
         f"usbvideo.setup.bRequest == 0x01 && usbvideo.control.selector == {BRIGHTNESS} && "
         f"usbvideo.control.entity == {PROCESSING_UNIT} && usb.urb_type == 'S'",
         "-T", "fields", "-e", "usbvideo.control.value.cur"],
        check=True, capture_output=True, text=True).stdout
    return [int(v) for v in fields.split()]


with tempfile.TemporaryDirectory() as folder:
    state = Path(folder)
    first = info(state)
    assert "RGB24" in fourccs(first), fourccs(first)

    # A device switch: the next start offers no RGB24.
    set_registry_dword(state, "DefaultSettings", "Disable_RGB24", 1)
    switched = info(state)
    assert "RGB24" not in fourccs(switched), fourccs(switched)
    assert {"YUY2", "MJPG", "I420"} <= fourccs(switched), fourccs(switched)
    set_registry_dword(state, "DefaultSettings", "Disable_RGB24", 0)
    assert "RGB24" in fourccs(info(state))

    # A saved brightness reaches the camera at the next start, in both builds.
    assert shutil.which("tshark"), "tshark is needed (scripts/deps.sh installs it)"
    for build, value in (("win10", 70), ("legacy", 33)):
        set_registry_dword(state, "Settings", "Brightness", value)
        trace = state / f"start-{build}.pcap"
        run(state, "info", "--build", build, "--trace", str(trace))
        assert brightness_sets(trace) == [value], (build, brightness_sets(trace))
        # The stop of that run saved it back.
        registry = (state / "registry.reg").read_text()
        assert re.search(rf'^"Brightness"=dword:{value:08x}$', registry, re.M), (build, "brightness not saved")

print("settings: ok")

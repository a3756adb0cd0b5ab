#!/usr/bin/env python3
"""lumacapctl controls / get / set / property on the built-in camera: the values a user sees,
the errors a bad request gets (with nothing sent to the camera), and with --trace the SET_CUR
of each value on the wire as tshark dissects it."""
import json
import os
import re
import shutil
import subprocess
import sys
import tempfile

tool = sys.argv[1]
SET_CUR = 0x01
PROCESSING_UNIT, CAMERA_TERMINAL, MAKER_UNIT = 2, 1, 3


def run(state, *args, ok=True):
    r = subprocess.run([tool, *args, "--state", state], capture_output=True, text=True)
    if ok and r.returncode != 0:
        raise AssertionError(f"{args}: exit {r.returncode}: {r.stderr}")
    return r


def class_writes(pcap):
    """Every class SET_CUR in the trace: (entity, selector, data bytes)."""
    out = subprocess.run(["tshark", "-r", pcap, "-Y", "usbvideo.setup.bRequest == 1", "-T", "fields",
                          "-e", "usbvideo.control.entity", "-e", "usbvideo.control.selector", "-e", "usb.data_fragment"],
                         check=True, capture_output=True, text=True).stdout
    writes = []
    for line in out.splitlines():
        entity, selector, data = (line.split("\t") + ["", "", ""])[:3]
        if entity:
            writes.append((int(entity, 0), int(selector, 0), bytes.fromhex(data.replace(":", ""))))
    return writes


state = tempfile.mkdtemp()
try:
    # Every control of the built-in camera, with its set, range, default, value and automatic mode.
    listed = {c["name"]: c for c in json.loads(run(state, "controls", "--json").stdout)}
    assert set(listed) == {"brightness", "contrast", "hue", "saturation", "sharpness", "gamma", "white_balance",
                           "backlight_compensation", "gain", "power_line_frequency", "exposure", "focus", "zoom",
                           "pan", "tilt", "privacy"}, sorted(listed)
    b = listed["brightness"]
    assert (b["set"], b["id"], b["min"], b["max"], b["step"], b["default"], b["value"], b["auto"]) == \
        ("videoprocamp", 0, 0, 100, 1, 50, 50, None), b
    e = listed["exposure"]
    assert (e["set"], e["id"], e["min"], e["max"], e["default"], e["auto"]) == ("cameracontrol", 4, -13, 0, -5, True), e
    assert listed["pan"]["min"] == -180 and listed["pan"]["max"] == 180, listed["pan"]  # degrees
    assert listed["white_balance"]["auto"] is True and listed["white_balance"]["settable"] is True
    # Power-line frequency has no automatic flag: its value 0 is the driver's anti-flicker.
    plf = listed["power_line_frequency"]
    assert (plf["auto"], plf["anti_flicker"], plf["settable"]) == (None, True, True), plf
    # The camera keeps focus automatic and the focus property cannot turn that off: no manual range.
    f = listed["focus"]
    assert (f["auto"], f["settable"]) == (True, False) and "keeps focus automatic" in f["refusal"], f
    text = run(state, "controls").stdout
    assert "brightness" in text and "min=0 max=100 step=1 default=50 value=50" in text, text
    focus_line = next(line for line in text.splitlines() if line.startswith("focus "))
    assert "automatic, kept by the camera (no manual value)" in focus_line and "max=" not in focus_line, focus_line

    # Values set in one run reach the camera as SET_CUR with the camera's units and bytes.
    trace = os.path.join(state, "set.pcap")
    out = run(state, "set", "brightness=70", "hue=-20", "pan=10", "exposure=-3", "white_balance=5000", "--trace", trace).stdout
    assert out.split() == ["brightness=70", "hue=-20", "pan=10", "exposure=-3", "white_balance=5000"], out
    writes = class_writes(trace)
    assert (PROCESSING_UNIT, 0x02, bytes([70, 0])) in writes, writes             # brightness
    assert (PROCESSING_UNIT, 0x06, (-20).to_bytes(2, "little", signed=True)) in writes, writes
    assert (CAMERA_TERMINAL, 0x0D, (36000).to_bytes(4, "little") + bytes(4)) in writes, writes  # pan in arc-seconds
    assert (CAMERA_TERMINAL, 0x02, bytes([1])) in writes, writes                 # exposure: manual mode first
    assert (CAMERA_TERMINAL, 0x04, (1250).to_bytes(4, "little")) in writes, writes  # 2^-3 s in 100 us units
    assert (PROCESSING_UNIT, 0x0B, bytes([0])) in writes and (PROCESSING_UNIT, 0x0A, (5000).to_bytes(2, "little")) in writes

    # The next run reads them back; automatic modes by name.
    assert run(state, "get", "brightness", "hue", "pan", "exposure").stdout.split() == \
        ["brightness=70", "hue=-20", "pan=10", "exposure=-3"]
    trace = os.path.join(state, "auto.pcap")
    out = run(state, "set", "exposure=auto", "power_line_frequency=auto", "--trace", trace).stdout
    # In automatic mode the camera sets the exposure: the value it reads now is not a setting
    # that the next run keeps, and set says so rather than print it as the value set.
    assert out.splitlines() == ["exposure=auto (the camera sets the value; it reads -3 now)",
                                "power_line_frequency=0 (the driver's automatic anti-flicker)"], out
    assert (CAMERA_TERMINAL, 0x02, bytes([8])) in class_writes(trace)               # aperture priority
    assert run(state, "get", "exposure").stdout.strip() == "exposure=-5 (auto)"      # the camera's own now
    # The anti-flicker is not shown as an automatic flag the property does not report.
    raw = json.loads(run(state, "property", "get", "videoprocamp", "13", "--json").stdout)
    assert raw["data"].split()[28] == "02", raw                                       # Flags: manual
    assert run(state, "get", "power_line_frequency").stdout.strip() == \
        "power_line_frequency=0 (the driver's automatic anti-flicker)"

    # Bad requests: a one-line error, a non-zero exit, and no SET_CUR on the wire beyond what
    # every start sends (the saved settings).
    base = os.path.join(state, "base.pcap")
    run(state, "get", "contrast", "--trace", base)
    at_start = class_writes(base)
    assert (PROCESSING_UNIT, 0x02, bytes([70, 0])) in at_start, at_start  # the saved brightness
    cases = [
        (["set", "brightness=101"], "brightness=101 is out of range (0 to 100)"),
        (["set", "contrast=20", "brightness=-1"], "brightness=-1 is out of range (0 to 100)"),
        (["set", "loudness=3"], "unknown control 'loudness'"),
        (["set", "iris=3"], "iris: the camera has no such control (STATUS_NOT_FOUND"),
        (["set", "brightness=bright"], "bad value 'bright' for brightness"),
        (["set", "zoom=auto"], "zoom: no automatic mode"),
        (["set", "white_balance=2805"], "white_balance=2805 is off the control's step of 10 from 2800 "
                                        "(nearest: 2800 or 2810)"),
        (["set", "white_balance=6495"], "(nearest: 6490 or 6500)"),
        (["set", "brightness=20", "focus=5"], "focus: the camera keeps focus automatic and this control cannot "
                                              "turn that off, so a manual value would not take"),
        (["set", "focus=100"], "focus: the camera keeps focus automatic"),
        (["get", "roll"], "roll: the camera has no such control"),
        (["property", "get", "customprop", "13"], "customprop 13: no such item"),
    ]
    for args, message in cases:
        trace = os.path.join(state, "bad.pcap")
        r = run(state, *args, "--trace", trace, ok=False)
        assert r.returncode != 0, (args, r.stdout)
        lines = r.stderr.strip().splitlines()
        assert len(lines) == 1 and message in lines[0], (args, r.stderr)
        assert class_writes(trace) == at_start, args
    # Nothing of a refused set was kept either.
    assert run(state, "get", "contrast", "brightness", "white_balance", "focus").stdout.split() == \
        ["contrast=50", "brightness=70", "white_balance=5000", "focus=0", "(auto)"]

    # The raw surface: a private control, a refused one by its status, and the extension unit.
    out = json.loads(run(state, "property", "set", "customprop", "0", "1", "--json").stdout)
    assert out["status"].startswith("STATUS_SUCCESS"), out
    out = json.loads(run(state, "property", "get", "customprop", "0", "--json").stdout)
    assert out["value"] == 1 and out["bytes"] == 304, out
    r = run(state, "property", "set", "customprop", "21", "2", ok=False)
    assert r.returncode == 1 and "STATUS_NOT_SUPPORTED" in r.stderr, r.stderr
    sets = {s["name"]: s for s in json.loads(run(state, "property", "list", "--json").stdout)}
    maker = "{28F03370-6311-4A2E-BA2C-6890EB334016}"
    assert maker in sets and {i["id"] for i in sets[maker]["items"]} == {3, 6}, sets.get(maker)
    assert [i["id"] for i in sets["customprop"]["items"]][:3] == [8, 9, 3]
    # The LED command (6) through the pass-through: 7 bytes as the unit defines them.
    trace = os.path.join(state, "xu.pcap")
    run(state, "property", "set", maker, "6", "--hex", "00 00 01 02 00 00 00", "--trace", trace)
    assert (MAKER_UNIT, 0x06, bytes([0, 0, 1, 2, 0, 0, 0])) in class_writes(trace), class_writes(trace)
    out = json.loads(run(state, "property", "get", maker, "6", "--node", "--json").stdout)
    assert out["bytes"] == 7, out
    # --hex is the item's whole data: a byte more is refused naming both lengths, with nothing
    # sent beyond what every start sends; the exact length goes out byte for byte.
    base = os.path.join(state, "base-hex.pcap")
    run(state, "get", "contrast", "--trace", base)
    at_start = class_writes(base)
    register = bytes([0x34, 0x12, 0x82]) + bytes(8)  # the register record, 11 bytes: read 2 at 0x1234
    for item, data, takes in (([maker, "3"], register + b"\x00", 11), (["videoprocamp", "0"], bytes(41), 40)):
        trace = os.path.join(state, "long.pcap")
        r = run(state, "property", "set", *item, "--hex", data.hex(" "), "--trace", trace, ok=False)
        assert r.returncode == 2 and r.stderr == "lumacapctl property: --hex gives %d bytes but %s %s takes %d: the " \
            "data is never cut\n" % (len(data), item[0], item[1], takes), r.stderr
        assert class_writes(trace) == at_start, (item, class_writes(trace))
    trace = os.path.join(state, "exact.pcap")
    run(state, "property", "set", maker, "3", "--hex", register.hex(" "), "--trace", trace)
    assert (MAKER_UNIT, 0x03, register) in class_writes(trace), class_writes(trace)
    # The white-balance components through the private set: blue then red on the unit's commands.
    trace = os.path.join(state, "wbc.pcap")
    run(state, "property", "set", "customprop", "16", str(0x01230356), "--trace", trace)
    writes = class_writes(trace)
    assert (MAKER_UNIT, 0x06, bytes([1, 0, 0x56, 0x03, 0, 0, 0])) in writes, writes
    assert (MAKER_UNIT, 0x06, bytes([2, 0, 0x23, 0x01, 0, 0, 0])) in writes, writes
    r = run(state, "property", "set", "customprop", "16", str(0x04000000), ok=False)
    assert r.returncode == 1 and "STATUS_INVALID_PARAMETER" in r.stderr, r.stderr

    # A camera whose automatic white balance cannot be switched off (its mode control takes no
    # SET_CUR): the driver accepts the manual value, the camera never holds it, and set says so;
    # the next start sends the camera's own value, not the refused one.
    fixed = os.path.join(state, "fixed-wb.json")
    with open(fixed, "w") as f:
        json.dump({"controls": [{"unit": PROCESSING_UNIT, "selector": 0x0B, "info": 1}]}, f)
    other = os.path.join(state, "fixed")
    r = run(other, "set", "white_balance=3000", "--camera", fixed, ok=False)
    assert r.returncode == 1 and r.stderr.strip().splitlines() == \
        ["lumacapctl set: white_balance=3000 did not take: the camera reads 4600"], r.stderr
    trace = os.path.join(state, "fixed.pcap")
    assert run(other, "get", "white_balance", "--camera", fixed, "--trace", trace).stdout.strip() == \
        "white_balance=4600 (auto)"
    assert [d for e, s, d in class_writes(trace) if (e, s) == (PROCESSING_UNIT, 0x0A)] == [(4600).to_bytes(2, "little")]
    # Several values, one of which the camera does not hold: the ones before it are set and
    # saved, the ones after it are not sent, and the error names both.
    trace = os.path.join(state, "partial.pcap")
    r = run(other, "set", "brightness=40", "white_balance=3000", "contrast=20", "--camera", fixed, "--trace", trace,
            ok=False)
    assert r.returncode == 1 and r.stdout.splitlines() == ["brightness=40"], (r.stdout, r.stderr)
    assert r.stderr.strip().splitlines() == [
        "lumacapctl set: white_balance=3000 did not take: the camera reads 4600",
        "lumacapctl set: not set: white_balance=3000, contrast=20; set and saved: brightness=40"], r.stderr
    writes = class_writes(trace)
    assert (PROCESSING_UNIT, 0x02, bytes([40, 0])) in writes, writes
    assert (PROCESSING_UNIT, 0x03, bytes([20, 0])) not in writes, writes  # contrast=20 never sent
    assert run(other, "get", "brightness", "contrast", "--camera", fixed).stdout.split() == \
        ["brightness=40", "contrast=50"]
    # The same on a state folder that cannot be saved (immutable): no value is said to be saved,
    # the value set is named as not saved, and the next run has the one from before; a read
    # through `property get` on it still prints the value it read.
    if subprocess.run(["chattr", "+i", other], capture_output=True).returncode == 0:
        try:
            r = run(other, "set", "brightness=41", "white_balance=3000", "contrast=20", "--camera", fixed, ok=False)
            lines = r.stderr.strip().splitlines()
            assert r.returncode == 1 and r.stdout == "" and len(lines) == 3 and lines[:2] == [
                "lumacapctl set: white_balance=3000 did not take: the camera reads 4600",
                "lumacapctl set: not set: white_balance=3000, contrast=20"] and \
                re.fullmatch(r"lumacapctl set: .*Operation not permitted; not saved: brightness=41", lines[2]), r.stderr
            r = run(other, "property", "get", "videoprocamp", "0", "--json", "--camera", fixed, ok=False)
            assert r.returncode == 1 and json.loads(r.stdout)["value"] == 40 and \
                re.fullmatch(r"lumacapctl property: .*Operation not permitted\n", r.stderr), (r.stdout, r.stderr)
        finally:
            subprocess.run(["chattr", "-i", other], check=True)
        assert run(other, "get", "brightness", "--camera", fixed).stdout.split() == ["brightness=40"]
    else:
        print("skip  a set on a state folder that cannot be saved: chattr is not available here")

    # The step counts from the range's minimum, not from 0: a camera whose ranges start off the
    # grid of their step. Each value on the grid goes out; one off it is refused, unsent.
    offgrid = os.path.join(state, "offgrid.json")
    with open(offgrid, "w") as f:
        json.dump({"controls": [{"unit": PROCESSING_UNIT, "selector": 0x02, "min": 5, "max": 105, "res": 10, "def": 55},
                                {"unit": PROCESSING_UNIT, "selector": 0x06, "min": -175, "max": 175, "res": 10,
                                 "def": 5}]}, f)
    grid = os.path.join(state, "grid")
    selectors = {"brightness": (0x02, 5), "hue": (0x06, -175)}
    for word, nearest in (("brightness=15", None), ("brightness=105", None), ("brightness=20", "15 or 25"),
                          ("brightness=100", "95 or 105"), ("hue=-165", None), ("hue=-170", "-175 or -165"),
                          ("hue=5", None), ("hue=0", "-5 or 5")):
        name, value = word.split("=")
        selector, minimum = selectors[name]
        trace = os.path.join(state, "grid.pcap")
        r = run(grid, "set", word, "--camera", offgrid, "--trace", trace, ok=False)
        sent = (PROCESSING_UNIT, selector, int(value).to_bytes(2, "little", signed=True)) in class_writes(trace)
        if nearest is None:
            assert r.returncode == 0 and r.stdout.strip() == word and sent, (word, r.stdout, r.stderr)
        else:
            assert r.returncode == 1 and not sent and r.stderr.strip() == "lumacapctl set: %s is off the control's " \
                "step of 10 from %d (nearest: %s)" % (word, minimum, nearest), (word, r.stderr)
finally:
    shutil.rmtree(state, ignore_errors=True)
print("controls: ok")

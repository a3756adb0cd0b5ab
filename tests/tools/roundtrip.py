#!/usr/bin/env python3
"""Every control that `lumacapctl controls` lists, round-tripped between runs.

Usage: roundtrip.py LUMACAPCTL BUILD SHARD SHARDS

For the controls whose place in the list is SHARD modulo SHARDS, on a state folder of its own:
the control's minimum, middle and maximum value (on its step) are set in one run; the next run
reads the value back with `get`, and the --trace of that run's start, dissected by tshark,
shows the camera acknowledging the SET_CUR that carries it. A control that cannot take a
manual value is refused by `set` in one line, and nothing of it is kept or sent. One line per
control reports the result."""
import json
import os
import shutil
import subprocess
import sys
import tempfile

tool, build, shard, shards = sys.argv[1], sys.argv[2], int(sys.argv[3]), int(sys.argv[4])
CT, PU = 1, 2  # unit ids of the built-in camera's camera terminal and processing unit


def le(value, size):
    return value.to_bytes(size, "little", signed=value < 0)


def exposure_time(step):
    """The exposure step as the camera's time in 100 us units: 10000 x 2^step, truncated."""
    return int(10000 * 2.0 ** step)


# Where each control's value goes on the wire at a start, and its bytes there (a part of the
# data stage: pan and tilt share one 8-byte record). None: the driver keeps the value itself.
WIRE = {
    "brightness": (PU, 0x02, lambda v: (0, le(v, 2))),
    "contrast": (PU, 0x03, lambda v: (0, le(v, 2))),
    "hue": (PU, 0x06, lambda v: (0, le(v, 2))),
    "saturation": (PU, 0x07, lambda v: (0, le(v, 2))),
    "sharpness": (PU, 0x08, lambda v: (0, le(v, 2))),
    "gamma": (PU, 0x09, lambda v: (0, le(v, 2))),
    "white_balance": (PU, 0x0A, lambda v: (0, le(v, 2))),
    "backlight_compensation": (PU, 0x01, lambda v: (0, le(v, 2))),
    "gain": (PU, 0x04, lambda v: (0, le(v, 2))),
    "power_line_frequency": (PU, 0x05, lambda v: (0, le(v, 1))),
    "exposure": (CT, 0x04, lambda v: (0, le(exposure_time(v), 4))),
    "focus": (CT, 0x06, lambda v: (0, le(v, 2))),
    "iris": (CT, 0x09, lambda v: (0, le(v, 2))),
    "zoom": (CT, 0x0B, lambda v: (0, le(v, 2))),
    "pan": (CT, 0x0D, lambda v: (0, le(v * 3600, 4))),
    "tilt": (CT, 0x0D, lambda v: (4, le(v * 3600, 4))),
    "roll": (CT, 0x0F, lambda v: (0, le(v, 2))),
    "privacy": None,  # the driver's privacy picture; a start sends it only after a power-down
}


def run(state, *args, ok=True):
    r = subprocess.run([tool, *args, "--build", build, "--state", state], capture_output=True, text=True)
    if ok and r.returncode != 0:
        raise AssertionError(f"{build} {args}: exit {r.returncode}: {r.stderr}")
    return r


def set_curs(pcap, with_frames=False):
    """The class SET_CUR requests of a trace: (entity, selector, data, acknowledged), each after
    its frame number when asked."""
    out = subprocess.run(["tshark", "-r", pcap, "-Y", "usbvideo.setup.bRequest == 1 || usb.urb_type == 'C'",
                          "-T", "fields", "-e", "frame.number", "-e", "usb.urb_type", "-e", "usb.urb_status",
                          "-e", "usb.request_in", "-e", "usbvideo.control.entity", "-e", "usbvideo.control.selector",
                          "-e", "usb.data_fragment"],
                         check=True, capture_output=True, text=True).stdout
    requests, status = [], {}
    for line in out.splitlines():
        frame, kind, urb_status, request_in, entity, selector, data = (line.split("\t") + [""] * 7)[:7]
        if "C" in kind and request_in:
            status[int(request_in)] = int(urb_status)
        elif "S" in kind and entity:
            requests.append((int(frame), int(entity, 0), int(selector, 0), bytes.fromhex(data.replace(":", ""))))
    return [(f, e, s, d, status.get(f) == 0)[0 if with_frames else 1:] for f, e, s, d in requests]


def record_count(pcap):
    """The packets of a little-endian pcap file (the trace's own format), by their headers."""
    with open(pcap, "rb") as f:
        data = f.read()
    assert data[:4] == bytes.fromhex("d4c3b2a1"), pcap
    count, at = 0, 24
    while at + 16 <= len(data):
        at += 16 + int.from_bytes(data[at + 8:at + 12], "little")
        count += 1
    return count


def set_curs_each(pcaps):
    """set_curs of several traces with one tshark: the traces joined in order, then split."""
    merged = pcaps[0] + ".all.pcap"
    subprocess.run(["mergecap", "-a", "-F", "pcap", "-w", merged, *pcaps], check=True)
    requests, first = [], 1
    for pcap in pcaps:
        requests.append((first, first + record_count(pcap)))
        first = requests[-1][1]
    everything = set_curs(merged, with_frames=True)
    return [[r[1:] for r in everything if low <= r[0] < high] for low, high in requests]


def last_sent(requests, entity, selector):
    sent = [(d, ack) for e, s, d, ack in requests if (e, s) == (entity, selector)]
    return sent[-1] if sent else None


def values_of(c):
    """Minimum, middle and maximum on the control's step."""
    step = max(c["step"], 1)
    middle = c["min"] + (c["max"] - c["min"]) // 2 // step * step
    return [c["min"], middle, c["max"]]


def round_trip(c, state):
    """Sets each value in one run and reads it back in the next; then checks what each of those
    next runs sent at its start. Returns the values taken."""
    name = c["name"]
    traces = []
    for value in values_of(c):
        out = run(state, "set", f"{name}={value}").stdout.split()
        assert out[:1] == [f"{name}={value}"], (build, name, value, out)
        traces.append(os.path.join(state, f"next-{len(traces)}.pcap"))
        got = run(state, "get", name, "--trace", traces[-1]).stdout.split()
        assert got[:1] == [f"{name}={value}"], (build, name, value, "read back", got)
    for value, requests in zip(values_of(c), set_curs_each(traces)):
        if WIRE[name] is None:
            assert last_sent(requests, CT, 0x11) is None, (build, name, "sent at a plain start")
            continue
        entity, selector, encode = WIRE[name]
        offset, expected = encode(value)
        sent = last_sent(requests, entity, selector)
        assert sent is not None, (build, name, value, "not sent at the next start")
        data, acknowledged = sent
        assert data[offset:offset + len(expected)] == expected, (build, name, value, data.hex(), expected.hex())
        assert acknowledged, (build, name, value, "the camera refused it at the next start")
    return values_of(c)


def refused(c, state):
    """A control that takes no manual value: set refuses in one line; nothing kept or sent."""
    name = c["name"]
    before = os.path.join(state, "before.pcap")
    shown = run(state, "get", name, "--trace", before).stdout
    value = values_of(c)[1]
    trace = os.path.join(state, "refused.pcap")
    r = run(state, "set", f"{name}={value}", "--trace", trace, ok=False)
    lines = r.stderr.strip().splitlines()
    assert r.returncode == 1 and len(lines) == 1 and c["refusal"] in lines[0], (build, name, r.returncode, r.stderr)
    assert set_curs(trace) == set_curs(before), (build, name, "sent something")
    assert run(state, "get", name).stdout == shown, (build, name, "kept something")
    return lines[0]


assert shutil.which("tshark") and shutil.which("mergecap"), "tshark and mergecap are needed (scripts/deps.sh installs them)"
listing = tempfile.mkdtemp()
try:
    listed = json.loads(run(listing, "controls", "--json").stdout)
finally:
    shutil.rmtree(listing, ignore_errors=True)
assert all(c["name"] in WIRE for c in listed), [c["name"] for c in listed if c["name"] not in WIRE]
for c in listed[shard::shards]:
    state = tempfile.mkdtemp()
    try:
        if c["settable"]:
            print(f"{build} {c['name']}: {' '.join(map(str, round_trip(c, state)))} round-trip"
                  + ("" if WIRE[c["name"]] else " (kept by the driver, not sent at a start)"))
        else:
            print(f"{build} {c['name']}: refused: {refused(c, state)}")
    finally:
        shutil.rmtree(state, ignore_errors=True)
print(f"roundtrip {build} {shard}/{shards}: ok")

#!/usr/bin/env python3
"""Runs on one state folder at the same time, as users start them: two `set` at once, six at
once, `set` during a `capture`, `controls` beside `set`. One run holds the folder at a time: a
run either does its work, and its values survive every other run, or is refused at once with
exit status 75 naming the run that holds the folder. registry.reg is whole after every round."""
import os
import re
import subprocess
import sys
import tempfile
import time

tool = sys.argv[1]
failures = []
HEADER = b"Windows Registry Editor Version 5.00\n\n"
BUSY = 75
ROUNDS = 5


def check(name, ok, detail=""):
    print(("ok    " if ok else "FAIL  ") + name + ("" if ok else "\n      " + detail))
    if not ok:
        failures.append(name)


def start(state, *args):
    return subprocess.Popen([tool, *args, "--fast", "--state", state], stdout=subprocess.PIPE,
                            stderr=subprocess.PIPE, text=True)


def finish(process):
    out, err = process.communicate(timeout=60)
    return process.returncode, out, err


def values(state, names):
    result = subprocess.run([tool, "get", "--fast", "--state", state, *names], capture_output=True, text=True,
                            timeout=60)
    found = dict(line.split("=", 1) for line in result.stdout.split())
    return {name: int(found[name].split()[0]) for name in names if name in found}


def registry_whole(state):
    """The file starts with its header, every section is closed by a blank line, and no
    temporary file is left beside it."""
    registry = os.path.join(state, "registry.reg")
    with open(registry, "rb") as f:
        data = f.read()
    leftovers = [n for n in os.listdir(state) if n.endswith(".tmp")]
    return data.startswith(HEADER) and data.endswith(b"\n\n") and not leftovers


def refusal_ok(status, err, verb):
    """A refused run: exit 75, one line naming the folder and the holding run."""
    return status == BUSY and re.fullmatch(
        r"lumacapctl %s: state folder .+ is in use by another run \(pid \d+, lumacapctl (set|controls|capture)\): "
        r"one run per state folder at a time; run again when it has ended\n" % verb, err) is not None


def sets_at_once(work, label, controls, rounds):
    """`set` of several controls at once: every set that exits 0 survives the others."""
    state = os.path.join(work, label.replace(" ", "-"))
    subprocess.run([tool, "info", "--fast", "--state", state], capture_output=True, check=True)
    expected = values(state, controls)
    problems = []
    outcomes = {"done": 0, "refused": 0}
    for round_ in range(rounds):
        runs = {name: (10 + round_ * len(controls) + i) for i, name in enumerate(controls)}
        processes = {name: start(state, "set", "%s=%d" % (name, value)) for name, value in runs.items()}
        for name, process in processes.items():
            status, out, err = finish(process)
            if status == 0:
                expected[name] = runs[name]
                outcomes["done"] += 1
            elif refusal_ok(status, err, "set"):
                outcomes["refused"] += 1
            else:
                problems.append("round %d, %s: exit %d, %r" % (round_, name, status, err))
        got = values(state, controls)
        if got != expected:
            problems.append("round %d: read %s, expected %s" % (round_, got, expected))
        if not registry_whole(state):
            problems.append("round %d: registry.reg not whole" % round_)
    print("      %s: %d sets done, %d refused" % (label, outcomes["done"], outcomes["refused"]))
    check(label + ": every value set survives, the others are refused", not problems, "; ".join(problems))


def holder_pid(state):
    try:
        with open(os.path.join(state, "run.lock")) as f:
            record = f.read().split()
    except OSError:
        return None
    return int(record[0]) if len(record) == 2 and record[1] == "capture" else None


def set_during_capture(work):
    """A capture holds the folder from its start to its last save: a `set` meanwhile is refused
    (naming the capture), the capture saves nothing back over a value set before it, and a set
    after it survives the next capture."""
    state = os.path.join(work, "capture")
    problems = []
    for round_ in range(3):
        before = 20 + round_
        status, _, err = finish(start(state, "set", "brightness=%d" % before))
        if status != 0:
            problems.append("round %d: set before: %r" % (round_, err))
            continue
        capture = subprocess.Popen([tool, "capture", "--state", state, "--format", "YUY2", "--size", "640x480",
                                    "--frames", "10", "--out", os.path.join(work, "movie-%d" % round_)],
                                   stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
        deadline = time.time() + 30
        while holder_pid(state) != capture.pid and time.time() < deadline and capture.poll() is None:
            time.sleep(0.01)
        status, _, err = finish(start(state, "set", "brightness=%d" % (50 + round_)))
        still_running = capture.poll() is None
        if status != BUSY or "pid %d, lumacapctl capture" % capture.pid not in err or not refusal_ok(status, err, "set"):
            problems.append("round %d: set during the capture: exit %d, %r (capture running: %s)" %
                            (round_, status, err, still_running))
        status, _, err = finish(capture)
        if status != 0:
            problems.append("round %d: capture: exit %d, %r" % (round_, status, err))
        got = values(state, ["brightness"]).get("brightness")
        if got != before:
            problems.append("round %d: brightness %s after the capture, expected %d" % (round_, got, before))
        if not registry_whole(state):
            problems.append("round %d: registry.reg not whole" % round_)
    check("set during a capture is refused; the capture keeps the value set before it", not problems,
          "; ".join(problems))


def controls_beside_set(work):
    """`controls` and `set brightness=N` at once: whichever runs, the set survives."""
    state = os.path.join(work, "controls")
    subprocess.run([tool, "info", "--fast", "--state", state], capture_output=True, check=True)
    expected = values(state, ["brightness"])["brightness"]
    problems = []
    for round_ in range(ROUNDS):
        value = 11 + round_
        listing = start(state, "controls")
        setting = start(state, "set", "brightness=%d" % value)
        set_status, _, set_err = finish(setting)
        list_status, list_out, list_err = finish(listing)
        if set_status == 0:
            expected = value
        elif not refusal_ok(set_status, set_err, "set"):
            problems.append("round %d: set: exit %d, %r" % (round_, set_status, set_err))
        if not (list_status == 0 and "brightness" in list_out) and not refusal_ok(list_status, list_err, "controls"):
            problems.append("round %d: controls: exit %d, %r" % (round_, list_status, list_err))
        got = values(state, ["brightness"]).get("brightness")
        if got != expected:
            problems.append("round %d: brightness %s, expected %d" % (round_, got, expected))
        if not registry_whole(state):
            problems.append("round %d: registry.reg not whole" % round_)
    check("controls beside set: the set value survives", not problems, "; ".join(problems))


with tempfile.TemporaryDirectory() as work:
    sets_at_once(work, "two sets at once", ["brightness", "contrast"], ROUNDS)
    sets_at_once(work, "six sets at once", ["brightness", "contrast", "hue", "saturation", "sharpness", "gamma"], 2)
    set_during_capture(work)
    controls_beside_set(work)

if failures:
    print("%d case(s) failed: %s" % (len(failures), ", ".join(failures)))
    sys.exit(1)
print("concurrent runs: ok")

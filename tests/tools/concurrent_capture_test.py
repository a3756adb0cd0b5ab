#!/usr/bin/env python3
"""Runs beside a long one on the same state folder: `set` during a `capture`, `controls` beside
`set`. The run that holds the folder keeps it to its last save; one started meanwhile is refused
at once with exit status 75 naming the holder, and no value set is ever lost."""
import os
import signal
import subprocess
import sys
import tempfile
import time

from state_runs import check, finish, refusal_ok, report, round_problems, start, values, BUSY

tool = sys.argv[1]
ROUNDS = 5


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
    after it survives the next capture. The capture runs until it is interrupted after the set,
    so that a busy machine, however slow to start the set, cannot let the capture end first."""
    state = os.path.join(work, "capture")
    problems = []
    for round_ in range(3):
        before = 20 + round_
        status, _, err = finish(start(tool, state, "set", "brightness=%d" % before))
        if status != 0:
            problems.append("round %d: set before: %r" % (round_, err))
            continue
        capture = subprocess.Popen([tool, "capture", "--state", state, "--format", "YUY2", "--size", "640x480",
                                    "--frames", "1000", "--out", os.path.join(work, "movie-%d" % round_)],
                                   stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
        deadline = time.time() + 30
        while holder_pid(state) != capture.pid and time.time() < deadline and capture.poll() is None:
            time.sleep(0.01)
        status, _, err = finish(start(tool, state, "set", "brightness=%d" % (50 + round_)))
        still_running = capture.poll() is None
        if status != BUSY or "pid %d, lumacapctl capture" % capture.pid not in err or not refusal_ok(status, err, "set"):
            problems.append("round %d: set during the capture: exit %d, %r (capture running: %s)" %
                            (round_, status, err, still_running))
        capture.send_signal(signal.SIGINT)
        status, _, err = finish(capture)
        if status != 130:
            problems.append("round %d: capture: exit %d, %r" % (round_, status, err))
        problems += round_problems(tool, state, {"brightness": before}, round_)
    check("set during a capture is refused; the capture keeps the value set before it", not problems,
          "; ".join(problems))


def controls_beside_set(work):
    """`controls` and `set brightness=N` at once: whichever runs, the set survives."""
    state = os.path.join(work, "controls")
    subprocess.run([tool, "info", "--fast", "--state", state], capture_output=True, check=True)
    expected = values(tool, state, ["brightness"])["brightness"]
    problems = []
    for round_ in range(ROUNDS):
        value = 11 + round_
        listing = start(tool, state, "controls")
        setting = start(tool, state, "set", "brightness=%d" % value)
        set_status, _, set_err = finish(setting)
        list_status, list_out, list_err = finish(listing)
        if set_status == 0:
            expected = value
        elif not refusal_ok(set_status, set_err, "set"):
            problems.append("round %d: set: exit %d, %r" % (round_, set_status, set_err))
        if not (list_status == 0 and "brightness" in list_out) and not refusal_ok(list_status, list_err, "controls"):
            problems.append("round %d: controls: exit %d, %r" % (round_, list_status, list_err))
        problems += round_problems(tool, state, {"brightness": expected}, round_)
    check("controls beside set: the set value survives", not problems, "; ".join(problems))


with tempfile.TemporaryDirectory() as work:
    set_during_capture(work)
    controls_beside_set(work)
report("runs beside others")

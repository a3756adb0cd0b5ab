#!/usr/bin/env python3
"""`set` runs started at once on one state folder, as users start them: two at once, six at
once. One run holds the folder at a time: a set either is made, and its value survives every
other run, or is refused at once with exit status 75 naming the run that holds the folder.
registry.reg is whole after every round."""
import os
import subprocess
import sys
import tempfile

from state_runs import check, finish, refusal_ok, report, round_problems, start, values

tool = sys.argv[1]


def sets_at_once(work, label, controls, rounds):
    """`set` of several controls at once: every set that exits 0 survives the others."""
    state = os.path.join(work, label.replace(" ", "-"))
    subprocess.run([tool, "info", "--fast", "--state", state], capture_output=True, check=True)
    expected = values(tool, state, controls)
    problems = []
    outcomes = {"done": 0, "refused": 0}
    for round_ in range(rounds):
        # 80 and up: inside every one of these controls' ranges (gamma starts at 72).
        runs = {name: (80 + round_ * len(controls) + i) for i, name in enumerate(controls)}
        processes = {name: start(tool, state, "set", "%s=%d" % (name, value)) for name, value in runs.items()}
        for name, process in processes.items():
            status, out, err = finish(process)
            if status == 0:
                expected[name] = runs[name]
                outcomes["done"] += 1
            elif refusal_ok(status, err, "set"):
                outcomes["refused"] += 1
            else:
                problems.append("round %d, %s: exit %d, %r" % (round_, name, status, err))
        problems += round_problems(tool, state, expected, round_)
    print("      %s: %d sets done, %d refused" % (label, outcomes["done"], outcomes["refused"]))
    check(label + ": every value set survives, the others are refused", not problems, "; ".join(problems))


with tempfile.TemporaryDirectory() as work:
    sets_at_once(work, "two sets at once", ["brightness", "contrast"], 5)
    sets_at_once(work, "six sets at once", ["brightness", "contrast", "hue", "saturation", "sharpness", "gamma"], 2)
report("concurrent sets")

"""What the tests of runs at once on one state folder share: starting runs, reading values back,
and what a whole registry.reg and a clean refusal look like."""
import os
import re
import subprocess

HEADER = b"Windows Registry Editor Version 5.00\n\n"
BUSY = 75  # the exit status of a run refused a state folder another run holds
failures = []


def check(name, ok, detail=""):
    print(("ok    " if ok else "FAIL  ") + name + ("" if ok else "\n      " + detail))
    if not ok:
        failures.append(name)


def start(tool, state, *args):
    return subprocess.Popen([tool, *args, "--fast", "--state", state], stdout=subprocess.PIPE,
                            stderr=subprocess.PIPE, text=True)


def finish(process):
    out, err = process.communicate(timeout=60)
    return process.returncode, out, err


def values(tool, state, names):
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


def round_problems(tool, state, expected, round_):
    """What is wrong with the folder after a round: values read back other than `expected` (a
    name -> value dict), or a registry.reg that is not whole."""
    problems = []
    got = values(tool, state, list(expected))
    if got != expected:
        problems.append("round %d: read %s, expected %s" % (round_, got, expected))
    if not registry_whole(state):
        problems.append("round %d: registry.reg not whole" % round_)
    return problems


def refusal_ok(status, err, verb):
    """A refused run: exit 75, one line naming the folder and the holding run."""
    return status == BUSY and re.fullmatch(
        r"lumacapctl %s: state folder .+ is in use by another run \(pid \d+, lumacapctl (set|controls|capture)\): "
        r"one run per state folder at a time; run again when it has ended\n" % verb, err) is not None


def report(label):
    if failures:
        print("%d case(s) failed: %s" % (len(failures), ", ".join(failures)))
        raise SystemExit(1)
    print(label + ": ok")

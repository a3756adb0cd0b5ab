#!/usr/bin/env python3
"""The state folder's lock as a user meets it: whoever holds run.lock (another lumacapctl, or
any process that took the lock), a run on the folder is refused at once with exit status 75 and
one line naming the holder (and the holder's saves under way left alone); a lock file left by a
run that ended, or by one that was killed, holds nothing; `help` says so."""
import fcntl
import os
import re
import signal
import subprocess
import sys
import tempfile
import time

tool = sys.argv[1]
failures = []
BUSY = 75


def check(name, ok, detail=""):
    print(("ok    " if ok else "FAIL  ") + name + ("" if ok else "\n      " + detail))
    if not ok:
        failures.append(name)


def run(args, timeout=60):
    return subprocess.run([tool, *args], capture_output=True, text=True, timeout=timeout)


def dead_pid():
    """The id of a process that has ended."""
    process = subprocess.Popen(["true"])
    process.wait()
    return process.pid


def held_by_another_process(work):
    """A folder whose lock another process holds, with what its lock file records: each verb
    that uses the folder is refused at once, the registry untouched."""
    cases = [
        # (record in the lock file, what the refusal says of the holder)
        ("%d capture\n" % os.getpid(), r"another run \(pid %d, lumacapctl capture\)" % os.getpid()),
        ("%d\n" % os.getpid(), r"another run \(its process is not recorded\)"),
        ("", r"another run \(its process is not recorded\)"),
        ("%d set\n" % dead_pid(), r"another run \(its process is not recorded\)"),
        ("%d a-verb-that-is-much-too-long-and-odd\n" % os.getpid(), r"another run \(pid %d\)" % os.getpid()),
        ("\x00" * 200, r"another run \(its process is not recorded\)"),
    ]
    verbs = [["set", "brightness=7"], ["get", "brightness"], ["controls"], ["info"], ["property", "list"],
             ["capture", "--frames", "1", "--out", os.path.join(work, "never")], ["snapshot"],
             ["register"], ["unregister"]]
    for index, (record, holder) in enumerate(cases):
        state = os.path.join(work, "held-%d" % index)
        run(["info", "--fast", "--state", state])
        registry = os.path.join(state, "registry.reg")
        with open(registry, "rb") as f:
            before = f.read()
        # The holder's saves under way: a refused run must leave them (only the run that takes the
        # folder may clear such files away).
        saving = [os.path.join(state, "%s.%d-0.tmp" % (name, os.getpid())) for name in ("registry.reg", "hkcr.reg")]
        for path in saving:
            with open(path, "w") as f:
                f.write("a save under way")
        with open(os.path.join(state, "run.lock"), "r+") as lock:
            fcntl.flock(lock, fcntl.LOCK_EX)
            lock.truncate()
            lock.write(record)
            lock.flush()
            for verb in (verbs if index == 0 else verbs[:1]):
                started = time.time()
                fast = [] if verb[0] in ("register", "unregister") else ["--fast"]
                result = run([verb[0], *fast, "--state", state, *verb[1:]])
                message = r"^lumacapctl( %s)?: state folder .*held-%d is in use by %s: one run per state folder at a " \
                          r"time; run again when it has ended\n$" % (verb[0], index, holder)
                problems = []
                if result.returncode != BUSY:
                    problems.append("exit %d" % result.returncode)
                if not re.match(message, result.stderr):
                    problems.append("message %r" % result.stderr)
                if time.time() - started > 20:
                    problems.append("waited")
                with open(registry, "rb") as f:
                    if f.read() != before:
                        problems.append("registry.reg changed")
                if not all(os.path.exists(path) for path in saving):
                    problems.append("the holder's save under way was removed")
                check("%s on a held folder (lock file %r)" % (verb[0], record[:40]), not problems,
                      "; ".join(problems))
        result = run(["set", "--fast", "--state", state, "brightness=7"])
        check("the folder is free once its holder lets go (lock file %r)" % record[:40], result.returncode == 0 and
              not any(os.path.exists(path) for path in saving), result.stderr)


def killed_holder(work):
    """A capture killed outright never lets go by itself: the kernel drops its lock, and the
    next run proceeds."""
    state = os.path.join(work, "killed")
    capture = subprocess.Popen([tool, "capture", "--state", state, "--frames", "1000",
                                "--out", os.path.join(work, "killed-movie")],
                               stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    lock = os.path.join(state, "run.lock")
    deadline = time.time() + 30
    while time.time() < deadline:
        if os.path.exists(lock) and open(lock).read().startswith("%d " % capture.pid):
            break
        time.sleep(0.01)
    result = run(["set", "--fast", "--state", state, "brightness=9"])
    check("a run beside a capture is refused", result.returncode == BUSY and
          "pid %d, lumacapctl capture" % capture.pid in result.stderr, result.stderr)
    capture.send_signal(signal.SIGKILL)
    capture.wait()
    result = run(["set", "--fast", "--state", state, "brightness=9"])
    check("a killed holder leaves the folder free", result.returncode == 0, result.stderr)
    result = run(["get", "--fast", "--state", state, "brightness"])
    check("and the set after it survives", result.stdout.strip() == "brightness=9", result.stdout + result.stderr)


def lock_file_not_a_file(work):
    """A run.lock that is a folder or a FIFO: the run is refused with the reason, not left
    unguarded (nor left waiting on the FIFO)."""
    for kind, make, reason in (("folder", os.makedirs, "Is a directory"), ("FIFO", os.mkfifo, "not a regular file")):
        state = os.path.join(work, "odd-lock-" + kind)
        os.makedirs(state)
        make(os.path.join(state, "run.lock"))
        result = run(["info", "--fast", "--state", state])
        check("a lock file that is a " + kind, result.returncode == 1 and re.search(
            r"state folder .*odd-lock-%s: cannot lock .*run.lock: %s" % (kind, reason), result.stderr) is not None,
            result.stderr)


def stale_temporaries(work):
    """A run killed between writing a save and renaming it leaves NAME.PID-N.tmp beside the
    file; the next run that takes the folder removes those of registry.reg and hkcr.reg, and
    nothing else (the verbs that run the machine and those of the plug-in alike)."""
    stale = ["registry.reg.4242-0.tmp", "registry.reg.1-17.tmp", "hkcr.reg.99999-3.tmp", "hkcr.reg.7-0.tmp"]
    kept = ["registry.reg.tmp", "registry.reg.4242-.tmp", "registry.reg.-0.tmp", "registry.reg.42x-0.tmp",
            "registry.reg.4242-0.tmp.bak", "registry.reg.4242-0.TMP", "registry.reg.42-0-1.tmp", "registry.reg.4242.tmp",
            "other.reg.4242-0.tmp", "xregistry.reg.4242-0.tmp", "registry.re.4242-0.tmp", "hkcr.reg4242-0.tmp",
            os.path.join("C", "registry.reg.4242-0.tmp")]
    outside = os.path.join(work, "outside-file")
    for verb in (["info", "--fast"], ["register"]):
        state = os.path.join(work, "stale-" + verb[0])
        os.makedirs(os.path.join(state, "C"))
        for name in stale + kept:
            with open(os.path.join(state, name), "w") as f:
                f.write("left by " + name)
        # Named like a temporary file but not a regular one: a folder, and a link to a file elsewhere.
        os.makedirs(os.path.join(state, "registry.reg.555-1.tmp"))
        with open(outside, "w") as f:
            f.write("elsewhere")
        os.symlink(outside, os.path.join(state, "hkcr.reg.556-1.tmp"))
        result = run([verb[0], *verb[1:], "--state", state])
        left = [name for name in stale if os.path.lexists(os.path.join(state, name))]
        lost = [name for name in kept if not os.path.exists(os.path.join(state, name)) or
                open(os.path.join(state, name)).read() != "left by " + name]
        odd = os.path.isdir(os.path.join(state, "registry.reg.555-1.tmp")) and \
            os.path.islink(os.path.join(state, "hkcr.reg.556-1.tmp")) and open(outside).read() == "elsewhere"
        check("%s removes the temporary files a killed run left, and nothing else" % verb[0],
              result.returncode == 0 and not left and not lost and odd,
              "exit %d %s; left %s; lost %s; folder or link gone: %s" % (result.returncode, result.stderr, left, lost,
                                                                       not odd))


def help_says_so():
    result = run(["help"])
    text = " ".join(result.stdout.split())
    check("help tells one run per state folder and exit status 75", re.search(
        r"One run per state folder at a time: .* refused at once, naming that process, with exit status 75", text)
        is not None, result.stdout)


with tempfile.TemporaryDirectory() as work:
    held_by_another_process(work)
    killed_holder(work)
    lock_file_not_a_file(work)
    stale_temporaries(work)
    help_says_so()

if failures:
    print("%d case(s) failed: %s" % (len(failures), ", ".join(failures)))
    sys.exit(1)
print("state lock: ok")

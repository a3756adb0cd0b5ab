"""What the file-keeping command-line tests share: a case's verdict line, the failures so far,
a run's exit status and error line checked, a file's SHA-256 and the script's exit (77, ctest's
skip, when a part could not run)."""
import hashlib
import re
import sys

SKIPPED = 77
failures = []


def check(name, problems):
    print(("ok    " if not problems else "FAIL  ") + name + ("" if not problems else "\n      " + "; ".join(problems)))
    if problems:
        failures.append(name)


def outcome(result, status, message):
    """What is wrong with a finished run: its exit status other than `status`, its error output
    not matching the regular expression `message`."""
    problems = []
    if result.returncode != status:
        problems.append("exit %d, expected %d (%r)" % (result.returncode, status, result.stderr.strip()))
    if not re.search(message, result.stderr):
        problems.append("message %r does not match %r" % (result.stderr.strip(), message))
    return problems


def sha256(path):
    with open(path, "rb") as f:
        return hashlib.sha256(f.read()).hexdigest()


def finish(ran, ok_line):
    """Exits 1 on any failed case, 77 when the part could not run, else prints ok_line."""
    if failures:
        print("%d case(s) failed: %s" % (len(failures), ", ".join(failures)))
        sys.exit(1)
    if not ran:
        sys.exit(SKIPPED)
    print(ok_line)

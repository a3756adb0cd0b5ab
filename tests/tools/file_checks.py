"""What the file-keeping command-line tests share: a case's verdict line, the failures so far,
a file's SHA-256 and the script's exit (77, ctest's skip, when a part could not run)."""
import hashlib
import sys

SKIPPED = 77
failures = []


def check(name, problems):
    print(("ok    " if not problems else "FAIL  ") + name + ("" if not problems else "\n      " + "; ".join(problems)))
    if problems:
        failures.append(name)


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

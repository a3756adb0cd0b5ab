#!/usr/bin/env python3
"""lumacapctl over bad input and unlucky conditions: for each case the exit status, the message
and what is left on disk. Nothing crashes, nothing hangs, and no file is lost or left looking
whole when it is not."""
import json
import os
import re
import shutil
import signal
import subprocess
import sys
import tempfile
import time

tool, raw_profile = sys.argv[1], sys.argv[2]
failures = []
HEADER = "Windows Registry Editor Version 5.00\n\n"
FRAME_BYTES = 6 + 640 * 480 * 2  # "FRAME\n" and one 640x480 4:2:2 picture


def run(args, timeout=60, env=None):
    return subprocess.run([tool, *args], capture_output=True, text=True, timeout=timeout, env=env)


def read(path):
    with open(path, "rb") as f:
        return f.read()


def write(path, data):
    os.makedirs(os.path.dirname(path), exist_ok=True)
    with open(path, "wb" if isinstance(data, bytes) else "w") as f:
        f.write(data)


def check(name, ok, detail=""):
    print(("ok    " if ok else "FAIL  ") + name + ("" if ok else "\n      " + detail))
    if not ok:
        failures.append(name)


def y4m_frames(path):
    """Whole frames in a 640x480 4:2:2 .y4m file; None when the file is not whole."""
    data = read(path)
    header = data.index(b"\n") + 1
    body = len(data) - header
    return body // FRAME_BYTES if body % FRAME_BYTES == 0 else None


def expect(name, args, status, message, files=(), timeout=60, env=None):
    """One case: `files` are (path, expectation) where expectation is bytes (the file must
    hold exactly these), None (the file must not exist) or a callable given the path."""
    try:
        result = run(args, timeout, env)
    except subprocess.TimeoutExpired:
        check(name, False, "no answer within %d s" % timeout)
        return None
    lines = result.stderr.strip().splitlines()
    problems = []
    if result.returncode != status:
        problems.append("exit status %d, expected %d" % (result.returncode, status))
    if not re.search(message, result.stderr):
        problems.append("message %r does not match %r" % (result.stderr.strip()[:300], message))
    if lines and len(lines[0]) > 400:
        problems.append("message is %d characters long" % len(lines[0]))
    for path, expectation in files:
        if expectation is None:
            if os.path.lexists(path):
                problems.append(path + " was left behind")
        elif isinstance(expectation, bytes):
            if not os.path.exists(path) or read(path) != expectation:
                problems.append(path + " changed or went away")
        elif not expectation(path):
            problems.append(path + " is not as expected")
    check(name, not problems, "; ".join(problems))
    return result


def jpeg_photo(work):
    """A real JPEG from the camera (MJPEG frames are written byte for byte)."""
    folder = os.path.join(work, "mjpeg")
    run(["capture", "--fast", "--format", "MJPEG", "--size", "640x480", "--frames", "1", "--out", folder,
         "--state", os.path.join(work, "jpeg-state")])
    return os.path.join(folder, "frame-0001.jpg")


def table(work):
    state = os.path.join(work, "state")
    a_file = os.path.join(work, "a-file")
    write(a_file, b"not a folder\n")
    a_folder = os.path.join(work, "a-folder")
    os.makedirs(a_folder)
    fifo = os.path.join(work, "fifo")
    os.mkfifo(fifo)
    array_profile = os.path.join(work, "array.json")
    write(array_profile, "[1, 2]")
    misspelt_profile = os.path.join(work, "misspelt.json")
    write(misspelt_profile, '{"identity": {"vid": 1234, "prodcut": "x"}}')
    # Profiles that parse as JSON but that the camera or the driver could not hold, and one whose
    # bytes are not UTF-8 (its message shows them escaped, never raw on the terminal).
    twice_profile = os.path.join(work, "twice.json")
    write(twice_profile, '{"identity": {"vid": 1234, "vid": 4321}}')
    true_profile = os.path.join(work, "true.json")
    write(true_profile, '{"identity": {"vid": true}}')
    sixty_profile = os.path.join(work, "sixty.json")
    write(sixty_profile, json.dumps({"descriptors": {"video": {"formats": [{"type": "yuy2", "frames": [
        {"width": 640, "height": 480, "intervals": [333333 + i for i in range(60)]}]}]}}}))
    limits_profile = os.path.join(work, "limits.json")
    write(limits_profile, '{"controls": [{"unit": 2, "selector": 2, "min": -9223372036854775808, '
                          '"max": 9223372036854775807}]}')
    latin1_profile = os.path.join(work, "latin1.json")
    write(latin1_profile, b'{"identity": {"product": "caf\xe9 \x1b[2J"}}')
    photo = jpeg_photo(work)
    missing_plugin = os.path.join(work, "missing.so")

    # A registry file with one bad line is refused, named with its line, and left as it was.
    bad_state = os.path.join(work, "bad-state")
    bad_registry = (HEADER + "[HKEY_LOCAL_MACHINE\\SOFTWARE\\Kept]\n\"One\"=dword:00000001\n"
                    "\"Two\"=dword:2zz\n\"Three\"=\"three\"\n").encode()
    write(os.path.join(bad_state, "registry.reg"), bad_registry)
    bad_hkcr = (HEADER + "[HKEY_CLASSES_ROOT\\Kept]\n@=\"value\"\n\"Number\"=dword:12345678x\n").encode()
    write(os.path.join(bad_state, "hkcr.reg"), bad_hkcr)
    deep_state = os.path.join(work, "deep-state")
    deep_registry = (HEADER + "[HKEY_LOCAL_MACHINE" + "\\k" * 100000 + "]\n").encode()
    write(os.path.join(deep_state, "registry.reg"), deep_registry)
    deep_hkcr = (HEADER + "[HKEY_CLASSES_ROOT" + "\\k" * 100000 + "]\n").encode()
    write(os.path.join(deep_state, "hkcr.reg"), deep_hkcr)

    # Registry files as an editor may leave them: UTF-16 with an odd byte at the end, UTF-16
    # without its byte-order mark, a value name holding NUL bytes.
    odd_state = os.path.join(work, "odd-utf16-state")
    odd_registry = b"\xff\xfe" + (HEADER + "[HKEY_USERS\\x]\r\n").encode("utf-16-le") + b"\x00"
    write(os.path.join(odd_state, "registry.reg"), odd_registry)
    no_bom_state = os.path.join(work, "no-bom-state")
    no_bom_registry = HEADER.encode("utf-16-le")
    write(os.path.join(no_bom_state, "registry.reg"), no_bom_registry)
    latin1_state = os.path.join(work, "latin1-state")
    latin1_registry = (HEADER + "[HKEY_LOCAL_MACHINE\\SOFTWARE\\caf\xe9]\n\"One\"=dword:00000001\n").encode("latin-1")
    write(os.path.join(latin1_state, "registry.reg"), latin1_registry)
    nul_state = os.path.join(work, "nul-state")
    nul_registry = (HEADER + "[HKEY_LOCAL_MACHINE\\SYSTEM\\CurrentControlSet\\Control\\Class\\"
                    "{6bdd1fc6-810f-11d0-bec7-08002be2092f}\\0000\\DefaultSettings]\n"
                    "\"Disable_RGB24\"=dword:00000000\n\"Bright\0\0ness\"=dword:00000005\n").encode()
    write(os.path.join(nul_state, "registry.reg"), nul_registry)

    capture = ["capture", "--fast", "--state", state, "--frames", "1"]
    cases = [
        # Global options and help.
        ("global options before the verb", ["--fast", "--state", state, "info"], 0, r"^$", []),
        ("unknown option before the verb", ["--bogus", "info"], 2, r"unknown global option --bogus", []),
        ("help for a verb", ["help", "capture"], 0, r"^$", []),
        ("help for an unknown verb", ["help", "nothing"], 2, r"unknown verb 'nothing'", []),
        # Numbers and sizes: the whole string, range-checked.
        ("frames too many", capture[:-1] + ["99999999999"], 2, r"bad value '99999999999' for --frames", []),
        ("frames with trailing junk", capture[:-1] + ["2abc"], 2, r"bad value '2abc' for --frames", []),
        ("frames negative", capture[:-1] + ["-3"], 2, r"bad value '-3' for --frames", []),
        ("size with trailing junk", capture + ["--size", "640x480junk"], 2, r"bad value '640x480junk' for --size", []),
        ("size of zero", capture + ["--size", "0x480"], 2, r"bad value '0x480' for --size", []),
        ("ratio not a number", ["thumbnail", photo, "--ratio", "abc"], 2, r"bad value 'abc' for --ratio", []),
        ("ratio not whole", ["thumbnail", photo, "--ratio", "1.5"], 2, r"bad value '1.5' for --ratio", []),
        ("rate not on offer", capture + ["--fps", "7"], 1,
         r"offers no 7 fps for YUY2 640x480 \(on offer: 30, 15, 10, 5\)", []),
        ("rate not a number", capture + ["--fps", "thirty"], 2, r"bad value 'thirty' for --fps", []),
        # Paths that are not what they should be.
        ("state folder is a file", ["info", "--fast", "--state", a_file], 1, r"state folder .*a-file: Not a directory",
         [(a_file, b"not a folder\n")]),
        ("output under a file", capture + ["--out", os.path.join(a_file, "out")], 1,
         r"cannot create the folder .*a-file/out: Not a directory", [(a_file, b"not a folder\n")]),
        ("photo is a folder", ["thumbnail", a_folder, "--ratio", "2"], 1, r"a-folder: is a folder", []),
        # Inputs that never end are refused without reading them.
        ("source is /dev/zero", capture + ["--source", "/dev/zero"], 1, r"/dev/zero: not a regular file", []),
        ("source is a FIFO", capture + ["--source", fifo], 1, r"fifo: not a regular file", []),
        ("photo is /dev/zero", ["thumbnail", "/dev/zero", "--ratio", "2"], 1, r"/dev/zero: not a regular file", []),
        ("photo is a FIFO", ["thumbnail", fifo, "--ratio", "2"], 1, r"fifo: not a regular file", []),
        ("profile is /dev/zero", ["info", "--fast", "--state", state, "--camera", "/dev/zero"], 1,
         r"camera profile: /dev/zero: not a regular file", []),
        ("profile is a FIFO", ["info", "--fast", "--state", state, "--camera", fifo], 1,
         r"camera profile: .*fifo: not a regular file", []),
        # Profiles: an object, with known keys only.
        ("profile is an array", ["info", "--fast", "--state", state, "--camera", array_profile], 1,
         r"array.json: profile: expected an object, got array", []),
        ("profile key misspelt", ["info", "--fast", "--state", state, "--camera", misspelt_profile], 1,
         r'identity: unknown key "prodcut"', []),
        ("profile key given twice", ["info", "--fast", "--state", state, "--camera", twice_profile], 1,
         r'twice.json: identity: duplicate key "vid"', []),
        ("profile number given as true", ["info", "--fast", "--state", state, "--camera", true_profile], 1,
         r"true.json: identity.vid: expected a number in 0..65535, got true", []),
        ("profile frame with 60 intervals", ["info", "--fast", "--state", state, "--camera", sixty_profile], 1,
         r"sixty.json: descriptors.video.formats\[0\].frames\[0\].intervals: expected at most 10 frame intervals "
         r"\(what the driver keeps of a frame\), got 60", []),
        ("profile control at the 64-bit limits", ["set", "--fast", "--state", state, "--camera", limits_profile,
                                                  "brightness=3"], 1,
         r"limits.json: controls\[0\].min: expected a number in -32768..32767, got -9223372036854775808", []),
        ("profile bytes that are not UTF-8", ["info", "--fast", "--state", state, "--camera", latin1_profile], 1,
         r"latin1.json: profile: JSON parse error at line 1, column \d+: .*ill-formed UTF-8 byte; "
         r"last read: '\"caf\\xe9 '$", []),
        # State files: a bad line is named, and the file is never written over.
        ("registry line bad", ["info", "--fast", "--state", bad_state], 1, r"registry.reg: line 5: bad dword",
         [(os.path.join(bad_state, "registry.reg"), bad_registry)]),
        ("registry line bad, capture", capture[:2] + ["--state", bad_state], 1, r"registry.reg: line 5: bad dword",
         [(os.path.join(bad_state, "registry.reg"), bad_registry), (os.path.join(work, "capture"), None)]),
        ("plug-in registry line bad", ["register", "--state", bad_state], 1, r"hkcr.reg: line 5: bad dword",
         [(os.path.join(bad_state, "hkcr.reg"), bad_hkcr)]),
        ("plug-in registry line bad, thumbnail", ["thumbnail", photo, "--ratio", "2", "--state", bad_state,
                                                  "--out", os.path.join(work, "t.bmp")], 1,
         r"hkcr.reg: line 5: bad dword", [(os.path.join(bad_state, "hkcr.reg"), bad_hkcr),
                                          (os.path.join(work, "t.bmp"), None)]),
        ("registry nested too deep", ["info", "--fast", "--state", deep_state], 1,
         r"registry.reg: line 3: bad key name .*512 levels",
         [(os.path.join(deep_state, "registry.reg"), deep_registry)]),
        ("plug-in registry nested too deep", ["register", "--state", deep_state], 1,
         r"hkcr.reg: line 3: key nested too deep", [(os.path.join(deep_state, "hkcr.reg"), deep_hkcr)]),
        ("registry in UTF-16 cut in half a character", ["info", "--fast", "--state", odd_state], 1,
         r"registry.reg: line 4: UTF-16 text \(little-endian, by its byte-order mark\) ends in half a character",
         [(os.path.join(odd_state, "registry.reg"), odd_registry)]),
        ("registry in UTF-16 without its mark", ["info", "--fast", "--state", no_bom_state], 1,
         r"registry.reg: line 1: missing header \(NUL bytes: UTF-16 text without its byte-order mark\?\)",
         [(os.path.join(no_bom_state, "registry.reg"), no_bom_registry)]),
        ("registry key name in Latin-1", ["set", "--fast", "--state", latin1_state, "brightness=3"], 1,
         r"registry.reg: line 3: not UTF-8 text: \[HKEY_LOCAL_MACHINE\\SOFTWARE\\caf\\xe9\] \(a registry file is "
         r"read as UTF-8, or as UTF-16 with its byte-order mark\)",
         [(os.path.join(latin1_state, "registry.reg"), latin1_registry)]),
        ("NUL bytes in a DefaultSettings value name", ["set", "--fast", "--state", nul_state, "brightness=3"], 1,
         r"registry.reg: line 5: the value name \"Bright\\0\\0ness\" holds a NUL byte",
         [(os.path.join(nul_state, "registry.reg"), nul_registry)]),
        # Raw properties: a set says what it sends; nothing is made up or padded.
        ("property set with no value", ["property", "--state", state, "set", "videoprocamp", "0"], 2,
         r"property set videoprocamp 0: give the VALUE or --hex BYTES to set", []),
        ("property set with a short --hex", ["property", "--state", state, "set", "videoprocamp", "0", "--hex", "01"],
         2, r"--hex gives 1 byte but videoprocamp 0 takes 40: give them all, or a VALUE$", []),
        ("property set with --hex past --size",
         ["property", "--state", state, "set", "videoprocamp", "0", "--hex", "01 02 03", "--size", "2"], 2,
         r"--hex gives 3 bytes but videoprocamp 0 takes 2 \(--size\)", []),
        ("property get of an item the set lacks", ["property", "--state", state, "get", "customprop", "8"], 1,
         r"^lumacapctl property: customprop 8: STATUS_NOT_IMPLEMENTED \(0xC0000002\), \d+ bytes\n$", []),
        # Digital zoom counts 128ths of the picture, not the camera's zoom control's units.
        ("digital zoom past the largest", capture + ["--size", "640x480", "--zoom", "200", "--out",
                                                     os.path.join(work, "zoomed")], 1,
         r"digital zoom level 200 is outside 0\.\.86 for this size \(--zoom counts the driver's crop in 128ths; "
         r"the camera's own zoom control, in its units, is `set zoom=N`\)", []),
        # Outputs that cannot be written are errors; a device is no file to write.
        ("trace to a full device", ["info", "--fast", "--state", state, "--trace", "/dev/full"], 2,
         r"^lumacapctl info: --trace /dev/full is a device, not a file; give --trace a file's name\n$", []),
        ("thumbnail to a full device", ["thumbnail", photo, "--ratio", "4", "--state", state, "--out", "/dev/full"], 2,
         r"^lumacapctl thumbnail: --out /dev/full is a device, not a file; give --out a file's name\n$", []),
        ("thumbnail under a file", ["thumbnail", photo, "--ratio", "4", "--state", state,
                                    "--out", os.path.join(a_file, "t.bmp")], 1, r"a-file: Not a directory",
         [(a_file, b"not a folder\n")]),
        # Status codes by name and number.
        ("driver not found", ["info", "--fast", "--state", state], 1,
         r"cannot load the driver liblumacap10.so: STATUS_OBJECT_NAME_NOT_FOUND \(0xC0000034\)", []),
        ("plug-in not found, thumbnail", ["thumbnail", photo, "--ratio", "2", "--state", state, "--module",
                                          missing_plugin, "--out", os.path.join(work, "t.bmp")], 1,
         r"the pipeline failed: HRESULT_FROM_WIN32\(ERROR_MOD_NOT_FOUND\) \(0x8007007E\)",
         [(os.path.join(work, "t.bmp"), None)]),
        # A control name that is none is a usage error, told before the camera starts.
        ("set an unknown control", ["set", "--state", state, "loudness=3"], 2,
         r"^lumacapctl set: unknown control 'loudness' \(known: brightness, contrast, ", []),
        ("get an unknown control", ["get", "--state", state, "brightness", "loudness"], 2,
         r"^lumacapctl get: unknown control 'loudness' \(known: brightness, contrast, ", []),
    ]
    for name, args, status, message, files in cases:
        env = None
        if name == "driver not found":
            env = dict(os.environ, LUMACAP_DRIVER_DIR=a_folder)
        expect(name, args, status, message, files, env=env)
    # A refused property request prints its error once, and nothing on the standard output.
    result = run(["property", "--state", state, "get", "customprop", "8"])
    check("a failed property request is told once", result.stdout == "" and len(result.stderr.splitlines()) == 1,
          "stdout %r, stderr %r" % (result.stdout, result.stderr))
    # The help says what --zoom counts.
    result = run(["help", "capture"])
    check("help says what --zoom counts", re.search(r"digital zoom, counted in 128ths.*not the camera's `zoom` "
                                                    r"control", result.stdout.replace("\n", " ")) is not None,
          result.stdout)
    utf16_registry(work)
    # The registration result is printed with its name, failed or not.
    for verb, export in (("register", "DllRegisterServer"), ("unregister", "DllUnregisterServer")):
        result = run([verb, "--state", state])
        check(verb + " names its result", result.returncode == 0 and
              re.search(export + r" .*QelMFT0.so: S_OK \(0x00000000\)", result.stdout), result.stdout[:300])
    result = run(["register", "--state", state, "--module", missing_plugin])
    check("register names a failed load", result.returncode == 1 and re.search(
        r"DllRegisterServer .*missing.so: HRESULT_FROM_WIN32\(ERROR_MOD_NOT_FOUND\) \(0x8007007E\)", result.stdout),
        result.stdout[:300])

def offers(profile, fourcc, size):
    """Whether `info` shows the capture pin offering FOURCC at WxH with the profile (None: the
    built-in camera)."""
    width, height = map(int, size.split("x"))
    camera = ["--camera", profile] if profile else []
    out = run(["info", "--json", "--fast", "--state", os.path.join(tempfile.mkdtemp(), "s"), *camera]).stdout
    ranges = json.loads(out)["pins"][0]["ranges"]
    return any(r["fourcc"] == fourcc and (r.get("width"), r.get("height")) == (width, height) for r in ranges)


def exact_error_lines(work):
    """Each bad command line is told in one line that starts with its verb and names what is
    wrong: the option, the file (never a temporary one) with the system's reason, the profile
    key with what it must be, rates as people write them."""
    state = os.path.join(work, "s-exact")
    missing_plugin = os.path.join(work, "missing.so")
    photo_text = os.path.join(work, "not-a-photo.jpg")
    write(photo_text, b"plain text, no JPEG\n")
    tiny = os.path.join(work, "tiny-disk")
    os.makedirs(tiny)
    mounted = subprocess.run(["mount", "-t", "tmpfs", "-o", "size=4k", "tmpfs", tiny], capture_output=True).returncode == 0
    profiles = {
        "stills": '{"descriptors": {"video": {"formats": [{"type": "yuy2", "frames": [{"width": 640, "height": 480, '
                  '"intervals": [333333]}], "stills": [[640, 480], 640]}]}}}',
        "still-pair": '{"descriptors": {"video": {"formats": [{"stills": [[640]]}]}}}',
        "side": '{"descriptors": {"video": {"formats": [{"frames": [{"width": 640, "height": "tall"}]}]}}}',
        "interval": '{"descriptors": {"video": {"formats": [{"frames": [{"width": 640, "height": 480, '
                    '"intervals": [333333, 0]}]}]}}}',
        "vid": '{"identity": {"vid": "zz"}}',
        "pid": '{"identity": {"pid": 70000}}',
        "identity": '{"identity": 5}',
        "unit": '{"descriptors": {"units": [{"type": "selector", "id": 1}]}}',
        "selectors": '{"descriptors": {"units": [{"type": "camera", "selectors": {"a": 1}}]}}',
        "rom": '{"chip": {"rom": "56 56 4G"}}',
        "capabilities": '{"chip": {"capabilities": "00 01"}}',
        "register": '{"chip": {"registers": {"0x20000": "01"}}}',
        "payload": '{"descriptors": {"transport_stream": {"payload": "h265"}}}',
        "parse": '{"identity": {"vid": 1,}}',
        "overflow": '{"identity": {"vid": 9E359}}',
        "rates": '{"descriptors": {"video": {"formats": [{"type": "yuy2", "frames": [{"width": 640, "height": 480, '
                 '"intervals": [1, 333667, 20000000]}]}]}}}',
        "slow-rates": '{"descriptors": {"video": {"formats": [{"type": "yuy2", "frames": [{"width": 640, "height": 480, '
                      '"intervals": [3000000, 30000000, 80000000]}]}]}}}',
        # Lists a camera streams by, empty or missing.
        "no-formats": '{"descriptors": {"video": {"formats": []}}}',
        "no-frames": '{"descriptors": {"video": {"formats": [{"type": "yuy2", "frames": []}]}}}',
        "no-intervals": '{"descriptors": {"video": {"formats": [{"type": "yuy2", "frames": [{"width": 640, '
                        '"height": 480, "intervals": []}]}]}}}',
        "frame-without-intervals": '{"descriptors": {"video": {"formats": [{"type": "yuy2", "frames": [{"width": 640, '
                                   '"height": 480}]}]}}}',
        "no-packets": '{"descriptors": {"video": {"packet_sizes": []}}}',
        "no-ts-packets": '{"descriptors": {"transport_stream": {"packet_sizes": []}}}',
        # 320x240 offered, but not the 640x480 the driver negotiates it as.
        "no-640": '{"descriptors": {"video": {"formats": [{"type": "yuy2", "frames": [{"width": 320, "height": 240, '
                  '"intervals": [333333]}, {"width": 1280, "height": 720, "intervals": [1000000]}]}]}}}',
    }
    paths = {}
    for name, text in profiles.items():
        paths[name] = os.path.join(work, "profile-" + name + ".json")
        write(paths[name], text)

    def profile_line(name, message):
        return "lumacapctl info: camera profile: %s: %s" % (paths[name], message)

    capture = ["capture", "--fast", "--state", state, "--frames", "1"]
    help_capture = " (see `lumacapctl help capture`)"
    table_full = ("lumacapctl capture: the camera offers no %s: the driver's 60-row format table is full with this "
                  "camera's formats before the rows of the I420 the driver makes from YUY2")
    # (command line, exit status, the whole standard error)
    cases = [
        (capture + ["--bogus"], 2, "lumacapctl capture: unknown option --bogus" + help_capture),
        (capture + ["--bogus", "3"], 2, "lumacapctl capture: unknown option --bogus" + help_capture),
        (capture + ["extra"], 2, "lumacapctl capture: 'extra' is not an option of capture" + help_capture),
        (capture + ["--bogus=1"], 2, "lumacapctl capture: unknown option --bogus" + help_capture),
        (capture + ["--frames=2x"], 2, "lumacapctl capture: bad value '2x' for --frames (expected 1 to 1000000)"),
        (capture + ["--size"], 2, "lumacapctl capture: option --size needs a value"),
        (["still", "--format", "MJPEG", "--size", "640x480", "--out", "s.jpg", "again"], 2,
         "lumacapctl still: 'again' is not an option of still (see `lumacapctl help still`)"),
        (["snapshot", "-v"], 2, "lumacapctl snapshot: unknown option -v (see `lumacapctl help snapshot`)"),
        (["info", "--state", state, "extra"], 2,
         "lumacapctl info: 'extra' is not an option of info (see `lumacapctl help info`)"),
        (["get", "--state", state, "--all"], 2, "lumacapctl get: unknown option --all (see `lumacapctl help get`)"),
        (["controls", "--state", state, "brightness"], 2,
         "lumacapctl controls: 'brightness' is not an option of controls (see `lumacapctl help controls`)"),
        (["property", "--state", state, "get", "videoprocamp", "0", "--hex"], 2,
         "lumacapctl property: option --hex needs a value"),
        (["property", "--state", state, "list", "--verbose"], 2,
         "lumacapctl property: unknown option --verbose (see `lumacapctl help property`)"),
        (["register", "--state", state, "extra"], 2,
         "lumacapctl register: 'extra' is not an option of register (see `lumacapctl help register`)"),
        (["thumbnail", photo_text, "another.jpg", "--ratio", "2"], 2,
         "lumacapctl thumbnail: 'another.jpg' is not an option of thumbnail (see `lumacapctl help thumbnail`)"),
        # An empty state folder is refused as empty, by every verb that takes one.
        (["info", "--state", ""], 2,
         "lumacapctl info: --state is empty: give the state folder, or leave the option out for ./state"),
        (["--state=", "capture"], 2,
         "lumacapctl capture: --state is empty: give the state folder, or leave the option out for ./state"),
        (["unregister", "--state", ""], 2,
         "lumacapctl unregister: --state is empty: give the state folder, or leave the option out for ./state"),
        (["thumbnail", photo_text, "--ratio", "2", "--state", ""], 2,
         "lumacapctl thumbnail: --state is empty: give the state folder, or leave the option out for ./state"),
        (["info", "--camera", ""], 2, "lumacapctl info: --camera is empty: give a profile file, or leave the option "
                                      "out for the built-in camera"),
        # Files that cannot be read or written: the verb, the file and what is wrong with it.
        (["thumbnail", photo_text, "--ratio", "2"], 1, "lumacapctl thumbnail: %s: not a JPEG file" % photo_text),
        (["capture", "--fast", "--state", state, "--format", "TS", "--frames", "1", "--out", "/dev/full"], 2,
         "lumacapctl capture: --out /dev/full is a device, not a file; give --out a file's name"),
        # The raw-descriptor profile is named only for a size the driver offers I420 at with it.
        (capture + ["--format", "I420", "--size", "640x480"], 1, table_full % "I420 640x480" +
         "; the raw-descriptor profile offers it (--camera camera/profiles/usb2-camera-raw.json)"),
        (capture + ["--format", "I420", "--size", "1280x720"], 1, table_full % "I420 1280x720"),
        (capture + ["--format", "I420", "--size", "160x120"], 1, table_full % "I420 160x120"),
        # Rates as people write them.
        (capture + ["--camera", paths["rates"], "--fps", "7"], 1,
         "lumacapctl capture: the camera offers no 7 fps for YUY2 640x480 (on offer: 10000000, 29.97, 0.5)"),
        (capture + ["--camera", paths["rates"], "--fps", "0.001"], 1,
         "lumacapctl capture: the camera offers no 0.001 fps for YUY2 640x480 (on offer: 10000000, 29.97, 0.5)"),
        (capture + ["--camera", paths["slow-rates"], "--fps", "7"], 1,
         "lumacapctl capture: the camera offers no 7 fps for YUY2 640x480 (on offer: 3.33, 0.333, 0.125)"),
        # Camera profiles: the key's place and what it must be.
        (["info", "--camera", paths["stills"]], 1, profile_line(
            "stills", "descriptors.video.formats[0].stills[1]: expected [width, height], got 640")),
        (["info", "--camera", paths["still-pair"]], 1, profile_line(
            "still-pair", "descriptors.video.formats[0].stills[0]: expected [width, height], got array")),
        (["info", "--camera", paths["side"]], 1, profile_line(
            "side", "descriptors.video.formats[0].frames[0].height: expected a number in 1..4096, got \"tall\"")),
        (["info", "--camera", paths["interval"]], 1, profile_line(
            "interval", "descriptors.video.formats[0].frames[0].intervals[1]: expected a frame interval in "
                        "1..100000000 (100 ns units), got 0")),
        (["info", "--camera", paths["vid"]], 1, profile_line("vid", "identity.vid: expected a number in 0..65535, "
                                                                    "got \"zz\"")),
        (["info", "--camera", paths["pid"]], 1, profile_line("pid", "identity.pid: expected a number in 0..65535, "
                                                                    "got 70000")),
        (["info", "--camera", paths["identity"]], 1, profile_line("identity", "identity: expected an object, got 5")),
        (["info", "--camera", paths["unit"]], 1, profile_line(
            "unit", "descriptors.units[0].type: expected one of camera, processing, extension, got \"selector\"")),
        (["info", "--camera", paths["selectors"]], 1, profile_line(
            "selectors", "descriptors.units[0].selectors: expected an array, got object")),
        (["info", "--camera", paths["rom"]], 1, profile_line(
            "rom", "chip.rom: expected hex bytes such as \"09 02 1A 00\" (bad hex character in 56 56 4G), "
                   "got \"56 56 4G\"")),
        (["info", "--camera", paths["capabilities"]], 1, profile_line(
            "capabilities", "chip.capabilities: expected 32 hex bytes (it has 2), got \"00 01\"")),
        (["info", "--camera", paths["register"]], 1, profile_line(
            "register", "chip.registers.0x20000 (its address): expected a number in 0..65535, got \"0x20000\"")),
        (["info", "--camera", paths["payload"]], 1, profile_line(
            "payload", "descriptors.transport_stream.payload: expected one of mpeg2ts, h264, got \"h265\"")),
        (["info", "--camera", paths["parse"]], 1, profile_line(
            "parse", "profile: JSON parse error at line 1, column 24: syntax error while parsing object key - "
                     "unexpected '}'; expected string literal")),
        (["info", "--camera", paths["overflow"]], 1, profile_line(
            "overflow", "profile: JSON parse error: number overflow parsing '9E359'")),
    ]
    # Profiles checked whole, causes told; numbers read by one rule; usage errors exit 2.
    notes = os.path.join(work, "notes.json")
    write(notes, '{"not": "a video"}\n')
    decimal = "; numbers are decimal)"
    cases += [
        (["info", "--camera", paths["no-formats"]], 1, profile_line(
            "no-formats", "descriptors.video.formats: expected at least one format, got []")),
        (["info", "--camera", paths["no-frames"]], 1, profile_line(
            "no-frames", "descriptors.video.formats[0].frames: expected at least one frame size, got []")),
        (["info", "--camera", paths["no-intervals"]], 1, profile_line(
            "no-intervals", "descriptors.video.formats[0].frames[0].intervals: expected at least one frame interval, "
                            "got []")),
        (["info", "--camera", paths["frame-without-intervals"]], 1, profile_line(
            "frame-without-intervals", "descriptors.video.formats[0].frames[0].intervals: expected at least one frame "
                                       "interval, got nothing")),
        (["info", "--camera", paths["no-packets"]], 1, profile_line(
            "no-packets", "descriptors.video.packet_sizes: expected at least one packet size, got []")),
        (["info", "--camera", paths["no-ts-packets"]], 1, profile_line(
            "no-ts-packets", "descriptors.transport_stream.packet_sizes: expected at least one packet size, got []")),
        (capture + ["--camera", paths["no-640"], "--size", "320x240"], 1,
         "lumacapctl capture: cannot run the capture pin: STATUS_UNSUCCESSFUL (0xC0000001): the driver negotiates "
         "YUY2 320x240 with the camera as 640x480 and scales it down, and this camera offers no YUY2 640x480"),
        (["snapshot", "--fast", "--state", state, "--camera", paths["no-640"], "--size", "320x240", "--out",
          os.path.join(work, "no-640.bmp")], 1,
         "lumacapctl snapshot: cannot run the capture pin: STATUS_UNSUCCESSFUL (0xC0000001): the driver negotiates "
         "YUY2 320x240 with the camera as 640x480 and scales it down, and this camera offers no YUY2 640x480"),
        (capture[:-1] + ["0x10"], 2,
         "lumacapctl capture: bad value '0x10' for --frames (expected 1 to 1000000" + decimal),
        (capture + ["--fps", "0x1e"], 2, "lumacapctl capture: bad value '0x1e' for --fps (expected a rate the camera "
                                         "offers, such as 30 or 7.5" + decimal),
        (capture + ["--unplug-after", "0X3"], 2,
         "lumacapctl capture: bad value '0X3' for --unplug-after (expected 0 to 1000000" + decimal),
        (["set", "--state", state, "brightness=0x10"], 2,
         "lumacapctl set: bad value '0x10' for brightness (expected a whole number or auto" + decimal),
        (["set", "--state", state, "brightness=-0x10"], 2,
         "lumacapctl set: bad value '-0x10' for brightness (expected a whole number or auto" + decimal),
        (["property", "--state", state, "set", "customprop", "16", "0x10"], 2,
         "lumacapctl property: bad value '0x10' for VALUE (expected a 32-bit number" + decimal),
        (["property", "--state", state, "get", "customprop", "0x10"], 2,
         "lumacapctl property: bad value '0x10' for ID (expected a number" + decimal),
        (["set", "--state", state, "brightness"], 2, "lumacapctl set: expected NAME=VALUE, not 'brightness'"),
        (["set", "--state", state, "brightness=5", "contrast"], 2,
         "lumacapctl set: expected NAME=VALUE, not 'contrast'"),
        (capture + ["--size", "0x480"], 2, "lumacapctl capture: bad value '0x480' for --size (expected WIDTHxHEIGHT)"),
        (["thumbnail", photo_text, "--ratio", "0x2"], 2,
         "lumacapctl thumbnail: bad value '0x2' for --ratio (expected 0 to 4294967295" + decimal),
        (["help", "capture", "extra"], 2, "lumacapctl help: 'extra' is not an option of help (usage: lumacapctl help "
                                          "[VERB])"),
        (["thumbnail", photo_text, "--ratio", "2", "--out", ""], 2,
         "lumacapctl thumbnail: bad value '' for --out (expected a file name)"),
        (["thumbnail", photo_text, "--ratio", "2", "--format", "BMP"], 2,
         "lumacapctl thumbnail: bad value 'BMP' for --format (expected YUY2, MJPG or JPEG)"),
        (["property", "--state", state, "set", "videoprocamp", "0", "5", "--hex", "01"], 2,
         "lumacapctl property: property set videoprocamp 0: give the VALUE or --hex BYTES, not both"),
        (["register", "--state", state, "--module", missing_plugin], 1,
         "lumacapctl register: cannot load the plug-in %s: HRESULT_FROM_WIN32(ERROR_MOD_NOT_FOUND) (0x8007007E); "
         "%s is left as it was" % (missing_plugin, os.path.join(state, "hkcr.reg"))),
        # run is a capture with its defaults: its lines are its own.
        (["run", "--fast", "--state", state, "--fps", "7"], 1,
         "lumacapctl run: the camera offers no 7 fps for YUY2 640x480 (on offer: 30, 15, 10, 5)"),
        # The rates the pin streams as asked: the raw profile's I420 640x480 from MJPEG offers 10,
        # but the pin's intersection snaps that to the rates of its I420 from YUY2; each rate once.
        (capture + ["--camera", raw_profile, "--format", "I420", "--size", "640x480", "--fps", "10"], 1,
         "lumacapctl capture: the camera offers no 10 fps for I420 640x480 (on offer: 30, 15)"),
        (capture + ["--camera", raw_profile, "--format", "I420", "--size", "320x240", "--fps", "15"], 1,
         "lumacapctl capture: the camera offers no 15 fps for I420 320x240 (on offer: 30)"),
        (capture + ["--source", notes], 1, "lumacapctl capture: camera source: %s: not a YUV4MPEG2 file" % notes),
        (["still", "--fast", "--state", state, "--format", "YUY2", "--size", "640x480", "--out",
          os.path.join(work, "s.y4m"), "--source", notes], 1,
         "lumacapctl still: camera source: %s: not a YUV4MPEG2 file" % notes),
    ]
    if mounted:
        still = os.path.join(tiny, "s.jpg")
        cases.append((["still", "--fast", "--state", state, "--format", "MJPEG", "--size", "640x480", "--out", still],
                      1, "lumacapctl still: cannot write %s: No space left on device" % still))
    else:
        print("skip  a still onto a full disk: cannot mount a file system here")
    try:
        for args, status, line in cases:
            result = run(args)
            check("exact error: " + " ".join(args)[:100], result.returncode == status and result.stderr == line + "\n",
                  "exit %d, stderr %r; expected exit %d, %r" % (result.returncode, result.stderr, status, line + "\n"))
        if mounted:
            check("a still that could not be written leaves no file", os.listdir(tiny) == [], str(os.listdir(tiny)))
    finally:
        if mounted:
            subprocess.run(["umount", tiny], check=True)
    # The I420 sizes named above are what the driver offers with the raw profile, and not with
    # the built-in camera.
    for size, raw_offers in (("640x480", True), ("1280x720", False), ("160x120", False)):
        check("the raw profile %s I420 %s" % ("offers" if raw_offers else "does not offer", size),
              offers(raw_profile, "I420", size) == raw_offers and not offers(None, "I420", size))


def run_lines(work):
    """run is a capture into ./capture by default: its refusal starts with run and says where
    the --out it names comes from; the earlier capture it would have written over is kept."""
    here = os.path.join(work, "run-here")
    earlier = os.path.join(here, "capture", "capture.y4m")
    write(earlier, b"an earlier capture\n")
    result = subprocess.run([tool, "run", "--fast", "--state", os.path.join(work, "s-run"), "--source",
                             os.path.join("capture", "capture.y4m")], cwd=here, capture_output=True, text=True,
                            timeout=60)
    lines = result.stderr.splitlines()
    check("run refuses its source as its output, in its own words", result.returncode == 2 and len(lines) == 1 and
          lines[0].startswith("lumacapctl run: capture/capture.y4m is the --source") and
          lines[0].endswith("; give --out another name (run writes into ./capture when no --out is given)") and
          read(earlier) == b"an earlier capture\n", result.stderr)


def option_with_equals(work):
    """`--option=value` reads as `--option value`, for a verb's options and the global ones."""
    state = os.path.join(work, "s-equals")
    movie = os.path.join(work, "equals", "movie.y4m")
    result = run(["--state=" + state, "capture", "--fast", "--frames=2", "--out=" + movie, "--size=640x480"])
    check("--option=value is taken as --option value", result.returncode == 0 and y4m_frames(movie) == 2 and
          os.path.exists(os.path.join(state, "registry.reg")), result.stderr)


GLOBAL_OPTIONS = ("--state", "--build", "--camera", "--trace", "--fast")


def help_lists_what_each_verb_takes():
    """`help VERB` lists the global options the verb takes, and only those: a verb refuses
    the ones its help leaves out."""
    every = set(GLOBAL_OPTIONS)
    for verb, takes in (("thumbnail", {"--state"}), ("register", {"--state"}), ("unregister", {"--state"}),
                        ("info", every), ("set", every), ("get", every), ("controls", every), ("property", every),
                        ("capture", every), ("run", every), ("still", every), ("snapshot", every)):
        text = run(["help", verb]).stdout
        listed = {o for o in GLOBAL_OPTIONS if re.search(r"^  %s\b" % o, text, re.M)}
        check("help %s lists the global options it takes" % verb, listed == takes,
              "listed %s, takes %s" % (sorted(listed), sorted(takes)))
        for option in sorted(every - takes):
            result = run([verb, option] + ([] if option == "--fast" else ["x"]))
            told = "lumacapctl %s: unknown option %s (see `lumacapctl help %s`)\n" % (verb, option, verb)
            check("%s refuses %s, which its help leaves out" % (verb, option), result.returncode == 2 and
                  result.stderr == told, result.stderr)
    text = " ".join(run(["help"]).stdout.split())
    check("help names the verbs that take --state only",
          "(register, thumbnail and unregister take --state only)" in text, text[-300:])


def utf16_registry(work):
    """A registry.reg that the registry editor exported (UTF-16 with its byte-order mark, CRLF
    lines, in either byte order) is read: the value set before is the value read."""
    for order, bom in (("utf-16-le", b"\xff\xfe"), ("utf-16-be", b"\xfe\xff")):
        state = os.path.join(work, "s-" + order)
        result = run(["set", "--fast", "--state", state, "brightness=37"])
        registry = os.path.join(state, "registry.reg")
        text = read(registry).decode().replace("\n", "\r\n")
        write(registry, bom + text.encode(order))
        result = run(["get", "--fast", "--state", state, "brightness"])
        check("registry in " + order.upper() + " is read", result.returncode == 0 and
              result.stdout.strip() == "brightness=37", result.stdout + result.stderr)


def unplug(work):
    """The camera pulled out after 3 frames: reported as such, the 3 frames kept whole."""
    out = os.path.join(work, "unplugged")
    result = expect("unplugged during a capture", ["capture", "--fast", "--state", os.path.join(work, "s-unplug"),
                                                   "--frames", "10", "--unplug-after", "3", "--out", out], 1,
                    r"camera was unplugged \(surprise removal\) after 3 of 10 frames",
                    [(os.path.join(out, "capture.y4m"), lambda p: y4m_frames(p) == 3)])
    if result is not None:
        check("unplugged: summary printed", "3 frames delivered" in result.stdout, result.stdout)


def interrupt(work, signum, label):
    """Ctrl-C or SIGTERM in the middle of a real-time capture: exit 130, whole frames only,
    the summary printed, the registry saved."""
    state = os.path.join(work, "s-" + label)
    out = os.path.join(work, label)
    os.makedirs(state)
    process = subprocess.Popen([tool, "capture", "--state", state, "--frames", "1000", "--out", out],
                               stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
    movie = os.path.join(out, "capture.y4m")

    def written():  # the movie is written beside its name until the capture ends
        names = os.listdir(out) if os.path.isdir(out) else []
        return max([os.path.getsize(os.path.join(out, n)) for n in names if n.startswith("capture.y4m")] or [0])
    deadline = time.time() + 30
    while time.time() < deadline and written() < 3 * FRAME_BYTES:
        time.sleep(0.05)
    process.send_signal(signum)
    try:
        stdout, stderr = process.communicate(timeout=30)
    except subprocess.TimeoutExpired:
        process.kill()
        check(label + " ends the capture", False, "still running 30 s after the signal")
        return
    frames = y4m_frames(movie)
    summary = re.search(r"(\d+) frames delivered", stdout)
    problems = []
    if process.returncode != 130:
        problems.append("exit status %d" % process.returncode)
    if not re.search(r"interrupted after \d+ of 1000 frames", stderr):
        problems.append("message %r" % stderr)
    if frames is None or frames < 3 or not summary or int(summary.group(1)) != frames:
        problems.append("%s whole frames in the file, summary %r" % (frames, stdout))
    registry = os.path.join(state, "registry.reg")
    if not os.path.exists(registry) or not read(registry).startswith(HEADER.encode()):
        problems.append("registry not saved")
    check(label + " ends the capture at a frame boundary", not problems, "; ".join(problems))


def show(label, path):
    """The file's size and its last lines (where the user's value sits)."""
    lines = read(path).decode().splitlines()
    print("      %s: %s, %d bytes, %d lines, ending:" % (label, os.path.basename(path), len(read(path)), len(lines)))
    for line in lines[-3:]:
        print("        " + line)


def state_survives(work, name, prepare, message):
    """A state folder whose registry already holds values: a save that cannot happen is an
    error, and the file is kept byte for byte (shown before and after)."""
    state = os.path.join(work, "s-" + name)
    result = run(["info", "--fast", "--state", state])
    if result.returncode != 0:
        check(name + ": first run", False, result.stderr)
        return
    registry = os.path.join(state, "registry.reg")
    with open(registry, "a") as f:
        f.write("[HKEY_LOCAL_MACHINE\\SOFTWARE\\UserKept]\n\"Setting\"=dword:0000002a\n\n")
    before = read(registry)
    undo = prepare(state)
    if undo is None:
        print("skip  %s: cannot be set up here" % name)
        return
    try:
        show("before", registry)
        expect(name, ["info", "--fast", "--state", state], 1, message,
               [(registry, before), (state, no_temporary_files)])
        show("after", registry)
    finally:
        undo()
    result = run(["info", "--fast", "--state", state])
    check(name + ": the kept file is read back", result.returncode == 0 and b"UserKept" in read(registry),
          result.stderr)


def no_temporary_files(folder):
    """No registry.reg.PID-N.tmp left beside the registry."""
    return not [name for name in os.listdir(folder) if name.endswith(".tmp")]


def read_only(state):
    """An immutable folder: even root cannot create the temporary file in it."""
    if subprocess.run(["chattr", "+i", state], capture_output=True).returncode != 0:
        return None
    return lambda: subprocess.run(["chattr", "-i", state], check=True)


def full_disk(state):
    """The state folder on a small file system filled to the last block."""
    saved = state + "-saved"
    shutil.move(state, saved)
    os.makedirs(state)
    if subprocess.run(["mount", "-t", "tmpfs", "-o", "size=256k", "tmpfs", state], capture_output=True).returncode:
        os.rmdir(state)
        shutil.move(saved, state)
        return None
    for entry in os.listdir(saved):
        shutil.copy(os.path.join(saved, entry), state)
    filler = os.open(os.path.join(state, "filler"), os.O_WRONLY | os.O_CREAT)
    try:
        while os.write(filler, b"\0" * 4096) > 0:
            pass
    except OSError:
        pass
    os.close(filler)

    def undo():
        os.remove(os.path.join(state, "filler"))
        kept = os.path.join(saved, "registry.reg")
        shutil.copy(os.path.join(state, "registry.reg"), kept)
        subprocess.run(["umount", state], check=True)
        os.rmdir(state)
        shutil.move(saved, state)
    return undo


def set_not_saved(work):
    """A set whose values cannot be saved prints no line for them: the error names each value
    not saved, and the next run has the values from before."""
    for name, prepare, reason in (("full disk", full_disk, "No space left on device"),
                                  ("read-only folder", read_only, "Operation not permitted")):
        state = os.path.join(work, "s-unsaved-" + name.replace(" ", "-"))
        run(["set", "--fast", "--state", state, "brightness=40"])
        undo = prepare(state)
        if undo is None:
            print("skip  set on a %s: cannot be set up here" % name)
            continue
        try:
            result = expect("set on a " + name, ["set", "--fast", "--state", state, "brightness=77", "contrast=20"], 1,
                            r"^lumacapctl set: cannot write %s: %s; not saved: brightness=77, contrast=20\n$"
                            % (re.escape(os.path.join(state, "registry.reg")), reason))
            if result is not None:
                check("set on a %s: no line for a value not saved" % name, result.stdout == "", result.stdout)
        finally:
            undo()
        result = run(["get", "--fast", "--state", state, "brightness", "contrast"])
        check("set on a %s: the next run has the values from before" % name,
              result.stdout.split() == ["brightness=40", "contrast=50"], result.stdout + result.stderr)

        # The same for a raw property set: the mirror item of the custom set, off before.
        undo = prepare(state)
        try:
            result = expect("property set on a " + name, ["property", "--state", state, "set", "customprop", "0", "1"],
                            1, r"^lumacapctl property: cannot write %s: %s; not saved: customprop 0\n$"
                            % (re.escape(os.path.join(state, "registry.reg")), reason))
            if result is not None:
                check("property set on a %s: no line for a value not saved" % name, result.stdout == "", result.stdout)
        finally:
            undo()
        result = run(["property", "--state", state, "get", "customprop", "0", "--json"])
        check("property set on a %s: the next run has the value from before" % name,
              result.returncode == 0 and json.loads(result.stdout)["value"] == 0, result.stdout + result.stderr)


def full_disk_capture(work):
    """A capture that fills the disk: an error saying how many frames the file keeps, and the
    file holds exactly those, whole (a frame cut short is cut off)."""
    disk = os.path.join(work, "small-disk")
    os.makedirs(disk)
    if subprocess.run(["mount", "-t", "tmpfs", "-o", "size=2m", "tmpfs", disk], capture_output=True).returncode:
        print("skip  capture onto a full disk: cannot mount a file system here")
        return
    try:
        expect("capture onto a full disk", ["capture", "--fast", "--state", os.path.join(work, "s-disk"),
                                            "--frames", "10", "--out", os.path.join(disk, "movie.y4m")], 1,
               r"^lumacapctl capture: cannot write (\S*movie.y4m): No space left on device; \1 holds the 3 frames "
               r"written whole\n$",
               [(os.path.join(disk, "movie.y4m"), lambda path: y4m_frames(path) == 3)])
    finally:
        subprocess.run(["umount", disk], check=True)


with tempfile.TemporaryDirectory() as work:
    table(work)
    unplug(work)
    interrupt(work, signal.SIGINT, "ctrl-c")
    interrupt(work, signal.SIGTERM, "sigterm")
    state_survives(work, "read-only state folder", read_only,
                   r"^lumacapctl info: cannot write .*/s-read-only state folder/registry\.reg: Operation not permitted\n$")
    state_survives(work, "full disk under the state folder", full_disk,
                   r"^lumacapctl info: cannot write .*/s-full disk under the state folder/registry\.reg: "
                   r"No space left on device\n$")
    full_disk_capture(work)
    set_not_saved(work)
    help_lists_what_each_verb_takes()
    exact_error_lines(work)
    run_lines(work)
    option_with_equals(work)

if failures:
    print("%d case(s) failed: %s" % (len(failures), ", ".join(failures)))
    sys.exit(1)
print("cli errors: ok")

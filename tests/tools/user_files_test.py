#!/usr/bin/env python3
"""No file of the user's is lost through any verb or option. Every case runs lumacapctl and
compares the SHA-256 of every file around it (the earlier outputs, the inputs, the state
folders) before and after the run, and looks for temporaries left behind.

Parts (argv[2]):
  overlaps   an output that is an input or another output: refused (exit 2, one line naming
             both options), every file byte for byte
  replacing  what replacing keeps (permission bits, links at the output, dangling or not),
             names (a device or FIFO refused, extensions in any case, a wrong one refused), a
             run the camera cannot make writes nothing, a killed run's temporary
  full_disk  a small tmpfs filled at the first frame or picture of every kind of output, and
             after N frames of a .y4m and of a .ts; ends with 77 (skipped) where no tmpfs can
             be mounted
"""
import json
import os
import re
import shutil
import signal
import stat
import subprocess
import sys
import tempfile
import time

from file_checks import SKIPPED, check, failures, finish, outcome, sha256
from pictures import ffmpeg_psnr, write_smooth_source

tool = sys.argv[1]
part = sys.argv[2]
RAW_PROFILE = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "camera", "profiles",
                           "usb2-camera-raw.json")
EARLIER = b"an earlier file the user keeps\n" * 64
MIN_PSNR = 40.0


def tree(folder):
    """SHA-256 of every regular file under the folder (links by where they point), by path."""
    sums = {}
    for root, dirs, files in os.walk(folder):
        for name in files + [d for d in dirs if os.path.islink(os.path.join(root, d))]:
            path = os.path.join(root, name)
            if os.path.islink(path):
                sums[path] = "-> " + os.readlink(path)
            elif os.path.isfile(path):
                sums[path] = sha256(path)
    return sums


def temporaries(folder):
    return sorted(os.path.join(root, name) for root, _, files in os.walk(folder) for name in files
                  if name.endswith(".tmp"))


def run(*args, timeout=120):
    return subprocess.run([tool, *args], capture_output=True, text=True, timeout=timeout)


def frames_in(path):
    out = subprocess.run(["ffprobe", "-v", "error", "-count_frames", "-show_entries", "stream=nb_read_frames",
                          "-of", "json", path], capture_output=True, text=True).stdout
    streams = json.loads(out or "{}").get("streams", [])
    return int(streams[0]["nb_read_frames"]) if streams else None


def write(path, data=EARLIER):
    with open(path, "wb") as f:
        f.write(data)


def jpeg_photo(work):
    path = os.path.join(work, "photo.jpg")
    subprocess.run(["ffmpeg", "-v", "error", "-y", "-f", "lavfi", "-i", "testsrc2=size=320x240", "-frames:v", "1",
                    path], check=True)
    return path


def block_device():
    """A block device to name as an output (never opened): a loop device where there is one."""
    def is_block(path):
        try:
            return stat.S_ISBLK(os.stat(path).st_mode)
        except OSError:
            return False
    devices = sorted(path for path in (os.path.join("/dev", name) for name in os.listdir("/dev")) if is_block(path))
    loops = [device for device in devices if os.path.basename(device).startswith("loop")]
    return (loops + devices or [None])[0]


def registered_state(work):
    state = os.path.join(work, "s-registered")
    result = run("register", "--state", state)
    assert result.returncode == 0, result.stderr
    return state


def overlaps(work):
    """Each output named as one of the run's inputs, or as another of its outputs: refused at once
    with one line naming both options; every file in the work folder byte for byte."""
    source = os.path.join(work, "src.y4m")
    write_smooth_source(source, frames=2)
    photo = jpeg_photo(work)
    os.symlink(photo, os.path.join(work, "photo-link.jpg"))
    jsrc = os.path.join(work, "jsrc")
    os.makedirs(jsrc)
    # Smaller than the stills taken from them: the camera scales and encodes them again, so that a
    # still written over one of them would change its bytes
    subprocess.run(["ffmpeg", "-v", "error", "-f", "lavfi", "-i", "testsrc2=size=320x240:rate=30", "-frames:v", "2",
                    os.path.join(jsrc, "frame-%04d.jpg")], check=True)
    profile = os.path.join(work, "prof.json")
    shutil.copy(RAW_PROFILE, profile)
    state = os.path.join(work, "s")
    assert run("info", "--fast", "--state", state).returncode == 0  # the state folder's registry is there
    registry = os.path.join(state, "registry.reg")
    os.symlink(os.path.join(work, "nothing-yet.y4m"), os.path.join(work, "dangling.pcap"))
    w = lambda name: os.path.join(work, name)
    e = re.escape
    capture = ["capture", "--fast", "--state", state, "--frames", "2"]
    thumbnail = ["thumbnail", photo, "--ratio", "2", "--state", state]

    # Frame folders of an earlier capture: what a capture into one replaces or removes, links
    # followed; the frame files it will write there.
    def frame_folder(name, frames=("frame-0001.jpg", "frame-0002.jpg"), links=()):
        folder = w(name)
        os.makedirs(folder)
        for frame in frames:
            write(os.path.join(folder, frame), EARLIER + frame.encode())
        for frame, target in links:
            os.symlink(target, os.path.join(folder, frame))
        return folder
    out = frame_folder("out")
    out_src = frame_folder("out-src")
    shutil.copy(source, os.path.join(out_src, "frame-0009.bmp"))  # a .y4m under a frame file's name
    out_prof = frame_folder("out-prof", frames=["frame-0001.jpg"])
    write(os.path.join(out_prof, "frame-0002.jpg"), b"{}")  # a camera profile under a frame file's name
    out_link = frame_folder("out-link", frames=[], links=[("frame-0001.bmp", "../src.y4m")])
    out_reg = frame_folder("out-reg", frames=[], links=[("frame-0001.bmp", "../s/registry.reg")])
    out_jsrc = frame_folder("out-jsrc", frames=[], links=[("frame-0001.jpg", "../jsrc/frame-0002.jpg")])
    out_kept = frame_folder("out-kept", frames=["frame-0005.jpg"])
    jlinked = frame_folder("jlinked", frames=[], links=[("frame-0001.jpg", "../jsrc/frame-0001.jpg"),
                                                        ("frame-0002.jpg", "../out-kept/frame-0005.jpg")])
    out_fifo = frame_folder("out-fifo", frames=["frame-0001.jpg"])
    os.mkfifo(os.path.join(out_fifo, "frame-0002.jpg"))
    os.mkfifo(w("module-fifo"))
    frames = ["capture", "--fast", "--state", state, "--size", "640x480", "--frames", "3"]
    mjpeg = frames + ["--format", "MJPEG"]
    rgb24 = frames + ["--format", "RGB24"]
    frame_line = ("capture: %s is %s: the capture would replace the frame files in --out %s, and %s with them; give "
                  "--out another name")
    one_file = "capture: %s and the frame file %s in --out %s are one file: the capture would write one over the " \
               "other; give one of them another name"
    # Camera profiles that name the source files the camera reads.
    clip = w("clip.ts")
    write(clip)
    profiles = {}
    for name, named in [("p-y4m", {"video": "y4m", "path": source}), ("p-ts", {"ts": clip}),
                        ("p-jpeg", {"video": "jpeg_folder", "path": jsrc})]:
        profiles[name] = w(name + ".json")
        with open(profiles[name], "w") as f:
            json.dump({"source": named}, f)
    named_line = "%s: %s is the source %s the --camera %s names: the %s would write over what the camera sends; give " \
                 "--%s another name"
    # The driver's snapshot file on the state folder's drive C:, and the folder's lock.
    os.makedirs(os.path.join(state, "C"))
    raw = os.path.join(state, "C", "img2-001.raw")
    shutil.copy(source, raw)
    lock = os.path.join(state, "run.lock")
    still = ["still", "--fast", "--state", state, "--size", "640x480"]
    cases = [
        # (label, arguments, the exact line)
        ("thumbnail over its photo", thumbnail + ["--out", photo],
         "thumbnail: %s is the photo %s: the thumbnail would write over the photo; give --out another name"
         % (photo, photo)),
        ("thumbnail through a link to its photo", thumbnail + ["--out", w("photo-link.jpg")],
         "thumbnail: %s is the photo %s: the thumbnail would write over the photo; give --out another name"
         % (w("photo-link.jpg"), photo)),
        ("thumbnail and photo into one file", thumbnail + ["--photo-out", w("same.bin"), "--out", w("same.bin")],
         "thumbnail: --out %s and --photo-out %s are one file: the thumbnail would write one over the other; give "
         "one of them another name" % (w("same.bin"), w("same.bin"))),
        ("thumbnail over the state folder's class registry", thumbnail + ["--out", os.path.join(state, "hkcr.reg")],
         "thumbnail: %s is a file of the --state %s: the thumbnail would write over the state the runs keep; give "
         "--out another name" % (os.path.join(state, "hkcr.reg"), state)),
        ("still over a frame of its source folder",
         ["still", "--fast", "--state", state, "--format", "MJPEG", "--size", "640x480", "--source", jsrc,
          "--out", os.path.join(jsrc, "frame-0001.jpg")],
         "still: %s is a file of the --source %s: the still would write over what the camera sends; give --out "
         "another name" % (os.path.join(jsrc, "frame-0001.jpg"), jsrc)),
        ("trace over the source", ["--trace", source] + capture + ["--source", source, "--out", w("x.y4m")],
         "capture: %s is the --source %s: the capture would write over what the camera sends; give --trace another "
         "name" % (source, source)),
        ("trace over the camera profile", ["--camera", profile, "--trace", profile, "get", "brightness",
                                           "--state", state],
         "get: %s is the --camera %s: the run would write over the camera profile; give --trace another name"
         % (profile, profile)),
        ("trace over the state folder's registry", ["info", "--state", state, "--trace", registry],
         "info: %s is a file of the --state %s: the run would write over the state the runs keep; give --trace "
         "another name" % (registry, state)),
        ("trace and the capture into one file", ["--trace", w("x.y4m")] + capture + ["--out", w("x.y4m")],
         "capture: --trace %s and --out %s are one file: the capture would write one over the other; give one of "
         "them another name" % (w("x.y4m"), w("x.y4m"))),
        ("a dangling link as the trace, the capture into what it points to",
         ["--trace", w("dangling.pcap")] + capture + ["--out", w("nothing-yet.y4m")],
         "capture: --trace %s and --out %s are one file: the capture would write one over the other; give one of "
         "them another name" % (w("dangling.pcap"), w("nothing-yet.y4m"))),
        ("snapshot and trace into one file", ["snapshot", "--fast", "--state", state, "--trace", w("p.bmp"),
                                              "--out", w("p.bmp")],
         "snapshot: --trace %s and --out %s are one file: the snapshot would write one over the other; give one of "
         "them another name" % (w("p.bmp"), w("p.bmp"))),
        ("TS --with-video: its .y4m is the source",
         capture + ["--format", "TS", "--with-video", "--size", "640x480", "--source", w("c.y4m"), "--out", w("c.ts")],
         "capture: %s is the --source %s: the capture would write over what the camera sends; give --out another "
         "name" % (w("c.y4m"), w("c.y4m"))),
        ("trace into a frame file of the output folder",
         ["--trace", os.path.join(out, "frame-0001.jpg")] + mjpeg + ["--out", out],
         one_file % ("--trace " + os.path.join(out, "frame-0001.jpg"), os.path.join(out, "frame-0001.jpg"), out)),
        ("trace named as a frame file the capture will write",
         ["--trace", os.path.join(out, "frame-0003.jpg")] + mjpeg + ["--out", out],
         one_file % ("--trace " + os.path.join(out, "frame-0003.jpg"), os.path.join(out, "frame-0003.jpg"), out)),
        ("--source a frame file of the output folder",
         rgb24 + ["--source", os.path.join(out_src, "frame-0009.bmp"), "--out", out_src],
         frame_line % (os.path.join(out_src, "frame-0009.bmp"), "the --source " + os.path.join(out_src, "frame-0009.bmp"),
                       out_src, "what the camera sends")),
        ("--camera a frame file of the output folder",
         ["--camera", os.path.join(out_prof, "frame-0002.jpg")] + mjpeg + ["--out", out_prof],
         frame_line % (os.path.join(out_prof, "frame-0002.jpg"), "the --camera " + os.path.join(out_prof, "frame-0002.jpg"),
                       out_prof, "the camera profile")),
        ("a frame file of the output folder linked to the source",
         rgb24 + ["--source", source, "--out", out_link],
         frame_line % (os.path.join(out_link, "frame-0001.bmp"), "the --source " + source, out_link,
                       "what the camera sends")),
        ("a frame file of the output folder linked to the state folder's registry",
         rgb24 + ["--out", out_reg],
         frame_line % (os.path.join(out_reg, "frame-0001.bmp"), "a file of the --state " + state, out_reg,
                       "the state the runs keep")),
        ("a frame file of the output folder linked to a picture of the source folder",
         mjpeg + ["--source", jsrc, "--out", out_jsrc],
         frame_line % (os.path.join(out_jsrc, "frame-0001.jpg"), "a file of the --source " + jsrc, out_jsrc,
                       "what the camera sends")),
        ("a source folder linked to a frame file of the output folder",
         mjpeg + ["--source", jlinked, "--out", out_kept],
         frame_line % (os.path.join(out_kept, "frame-0005.jpg"), "a file of the --source " + jlinked, out_kept,
                       "what the camera sends")),
        ("a FIFO among the frame files of the output folder", mjpeg + ["--out", out_fifo],
         "capture: the frame file %s in --out %s is a FIFO, not a file; give --out another name"
         % (os.path.join(out_fifo, "frame-0002.jpg"), out_fifo)),
        ("capture over the source the profile names", ["--camera", profiles["p-y4m"]] + capture + ["--out", source],
         named_line % ("capture", source, source, profiles["p-y4m"], "capture", "out")),
        ("still over the source the profile names",
         ["--camera", profiles["p-y4m"]] + still + ["--format", "YUY2", "--out", source],
         named_line % ("still", source, source, profiles["p-y4m"], "still", "out")),
        ("TS capture over the transport stream the profile names",
         ["--camera", profiles["p-ts"]] + capture + ["--format", "TS", "--out", clip],
         named_line % ("capture", clip, clip, profiles["p-ts"], "capture", "out")),
        ("trace over the source the profile names",
         ["--camera", profiles["p-y4m"], "--trace", source, "info", "--state", state],
         named_line % ("info", source, source, profiles["p-y4m"], "run", "trace")),
        ("still over a picture of the folder the profile names",
         ["--camera", profiles["p-jpeg"]] + still + ["--format", "MJPEG", "--out", os.path.join(jsrc, "frame-0001.jpg")],
         "still: %s is a file of the source %s the --camera %s names: the still would write over what the camera "
         "sends; give --out another name" % (os.path.join(jsrc, "frame-0001.jpg"), jsrc, profiles["p-jpeg"])),
        ("snapshot from the driver's snapshot file in the state folder",
         ["snapshot", "--fast", "--state", state, "--source", raw, "--out", w("p.bmp")],
         "snapshot: the --source %s is a file of the --state %s: the snapshot would write over what the camera "
         "sends; give --source another name" % (raw, state)),
        ("trace over the state folder's lock", ["info", "--state", state, "--trace", lock],
         "info: %s is a file of the --state %s: the run would write over the state the runs keep; give --trace "
         "another name" % (lock, state)),
        ("trace named as a state folder that is not there yet", ["info", "--state", w("s-fresh"), "--trace",
                                                                  w("s-fresh")],
         "info: %s is the --state %s: the run would write over the state the runs keep; give --trace another name"
         % (w("s-fresh"), w("s-fresh"))),
        ("thumbnail with a FIFO as its plug-in", thumbnail + ["--module", w("module-fifo"), "--out", w("t.bmp")],
         "thumbnail: --module %s is a FIFO, not a file; give --module a file's name" % w("module-fifo")),
        ("register with a FIFO as its plug-in, before the state folder is held",
         ["register", "--state", w("s-fresh"), "--module", w("module-fifo")],
         "register: --module %s is a FIFO, not a file; give --module a file's name" % w("module-fifo")),
    ]
    write(w("c.y4m"))
    write(w("same.bin"))
    write(w("x.y4m"))
    write(w("p.bmp"))
    for label, args, line in cases:
        before = tree(work)
        try:
            result = run(*args, timeout=60)
        except subprocess.TimeoutExpired:  # a FIFO opened waits for its writer
            result = subprocess.CompletedProcess(args, -9, "", "(killed after 60 s)")
        problems = outcome(result, 2, "^" + e("lumacapctl " + line) + "\n$")
        after = tree(work)
        if after != before:
            problems.append("files changed: %s" % sorted(k for k in set(before) | set(after)
                                                           if before.get(k) != after.get(k)))
        if temporaries(work):
            problems.append("left %s" % temporaries(work))
        if os.path.exists(w("s-fresh")):
            problems.append("the state folder s-fresh was made")
        check(label + ": refused, every file as it was", problems)


def replacing(work):
    source = os.path.join(work, "src.y4m")
    write_smooth_source(source, frames=2)
    photo = jpeg_photo(work)
    state = registered_state(work)
    w = lambda name: os.path.join(work, name)
    capture = ["capture", "--fast", "--state", state, "--frames", "2", "--source", source]
    snapshot = ["snapshot", "--fast", "--state", state, "--source", source]
    thumbnail = ["thumbnail", photo, "--ratio", "2", "--state", state]
    # (verb, its arguments before --out, how to tell its output is new)
    kinds = [
        ("capture", capture, lambda path: frames_in(path) == 2),
        ("snapshot", snapshot, lambda path: open(path, "rb").read(2) == b"BM"),
        ("thumbnail", thumbnail, lambda path: open(path, "rb").read(2) == b"BM"),
    ]

    # An earlier file's permission bits stay; a link at the name, to a file or to nothing yet, and
    # a link to that link, are followed and the file they point to written.
    for verb, args, is_new in kinds:
        extension = ".y4m" if verb == "capture" else ".bmp"
        folder = w("keep-" + verb)
        os.makedirs(folder)
        private = os.path.join(folder, "private" + extension)
        write(private)
        os.chmod(private, 0o600)
        target = os.path.join(folder, "target" + extension)
        write(target)
        os.symlink("target" + extension, os.path.join(folder, "link" + extension))
        os.symlink("link" + extension, os.path.join(folder, "chain" + extension))
        os.symlink("later" + extension, os.path.join(folder, "dangling" + extension))
        for label, name, written in [("mode 0600 kept", "private", "private"),
                                     ("a link at --out followed", "link", "target"),
                                     ("a chain of two links at --out followed", "chain", "target"),
                                     ("a dangling link at --out written through", "dangling", "later")]:
            write(target)  # the earlier file each time: the run's own file tells it was written
            result = run(*args, "--out", os.path.join(folder, name + extension))
            problems = outcome(result, 0, "^$")
            path = os.path.join(folder, written + extension)
            if not os.path.isfile(path) or not is_new(path):
                problems.append("%s was not written" % path)
            replaced = [link for link in ("link", "chain", "dangling")
                        if not os.path.islink(os.path.join(folder, link + extension))]
            if replaced:
                problems.append("the link %s was replaced" % replaced)
            if name == "private" and os.stat(path).st_mode & 0o7777 != 0o600:
                problems.append("mode %o" % (os.stat(path).st_mode & 0o7777))
            if temporaries(folder):
                problems.append("left %s" % temporaries(folder))
            check("%s: %s" % (verb, label), problems)

    # Names: a device or FIFO is no file to write; an extension is added only to a name that is
    # not there, matched in any case; another extension is refused with what the format writes.
    # A folder of frame files takes a name with an extension only when the folder is there.
    os.mkfifo(w("fifo"))
    write(w("afile"))
    os.makedirs(w("frames.v1"))
    frames = ["capture", "--fast", "--state", state, "--source", source, "--size", "640x480", "--frames", "2"]
    folder_line = (r"^lumacapctl capture: %s captures are written as frame-NNNN\.%s files in the folder --out names; "
                   r"not \.%s \(a folder that is there is taken whatever its name\)\n$")
    still = ["still", "--fast", "--state", state, "--source", source, "--size", "640x480"]
    slash = r"^lumacapctl %s: --out \S*%s/ ends in a slash, as a folder's name does; give --out a file's name\n$"
    names = [
        # (label, arguments, exit status, message, the file written; None: nothing)
        ("snapshot to /dev/full", snapshot + ["--out", "/dev/full"], 2,
         r"^lumacapctl snapshot: --out /dev/full is a device, not a file; give --out a file's name\n$", None),
        ("still to /dev/full", still + ["--format", "YUY2", "--out", "/dev/full"], 2,
         r"^lumacapctl still: --out /dev/full is a device, not a file; give --out a file's name\n$", None),
        ("capture to /dev/full", capture + ["--out", "/dev/full"], 2,
         r"^lumacapctl capture: --out /dev/full is a device, not a file or a folder; give --out another name\n$",
         None),
        ("still --out s.jpg/", still + ["--format", "MJPEG", "--out", w("s.jpg") + "/"], 2,
         slash % ("still", r"s\.jpg"), None),
        ("snapshot --out sn.bmp/", snapshot + ["--out", w("sn.bmp") + "/"], 2, slash % ("snapshot", r"sn\.bmp"), None),
        ("TS capture --out nd.ts/", ["capture", "--fast", "--state", state, "--format", "TS", "--frames", "2",
                                     "--out", w("nd.ts") + "/"], 2, slash % ("capture", r"nd\.ts"), None),
        ("capture to a FIFO", capture + ["--out", w("fifo")], 2,
         r"^lumacapctl capture: --out \S*fifo is a FIFO, not a file or a folder; give --out another name\n$", None),
        ("capture --out up.Y4M", capture + ["--out", w("up.Y4M")], 0, r"^$", w("up.Y4M")),
        ("snapshot --out x.BMP", snapshot + ["--out", w("x.BMP")], 0, r"^$", w("x.BMP")),
        ("still --out s.JPG", still + ["--format", "MJPEG", "--out", w("s.JPG")], 0, r"^$", w("s.JPG")),
        ("capture --out x.yuv", capture + ["--out", w("x.yuv")], 2,
         r"^lumacapctl capture: YUY2 captures are written as a \.y4m file, or as capture\.y4m in the folder --out "
         r"names; not \.yuv\n$", None),
        ("capture --out x.mp4", capture + ["--out", w("x.mp4")], 2, r"not \.mp4\n$", None),
        ("TS capture --out x.mp4", ["capture", "--fast", "--state", state, "--format", "TS", "--frames", "2",
                                    "--out", w("x.mp4")], 2,
         r"^lumacapctl capture: transport-stream captures are written as \.ts files, not \.mp4\n$", None),
        ("MJPEG capture --out clip.y4m", frames + ["--format", "MJPEG", "--out", w("clip.y4m")], 2,
         folder_line % ("MJPEG", "jpg", "y4m"), None),
        ("RGB24 capture --out frames.BMP", frames + ["--format", "RGB24", "--out", w("frames.BMP")], 2,
         folder_line % ("RGB24", "bmp", "BMP"), None),
        ("a trace in a folder that is a file", ["info", "--fast", "--state", state, "--trace", w("afile/t.pcap")], 1,
         r"^lumacapctl info: cannot create the folder \S*afile: Not a directory\n$", None),
        ("MJPEG capture into the folder frames.v1 that is there", frames + ["--format", "MJPEG", "--out",
                                                                              w("frames.v1")], 0, r"^$",
         os.path.join(w("frames.v1"), "frame-0002.jpg")),
    ]
    block = block_device()
    if block:
        names.append(("capture to the block device %s" % block, capture + ["--out", block], 2,
                      r"^lumacapctl capture: --out %s is a device, not a file or a folder; give --out another name\n$"
                      % re.escape(block), None))
    else:
        print("SKIPPED  capture to a block device: no block device under /dev here")
    for label, args, status, message, written in names:
        before = tree(work)
        result = run(*args)
        problems = outcome(result, status, message)
        after = tree(work)
        if written is None:
            created = sorted(set(after) - set(before)) + [p for p in ("/dev/full.bmp", "/dev/full.y4m")
                                                           if os.path.exists(p)]
            if created or any(before[k] != after.get(k) for k in before):
                problems.append("files changed: %s" % created)
        elif not os.path.isfile(written):
            problems.append("%s is not a file" % written)
        elif written.endswith(".Y4M") and frames_in(written) != 2:
            problems.append("%s does not hold 2 frames" % written)
        if temporaries(work):
            problems.append("left %s" % temporaries(work))
        check(label, problems)

    # A transport stream with its video from a camera that offers none: nothing is written, the
    # video's .y4m included.
    folder = w("no-ts")
    os.makedirs(folder)
    write(os.path.join(folder, "c.ts"))
    write(os.path.join(folder, "c.y4m"))
    before = tree(folder)
    result = run("--camera", RAW_PROFILE, "capture", "--fast", "--state", w("s-raw"), "--format", "TS", "--frames",
                 "5", "--out", os.path.join(folder, "c.ts"), "--with-video", "--size", "640x480")
    problems = outcome(result, 1, r"^lumacapctl capture: the camera offers no transport stream\n$")
    if tree(folder) != before or temporaries(folder):
        problems.append("files changed: %s" % sorted(os.listdir(folder)))
    check("TS --with-video from a camera without a transport stream writes nothing", problems)

    killed_run(work, source)


def killed_run(work, source):
    """A capture at the camera's pace: while it writes, the name is not there (only a temporary
    beside it); killed outright, its temporary stays until the next run writing the name removes
    it. A temporary of a live process stays."""
    folder = os.path.join(work, "killed")
    os.makedirs(folder)
    out = os.path.join(folder, "movie.y4m")
    state = os.path.join(work, "s-killed")
    process = subprocess.Popen([tool, "capture", "--state", state, "--frames", "300", "--source", source,
                                "--out", out], stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    problems = []
    deadline = time.time() + 60
    seen = []
    while time.time() < deadline and process.poll() is None:
        seen = temporaries(folder)
        if seen and os.path.getsize(seen[0]) > 2 * (6 + 640 * 480 * 2):
            break
        time.sleep(0.05)
    if not seen:
        problems.append("no temporary while the capture wrote")
    if os.path.lexists(out):
        problems.append("the name is there while the capture writes")
    process.send_signal(signal.SIGKILL)
    process.wait()
    if os.path.lexists(out) or temporaries(folder) != seen:
        problems.append("after SIGKILL: %s" % sorted(os.listdir(folder)))
    check("a capture killed outright leaves no file under the name", problems)

    alive = os.path.join(folder, "movie.y4m.%d-0.tmp" % os.getpid())
    write(alive)
    result = run("capture", "--fast", "--state", state, "--frames", "2", "--source", source, "--out", out)
    problems = outcome(result, 0, "^$")
    if temporaries(folder) != [alive]:
        problems.append("temporaries then: %s, expected only the live process's" % temporaries(folder))
    if frames_in(out) != 2:
        problems.append("the next run's file does not hold 2 frames")
    check("the next run removes a dead run's temporary of its name, and no other", problems)

    # A stale temporary named with the run's own process id (ids are reused) is a dead run's too,
    # and a name of up to 255 bytes is written (its temporary's name is cut short, and a dead
    # run's temporary of that short form is known and removed).
    dead = dead_pid()
    cases = [
        # (label, the name, temporaries of it that dead runs left; $$: the capture's own id)
        ("a stale temporary with the run's own process id", "pr.y4m", ["pr.y4m.$$-0.tmp", "pr.y4m.$$-1.tmp"]),
    ] + [("a name of %d bytes" % len(name), name, [temporary_name(name, dead, 0)])
         for name in ("n" * 240 + ".y4m", "n" * 251 + ".y4m")]
    for label, name, stale in cases:
        folder = os.path.join(work, "stale-%d" % len(name))
        os.makedirs(folder)
        # exec: the capture runs with the process id of the shell that wrote the temporaries
        script = "".join('echo x > "$1/%s"; ' % t for t in stale) + 'shift; exec "$@"'
        result = subprocess.run(["sh", "-c", script, "sh", folder, tool, "capture", "--fast", "--state", state,
                                 "--frames", "2", "--source", source, "--out", os.path.join(folder, name)],
                                capture_output=True, text=True, timeout=120)
        problems = outcome(result, 0, "^$")
        if sorted(os.listdir(folder)) != [name]:
            problems.append("the folder holds %s" % sorted(os.listdir(folder)))
        elif frames_in(os.path.join(folder, name)) != 2:
            problems.append("the file does not hold 2 frames")
        check(label, problems)


def dead_pid():
    """The id of a process that has ended."""
    process = subprocess.Popen(["true"])
    process.wait()
    return process.pid


def temporary_name(name, pid, count):
    """The temporary that a run of process `pid` writes `name` under: NAME.PID-N.tmp, NAME cut
    short so that the whole is no longer than 255 bytes."""
    suffix = ".%d-%d.tmp" % (pid, count)
    return name[:255 - len(suffix)] + suffix


class Disk:
    """A small tmpfs under the work folder, filled up to `room` free bytes for each case."""

    def __init__(self, work):
        self.path = os.path.join(work, "disk")
        os.makedirs(self.path)
        self.mounted = subprocess.run(["mount", "-t", "tmpfs", "-o", "size=8m", "tmpfs", self.path],
                                      capture_output=True).returncode == 0

    def reset(self):
        for name in os.listdir(self.path):
            path = os.path.join(self.path, name)
            shutil.rmtree(path) if os.path.isdir(path) and not os.path.islink(path) else os.remove(path)

    def fill(self, room):
        """Fills the disk, then frees `room` bytes."""
        filler = os.path.join(self.path, "filler")
        fd = os.open(filler, os.O_WRONLY | os.O_CREAT | os.O_TRUNC)
        try:
            while os.write(fd, b"\0" * 65536) > 0:
                pass
        except OSError:
            pass
        finally:
            os.close(fd)
        size = os.path.getsize(filler)
        os.truncate(filler, max(0, size - room))

    def unmount(self):
        if self.mounted:
            subprocess.run(["umount", self.path], check=True)


def full_disk(work):
    disk = Disk(work)
    if not disk.mounted:
        print("SKIPPED  the full-disk cases: cannot mount a tmpfs here")
        return False
    try:
        full_disk_cases(work, disk)
    finally:
        disk.unmount()
    return True


def full_disk_cases(work, disk):
    source = os.path.join(work, "src.y4m")
    write_smooth_source(source, frames=3)
    photo = jpeg_photo(work)
    state = registered_state(work)
    d = lambda name: os.path.join(disk.path, name)
    capture = ["capture", "--fast", "--state", state, "--frames", "3", "--size", "640x480"]
    enospc = "No space left on device"
    kept = re.escape(" (the earlier file is kept as it was)")
    cases = [
        # (label, earlier files, arguments, the message)
        ("RGB24 folder", ["frames/frame-0001.jpg", "frames/frame-0002.bmp"],
         ["--camera", RAW_PROFILE] + capture + ["--format", "RGB24", "--out", d("frames")],
         r"^lumacapctl capture: cannot write \S*frames/frame-0001\.bmp: %s\n$" % enospc),
        ("MJPEG folder", ["frames/frame-0001.jpg", "frames/frame-0002.bmp"],
         capture + ["--format", "MJPEG", "--out", d("frames")],
         r"^lumacapctl capture: cannot write \S*frames/frame-0001\.jpg: %s%s\n$" % (enospc, kept)),
        (".y4m", ["movie.y4m"], capture + ["--source", source, "--out", d("movie.y4m")],
         r"^lumacapctl capture: cannot write \S*movie\.y4m: %s%s\n$" % (enospc, kept)),
        (".ts", ["clip.ts"], capture + ["--format", "TS", "--out", d("clip.ts")],
         r"^lumacapctl capture: cannot write \S*clip\.ts: %s%s\n$" % (enospc, kept)),
        ("snapshot", ["snap.bmp"], ["snapshot", "--fast", "--state", state, "--out", d("snap.bmp")],
         r"^lumacapctl snapshot: cannot write \S*snap\.bmp: %s%s\n$" % (enospc, kept)),
        ("YUY2 still", ["still.y4m"], ["still", "--fast", "--state", state, "--format", "YUY2", "--size", "640x480",
                                       "--out", d("still.y4m")],
         r"^lumacapctl still: cannot write \S*still\.y4m: %s%s\n$" % (enospc, kept)),
        ("MJPEG still", ["still.jpg"], ["still", "--fast", "--state", state, "--format", "MJPEG", "--size",
                                        "640x480", "--out", d("still.jpg")],
         r"^lumacapctl still: cannot write \S*still\.jpg: %s%s\n$" % (enospc, kept)),
        ("thumbnail", ["thumb.bmp"], ["thumbnail", photo, "--ratio", "2", "--state", state, "--out", d("thumb.bmp")],
         r"^lumacapctl thumbnail: cannot write \S*thumb\.bmp: %s%s\n$" % (enospc, kept)),
        ("trace", ["t.pcap"], ["info", "--fast", "--state", state, "--trace", d("t.pcap")],
         r"^lumacapctl info: cannot write the trace \S*t\.pcap: %s%s\n$" % (enospc, kept)),
    ]
    for label, earlier, args, message in cases:
        disk.reset()
        for name in earlier:
            os.makedirs(os.path.dirname(d(name)), exist_ok=True)
            write(d(name), EARLIER + name.encode())
        disk.fill(0)
        before = tree(disk.path)
        result = run(*args)
        problems = outcome(result, 1, message)
        if tree(disk.path) != before or temporaries(disk.path):
            problems.append("the disk changed: %s" % sorted(tree(disk.path)))
        if disk.path in result.stdout:
            problems.append("stdout names an output that holds nothing: %r" % result.stdout)
        check("a full disk at the first frame or picture, %s: the earlier files as they were" % label, problems)

    # Room for some of what a run writes: the line says what became of each file, and the files
    # are what it says.
    frame = 6 + 640 * 480 * 2
    still = len("YUV4MPEG2 W640 H480 F1:1 Ip A1:1 C422\n") + frame
    kept_ts = r"cannot write \S*c\.ts: %s%s" % (enospc, kept)
    cases = [
        # (label, earlier files, arguments, room, the message, the files then: {name: frames, or
        #  None for the earlier file as it was}; every other file of the disk as it was)
        ("TS --with-video, the .y4m full after 2 frames", ["c.ts", "c.y4m"],
         capture + ["--format", "TS", "--frames", "5", "--with-video", "--out", d("c.ts")], 64 + 2 * frame + frame // 2,
         r"^lumacapctl capture: cannot write (\S*c\.y4m): %s; \1 holds the 2 frames written whole; %s\n$"
         % (enospc, kept_ts), {"c.y4m": 2, "c.ts": None}),
        ("still --count 5, full after 2", [],
         ["still", "--fast", "--state", state, "--format", "YUY2", "--size", "640x480", "--count", "5", "--out",
          d("s.y4m")], 2 * still + still // 2,
         r"^lumacapctl still: cannot write \S*s-3\.y4m: %s; 2 of 5 stills are written \(\S*s-1\.y4m and "
         r"\S*s-2\.y4m\)\n$" % enospc, {"s-1.y4m": 1, "s-2.y4m": 1}),
        ("thumbnail and --photo-out, room for the photo only", ["thumb.bmp", "p.jpg"],
         ["thumbnail", photo, "--ratio", "2", "--state", state, "--photo-out", d("p.jpg"), "--out", d("thumb.bmp")],
         os.path.getsize(photo) + 8192,
         r"^lumacapctl thumbnail: cannot write \S*thumb\.bmp: %s%s\n$" % (enospc, kept),
         {"thumb.bmp": None, "p.jpg": None}),
    ]
    for label, earlier, args, room, message, files in cases:
        disk.reset()
        for name in earlier:
            write(d(name), EARLIER + name.encode())
        disk.fill(room)
        before = tree(disk.path)
        result = run(*args)
        problems = outcome(result, 1, message)
        after = tree(disk.path)
        for name, frames in files.items():
            if frames is None and after.get(d(name)) != before.get(d(name)):
                problems.append("%s changed" % name)
            elif frames is not None and frames_in(d(name)) != frames:
                problems.append("%s holds %s frames, expected %d" % (name, frames_in(d(name)), frames))
        changed = sorted(k for k in set(before) | set(after) if before.get(k) != after.get(k) and
                         os.path.basename(k) not in files)
        if changed or temporaries(disk.path):
            problems.append("files changed: %s, left %s" % (changed, temporaries(disk.path)))
        check("a disk that fills during the run, %s: the line says what became of each file" % label, problems)

    # Room for the header and 2 frames and a half: the 2 frames written whole are kept, the third
    # cut off, and the line says so.
    disk.reset()
    out = d("movie.y4m")
    write(out)
    disk.fill(64 + 2 * frame + frame // 2)
    result = run("capture", "--fast", "--state", state, "--frames", "5", "--source", source, "--out", out)
    problems = outcome(result, 1, r"^lumacapctl capture: cannot write (\S*movie\.y4m): %s; \1 holds the 2 frames "
                                  r"written whole\n$" % enospc)
    if temporaries(disk.path):
        problems.append("left %s" % temporaries(disk.path))
    if frames_in(out) != 2 or (os.path.getsize(out) - 2 * frame) > 64:
        problems.append("%s frames, %d bytes" % (frames_in(out), os.path.getsize(out)))
    elif ffmpeg_psnr(out, source, "null", "yuv422p") < MIN_PSNR:
        problems.append("the picture is not the source's")
    check("a full disk after 2 frames of a .y4m: the 2 frames kept", problems)

    # A transport stream that fills the disk halfway: the frames written whole are kept, byte
    # for byte the first frames of the same capture made on a disk with room.
    whole = os.path.join(work, "whole.ts")
    ts = ["capture", "--fast", "--state", state, "--format", "TS", "--frames", "300"]  # some 20 pages
    made = run(*ts, "--out", whole)
    assert made.returncode == 0, made.stderr
    disk.reset()
    out = d("clip.ts")
    write(out)
    disk.fill(os.path.getsize(whole) // 2)
    result = run(*ts, "--out", out)
    problems = outcome(result, 1, r"^lumacapctl capture: cannot write (\S*clip\.ts): %s; \1 holds the \d+ "
                                  r"transport-stream frames? written whole\n$" % enospc)
    held = re.search(r"holds the (\d+) ", result.stderr)
    kept_frames = int(held.group(1)) if held else 0
    with open(whole, "rb") as f:
        reference = f.read()
    with open(out, "rb") as f:
        got = f.read()
    if not 0 < kept_frames < 300 or frames_in(out) != kept_frames:
        problems.append("said %d frames, the file holds %s" % (kept_frames, frames_in(out)))
    if not got or reference[:len(got)] != got:
        problems.append("the file is not the start of the same capture")
    if temporaries(disk.path):
        problems.append("left %s" % temporaries(disk.path))
    check("a full disk halfway through a .ts: the frames written whole kept", problems)


if not shutil.which("ffprobe") or not shutil.which("ffmpeg"):
    print("SKIPPED  ffmpeg missing")
    sys.exit(SKIPPED)
ran = True
with tempfile.TemporaryDirectory() as work:
    if part == "overlaps":
        overlaps(work)
    elif part == "replacing":
        replacing(work)
    elif part == "full_disk":
        ran = full_disk(work)
    else:
        sys.exit("unknown part " + part)

finish(ran, "user files, %s: ok" % part)

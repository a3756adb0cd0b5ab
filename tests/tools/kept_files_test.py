#!/usr/bin/env python3
"""A capture never destroys the user's files: --out naming the --source is refused before
anything is written (also for stills); a .y4m or .ts capture replaces an earlier file of its name only once it has
a frame (and then with exactly the frames it got); a frame folder keeps an earlier capture's
frames until the first new frame. Each earlier file is compared by SHA-256 before and after, and
no temporary file is left beside it."""
import json
import os
import re
import resource
import shutil
import signal
import subprocess
import sys
import tempfile
import time

from file_checks import SKIPPED, check, failures, finish, outcome, sha256
from pictures import ffmpeg_psnr, write_smooth_source

tool = sys.argv[1]
if not shutil.which("ffprobe") or not shutil.which("ffmpeg"):
    print("ffmpeg missing: skipped")
    sys.exit(0)
RAW_PROFILE = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "camera", "profiles",
                           "usb2-camera-raw.json")
EARLIER = b"an earlier file the user keeps\n" * 4096
MIN_PSNR = 40.0
Y4M_HEADER = len("YUV4MPEG2 W640 H480 F10000000:333333 Ip A1:1 C422\n")
Y4M_FRAME = 6 + 640 * 480 * 2
# A file-size limit that the state folder's files stay under, and the first frame of every kind
# of capture here does not
SMALL_LIMIT = 4096
BUSY = 75
FRAME_NAME = "frame-%04d.jpg"


def checksums(folder):
    """SHA-256 of every file in the folder, by name."""
    return {name: sha256(os.path.join(folder, name)) for name in sorted(os.listdir(folder))
            if os.path.isfile(os.path.join(folder, name))}


def frames_in(path):
    out = subprocess.run(["ffprobe", "-v", "error", "-count_frames", "-show_entries", "stream=nb_read_frames",
                          "-of", "json", path], capture_output=True, text=True).stdout
    streams = json.loads(out or "{}").get("streams", [])
    return int(streams[0]["nb_read_frames"]) if streams else None


def temporaries(folder):
    return [name for name in os.listdir(folder) if name.endswith(".tmp")]


def file_size_limit(limit):
    """A run whose files may grow to `limit` bytes: a longer write fails with "File too large"
    (EFBIG), SIGXFSZ ignored, as a write error other than a full disk."""
    if limit is None:
        return None

    def limited():
        signal.signal(signal.SIGXFSZ, signal.SIG_IGN)
        resource.setrlimit(resource.RLIMIT_FSIZE, (limit, limit))
    return limited


def capture(state, *args, limit=None):
    return subprocess.run([tool, "capture", "--fast", "--state", state, *args], capture_output=True, text=True,
                          timeout=120, preexec_fn=file_size_limit(limit))


def same_file_refused(work, source):
    """--out naming the --source file, a link to it, or the folder holding it as capture.y4m; a
    .ts source; a folder of JPEG frames: refused at once with one line, the source byte for byte."""
    clip = os.path.join(work, "clip.ts")
    capture(os.path.join(work, "s-clip"), "--format", "TS", "--frames", "3", "--out", clip)
    frames = os.path.join(work, "jpegs")
    os.makedirs(frames)
    subprocess.run(["ffmpeg", "-v", "error", "-f", "lavfi", "-i", "testsrc2=size=640x480:rate=30", "-frames:v", "2",
                    os.path.join(frames, "frame-%04d.jpg")], check=True)
    folder = os.path.join(work, "folder")
    os.makedirs(folder)
    in_folder = os.path.join(folder, "capture.y4m")
    shutil.copy(source, in_folder)
    symlink = os.path.join(work, "link.y4m")
    os.symlink(source, symlink)
    hardlink = os.path.join(work, "hard.y4m")
    os.link(source, hardlink)
    cases = [
        # (label, the source, options)
        ("--out is the source", source, ["--out", source]),
        ("--out is a link to the source", source, ["--out", symlink]),
        ("--out is a hard link to the source", source, ["--out", hardlink]),
        ("--source is a link to --out", symlink, ["--out", source]),
        ("--out is the folder of the source", in_folder, ["--out", folder]),
        ("TS: --out is the source", clip, ["--format", "TS", "--out", clip]),
        ("MJPEG: --out is the source folder", frames, ["--format", "MJPEG", "--out", frames]),
    ]
    for label, src, options in cases:
        watched = os.path.dirname(src)
        before = checksums(watched)
        result = capture(os.path.join(work, "s-same"), "--frames", "2", "--source", src, *options)
        problems = outcome(result, 2, r"^lumacapctl capture: .* is the --source .*: the capture would "
                                               r"write over what the camera sends; give --out another name\n$")
        if checksums(watched) != before or temporaries(watched):
            problems.append("the source's folder changed: %s" % sorted(set(os.listdir(watched))))
        check(label + ": refused, the source as it was", problems)


def still_over_its_source_refused(work, source):
    """A still file (FILE, or FILE-N of --count N) naming the --source, or a link to it: refused at
    once with one line, the source byte for byte."""
    numbered = os.path.join(work, "still-2.y4m")
    shutil.copy(source, numbered)
    symlink = os.path.join(work, "still-link.y4m")
    os.symlink(source, symlink)
    cases = [
        # (label, the source, options)
        ("still: --out is the source", source, ["--out", source]),
        ("still: --out is a link to the source", source, ["--out", symlink]),
        ("still: the second of --count 2 is the source", numbered,
         ["--out", os.path.join(work, "still.y4m"), "--count", "2"]),
    ]
    for label, src, options in cases:
        before = checksums(work)
        result = subprocess.run([tool, "still", "--state", os.path.join(work, "s-still"), "--format", "YUY2",
                                 "--size", "640x480", "--source", src, *options], capture_output=True, text=True,
                                timeout=120)
        problems = outcome(result, 2, r"^lumacapctl still: .* is the --source .*: the still would write "
                                               r"over what the camera sends; give --out another name\n$")
        if checksums(work) != before or temporaries(work):
            problems.append("the source's folder changed: %s" % sorted(os.listdir(work)))
        check(label + ": refused, the source as it was", problems)


def earlier_file_kept(work, source):
    """An output file that was there before: a capture that gets no frame leaves it byte for byte;
    one that gets frames replaces it with exactly those (the source's picture)."""
    slow = os.path.join(work, "slow.json")
    with open(slow, "w") as f:  # video packets of 24 bytes at most: no YUY2 frame comes through
        json.dump({"descriptors": {"video": {"packet_sizes": ["0x0018"]}}}, f)
    y4m = ["--format", "YUY2", "--size", "640x480", "--frames", "3", "--source", source]
    cases = [
        # (label, output name, options, exit status, message, frames the file holds then; None: the earlier file)
        ("unplugged before the first frame", "movie.y4m", y4m + ["--unplug-after", "0"], 1,
         r"unplugged \(surprise removal\) after 0 of 3 frames", None),
        ("I420, unplugged before the first frame", "movie.y4m",
         ["--format", "I420", "--size", "640x480", "--frames", "3", "--camera", RAW_PROFILE, "--unplug-after", "0"],
         1, r"after 0 of 3 frames", None),
        ("a camera that sends nothing", "movie.y4m", y4m + ["--camera", slow], 1, r"no frame came within 5 seconds",
         None),
        ("unplugged after 2 frames", "movie.y4m", y4m + ["--unplug-after", "2"], 1, r"after 2 of 3 frames", 2),
        ("a whole capture", "movie.y4m", y4m, 0, r"^$", 3),
        # (..., and the file-size limit the run has: a write error other than a full disk)
        ("a file-size limit at the first frame", "movie.y4m", y4m, 1,
         r"^lumacapctl capture: cannot write \S*movie\.y4m: File too large \(the earlier file is kept as it was\)\n$",
         None, SMALL_LIMIT),
        ("a file-size limit after 2 frames", "movie.y4m", y4m, 1,
         r"^lumacapctl capture: cannot write (\S*movie\.y4m): File too large; \1 holds the 2 frames written whole\n$",
         2, Y4M_HEADER + 2 * Y4M_FRAME + Y4M_FRAME // 2),
        ("a .ts unplugged before the first frame", "clip.ts",
         ["--format", "TS", "--frames", "5", "--unplug-after", "0"], 1, r"after 0 of 5 transport-stream frames", None),
        ("a .ts unplugged after 3 frames", "clip.ts", ["--format", "TS", "--frames", "5", "--unplug-after", "3"], 1,
         r"after 3 of 5 transport-stream frames", 3),
        ("a .ts and its video, unplugged at once", "clip.ts",
         ["--format", "TS", "--frames", "5", "--unplug-after", "0", "--with-video"], 1, r"after 0 of 5", None),
    ]
    for index, (label, name, options, status, message, frames, *limit) in enumerate(cases):
        folder = os.path.join(work, "earlier-%d" % index)
        os.makedirs(folder)
        for earlier in (name, os.path.splitext(name)[0] + ".y4m"):
            with open(os.path.join(folder, earlier), "wb") as f:
                f.write(EARLIER)
        before = checksums(folder)
        out = os.path.join(folder, name)
        result = capture(os.path.join(work, "s-earlier-%d" % index), *options, "--out", out,
                         limit=limit[0] if limit else None)
        problems = outcome(result, status, message)
        after = checksums(folder)
        if temporaries(folder):
            problems.append("left %s" % temporaries(folder))
        if frames is None:
            if after != before:
                problems.append("the earlier files changed: %s" % sorted(after))
        elif frames_in(out) != frames:
            problems.append("%s frames in %s, expected %d" % (frames_in(out), name, frames))
        elif name.endswith(".y4m") and ffmpeg_psnr(out, source, "null", "yuv422p") < MIN_PSNR:
            problems.append("the picture is not the source's")
        check(label, problems)


def interrupted_before_the_first_frame(work):
    """Ctrl-C on the real clock before the first frame of a camera that sends none: exit 130,
    the earlier file byte for byte."""
    slow = os.path.join(work, "slow.json")
    state = os.path.join(work, "s-int")
    folder = os.path.join(work, "interrupted")
    os.makedirs(folder)
    out = os.path.join(folder, "movie.y4m")
    with open(out, "wb") as f:
        f.write(EARLIER)
    before = sha256(out)
    process = subprocess.Popen([tool, "capture", "--state", state, "--camera", slow, "--frames", "3", "--out", out],
                               stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
    lock = os.path.join(state, "run.lock")
    deadline = time.time() + 30
    while time.time() < deadline and not (os.path.exists(lock) and open(lock).read().startswith("%d " % process.pid)):
        time.sleep(0.01)
    time.sleep(1)
    process.send_signal(signal.SIGINT)
    _, stderr = process.communicate(timeout=30)
    problems = outcome(subprocess.CompletedProcess([], process.returncode, "", stderr), 130,
                                r"interrupted after 0 of 3 frames")
    if sha256(out) != before or temporaries(folder):
        problems.append("the earlier file changed, or a temporary is left: %s" % os.listdir(folder))
    check("Ctrl-C before the first frame", problems)


def outputs_in_use(work, source):
    """Outputs that captures on the real clock are writing (a frame folder, a .y4m file): another
    run that would write one of them, from a state folder of its own, is refused at once with exit
    75 and one line naming the output and the capture's process; a run writing another file of
    the same folder goes on. Interrupted, each capture's output holds its own frames only, and no
    file of the locks is in the folder."""
    folder = os.path.join(work, "in-use")
    os.makedirs(folder)
    frames, movie = os.path.join(folder, "frames"), os.path.join(folder, "movie.y4m")
    os.symlink("movie.y4m", os.path.join(folder, "link.y4m"))
    first = {
        frames: subprocess.Popen([tool, "capture", "--state", os.path.join(work, "s-use-frames"), "--format", "MJPEG",
                                  "--frames", "3000", "--out", frames], stdout=subprocess.PIPE,
                                 stderr=subprocess.PIPE, text=True),
        movie: subprocess.Popen([tool, "capture", "--state", os.path.join(work, "s-use-movie"), "--source", source,
                                 "--frames", "3000", "--out", movie], stdout=subprocess.PIPE,
                                stderr=subprocess.PIPE, text=True),
    }
    deadline = time.time() + 60
    while time.time() < deadline and not (os.path.exists(os.path.join(frames, "frame-0002.jpg")) and
                                          any(n.startswith("movie.y4m.") for n in os.listdir(folder))):
        time.sleep(0.05)
    state = os.path.join(work, "s-use-second")
    busy = r"^lumacapctl %s: %s \S*%s is being written by another run \(pid %d, lumacapctl capture\): one run per " \
           r"output at a time; run again when it has ended, or give %s another name\n$"
    cases = [
        # (label, arguments, exit status, message)
        ("a second capture into the frame folder, at another size",
         ["capture", "--fast", "--state", state, "--format", "MJPEG", "--size", "320x240", "--out", frames], BUSY,
         busy % ("capture", "--out", "frames", first[frames].pid, "--out")),
        ("a second capture into the .y4m", ["capture", "--fast", "--state", state, "--out", movie], BUSY,
         busy % ("capture", "--out", r"movie\.y4m", first[movie].pid, "--out")),
        ("a second capture into the .y4m through a link",
         ["capture", "--fast", "--state", state, "--out", os.path.join(folder, "link.y4m")], BUSY,
         busy % ("capture", "--out", r"link\.y4m", first[movie].pid, "--out")),
        ("a still into the .y4m", ["still", "--fast", "--state", state, "--format", "YUY2", "--size", "640x480",
                                   "--out", movie], BUSY, busy % ("still", "--out", r"movie\.y4m", first[movie].pid,
                                                                   "--out")),
        ("a trace into the .y4m", ["info", "--fast", "--state", state, "--trace", movie], BUSY,
         busy % ("info", "--trace", r"movie\.y4m", first[movie].pid, "--trace")),
        ("a capture into another file of the folder",
         ["capture", "--fast", "--state", state, "--frames", "2", "--out", os.path.join(folder, "other.y4m")], 0, r"^$"),
    ]
    for label, args, status, message in cases:
        result = subprocess.run([tool, *args], capture_output=True, text=True, timeout=120)
        problems = outcome(result, status, message)
        if any(process.poll() is not None for process in first.values()):
            problems.append("a first capture is not running any more")
        check("while another run writes it: " + label, problems)
    for out, process in first.items():
        process.send_signal(signal.SIGINT)
        _, stderr = process.communicate(timeout=60)
        held = re.search(r"interrupted after (\d+) of", stderr)
        problems = outcome(subprocess.CompletedProcess([], process.returncode, "", stderr), 130, r"interrupted after")
        count = int(held.group(1)) if held else -1
        if out == frames and sorted(os.listdir(frames)) != [FRAME_NAME % n for n in range(1, count + 1)]:
            problems.append("the folder holds %d files, the capture said %d" % (len(os.listdir(frames)), count))
        if out == movie and frames_in(movie) != count:
            problems.append("%s holds %s frames, the capture said %d" % (movie, frames_in(movie), count))
        check("the first capture into %s, interrupted: its own frames only" % os.path.basename(out), problems)
    left = sorted(set(os.listdir(folder)) - {"frames", "movie.y4m", "link.y4m", "other.y4m"})
    check("nothing of the output locks is left in the folder", ["left %s" % left] if left else [])


def earlier_frames_kept(work):
    """A frame folder with an earlier capture's frames: a capture that gets no frame leaves them
    byte for byte; one that gets a frame replaces them."""
    cases = [
        # (label, options, exit status, message, frame files then; None: the earlier ones)
        ("MJPEG unplugged before the first frame", ["--format", "MJPEG", "--unplug-after", "0"], 1, r"after 0 of 2",
         None),
        ("RGB24 unplugged before the first frame",
         ["--format", "RGB24", "--camera", RAW_PROFILE, "--unplug-after", "0"], 1, r"after 0 of 2", None),
        ("MJPEG unplugged after a frame", ["--format", "MJPEG", "--unplug-after", "1"], 1, r"after 1 of 2",
         ["frame-0001.jpg"]),
        # (..., and the file-size limit the run has): the first frame cannot be written whole,
        # so the earlier frames must all be there still
        ("MJPEG, a file-size limit at the first frame", ["--format", "MJPEG"], 1,
         r"^lumacapctl capture: cannot write \S*frame-0001\.jpg: File too large \(the earlier file is kept as it "
         r"was\)\n$", None, SMALL_LIMIT),
        ("RGB24, a file-size limit at the first frame", ["--format", "RGB24", "--camera", RAW_PROFILE], 1,
         r"^lumacapctl capture: cannot write \S*frame-0001\.bmp: File too large\n$", None, SMALL_LIMIT),
    ]
    for index, (label, options, status, message, frames, *limit) in enumerate(cases):
        folder = os.path.join(work, "frames-%d" % index)
        os.makedirs(folder)
        for name in ("frame-0001.jpg", "frame-0002.bmp", "frame-0003.jpg"):
            with open(os.path.join(folder, name), "wb") as f:
                f.write(EARLIER + name.encode())
        before = checksums(folder)
        result = capture(os.path.join(work, "s-frames-%d" % index), "--size", "640x480", "--frames", "2", *options,
                         "--out", folder, limit=limit[0] if limit else None)
        problems = outcome(result, status, message)
        after = checksums(folder)
        if frames is None and after != before:
            problems.append("the earlier frames changed: %s" % sorted(after))
        if frames is not None:
            # frame-0001.jpg is replaced, not removed: the other two are
            if sorted(after) != frames or "removed 2 frame files of an earlier capture" not in result.stdout:
                problems.append("left %s, said %r" % (sorted(after), result.stdout))
            elif frames_in(os.path.join(folder, frames[0])) != 1:
                problems.append("%s is not a picture" % frames[0])
        check(label, problems)


def full_disk_over_an_earlier_file(work, source):
    """A capture that fills the disk after 3 frames, over an earlier file of its name: the error
    names the file (not its temporary) and says it holds the 3 frames written whole, and it
    does (ffprobe count, the source's picture); no temporary is left. False when no disk could
    be mounted."""
    disk = os.path.join(work, "small-disk")
    os.makedirs(disk)
    if subprocess.run(["mount", "-t", "tmpfs", "-o", "size=2m", "tmpfs", disk], capture_output=True).returncode:
        print("SKIPPED  a full disk over an earlier file: cannot mount a file system here")
        return False
    try:
        out = os.path.join(disk, "movie.y4m")
        with open(out, "wb") as f:
            f.write(EARLIER)
        result = capture(os.path.join(work, "s-disk"), "--frames", "10", "--source", source, "--out", out)
        problems = outcome(result, 1, r"^lumacapctl capture: cannot write (\S*/small-disk/movie.y4m): No "
                                               r"space left on device; \1 holds the 3 frames written whole\n$")
        if temporaries(disk):
            problems.append("a temporary is left: %s" % os.listdir(disk))
        if frames_in(out) != 3:
            problems.append("%s frames in the file, expected 3" % frames_in(out))
        elif ffmpeg_psnr(out, source, "null", "yuv422p") < MIN_PSNR:
            problems.append("the picture is not the source's")
        check("a full disk after 3 frames over an earlier file", problems)
    finally:
        subprocess.run(["umount", disk], check=True)
    return True


part = sys.argv[2] if len(sys.argv) > 2 else "all"
mounted = True
with tempfile.TemporaryDirectory() as work:
    source = os.path.join(work, "source.y4m")
    write_smooth_source(source, frames=3)
    if part in ("files", "all"):
        same_file_refused(work, source)
        still_over_its_source_refused(work, source)
        earlier_file_kept(work, source)
        interrupted_before_the_first_frame(work)
        outputs_in_use(work, source)
        earlier_frames_kept(work)
    if part in ("full_disk", "all"):
        mounted = full_disk_over_an_earlier_file(work, source)

finish(mounted, "kept files: ok")

"""What the picture-checking command-line tests share: the source pictures the camera sends and the
PSNR of a picture against its reference."""
import math
import re
import subprocess


def make_source(path, width=640, height=480):
    """One frame of ffmpeg's busy test picture as a 4:2:0 .y4m file, for the camera's --source."""
    subprocess.run(["ffmpeg", "-v", "error", "-f", "lavfi", "-i", f"testsrc2=size={width}x{height}:rate=30",
                    "-frames:v", "1", "-pix_fmt", "yuv420p", path], check=True)


def write_smooth_source(path, width=640, height=480, frames=1):
    """A 4:2:2 .y4m of one smooth picture (slow waves and gradients, no sharp edges), `frames`
    times: scaler, window and JPEG differences stay small on it."""
    w, h = width, height
    y = bytes(int(128 + 50 * math.sin(x / 41.0) * math.cos(r / 57.0) + 40 * (x + r) / (w + h) - 20)
              for r in range(h) for x in range(w))
    u = bytes(int(128 + 45 * math.sin(r / 70.0 + x / 90.0)) for r in range(h) for x in range(0, w, 2))
    v = bytes(int(128 + 45 * math.cos(x / 60.0 - r / 80.0)) for r in range(h) for x in range(0, w, 2))
    with open(path, "wb") as f:
        f.write(f"YUV4MPEG2 W{w} H{h} F30:1 Ip A1:1 C422\n".encode())
        for _ in range(frames):
            f.write(b"FRAME\n" + y + u + v)


def psnr(a, b):
    """PSNR in dB of two byte strings of the same length (inf when they are equal)."""
    assert len(a) == len(b), (len(a), len(b))
    mse = sum((x - y) * (x - y) for x, y in zip(a, b)) / len(a)
    return float("inf") if mse == 0 else 10 * math.log10(255 * 255 / mse)


def ffmpeg_psnr(captured, source, reference_filter, pix_fmt):
    """ffmpeg's average PSNR in dB of the first picture of `captured` against the first of `source`
    brought through `reference_filter` (a filter chain such as a scale), both in `pix_fmt`."""
    graph = f"[1:v]{reference_filter},format={pix_fmt}[ref];[0:v]format={pix_fmt}[got];[got][ref]psnr"
    log = subprocess.run(["ffmpeg", "-v", "info", "-nostats", "-i", captured, "-i", source, "-lavfi", graph,
                          "-frames:v", "1", "-f", "null", "-"], check=True, capture_output=True, text=True).stderr
    found = re.search(r"PSNR .* average:([0-9.]+|inf)", log)
    assert found, log
    return float(found.group(1))

"""What the picture-checking command-line tests share: the source picture the camera sends and the
PSNR of a picture against its reference."""
import math
import subprocess


def make_source(path, width=640, height=480):
    """One frame of ffmpeg's busy test picture as a 4:2:0 .y4m file, for the camera's --source."""
    subprocess.run(["ffmpeg", "-v", "error", "-f", "lavfi", "-i", f"testsrc2=size={width}x{height}:rate=30",
                    "-frames:v", "1", "-pix_fmt", "yuv420p", path], check=True)


def psnr(a, b):
    """PSNR in dB of two byte strings of the same length (inf when they are equal)."""
    assert len(a) == len(b), (len(a), len(b))
    mse = sum((x - y) * (x - y) for x, y in zip(a, b)) / len(a)
    return float("inf") if mse == 0 else 10 * math.log10(255 * 255 / mse)

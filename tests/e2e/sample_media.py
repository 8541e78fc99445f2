"""Small real media files made with the ffmpeg command (test patterns), for worlds whose
pictures must really be pictures: the gallery test in a browser and `make demo`."""

from __future__ import annotations

import os
import subprocess

# name -> (the lavfi source, the ffmpeg arguments after it); the extension is the format.
SAMPLES = {
    "bars.jpg": ("smptebars=size=320x240", ["-frames:v", "1"]),
    "pattern.jpg": ("testsrc=size=240x320", ["-frames:v", "1"]),
    "rgb.jpg": ("rgbtestsrc=size=300x200", ["-frames:v", "1"]),
    "fractal.jpg": ("mandelbrot=size=320x240", ["-frames:v", "1"]),
    "moving.png": ("testsrc2=size=320x180", ["-frames:v", "1"]),
    "hd-bars.png": ("smptehdbars=size=256x256", ["-frames:v", "1"]),
    "clock.mp4": ("testsrc=duration=1:size=320x240:rate=10", ["-pix_fmt", "yuv420p"]),
    "bars.mp4": ("smptebars=duration=1:size=320x180:rate=10", ["-pix_fmt", "yuv420p"]),
}


def make_samples(folder: str, samples: dict = SAMPLES) -> dict:
    """Writes every sample of `samples` (as SAMPLES) into `folder`; gives name -> bytes. Fails
    when ffmpeg does."""
    os.makedirs(folder, exist_ok=True)
    out = {}
    for name, (source, args) in samples.items():
        path = os.path.join(folder, name)
        subprocess.run(["ffmpeg", "-nostdin", "-v", "error", "-y", "-f", "lavfi", "-i", source] + args + [path],
                       check=True, stdin=subprocess.DEVNULL, timeout=120)
        with open(path, "rb") as f:
            out[name] = f.read()
    return out


def png_bytes(width: int, height: int, pixel) -> bytes:
    """A true-colour PNG made by Python alone: `pixel(x, y)` gives (r, g, b), 0-255 each."""
    import struct
    import zlib

    def chunk(kind: bytes, data: bytes) -> bytes:
        return struct.pack(">I", len(data)) + kind + data + struct.pack(">I", zlib.crc32(kind + data) & 0xFFFFFFFF)

    rows = b"".join(b"\x00" + bytes(c for x in range(width) for c in pixel(x, y)) for y in range(height))
    return (b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", struct.pack(">IIBBBBB", width, height, 8, 2, 0, 0, 0)) +
            chunk(b"IDAT", zlib.compress(rows, 9)) + chunk(b"IEND", b""))

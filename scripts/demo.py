#!/usr/bin/env python3
"""Whole runs without the real service: starts the test suite's fake HTTPS service with two
small made-up feeds, hot and fresh (two pages each, posts with titles, tags and times; real
pictures and videos made with ffmpeg, or pictures made by Python alone when ffmpeg is not
installed), runs build/gagfetch against each, saving into demo-output/ and recording into the
archive demo-output/archive.sqlite, then builds the archive's gallery in demo-output/gallery.
The last line printed is the gallery's address, to open in a browser."""

import pathlib
import shutil
import subprocess
import sys
import tempfile

REPO = pathlib.Path(__file__).resolve().parents[1]
sys.path.insert(0, str(REPO / "tests" / "e2e"))

from fake_service import FakeService, make_post, posts_page  # noqa: E402
from harness import write_config  # noqa: E402
from sample_media import make_samples, png_bytes  # noqa: E402

# The pictures and videos of the demo, made by ffmpeg from its test patterns.
FFMPEG_MEDIA = {
    "bars.jpg": ("smptebars=size=640x480", ["-frames:v", "1"]),
    "pattern.jpg": ("testsrc=size=480x640", ["-frames:v", "1"]),
    "fractal.jpg": ("mandelbrot=size=640x480", ["-frames:v", "1"]),
    "chart.jpg": ("colorchart=patch_size=80x80", ["-frames:v", "1"]),
    "gradient.png": ("nullsrc=size=640x360,format=rgb24,geq=r=255-60*Y/H:g=60+150*Y/H*(1-Y/H)+60*X/W:b=90+140*Y/H",
                     ["-frames:v", "1"]),
    "triangle.png": ("sierpinski=size=480x480:seed=3", ["-frames:v", "1"]),
    "yuv.png": ("yuvtestsrc=size=480x360", ["-frames:v", "1"]),
    "rgb.png": ("rgbtestsrc=size=400x300", ["-frames:v", "1"]),
    "clock.mp4": ("testsrc=duration=2:size=480x360:rate=15", ["-pix_fmt", "yuv420p"]),
    "swirl.mp4": ("testsrc2=duration=2:size=480x270:rate=15", ["-pix_fmt", "yuv420p"]),
}

# (post id, title, tags, medium) of the hot feed; the newest post first, a minute apart.
HOT_POSTS = [
    ("aZ1", "When the test pattern finally loads", ["retro", "tv"], "bars.jpg"),
    ("bY2", "A clock that only counts to ten", ["video", "clocks"], "clock.mp4"),
    ("cX3", "Zooming into the fractal on a Monday", ["math"], "fractal.jpg"),
    ("dW4", "Every colour I own, sorted", ["colours", "organising"], "chart.jpg"),
    ("eV5", "Sunset, but make it a gradient", ["sky"], "gradient.png"),
    ("fU6", "Triangles all the way down", ["math", "fractals"], "triangle.png"),
    ("gT7", "<b>Not bold</b> & not a tag either", ["escaping"], "pattern.jpg"),
    ("hS8", "The colours a TV dreams of", ["tv"], "yuv.png"),
    ("iR9", "Spinning shapes for no reason", ["video"], "swirl.mp4"),
    ("jQ0", "Red, green and blue walk into a bar", ["colours"], "rgb.png"),
    ("kP1", "Test pattern, portrait edition", ["retro"], "pattern.jpg"),
    ("lO2", "Same bars, different day", ["retro", "tv"], "bars.jpg"),
]
# And of the fresh feed, a second request in the same archive.
FRESH_POSTS = [
    ("mN3", "Fresh from the fractal oven", ["math"], "fractal.jpg"),
    ("nM4", "Ten seconds of pure suspense (one, really)", ["video"], "clock.mp4"),
    ("oL5", "A gradient nobody asked for", [], "gradient.png"),
]
NEWEST = 1_765_000_000  # 2025-12-06


def python_media() -> dict:
    """Pictures in place of FFMPEG_MEDIA, for a machine without ffmpeg: PNG files only."""
    def stripes(x, y):
        return (x * 255 // 319, y * 255 // 239, 160) if (x // 40 + y // 40) % 2 else (30, 30, 60)

    def rings(x, y):
        d = ((x - 160) ** 2 + (y - 120) ** 2) // 300
        return ((d * 40) % 256, (d * 90) % 256, 255 - (d * 25) % 256)

    def waves(x, y):
        return ((x * y) % 256, (x + 2 * y) % 256, (3 * x - y) % 256)

    pictures = [png_bytes(320, 240, f) for f in (stripes, rings, waves)]
    return {name: pictures[i % len(pictures)] for i, name in enumerate(FFMPEG_MEDIA)}


def media_bytes(work: str) -> tuple:
    """(name -> bytes, extension of each name as served): ffmpeg's, or Python's PNG files."""
    if shutil.which("ffmpeg"):
        media = make_samples(work, FFMPEG_MEDIA)
        return media, {name: name.rsplit(".", 1)[1] for name in media}
    print("demo: no ffmpeg here, so the demo's media are pictures made by Python (scripts/install-deps "
          "installs ffmpeg)", file=sys.stderr)
    media = python_media()
    return media, {name: "png" for name in media}


def serve(svc: FakeService, path: str, posts: list, media: dict, ext: dict, newest: int) -> None:
    """The posts as a list of two pages at `path`."""
    made = []
    for i, (post_id, title, tags, name) in enumerate(posts):
        images = {}
        if ext[name] == "mp4":
            images["image460"] = svc.add_media("/photo/%s_460.jpg" % post_id, media["bars.jpg"])
            images["image460sv"] = svc.add_media("/photo/%s_460sv.mp4" % post_id, media[name])
        else:
            # Two sizes: the program takes the larger.
            images["image460"] = svc.add_media("/photo/%s_460.%s" % (post_id, ext[name]), media[name][:400])
            images["image700"] = svc.add_media("/photo/%s_700.%s" % (post_id, ext[name]), media[name])
        post = make_post(post_id, images)
        post.update(title=title, tags=[{"key": t} for t in tags], creationTs=newest - 60 * i,
                    url="https://%s/gag/%s" % (svc.host, post_id))
        made.append(post)
    half = (len(made) + 1) // 2
    svc.posts_pages(path, {
        "": posts_page(made[:half], next_cursor="after%%3D%s" % made[half - 1]["id"]),
        "after=%s" % made[half - 1]["id"]: posts_page(made[half:]),
    })


def main() -> int:
    binary = REPO / "build" / "gagfetch"
    out = REPO / "demo-output"
    shutil.rmtree(out, ignore_errors=True)
    out.mkdir()
    archive = out / "archive.sqlite"
    gallery = out / "gallery"
    status = 0
    with tempfile.TemporaryDirectory(prefix="gagfetch-demo-") as work:
        media, ext = media_bytes(work)
        with FakeService() as svc:
            serve(svc, "/v1/group-posts/type/hot", HOT_POSTS, media, ext, NEWEST)
            serve(svc, "/v1/group-posts/type/fresh", FRESH_POSTS, media, ext, NEWEST + 3600)
            # Hot last: the index shows the request whose run ended last first.
            for subtype in ("FRESH", "HOT"):
                config = write_config(
                    out / "config.txt",
                    headers={"User-Agent": "gagfetch-demo"}, appId="", auth_key="", root_folder=str(out),
                    removed_folder_suffix="removed", should_save=True, get_image_only=False,
                    get_image_with_video=False, max_save_workers=2, pause_find=False, overwrite=False,
                    sleeptime=0, PHPSESSID="", session="", token="", gag_type="DEFAULT", gag_subtype=subtype,
                    site_host=svc.host, comment_host=svc.host, ca_file=svc.ca_file, connect_timeout=5,
                    read_timeout=10, archive=str(archive))
                status = subprocess.run([str(binary), "-c", config], stdin=subprocess.DEVNULL).returncode
                if status != 0:
                    return status
    for folder in ("9gag_fresh", "9gag_hot"):
        print("\nSaved into %s:" % (out / folder))
        for f in sorted((out / folder).iterdir()):
            print("  %-10s %6d bytes" % (f.name, f.stat().st_size))
    print("\nThe gallery of %s:" % archive)
    status = subprocess.run([str(binary), "--archive", str(archive), "--gallery", str(gallery)],
                            stdin=subprocess.DEVNULL).returncode
    print((gallery / "index.html").resolve().as_uri())
    return status


if __name__ == "__main__":
    sys.exit(main())

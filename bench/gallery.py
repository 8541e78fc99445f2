#!/usr/bin/env python3
"""What the gallery costs: a refresh with nothing new over a large archive, and the thumbnails.

refresh     An archive of --requests requests of --media media in all (100 x 1,000 by default),
            each medium with its post (title, time, tags, address), made directly with sqlite3
            (the requests' media interleaved --chunk at a time, 1 by default: the worst case),
            and every thumbnail already in thumbs/ (empty files: the gallery only looks for
            their names), so that a refresh has nothing to make. A first `--gallery` writes the
            pages; the timed rounds that follow refresh it with nothing new. Wall time and peak
            RSS from /usr/bin/time -v; the goal is at most 2 s and 64 MiB.

thumbnails  --pictures 1-megapixel JPEGs (1000 x 1000, Q 3 in ffmpeg's scale) of each kind
            (ffmpeg's test pattern, the Mandelbrot set, the test pattern under strong noise),
            recorded as one request's media; each round removes thumbs/ and times a
            `--gallery` that makes them all, with max_save_workers 1 and 2:
            pictures per CPU second (user + system) and per wall second. The goal is at least
            50 a second per core.

Usage: bench/gallery.py [--bin build-rel/gagfetch] [--what refresh,thumbnails] [--rounds 5]
                        [--requests 100] [--media 100000] [--pictures 200] [--work DIR]
Build it first: cmake -S . -B build-rel -DCMAKE_BUILD_TYPE=Release -DGAGFETCH_TESTS=OFF &&
cmake --build build-rel --target gagfetch
"""

import argparse
import json
import os
import pathlib
import re
import shutil
import sqlite3
import statistics
import subprocess
import sys

REPO = pathlib.Path(__file__).resolve().parents[1]
sys.path.insert(0, str(REPO / "tests" / "e2e"))
from harness import base_config, write_config  # noqa: E402

APPLICATION_ID = 0x67616766  # src/archive_store.h
SCHEMA = """
CREATE TABLE media (id INTEGER PRIMARY KEY, label TEXT NOT NULL, media_folder TEXT NOT NULL,
  file_name TEXT NOT NULL, address TEXT NOT NULL, post_id TEXT NOT NULL, bytes INTEGER NOT NULL,
  time INTEGER NOT NULL, UNIQUE (media_folder, file_name));
CREATE TABLE requests (label TEXT NOT NULL, media_folder TEXT NOT NULL, last_run_time INTEGER NOT NULL,
  last_outcome TEXT NOT NULL, reached_end INTEGER NOT NULL, last_run_start INTEGER,
  PRIMARY KEY (label, media_folder));
CREATE TABLE stops (id INTEGER PRIMARY KEY, label TEXT NOT NULL, media_folder TEXT NOT NULL,
  cursor TEXT NOT NULL, time INTEGER NOT NULL);
CREATE INDEX stops_by_request ON stops (label, media_folder, time);
CREATE TABLE pending (id INTEGER PRIMARY KEY, label TEXT NOT NULL, media_folder TEXT NOT NULL,
  file_name TEXT NOT NULL, address TEXT NOT NULL, post_id TEXT NOT NULL, first_listed INTEGER NOT NULL,
  attempts INTEGER NOT NULL, last_failure TEXT NOT NULL, UNIQUE (label, media_folder, address));
CREATE TABLE posts (post_id TEXT PRIMARY KEY, title TEXT NOT NULL, created INTEGER, tags TEXT NOT NULL,
  page_url TEXT NOT NULL);
"""


def thumbnail_name(folder: str, name: str) -> str:
    """As the gallery names a thumbnail: FNV-1a of the folder, a NUL and the file name."""
    h = 14695981039346656037
    for byte in folder.encode() + b"\0" + name.encode():
        h = ((h ^ byte) * 1099511628211) & 0xFFFFFFFFFFFFFFFF
    return "%016x.jpg" % h


def make_archive(path: pathlib.Path, media: list) -> None:
    """`media`: (label, folder, file name, post id, time) tuples; one post per medium."""
    for side in ("", "-wal", "-shm"):
        pathlib.Path(str(path) + side).unlink(missing_ok=True)
    db = sqlite3.connect(path)
    db.executescript("PRAGMA journal_mode = WAL; BEGIN;" + SCHEMA +
                     "PRAGMA application_id = %d; PRAGMA user_version = 2; COMMIT;" % APPLICATION_ID)
    with db:
        db.executemany("INSERT INTO media (label, media_folder, file_name, address, post_id, bytes, time)"
                       " VALUES (?, ?, ?, ?, ?, ?, ?)",
                       ((label, folder, name, "https://img.example.invalid/" + name, post, 65536, t)
                        for label, folder, name, post, t in media))
        db.executemany("INSERT INTO posts (post_id, title, created, tags, page_url) VALUES (?, ?, ?, ?, ?)",
                       ((post, "A post of the benchmark, number %s <b>&</b>" % post, t - 60,
                         json.dumps(["bench", "tag %d" % (t % 7)]), "https://example.invalid/gag/" + post)
                        for _, _, _, post, t in media))
        requests = sorted({(label, folder) for label, folder, _, _, _ in media})
        db.executemany("INSERT INTO requests (label, media_folder, last_run_time, last_outcome, reached_end,"
                       " last_run_start) VALUES (?, ?, ?, ?, 1, ?)",
                       ((label, folder, 1_800_000_000, "0 written", 1_799_999_000) for label, folder in requests))
    db.execute("PRAGMA wal_checkpoint(TRUNCATE)")
    db.close()


def timed(argv: list) -> dict:
    """Runs `argv` under /usr/bin/time -v: its status, wall and CPU seconds, peak RSS in MiB."""
    r = subprocess.run(["/usr/bin/time", "-v"] + argv, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                       stderr=subprocess.PIPE, encoding="utf-8", errors="replace")
    field = lambda name: re.search(r"^\s*%s: (.+)$" % re.escape(name), r.stderr, re.M).group(1)
    wall = 0.0
    for part in field("Elapsed (wall clock) time (h:mm:ss or m:ss)").split(":"):
        wall = wall * 60 + float(part)
    status = int(field("Exit status"))
    if status != 0:
        raise SystemExit("%s gave status %d:\n%s" % (argv, status, r.stderr))
    return {"wall": wall, "cpu": float(field("User time (seconds)")) + float(field("System time (seconds)")),
            "rss": int(field("Maximum resident set size (kbytes)")) / 1024}


def bench_refresh(binary: str, work: pathlib.Path, requests: int, media: int, rounds: int, chunk: int) -> None:
    root = work / "refresh"
    shutil.rmtree(root, ignore_errors=True)
    gallery = root / "gallery"
    (gallery / "thumbs").mkdir(parents=True)
    rows = []
    for i in range(media):
        # The runs of the requests take turns, each adding `chunk` media (1: every row of a
        # request on another page of the table, the worst case for reading one request).
        r = (i // chunk) % requests
        folder = str(root / "media" / ("ta_bench%03d" % r))
        rows.append(("tag:bench%03d" % r, folder, "a%07d_460sv.jpg" % i, "a%07d" % i, 1_700_000_000 + i))
    make_archive(root / "archive.db", rows)
    for _, folder, name, _, _ in rows:
        (gallery / "thumbs" / thumbnail_name(folder, name)).touch()
    argv = [binary, "--archive", str(root / "archive.db"), "--gallery", str(gallery)]
    first = timed(argv)
    pages = sum(len(files) for _, _, files in os.walk(gallery / "pages"))
    print("# %d media in %d requests, added %d at a time; the first build wrote %d files in %.2f s (peak RSS %.1f MiB)"
          % (media, requests, chunk, pages, first["wall"], first["rss"]))
    got = [timed(argv) for _ in range(rounds)]
    walls = [g["wall"] for g in got]
    print("refresh with nothing new: wall median %.3f s (%.3f-%.3f), CPU median %.3f s, peak RSS max %.1f MiB"
          % (statistics.median(walls), min(walls), max(walls), statistics.median(g["cpu"] for g in got),
             max(g["rss"] for g in got)))


# Three kinds of 1-megapixel pictures, from little detail to much: ffmpeg's test pattern, the
# Mandelbrot set, and the test pattern under strong noise (the hardest to decode; no photo holds
# that much detail).
PICTURE_KINDS = {
    "testsrc": "testsrc=size=1000x1000:rate=5",
    "mandelbrot": "mandelbrot=size=1000x1000:rate=5",
    "noise": "testsrc=size=1000x1000:rate=5,noise=alls=40:allf=t+u",
}


def bench_thumbnails(binary: str, work: pathlib.Path, count: int, rounds: int, kinds: list) -> None:
    for kind in kinds:
        root = work / "thumbnails" / kind
        shutil.rmtree(root, ignore_errors=True)
        folder = root / "media" / ("ta_" + kind)
        folder.mkdir(parents=True)
        subprocess.run(["ffmpeg", "-v", "error", "-f", "lavfi", "-i", PICTURE_KINDS[kind], "-frames:v", str(count),
                        "-q:v", "3", str(folder / "p%04d.jpg")], check=True)
        names = sorted(os.listdir(folder))
        kib = sum((folder / n).stat().st_size for n in names) / 1024 / len(names)
        make_archive(root / "archive.db", [("tag:" + kind, str(folder), n, "p%d" % i, 1_700_000_000 + i)
                                           for i, n in enumerate(names)])
        gallery = root / "gallery"
        for workers in (1, 2):
            # The archive alone reads no configuration file: the number of workers comes from one.
            config = write_config(root / ("config-%d.txt" % workers), **base_config(root, None, max_save_workers=workers))
            got = []
            for _ in range(rounds):
                shutil.rmtree(gallery / "thumbs", ignore_errors=True)
                got.append(timed([binary, "-c", config, "--archive", str(root / "archive.db"), "--gallery",
                                  str(gallery)]))
                made = len(os.listdir(gallery / "thumbs"))
                if made != len(names):
                    raise SystemExit("made %d thumbnails of %d" % (made, len(names)))
            wall = statistics.median(g["wall"] for g in got)
            cpu = statistics.median(g["cpu"] for g in got)
            print("%s (%d JPEGs of 1000 x 1000, %.0f KiB each), max_save_workers %d: %.1f pictures / CPU s, "
                  "%.1f pictures / wall s (median of %d: wall %.2f s, CPU %.2f s, peak RSS %.1f MiB)"
                  % (kind, len(names), kib, workers, len(names) / cpu, len(names) / wall, rounds, wall, cpu,
                     max(g["rss"] for g in got)))


def main() -> int:
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--bin", default=str(REPO / "build-rel" / "gagfetch"))
    ap.add_argument("--what", default="refresh,thumbnails")
    ap.add_argument("--rounds", type=int, default=5)
    ap.add_argument("--requests", type=int, default=100)
    ap.add_argument("--media", type=int, default=100_000)
    ap.add_argument("--chunk", type=int, default=1, help="media a request adds in one turn")
    ap.add_argument("--pictures", type=int, default=200, help="of each kind")
    ap.add_argument("--kinds", default=",".join(PICTURE_KINDS))
    ap.add_argument("--work", default=str(REPO / "bench-work" / "gallery"))
    args = ap.parse_args()
    work = pathlib.Path(args.work).resolve()
    work.mkdir(parents=True, exist_ok=True)
    what = args.what.split(",")
    if "refresh" in what:
        bench_refresh(args.bin, work, args.requests, args.media, args.rounds, args.chunk)
    if "thumbnails" in what:
        bench_thumbnails(args.bin, work, args.pictures, args.rounds, args.kinds.split(","))
    return 0


if __name__ == "__main__":
    sys.exit(main())

#!/usr/bin/env python3
"""What a large archive costs a run that has nothing to do with most of it.

One request of a few files is run, in interleaved rounds, with three archives: none, a tiny one
(the schema and nothing else), and one that already records `--rows` media for other media
folders (1,000,000 by default, spread over 1,000 folders) and owes `--pending` media of other
requests (100,000 by default). Each round gets a fresh media folder
and a fresh copy of its archive, made before the clock starts. For each run:

  start-up   from starting the process to the first media file at its final name
  wall       the whole run
  peak RSS   from /usr/bin/time -v

The files are served by nginx over HTTPS on 127.0.0.1, as in bench/run_bench.py, and every
file's bytes are checked before a time counts.

Usage: bench/archive_startup.py [--rows N] [--pending N] [--files N] [--rounds N] [--work DIR] [--cold]
"""

import argparse
import os
import pathlib
import re
import shutil
import signal
import sqlite3
import statistics
import subprocess
import sys
import threading
import time

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parent))
from run_bench import REPO, free_port, gagfetch_config, make_ca_and_cert, make_set, start_nginx, verify  # noqa: E402

GAGFETCH = REPO / "build" / "gagfetch"
SET_NAME = "start"
FILE_SIZE = 64 * 1024


def config_for(work: pathlib.Path, out: pathlib.Path, port: int, ca: str, archive: str) -> str:
    extra = {"archive": archive} if archive else {}
    return gagfetch_config(work / "startup-config.txt", out, SET_NAME, port, ca, **extra)


def make_archives(work: pathlib.Path, port: int, ca: str, rows: int, pending: int) -> dict:
    """Lets gagfetch make an empty archive (a run against a list with no posts), then copies it
    and fills the copy with `rows` media of other folders and `pending` media that other requests
    owe. Gives {variant: path or ""}."""
    empty_feed = work / "www" / "v1" / "tag-posts" / "tag" / "startempty" / "type"
    empty_feed.mkdir(parents=True, exist_ok=True)
    (empty_feed / "hot").write_text('{"data":{"posts":[]}}')
    tiny = work / "startup-tiny.db"
    for side in ("", "-wal", "-shm"):
        pathlib.Path(str(tiny) + side).unlink(missing_ok=True)
    out = work / "startup-scratch"
    shutil.rmtree(out, ignore_errors=True)
    out.mkdir()
    config = config_for(work, out, port, ca, str(tiny))
    subprocess.run([str(GAGFETCH), "-c", config, "-o", "token=startempty"], check=True,
                   stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    with sqlite3.connect(tiny) as db:
        db.execute("PRAGMA wal_checkpoint(TRUNCATE)")
        if db.execute("SELECT count(*) FROM media").fetchone()[0] != 0:
            raise SystemExit("the tiny archive is not empty")
    big = work / "startup-big.db"
    shutil.copyfile(tiny, big)
    started = time.monotonic()
    with sqlite3.connect(big) as db:
        db.executemany(
            "INSERT INTO media (label, media_folder, file_name, address, post_id, bytes, time) "
            "VALUES (?, ?, ?, ?, ?, ?, ?)",
            (("ta_other%03d" % (i % 1000), "/srv/archive/other/ta_other%03d" % (i % 1000),
              "a%07d_460sv.mp4" % i, "https://img.example.invalid/photo/a%07d_460sv.mp4" % i,
              "a%07d" % i, 65536 + i % 4096, 1_700_000_000 + i) for i in range(rows)))
        db.executemany(
            "INSERT INTO pending (label, media_folder, file_name, address, post_id, first_listed, attempts,"
            " last_failure) VALUES (?, ?, ?, ?, ?, ?, ?, ?)",
            (("ta_other%03d" % (i % 1000), "/srv/archive/other/ta_other%03d" % (i % 1000),
              "p%07d_460sv.mp4" % i, "https://img.example.invalid/photo/p%07d_460sv.mp4" % i,
              "p%07d" % i, 1_700_000_000 + i, i % 3, "HTTPError: 503 Service Unavailable" if i % 3 else "")
             for i in range(pending)))
    with sqlite3.connect(big) as db:
        db.execute("PRAGMA wal_checkpoint(TRUNCATE)")
    print("# filled %d media and %d pending in %.1f s; %s is %.1f MiB" % (
        rows, pending, time.monotonic() - started, big.name, big.stat().st_size / 2**20))
    return {"none": "", "tiny": str(tiny), "%d other" % rows: str(big)}


def drop_caches() -> None:
    """Empties the page cache, so that the archive is read from the disk (root only)."""
    os.sync()
    with open("/proc/sys/vm/drop_caches", "w") as f:
        f.write("3\n")


def one_run(work: pathlib.Path, port: int, ca: str, archive: str, digests: dict, cold: bool):
    out = work / "startup-out"
    shutil.rmtree(out, ignore_errors=True)
    out.mkdir()
    copy = ""
    if archive:
        copy = str(work / "startup-round.db")
        for side in ("", "-wal", "-shm"):
            pathlib.Path(copy + side).unlink(missing_ok=True)
        shutil.copyfile(archive, copy)
        # Flushed before the clock starts: an archive of earlier nights is on disk, and the
        # run's one fdatasync at its close must not pay for the copy's 200 MiB.
        with open(copy, "rb+") as f:
            os.fsync(f.fileno())
    config = config_for(work, out, port, ca, copy)
    if cold:
        drop_caches()
    folder = out / ("ta_" + SET_NAME)
    first = []
    stop = threading.Event()

    def watch():  # start-up ends when the first file has its final name
        while not first and not stop.is_set():
            try:
                if any(not p.name.startswith(".") for p in os.scandir(folder)):
                    first.append(time.monotonic())
            except FileNotFoundError:
                pass
            time.sleep(0.0005)

    watcher = threading.Thread(target=watch)
    watcher.start()
    start = time.monotonic()
    try:
        r = subprocess.run(["/usr/bin/time", "-v", str(GAGFETCH), "-c", config],
                           stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                           stderr=subprocess.PIPE, text=True)
    finally:
        stop.set()
        watcher.join()
    wall = time.monotonic() - start
    if r.returncode != 0:
        raise SystemExit("gagfetch failed:\n" + r.stderr[-2000:])
    verify(folder, digests)
    if copy:
        with sqlite3.connect(copy) as db:
            recorded = db.execute("SELECT count(*) FROM media WHERE media_folder = ?",
                                  (str(folder),)).fetchone()[0]
        if recorded != len(digests):
            raise SystemExit("%d of %d files recorded" % (recorded, len(digests)))
    rss = int(re.search(r"Maximum resident set size \(kbytes\): (\d+)", r.stderr).group(1))
    return first[0] - start, wall, rss / 1024


def main() -> int:
    ap = argparse.ArgumentParser()
    ap.add_argument("--rows", type=int, default=1_000_000)
    ap.add_argument("--pending", type=int, default=100_000)
    ap.add_argument("--files", type=int, default=20)
    ap.add_argument("--rounds", type=int, default=7)
    ap.add_argument("--work", default=str(REPO / "bench-work"))
    ap.add_argument("--cold", action="store_true",
                    help="empty the page cache before each run (needs root)")
    args = ap.parse_args()
    work = pathlib.Path(args.work).resolve()
    work.mkdir(parents=True, exist_ok=True)
    ca, cert, key = make_ca_and_cert(str(work / "tls"))
    port = free_port()
    nginx = start_nginx(work, port, cert, key)
    try:
        digests = make_set(work, SET_NAME, args.files, FILE_SIZE, {SET_NAME: "https://127.0.0.1:%d" % port})
        archives = make_archives(work, port, ca, args.rows, args.pending)
        results = {v: [] for v in archives}
        for _ in range(args.rounds):
            for variant, path in archives.items():
                results[variant].append(one_run(work, port, ca, path, digests, args.cold))
        print("%-15s %12s %12s %14s" % ("archive", "start-up s", "wall s", "peak RSS MiB"))
        for variant, rs in results.items():
            print("%-15s %12.3f %12.3f %14.1f" % (
                variant, statistics.median(r[0] for r in rs), statistics.median(r[1] for r in rs),
                max(r[2] for r in rs)))
        for variant, rs in results.items():
            print("# %s, every round (start-up/wall s, RSS MiB): %s" % (variant, "; ".join(
                "%.3f/%.3f %.1f" % r for r in rs)))
        print("(medians of %d interleaved rounds; %d files of %d KiB; peak RSS is the largest seen%s)"
              % (args.rounds, args.files, FILE_SIZE // 1024, "; page cache emptied before each run" if args.cold else ""))
    finally:
        nginx.send_signal(signal.SIGQUIT)
        nginx.wait(10)
        shutil.rmtree(work / "startup-out", ignore_errors=True)
        shutil.rmtree(work / "startup-scratch", ignore_errors=True)
    return 0


if __name__ == "__main__":
    sys.exit(main())

#!/usr/bin/env python3
"""How close `limit_rate` holds the savers together to the rate: FILES media of SIZE MiB each,
saved by 4 savers from the end-to-end tests' fake service over HTTPS on 127.0.0.1.

Each round runs once without a limit (to show the service and the link go well above the rate)
and once with `limit_rate = RATE`. The time counted is the saver phase: from the first media
request the service saw to the end of the process. The throughput of the limited run must lie
between 0.9 and 1.1 times the rate.

Usage: bench/limit_rate.py [--rate 16M] [--files 4] [--size 16] [--rounds 3] [--bin build/gagfetch]
"""

import argparse
import os
import pathlib
import statistics
import subprocess
import sys
import tempfile
import time

REPO = pathlib.Path(__file__).resolve().parents[1]
sys.path.insert(0, str(REPO / "tests" / "e2e"))
from fake_service import FakeService, make_post, posts_page  # noqa: E402
from harness import base_config, write_config  # noqa: E402

HOT = "/v1/group-posts/type/hot"
UNITS = {"k": 1 << 10, "m": 1 << 20, "g": 1 << 30}


def rate_bytes(text: str) -> int:
    unit = UNITS.get(text[-1].lower(), 1)
    return int(text[:-1] if unit != 1 else text) * unit


def serve(svc: FakeService, files: int, size: int) -> dict:
    bodies, posts = {}, []
    for i in range(files):
        data = bytes([i]) * 7 + os.urandom(size - 7)
        path = "/m/f%d_700.jpg" % i
        svc.add_media(path, data)
        posts.append(make_post("p%d" % i, {"image700": svc.url(path)}))
        bodies["f%d.jpg" % i] = data
    svc.posts_pages(HOT, {"": posts_page(posts)})
    return bodies


def run(binary: str, tmp: str, svc: FakeService, bodies: dict, rate) -> float:
    folder = os.path.join(tmp, "root", "9gag_hot")
    for name in os.listdir(folder) if os.path.isdir(folder) else []:
        os.remove(os.path.join(folder, name))
    extra = {} if rate is None else {"limit_rate": rate}
    config = write_config(os.path.join(tmp, "config.txt"), **base_config(
        tmp, svc, should_save=True, max_save_workers=4, sync_files=False, read_timeout=30, **extra))
    svc.clear_requests()
    r = subprocess.run([binary, "-q", "-c", config], stdin=subprocess.DEVNULL,
                       stdout=subprocess.PIPE, stderr=subprocess.PIPE, timeout=600)
    end = time.monotonic()
    if r.returncode != 0:
        sys.exit("gagfetch ended with %d:\n%s" % (r.returncode, r.stderr.decode(errors="replace")))
    for name, data in bodies.items():
        with open(os.path.join(folder, name), "rb") as f:
            if f.read() != data:
                sys.exit("%s is not what was served" % name)
    first = min(q.time for q in svc.requests if q.path.startswith("/m/"))
    return end - first


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--rate", default="16M")
    parser.add_argument("--files", type=int, default=4)
    parser.add_argument("--size", type=int, default=16, help="MiB per file")
    parser.add_argument("--rounds", type=int, default=3)
    parser.add_argument("--bin", default=str(REPO / "build" / "gagfetch"))
    args = parser.parse_args()
    rate = rate_bytes(args.rate)
    total = args.files * (args.size << 20)
    print("%d files of %d MiB, 4 savers, limit_rate = %s (%d bytes/s); expected %.2f s"
          % (args.files, args.size, args.rate, rate, total / rate))
    print("%6s  %14s  %14s  %8s" % ("round", "no limit", "limited", "ratio"))
    ratios = []
    with tempfile.TemporaryDirectory(prefix="gagfetch-limit-") as tmp:
        svc = FakeService().start()
        try:
            bodies = serve(svc, args.files, args.size << 20)
            for i in range(args.rounds):
                free = run(args.bin, tmp, svc, bodies, None)
                held = run(args.bin, tmp, svc, bodies, args.rate)
                ratio = total / held / rate
                ratios.append(ratio)
                print("%6d  %5.2f s %5.1f MiB/s  %5.2f s %5.1f MiB/s  %7.3f"
                      % (i + 1, free, total / free / 2**20, held, total / held / 2**20, ratio))
        finally:
            svc.stop()
    median = statistics.median(ratios)
    verdict = "within" if all(0.9 <= r <= 1.1 for r in ratios) else "OUTSIDE"
    print("throughput / rate: median %.3f, min %.3f, max %.3f: %s 0.9-1.1"
          % (median, min(ratios), max(ratios), verdict))
    if verdict != "within":
        sys.exit(1)


if __name__ == "__main__":
    main()

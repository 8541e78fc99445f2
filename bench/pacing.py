#!/usr/bin/env python3
"""What a caught-up night costs: N requests that find nothing new, in one run.

Each of N tags lists one page of 3 posts (one image each) on the end-to-end tests' fake
service over HTTPS on 127.0.0.1. A first run saves them all into an archive; the timed runs
that follow are caught up: each request lists its one page, finds every file saved, and ends.
The program's only wait is the 2 s between two list requests to one host, so a run of N
caught-up requests should take about N x (one page + 2 s) - 2 s; the bound checked is
N x (page + 2 s) + 2 s, with `page` the slowest list request the service saw end to end.

Usage: bench/pacing.py [--n 1,10,50] [--rounds 3] [--bin build/gagfetch]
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

PER_PAGE = 3


def serve(svc: FakeService, n: int) -> list:
    labels = []
    for t in range(n):
        tag = "t%d" % t
        posts = []
        for i in range(PER_PAGE):
            path = "/m/%s_%d_700.jpg" % (tag, i)
            svc.add_media(path, b"x" * 2048)
            posts.append(make_post("p_%s_%d" % (tag, i), {"image700": svc.url(path)}))
        svc.posts_pages("/v1/tag-posts/tag/%s/type/hot" % tag, {"": posts_page(posts)})
        labels.append("tag:" + tag)
    return labels


def run(binary: str, config: str, labels: list) -> float:
    start = time.monotonic()
    r = subprocess.run([binary, "-q", "-c", config] + labels, stdin=subprocess.DEVNULL,
                       stdout=subprocess.PIPE, stderr=subprocess.PIPE, timeout=1200)
    wall = time.monotonic() - start
    if r.returncode != 0:
        sys.exit("gagfetch ended with %d:\n%s" % (r.returncode, r.stderr.decode(errors="replace")))
    return wall


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--n", default="1,10,50")
    parser.add_argument("--rounds", type=int, default=3)
    parser.add_argument("--bin", default=str(REPO / "build" / "gagfetch"))
    args = parser.parse_args()
    print("%5s  %9s  %9s  %9s  %10s  %s" % ("N", "wall", "min", "max", "bound", "per request"))
    for n in (int(x) for x in args.n.split(",")):
        with tempfile.TemporaryDirectory(prefix="gagfetch-pacing-") as tmp:
            svc = FakeService().start()
            try:
                labels = serve(svc, n)
                config = write_config(os.path.join(tmp, "config.txt"), **base_config(
                    tmp, svc, should_save=True, stop_after_saved=20, archive=os.path.join(tmp, "a.db")))
                run(args.bin, config, labels)  # saves everything: the nights after are caught up
                walls = []
                page = 0.0
                for _ in range(args.rounds):
                    svc.clear_requests()
                    walls.append(run(args.bin, config, labels))
                    if any(q.path.startswith("/m/") for q in svc.requests):
                        sys.exit("a caught-up run downloaded something")
                    lists = [q for q in svc.requests if not q.path.startswith("/m/")]
                    if len(lists) != n:
                        sys.exit("expected %d list requests, saw %d" % (n, len(lists)))
                    gaps = [b.time - a.time for a, b in zip(lists, lists[1:])]
                    # The slowest page: a gap is the pace plus the page before it.
                    page = max([page] + [g - 2.0 for g in gaps])
            finally:
                svc.stop()
        bound = n * (page + 2.0) + 2.0
        wall = statistics.median(walls)
        print("%5d  %8.2fs  %8.2fs  %8.2fs  %9.2fs  %.3f s" % (n, wall, min(walls), max(walls), bound, wall / n))
        if max(walls) > bound:
            print("      over the bound N x (page + 2 s) + 2 s")


if __name__ == "__main__":
    main()

#!/usr/bin/env python3
"""Saver benchmark: build/gagfetch against curl on the same media sets, served by nginx over
HTTPS on 127.0.0.1 with a CA made at run time, directly or through a relay that adds a fixed
one-way delay (bench/delay_relay.py), so that handshakes cost what they cost on a real link.

Sets (each listed on one feed page that nginx serves as a static file):
  small  2,000 files of 64 KiB
  large  64 files of 16 MiB
  huge   1 file of 1 GiB (peak memory while saving one big file)
  many   10,000 files of 4 KiB (peak memory against the number of files)

Delays (--delays): "direct" talks to nginx itself; a number of milliseconds puts the relay
with that one-way delay between every tool and nginx (its first bytes towards nginx also wait
for the round trip of a TCP handshake). When both "direct" and 0 are run, the relay's own cost
shows as their difference; the relay also reports its round trip and its CPU time.

Tools, run in interleaved rounds (every tool once per round), medians reported:
  gagfetch        max_save_workers = 4, sleeptime = 0; the time is the saver phase, from the
                  media folder appearing to the last file's modification time
  gagfetch-reuse  the same with reuse_connections = True
  gagfetch-archive  the same as gagfetch with a new archive database, so that every file is
                  also recorded (its ratio is against gagfetch)
  gagfetch-reuse-archive  gagfetch-reuse with a new archive (its ratio is against
                  gagfetch-reuse)
  gagfetch-nosync the same as gagfetch with sync_files = False: no fdatasync of the files and
                  no fsync of the folder (its ratio is against gagfetch); a line after the set
                  gives gagfetch's saver phase and whole run against it
  curl-reuse      curl --parallel --parallel-max 4, connections reused; the whole command
  curl-close      the same with "Connection: close": one TLS connection per file, sessions
                  resumed (what gagfetch does by default)
A time counts only after the file count and every file's bytes were checked. Peak RSS and CPU
seconds come from /usr/bin/time -v.

Usage: bench/run_bench.py [--rounds N] [--sets small,large,huge,many] [--delays direct,0,10,25]
                          [--files N] [--tools gagfetch,...] [--work DIR]
"""

import argparse
import hashlib
import os
import pathlib
import re
import shutil
import signal
import socket
import statistics
import subprocess
import sys
import threading
import time

REPO = pathlib.Path(__file__).resolve().parents[1]
sys.path.insert(0, str(REPO / "tests" / "e2e"))
from fake_service import make_ca_and_cert  # noqa: E402
from harness import write_config  # noqa: E402

SETS = {
    "small": (2000, 64 * 1024),
    "large": (64, 16 * 1024 * 1024),
    "huge": (1, 1024 * 1024 * 1024),
    "many": (10000, 4 * 1024),
}


def free_port() -> int:
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def make_set(work: pathlib.Path, name: str, count: int, size: int, bases: dict) -> dict:
    """Writes the media files and one feed page per token of `bases` ({token: base address});
    gives {file name: sha256}."""
    media = work / "www" / "media" / name
    media.mkdir(parents=True, exist_ok=True)
    digests = {}
    block = os.urandom(1024 * 1024)
    for i in range(count):
        path = media / ("%s%05d_big.bin" % (name, i))
        if not path.exists() or path.stat().st_size != size:
            with open(path, "wb") as f:
                left, prefix = size, b"%08d" % i  # the prefix makes every file distinct
                while left:
                    n = min(left, len(block))
                    f.write(prefix[:n] + block[len(prefix):n] if left == size else block[:n])
                    left -= n
        digests["%s%05d.bin" % (name, i)] = file_digest(path)
    for token, base in bases.items():
        posts = ",".join('{"id":"p%d","images":{"image700":{"url":"%s/media/%s/%s%05d_big.bin"}}}'
                         % (i, base, name, name, i) for i in range(count))
        feed = work / "www" / "v1" / "tag-posts" / "tag" / token / "type"
        feed.mkdir(parents=True, exist_ok=True)
        (feed / "hot").write_text('{"data":{"posts":[%s]}}' % posts)
    return digests


def file_digest(path) -> str:
    h = hashlib.sha256()
    with open(path, "rb") as f:
        for chunk in iter(lambda: f.read(1 << 20), b""):
            h.update(chunk)
    return h.hexdigest()


def verify(folder: pathlib.Path, digests: dict) -> None:
    got = {p.name for p in folder.iterdir()}
    if got != set(digests):
        raise SystemExit("%s: %d files, expected %d" % (folder, len(got), len(digests)))
    for name, digest in digests.items():
        if file_digest(folder / name) != digest:
            raise SystemExit("%s/%s: bytes differ" % (folder, name))


def start_nginx(work: pathlib.Path, port: int, cert: str, key: str) -> subprocess.Popen:
    conf = work / "nginx.conf"
    conf.write_text("""
daemon off;
worker_processes 1;
pid %(work)s/nginx.pid;
error_log %(work)s/error.log warn;
events { worker_connections 4096; }
http {
    access_log off;
    sendfile on;
    tcp_nopush on;
    keepalive_requests 100000;
    client_body_temp_path %(work)s/tmp;
    proxy_temp_path %(work)s/tmp;
    fastcgi_temp_path %(work)s/tmp;
    uwsgi_temp_path %(work)s/tmp;
    scgi_temp_path %(work)s/tmp;
    server {
        listen 127.0.0.1:%(port)d ssl;
        ssl_certificate %(cert)s;
        ssl_certificate_key %(key)s;
        ssl_session_cache shared:SSL:10m;
        root %(work)s/www;
        default_type application/octet-stream;
    }
}
""" % {"work": work, "port": port, "cert": cert, "key": key})
    (work / "tmp").mkdir(exist_ok=True)
    proc = subprocess.Popen(["nginx", "-c", str(conf), "-p", str(work)])
    deadline = time.monotonic() + 10
    while time.monotonic() < deadline:
        try:
            socket.create_connection(("127.0.0.1", port), timeout=1).close()
            return proc
        except OSError:
            time.sleep(0.05)
    raise SystemExit("nginx did not start; see %s/error.log" % work)


class Relay:
    """bench/delay_relay.py on `port` in front of nginx, with one one-way delay."""

    def __init__(self, port: int, target_port: int, delay_ms: float):
        self.proc = subprocess.Popen(
            [sys.executable, str(REPO / "bench" / "delay_relay.py"), "--listen", str(port),
             "--target", "127.0.0.1:%d" % target_port, "--delay-ms", str(delay_ms)],
            stdout=subprocess.PIPE, text=True)
        if self.proc.stdout.readline().strip() != "ready":
            raise SystemExit("the relay did not start")

    def cpu_seconds(self) -> float:
        with open("/proc/%d/stat" % self.proc.pid) as f:
            fields = f.read().rsplit(")", 1)[1].split()
        return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")

    def stop(self) -> None:
        self.proc.send_signal(signal.SIGTERM)
        self.proc.wait(10)


def request_round_trip(port: int, ca: str, path: str, count: int = 50) -> float:
    """The median time of one request on a kept connection (the first request, which opens
    it, left out), in seconds."""
    url = "https://127.0.0.1:%d%s" % (port, path)
    argv = ["curl", "-sS", "--fail", "--cacert", ca, "-w", "%{time_total}\n"]
    for _ in range(count):
        argv += ["-o", "/dev/null", url]
    r = subprocess.run(argv, stdout=subprocess.PIPE, text=True, check=True)
    return statistics.median(float(x) for x in r.stdout.split()[1:])


def time_v(argv, **kw):
    """Runs argv under /usr/bin/time -v; gives (wall seconds, peak RSS KiB, CPU seconds)."""
    start = time.monotonic()
    r = subprocess.run(["/usr/bin/time", "-v"] + argv, stdout=subprocess.DEVNULL,
                       stderr=subprocess.PIPE, text=True, **kw)
    wall = time.monotonic() - start
    if r.returncode != 0:
        raise SystemExit("%s failed:\n%s" % (argv[0], r.stderr[-2000:]))
    rss = int(re.search(r"Maximum resident set size \(kbytes\): (\d+)", r.stderr).group(1))
    user = float(re.search(r"User time \(seconds\): ([\d.]+)", r.stderr).group(1))
    system = float(re.search(r"System time \(seconds\): ([\d.]+)", r.stderr).group(1))
    return wall, rss, user + system


def gagfetch_config(path, out, token, port, ca, **extra) -> str:
    """The benchmark's configuration: the tag list `token` saved into `out` by 4 savers with no
    pause, from the server on `port`, plus `extra` keys."""
    return write_config(
        path, headers={}, appId="", auth_key="", root_folder=str(out),
        removed_folder_suffix="removed", should_save=True, get_image_only=False,
        get_image_with_video=False, max_save_workers=4, pause_find=False, overwrite=False,
        sleeptime=0, PHPSESSID="", session="", token=token, gag_type="TAG", gag_subtype="HOT",
        site_host="127.0.0.1:%d" % port, comment_host="127.0.0.1:%d" % port, ca_file=ca,
        connect_timeout=10, read_timeout=30, **extra)


def run_gagfetch(work, token, port, ca, digests, reuse, archive=False, sync=True):
    """Gives (saver phase s, peak RSS KiB, CPU s, whole run s)."""
    out = work / "out-gagfetch"
    shutil.rmtree(out, ignore_errors=True)
    out.mkdir()
    extra = {} if sync else {"sync_files": False}
    if archive:
        # A new archive each time: every file is downloaded and recorded.
        db = work / "bench-archive.db"
        for side in ("", "-wal", "-shm"):
            pathlib.Path(str(db) + side).unlink(missing_ok=True)
        extra["archive"] = str(db)
    config = gagfetch_config(work / "bench-config.txt", out, token, port, ca, reuse_connections=reuse, **extra)
    folder = out / ("ta_" + token)
    appeared = []

    def watch():  # the saver phase starts when the media folder appears
        while not appeared and not stop.is_set():
            if folder.exists():
                appeared.append(time.time())
            time.sleep(0.001)

    stop = threading.Event()
    watcher = threading.Thread(target=watch)
    watcher.start()
    try:
        wall, rss, cpu = time_v([str(REPO / "build" / "gagfetch"), "-c", config], stdin=subprocess.DEVNULL)
    finally:
        stop.set()
        watcher.join()
    verify(folder, digests)
    last = max(p.stat().st_mtime for p in folder.iterdir())
    return last - appeared[0], rss, cpu, wall


def run_curl(work, name, port, ca, digests, count, close):
    out = work / "out-curl"
    shutil.rmtree(out, ignore_errors=True)
    out.mkdir()
    cfg = work / "curl.cfg"
    with open(cfg, "w") as f:
        for i in range(count):
            f.write('url = "https://127.0.0.1:%d/media/%s/%s%05d_big.bin"\noutput = "%s/%s%05d.bin"\n'
                    % (port, name, name, i, out, name, i))
    argv = ["curl", "-sS", "--fail", "--parallel", "--parallel-max", "4", "--cacert", ca, "-K", str(cfg)]
    if close:
        argv[1:1] = ["-H", "Connection: close"]
    wall, rss, cpu = time_v(argv)
    verify(out, digests)
    return wall, rss, cpu


TOOLS = ("gagfetch", "gagfetch-reuse", "gagfetch-archive", "gagfetch-reuse-archive", "gagfetch-nosync",
         "curl-reuse", "curl-close")


def reference(tool: str, name: str) -> str:
    """The tool whose time a tool's goal is stated against."""
    if tool in ("gagfetch-archive", "gagfetch-nosync"):
        return "gagfetch"
    if tool == "gagfetch-reuse-archive":
        return "gagfetch-reuse"
    if tool == "gagfetch-reuse" or name in ("large", "huge"):
        return "curl-reuse"
    return "curl-close"


def main() -> int:
    ap = argparse.ArgumentParser()
    ap.add_argument("--rounds", type=int, default=3)
    ap.add_argument("--sets", default="small,large,huge,many")
    ap.add_argument("--delays", default="direct",
                    help='comma-separated: "direct" and/or one-way delays in ms through the relay')
    ap.add_argument("--files", type=int, help="take only this many files of each set")
    ap.add_argument("--tools", default=",".join(TOOLS))
    ap.add_argument("--work", default=str(REPO / "bench-work"))
    args = ap.parse_args()
    work = pathlib.Path(args.work).resolve()
    work.mkdir(parents=True, exist_ok=True)
    tools_wanted = args.tools.split(",")
    delays = args.delays.split(",")
    ca, cert, key = make_ca_and_cert(str(work / "tls"))
    port, relay_port = free_port(), free_port()
    bases = {"": "https://127.0.0.1:%d" % port, "r": "https://127.0.0.1:%d" % relay_port}
    nginx = start_nginx(work, port, cert, key)
    try:
        print("%-6s %6s %-15s %9s %6s %10s %9s %8s" % (
            "set", "delay", "tool", "median s", "ratio", "peak RSS", "CPU s/GiB", "relay s"))
        for name in args.sets.split(","):
            count, size = SETS[name]
            if args.files:
                count = min(count, args.files)
            digests = make_set(work, name, count, size, {name + k: v for k, v in bases.items()})
            gib = count * size / 2**30
            medians = {}
            for delay in delays:
                relay = None if delay == "direct" else Relay(relay_port, port, float(delay))
                try:
                    token, p = (name, port) if relay is None else (name + "r", relay_port)
                    tools = {
                        "gagfetch": lambda: run_gagfetch(work, token, p, ca, digests, False),
                        "gagfetch-reuse": lambda: run_gagfetch(work, token, p, ca, digests, True),
                        "gagfetch-archive": lambda: run_gagfetch(work, token, p, ca, digests, False, True),
                        "gagfetch-reuse-archive": lambda: run_gagfetch(work, token, p, ca, digests, True, True),
                        "gagfetch-nosync": lambda: run_gagfetch(work, token, p, ca, digests, False, sync=False),
                        "curl-reuse": lambda: run_curl(work, name, p, ca, digests, count, False),
                        "curl-close": lambda: run_curl(work, name, p, ca, digests, count, True),
                    }
                    tools = {t: run for t, run in tools.items() if t in tools_wanted}
                    results = {t: [] for t in tools}
                    relay_cpu = {t: [] for t in tools}
                    for _ in range(args.rounds):
                        for tool, run in tools.items():
                            before = relay.cpu_seconds() if relay else 0.0
                            results[tool].append(run())
                            relay_cpu[tool].append((relay.cpu_seconds() - before) if relay else 0.0)
                    if relay is not None and delay == "0":
                        rtt = request_round_trip(relay_port, ca, "/media/%s/%s00000_big.bin" % (name, name))
                        direct = request_round_trip(port, ca, "/media/%s/%s00000_big.bin" % (name, name))
                        print("# relay at 0 ms: one request of a %d-byte file on a kept connection "
                              "takes %.0f us through the relay, %.0f us directly" % (size, rtt * 1e6, direct * 1e6))
                finally:
                    if relay is not None:
                        relay.stop()
                med = {t: statistics.median(r[0] for r in rs) for t, rs in results.items()}
                medians[delay] = med
                for tool, rs in results.items():
                    ref = reference(tool, name)
                    ratio = ("%6.2f" % (med[tool] / med[ref])) if tool.startswith("gagfetch") and ref in med else "     -"
                    print("%-6s %6s %-15s %9.3f %s %8.1fMiB %9.2f %8.2f" % (
                        name, delay, tool, med[tool], ratio, max(r[1] for r in rs) / 1024,
                        statistics.median(r[2] for r in rs) / gib, statistics.median(relay_cpu[tool])))
                if "gagfetch" in results and "gagfetch-nosync" in results:
                    whole = {t: statistics.median(r[3] for r in results[t]) for t in ("gagfetch", "gagfetch-nosync")}
                    print("# %s at %s, synced (the default) against sync_files = False: saver phase %.3f / %.3f s "
                          "= %.2f, whole run %.3f / %.3f s = %.2f" % (
                              name, delay, med["gagfetch"], med["gagfetch-nosync"],
                              med["gagfetch"] / med["gagfetch-nosync"], whole["gagfetch"], whole["gagfetch-nosync"],
                              whole["gagfetch"] / whole["gagfetch-nosync"]))
                print("# %s at %s, every round (s): %s" % (name, delay, "; ".join(
                    "%s %s" % (t, " ".join("%.3f" % r[0] for r in rs)) for t, rs in results.items())))
                sys.stdout.flush()
            if "direct" in medians and "0" in medians:
                print("# relay cost at 0 ms (%s): %s" % (name, ", ".join(
                    "%s %+.3f s" % (t, medians["0"][t] - medians["direct"][t]) for t in medians["0"])))
    finally:
        nginx.send_signal(signal.SIGQUIT)
        nginx.wait(10)
        shutil.rmtree(work / "out-gagfetch", ignore_errors=True)
        shutil.rmtree(work / "out-curl", ignore_errors=True)
    print("(ratio: gagfetch-reuse against curl-reuse; gagfetch-archive and gagfetch-nosync against gagfetch; "
          "gagfetch-reuse-archive against gagfetch-reuse; gagfetch against curl-close for the sets of "
          "many small files, curl-reuse otherwise; relay s: the relay's CPU seconds per run)")
    if args.files:
        print("(%d files per set at most)" % args.files)
    return 0


if __name__ == "__main__":
    sys.exit(main())

"""End-to-end tests of a hostile world around a run: signals (a first one stops in order, also
once the listing has ended; a second one aborts every transfer), closed standard streams, a
log that cannot be written, a file size limit, temporary files left by dead processes, media
names the file system cannot hold, and a ca_file that must be the only trust."""

import ctypes
import ctypes.util
import errno
import fcntl
import os
import resource
import shutil
import signal
import subprocess
import unittest
from typing import Optional

from fake_service import FakeService, Response, make_other_ca_and_cert, make_post, posts_page
from harness import BIN, E2ETestCase, Result, body_of, wait_until

HOT = "/v1/group-posts/type/hot"
FOLDER = "root/9gag_hot"
STOP = "Requesting stop on all threads..."
DONE_FINDING = "Done finding media URLs for default/9gag_hot!"
ALL_EXITED = "All threads exited."
SIGNALS = (signal.SIGINT, signal.SIGTERM, signal.SIGHUP)
ABORT_STATUS = 130
LOG_FAILED_STATUS = 3


def run_binary(argv: list, timeout: float = 60, stdout=subprocess.PIPE, preexec_fn=None) -> Result:
    """Runs `argv` to its end with stdin on /dev/null; fails the test after `timeout`."""
    proc = subprocess.Popen(argv, stdin=subprocess.DEVNULL, stdout=stdout, stderr=subprocess.PIPE,
                            preexec_fn=preexec_fn)
    try:
        out, err = proc.communicate(timeout=timeout)
    except subprocess.TimeoutExpired:
        proc.kill()
        out, err = proc.communicate(timeout=10)
        raise AssertionError("still running after %ss, killed\n--- stdout ---\n%s\n--- stderr ---\n%s"
                             % (timeout, (out or b"").decode(errors="replace"),
                                err.decode(errors="replace"))) from None
    return Result(proc.returncode, (out or b"").decode(errors="replace"), err.decode(errors="replace"))


class HardeningTestCase(E2ETestCase):
    @property
    def media_dir(self) -> str:
        return os.path.join(self.root, "9gag_hot")

    def one_page(self, media: dict, **response) -> dict:
        """The only page of the hot list: one post per (path -> add_media keywords); gives
        path -> address."""
        urls = {path: self.svc.add_media(path, **kw) for path, kw in media.items()}
        page = posts_page([make_post("p%d" % i, {"image700": u}) for i, u in enumerate(urls.values())])
        self.svc.posts_pages(HOT, {"": Response.json(page, **response)})
        return urls

    def listing(self) -> dict:
        out = {}
        if not os.path.isdir(self.media_dir):
            return out
        for name in os.listdir(self.media_dir):
            path = os.path.join(self.media_dir, name)
            if os.path.isfile(path):
                with open(path, "rb") as f:
                    out[name] = f.read()
        return out

    def temporary_files(self) -> list:
        if not os.path.isdir(self.media_dir):
            return []
        return [n for n in os.listdir(self.media_dir) if n.endswith(".part")]

    @staticmethod
    def name_of(path: str) -> str:
        """The file name a media path is saved under: /m/d0_700.jpg -> d0.jpg."""
        return path[len("/m/"):].replace("_700", "")

    @staticmethod
    def written_paths(stdout: str) -> set:
        """The media paths whose "Written" line is in `stdout`."""
        prefix, suffix = "Written ", " to " + FOLDER
        return {"/m/" + line[len(prefix):-len(suffix)].replace(".jpg", "_700.jpg")
                for line in stdout.splitlines() if line.startswith(prefix) and line.endswith(suffix)}

    def assertNoTemporaryFiles(self, result=None):
        if os.path.isdir(self.media_dir):
            parts = [n for n in os.listdir(self.media_dir) if n.endswith(".part")]
            self.assertEqual(parts, [], result.describe() if result else "")

    def media_requests(self) -> list:
        return [r for r in self.svc.requests if r.path.startswith("/m/")]


# ---------------------------------------------------------------------------------------------
# Signals

class SignalTest(HardeningTestCase):
    def test_one_signal_stops_in_order_and_lets_downloads_in_flight_finish(self):
        bodies = {"/m/d%d_700.jpg" % i: body_of("d%d" % i) for i in range(12)}
        # Each download takes about a second: a stop comes while some are in flight.
        self.one_page({p: dict(data=b, fault="drip", fault_arg=300, drip_delay=0.1)
                       for p, b in bodies.items()})
        config = self.config(should_save=True, max_save_workers=2)
        for sig in SIGNALS:
            with self.subTest(signal=sig.name):
                shutil.rmtree(self.media_dir, ignore_errors=True)
                self.svc.clear_requests()
                p = self.start_app(config)
                wait_until(lambda: self.media_requests(), 20, "a media request")
                p.proc.send_signal(sig)
                r = p.wait(60)
                self.assertEqual(r.status, 0, r.describe())
                self.assertIn(STOP, r.lines, r.describe())
                self.assertNotIn(ALL_EXITED, r.lines, r.describe())
                self.assertEqual(r.other_stderr, "")
                # Every download that had begun was finished; nothing was begun after the stop.
                requested = {q.path for q in self.media_requests()}
                self.assertLess(len(requested), len(bodies), r.describe())
                want = {p[3:].replace("_700", ""): bodies[p] for p in requested}
                self.assertEqual(self.listing(), want, r.describe())
                self.assertNoTemporaryFiles(r)

    def test_second_signal_aborts_transfers_that_never_end(self):
        # read_timeout is far longer than any test: only the abort can end these transfers.
        scenarios = {
            # One byte a second: never silent long enough for read_timeout.
            "media trickle": dict(media={"/m/t%d_700.jpg" % i: dict(data=body_of("t%d" % i), fault="trickle")
                                         for i in range(2)}, page={}),
            # Nothing at all after the first bytes: the progress check must still run.
            "media stall": dict(media={"/m/s%d_700.jpg" % i: dict(data=body_of("s%d" % i), fault="stall",
                                                                  fault_arg=10, stall_seconds=60)
                                       for i in range(2)}, page={}),
            # The list page itself trickles; the savers wait for addresses meanwhile.
            "list trickle": dict(media={"/m/l0_700.jpg": dict(data=body_of("l0"))},
                                 page=dict(fault="trickle")),
        }
        for name, scenario in scenarios.items():
            for sig in SIGNALS:
                with self.subTest(scenario=name, signal=sig.name):
                    shutil.rmtree(self.media_dir, ignore_errors=True)
                    self.svc.clear_requests()
                    self.one_page(scenario["media"], **scenario["page"])
                    p = self.start_app(self.config(should_save=True, max_save_workers=2, read_timeout=1000))
                    if scenario["page"]:
                        self.svc.wait_for_requests(HOT, 1, timeout=20)
                        wait_until(lambda: os.path.isdir(self.media_dir), 20, "the saver launch")
                    else:
                        self.svc.wait_for_requests(None, 3, timeout=20)  # the list and both media
                    p.proc.send_signal(sig)
                    p.read_until(STOP, timeout=20)
                    p.proc.send_signal(sig)
                    r = p.wait(20)
                    self.assertEqual(r.status, ABORT_STATUS, r.describe())
                    self.assertEqual(r.other_stderr, "")
                    self.assertEqual(self.listing(), {}, r.describe())
                    self.assertNoTemporaryFiles(r)

    def test_abort_ends_the_process_even_when_the_console_takes_nothing(self):
        # Far more log than a pipe holds: the printer blocks on a console nobody reads.
        media = {"/m/t%d_700.jpg" % i: dict(data=body_of("t%d" % i), fault="trickle") for i in range(2)}
        urls = {path: self.svc.add_media(path, **kw) for path, kw in media.items()}
        posts = [make_post("p%d" % i, {"image700": u}) for i, u in enumerate(urls.values())]
        posts += [make_post("q%d" % i, {"image700": self.svc.url("/m/%s%d_700.jpg" % ("z" * 100, i))})
                  for i in range(3000)]
        self.svc.posts_pages(HOT, {"": posts_page(posts)})
        config = self.config(should_save=True, max_save_workers=2, read_timeout=1000)
        proc = subprocess.Popen([BIN, "-c", config], stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                                stderr=subprocess.DEVNULL)
        try:
            self.svc.wait_for_requests(None, 3, timeout=20)  # the list and both trickles
            wait_until(lambda: len(os.listdir(self.media_dir)) == 2, 20, "both temporary files")
            # Two signals of different kinds: pending at once, two of a kind would count as one.
            proc.send_signal(signal.SIGINT)
            proc.send_signal(signal.SIGTERM)
            status = proc.wait(20)
        finally:
            if proc.poll() is None:
                proc.kill()
                proc.wait()
            proc.stdout.close()
        self.assertEqual(status, ABORT_STATUS)
        self.assertEqual(os.listdir(self.media_dir), [])

    def test_a_first_signal_after_the_listing_ended_lets_the_file_in_flight_finish(self):
        # One saver, about three seconds a file: the listing ends while the first is in flight
        # and most of the queue waits behind it.
        bodies = {"/m/d%d_700.jpg" % i: body_of("d%d" % i) for i in range(4)}
        self.one_page({p: dict(data=b, fault="drip", fault_arg=100, drip_delay=0.1) for p, b in bodies.items()})
        config = self.config(should_save=True, max_save_workers=1)
        for sig in SIGNALS:
            with self.subTest(signal=sig.name):
                shutil.rmtree(self.media_dir, ignore_errors=True)
                self.svc.clear_requests()
                p = self.start_app(config)
                p.read_until(DONE_FINDING, timeout=30)
                # The temporary file is made before its request is sent: both are waited for.
                wait_until(lambda: self.temporary_files() and self.media_requests(), 20, "a download in flight")
                in_flight = {q.path for q in self.media_requests()} - self.written_paths(p.stdout)
                self.assertTrue(in_flight)
                p.proc.send_signal(sig)
                r = p.wait(30)
                self.assertEqual(r.status, 0, r.describe())
                self.assertEqual(r.other_stderr, "")
                self.assertIn("stopped by %s" % sig.name, r.summary or "", r.describe())
                lines = r.lines
                self.assertIn(STOP, lines, r.describe())
                self.assertLess(lines.index(DONE_FINDING), lines.index(STOP), r.describe())
                self.assertIn("Stopping thread that was writing to %s..." % FOLDER, lines, r.describe())
                self.assertNotIn(ALL_EXITED, lines, r.describe())
                # The file in flight was finished whole and logged; nothing was begun after it.
                requested = {q.path for q in self.media_requests()}
                self.assertLessEqual(in_flight, self.written_paths(r.stdout), r.describe())
                self.assertEqual(self.written_paths(r.stdout), requested, r.describe())
                self.assertLess(len(requested), len(bodies), r.describe())
                self.assertEqual(self.listing(), {self.name_of(p): bodies[p] for p in requested}, r.describe())
                self.assertNoTemporaryFiles(r)

    def test_a_second_signal_after_the_listing_ended_aborts_the_downloads_left(self):
        self.one_page({"/m/t%d_700.jpg" % i: dict(data=body_of("t%d" % i), fault="trickle") for i in range(2)})
        config = self.config(should_save=True, max_save_workers=2, read_timeout=1000)
        for sig in SIGNALS:
            with self.subTest(signal=sig.name):
                shutil.rmtree(self.media_dir, ignore_errors=True)
                p = self.start_app(config)
                # The listing has ended while both savers still download: the run waits for them.
                p.read_until(DONE_FINDING, timeout=30)
                wait_until(lambda: len(self.temporary_files()) == 2, 20, "both temporary files")
                p.proc.send_signal(sig)
                # The first stops in order: the trickles go on until the second.
                p.read_until(STOP, timeout=20)
                self.assertEqual(len(self.temporary_files()), 2)
                p.proc.send_signal(sig)
                r = p.wait(20)
                self.assertEqual(r.status, ABORT_STATUS, r.describe())
                self.assertEqual(r.other_stderr, "")
                self.assertNotIn(ALL_EXITED, r.lines, r.describe())
                self.assertEqual(self.listing(), {}, r.describe())
                self.assertNoTemporaryFiles(r)


# ---------------------------------------------------------------------------------------------
# Standard streams

class StreamsTest(HardeningTestCase):
    def two_pages(self) -> dict:
        bodies = {"/m/a_700.jpg": body_of("a"), "/m/b_700.jpg": body_of("b")}
        urls = {p: self.svc.add_media(p, b) for p, b in bodies.items()}
        self.svc.posts_pages(HOT, {
            "": posts_page([make_post("p%d" % i, {"image700": u}) for i, u in enumerate(urls.values())],
                           "page2"),
            "page2": posts_page([]),
        })
        return {"a.jpg": bodies["/m/a_700.jpg"], "b.jpg": bodies["/m/b_700.jpg"]}

    def test_closed_standard_streams_are_taken_as_empty(self):
        want = self.two_pages()
        # With the question between pages: no input means "stop here".
        config = self.config(should_save=True, pause_find=True)
        for closed in ((0,), (1,), (2,), (0, 1), (0, 1, 2)):
            with self.subTest(closed=closed):
                shutil.rmtree(self.media_dir, ignore_errors=True)
                self.svc.clear_requests()
                r = run_binary([BIN, "-c", config], timeout=30,
                               preexec_fn=lambda: [os.close(fd) for fd in closed])
                self.assertEqual(r.status, 0, r.describe())
                # Without input the question after the first page stops the listing, and says so
                # wherever standard error still goes.
                told = ("gagfetch: no answer on standard input: the listing stopped after page 1; "
                        "set pause_find = False for unattended runs\n")
                self.assertEqual(r.other_stderr, "" if 2 in closed else told)
                if 1 not in closed:
                    self.assertEqual(r.lines[-1], ALL_EXITED, r.describe())
                    self.assertIn(STOP, r.lines)
                self.assertEqual([q.target for q in self.svc.requests_to(HOT)], [HOT + "?"])
                self.assertEqual(self.listing(), want, r.describe())

    def test_a_log_that_cannot_be_written_is_said_once_and_fails_the_run(self):
        want = self.two_pages()
        config = self.config(should_save=True)

        def dev_full():
            return os.open("/dev/full", os.O_WRONLY)

        def pipe_without_reader():
            r, w = os.pipe()
            os.close(r)
            return w

        cases = {"/dev/full": (dev_full, errno.ENOSPC), "pipe without reader": (pipe_without_reader, errno.EPIPE)}
        for name, (make_stdout, code) in cases.items():
            with self.subTest(stdout=name):
                shutil.rmtree(self.media_dir, ignore_errors=True)
                fd = make_stdout()
                try:
                    r = run_binary([BIN, "-c", config], timeout=30, stdout=fd)
                finally:
                    os.close(fd)
                self.assertEqual(r.status, LOG_FAILED_STATUS, r.describe())
                self.assertEqual(r.other_stderr, "gagfetch: error: cannot write the log: %s\n" % os.strerror(code))
                # The savers did their work all the same.
                self.assertEqual(self.listing(), want, r.describe())
                self.assertNoTemporaryFiles(r)


# ---------------------------------------------------------------------------------------------
# Files

class FilesTest(HardeningTestCase):
    def test_a_file_size_limit_fails_only_the_address_too_large(self):
        limit = 64 * 1024
        big = {"/m/big_700.jpg": body_of("big", 200 * 1024), "/m/huge_700.jpg": body_of("huge", 3 << 20)}
        small = body_of("small", 1024)
        self.one_page({**{p: dict(data=b) for p, b in big.items()}, "/m/small_700.jpg": dict(data=small)})

        def limit_file_size():
            resource.setrlimit(resource.RLIMIT_FSIZE, (limit, limit))

        r = run_binary([BIN, "-c", self.config(should_save=True)], timeout=30, preexec_fn=limit_file_size)
        self.assertEqual(r.status, 3, r.describe())  # some addresses failed
        lines = r.lines
        self.assertIn("Written small.jpg to " + FOLDER, lines)
        reports = [lines[i + 1] for i, line in enumerate(lines) if line == "Could not write to " + FOLDER]
        self.assertEqual(len(reports), len(big), r.describe())
        for report in reports:
            self.assertRegex(report, r"^FileError: .*: %s \(https://\S+\)$" % os.strerror(errno.EFBIG))
        self.assertEqual(self.listing(), {"small.jpg": small})
        self.assertNoTemporaryFiles(r)

    def test_leftovers_nobody_holds_go_and_files_being_written_stay(self):
        want = {"/m/a_700.jpg": body_of("a"), "/m/b_700.jpg": body_of("b"), "/m/c_700.jpg": body_of("c")}
        self.one_page({p: dict(data=b) for p, b in want.items()})
        os.makedirs(self.media_dir)
        dead = subprocess.Popen(["true"])  # a pid whose process has ended
        dead.wait()
        # Being written by another process: held locked, whatever pid its name carries (pid 1
        # of another container, or none at all).
        held = [".gagfetch-1-1.part", ".gagfetch-%d-7.part" % dead.pid, ".gagfetch-%s.part" % ("0f" * 16)]
        # Left by killed processes: nobody holds them, whatever pid their name carries (this
        # test's own, which still runs, or the program's own).
        gone = [".gagfetch-%d-1.part" % os.getpid(), ".gagfetch-%s.part" % ("a1" * 16)]
        for name in held + gone:
            with open(os.path.join(self.media_dir, name), "wb") as f:
                f.write(b"partial")
        locks = [open(os.path.join(self.media_dir, name), "rb+") for name in held]
        media_dir = self.media_dir

        def leftovers_with_this_pid():
            # Runs in the child: the names carry the pid that the program will have.
            pid = os.getpid()
            os.mkdir(os.path.join(media_dir, ".gagfetch-%d-1.part" % pid))  # a folder: not a file to remove
            for n in (2, 3):
                with open(os.path.join(media_dir, ".gagfetch-%d-%d.part" % (pid, n)), "wb") as f:
                    f.write(b"partial")

        try:
            for f in locks:
                fcntl.flock(f, fcntl.LOCK_EX | fcntl.LOCK_NB)
            r = run_binary([BIN, "-c", self.config(should_save=True)], timeout=30,
                           preexec_fn=leftovers_with_this_pid)
        finally:
            for f in locks:
                f.close()
        self.assertEqual(r.status, 0, r.describe())
        self.assertNotIn("Could not write to " + FOLDER, r.lines, r.describe())
        files = self.listing()
        self.assertEqual({n: b for n, b in files.items() if not n.endswith(".part")},
                         {p[3:].replace("_700", ""): b for p, b in want.items()}, r.describe())
        self.assertEqual(sorted(n for n in files if n.endswith(".part")), sorted(held))
        for name in held:
            self.assertEqual(files[name], b"partial")
        folders = [n for n in os.listdir(self.media_dir) if os.path.isdir(os.path.join(self.media_dir, n))]
        self.assertEqual(len(folders), 1, folders)

    def test_two_runs_as_pid_1_never_save_into_one_folder_at_once(self):
        # Each run in a pid namespace of its own, as in two containers: both are pid 1.
        probe = subprocess.run(["unshare", "-Urpf", "sh", "-c", "echo $$"], capture_output=True, text=True)
        if probe.returncode != 0 or probe.stdout.strip() != "1":
            self.skipTest("cannot make a pid namespace here: " + probe.stderr.strip())
        slow = body_of("slow", 4000)
        want = {"/m/slow_700.jpg": slow, "/m/a_700.jpg": body_of("a"), "/m/b_700.jpg": body_of("b")}
        # The slow file comes first and drips for about three seconds.
        self.one_page({"/m/slow_700.jpg": dict(data=slow, fault="drip", fault_arg=64),
                       "/m/a_700.jpg": dict(data=want["/m/a_700.jpg"]),
                       "/m/b_700.jpg": dict(data=want["/m/b_700.jpg"])})
        config = self.config(should_save=True)
        first = subprocess.Popen(["unshare", "-Urpf", BIN, "-c", config], stdin=subprocess.DEVNULL,
                                 stdout=subprocess.PIPE, stderr=subprocess.PIPE)
        try:
            wait_until(lambda: os.path.isdir(self.media_dir)
                       and [n for n in os.listdir(self.media_dir) if n.endswith(".part")],
                       20, "the first run's temporary file")
            second = run_binary(["unshare", "-Urpf", BIN, "-c", config], timeout=60)
            out, err = first.communicate(timeout=60)
        finally:
            if first.poll() is None:
                first.kill()
                first.communicate()
        first = Result(first.returncode, out.decode(errors="replace"), err.decode(errors="replace"))
        self.assertEqual(first.status, 0, first.describe())
        self.assertNotIn("Could not write to " + FOLDER, first.lines, first.describe())
        self.assertIn("Written slow.jpg to " + FOLDER, first.lines, first.describe())
        # One process at a time saves into a media folder, whatever its pid: the second is not run.
        self.assertEqual((second.status, second.stdout), (3, ""), second.describe())
        self.assertTrue(any(line.startswith("gagfetch: default:hot: ") and
                            line.endswith(" is in use by another gagfetch") or "is in use by another gagfetch (pid "
                            in line for line in second.stderr.splitlines()), second.describe())
        self.assertEqual(self.listing(), {p[3:].replace("_700", ""): b for p, b in want.items()})

    def test_a_name_too_long_for_the_file_system_is_never_requested(self):
        os.makedirs(self.root, exist_ok=True)
        name_max = os.pathconf(self.root, "PC_NAME_MAX")
        stems = {  # the saved name is the stem and ".jpg"
            "longest": "l" * (name_max - 4),
            "one too long": "m" * (name_max - 3),
            "300 bytes": "n" * 296,
        }
        media = {"/m/%s_700.jpg" % stem: dict(data=body_of(key)) for key, stem in stems.items()}
        self.one_page(media)
        r = run_binary([BIN, "-c", self.config(should_save=True)], timeout=30)
        self.assertEqual(r.status, 3, r.describe())  # two addresses failed
        lines = r.lines
        reports = [lines[i + 1] for i, line in enumerate(lines) if line == "Could not write to " + FOLDER]
        self.assertEqual(len(reports), 2, r.describe())
        for report in reports:
            self.assertRegex(report, r"^FilenameError: ")
        self.assertEqual(self.listing(), {stems["longest"] + ".jpg": body_of("longest")})
        # The names that cannot be held were never asked for.
        self.assertEqual([q.path for q in self.media_requests()], ["/m/%s_700.jpg" % stems["longest"]])
        self.assertNoTemporaryFiles(r)


# ---------------------------------------------------------------------------------------------
# Trust

def libcurl_default(info_offset: int) -> Optional[str]:
    """A default that this machine's libcurl was built with (CURLINFO_CAINFO: 61,
    CURLINFO_CAPATH: 62), or None."""
    name = ctypes.util.find_library("curl")
    if name is None:
        return None
    lib = ctypes.CDLL(name)
    lib.curl_easy_init.restype = ctypes.c_void_p
    lib.curl_easy_getinfo.argtypes = [ctypes.c_void_p, ctypes.c_int, ctypes.POINTER(ctypes.c_char_p)]
    lib.curl_easy_cleanup.argtypes = [ctypes.c_void_p]
    handle = lib.curl_easy_init()
    if not handle:
        return None
    try:
        value = ctypes.c_char_p()
        if lib.curl_easy_getinfo(handle, 0x100000 + info_offset, ctypes.byref(value)) != 0:
            return None
        return value.value.decode() if value.value else None
    finally:
        lib.curl_easy_cleanup(handle)


class TrustTest(HardeningTestCase):
    def test_ca_file_is_the_only_trust(self):
        """The folder that libcurl searches by default (its CA path) is replaced, in a mount
        namespace of the program's own, by one that trusts a second CA; a service signed by
        that CA is then trusted without ca_file (the control: the default path is searched)
        and must not be with ca_file naming the test CA."""
        ca_path = libcurl_default(62)
        if ca_path is None or not os.path.isdir(ca_path):
            self.skipTest("this libcurl has no default CA path")
        ca_info = libcurl_default(61)
        if shutil.which("unshare") is None:
            self.skipTest("no unshare command")
        # The probe does what the test does: a bind mount inside a user and mount namespace.
        probe_dirs = [os.path.join(self.tmp, name) for name in ("probe-a", "probe-b")]
        for d in probe_dirs:
            os.makedirs(d)
        probe = subprocess.run(["unshare", "--user", "--map-root-user", "--mount", "sh", "-c",
                                'mount --bind "$0" "$1"'] + probe_dirs,
                               stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        if probe.returncode != 0:
            self.skipTest("no user and mount namespaces here")

        other_dir = os.path.join(self.tmp, "other-ca")
        other = make_other_ca_and_cert(other_dir)
        trusted_dir = os.path.join(self.tmp, "ca-path")
        os.makedirs(trusted_dir)
        shutil.copy(other[0], os.path.join(trusted_dir, "other-ca.pem"))
        subprocess.run(["openssl", "rehash", trusted_dir], check=True, stdout=subprocess.DEVNULL,
                       stderr=subprocess.DEVNULL)
        if ca_info and os.path.dirname(ca_info) == ca_path:
            # The default bundle lives in the replaced folder: give it one that does not
            # vouch for the second CA, so that only the folder's hashed names can.
            shutil.copy(self.svc.ca_file, os.path.join(trusted_dir, os.path.basename(ca_info)))

        other_svc = FakeService(cert=other).start()
        self.addCleanup(other_svc.stop)
        other_svc.posts_pages(HOT, {"": posts_page([make_post("p1", {"image700": other_svc.url("/m/x_1.jpg")})])})
        in_namespace = ["unshare", "--user", "--map-root-user", "--mount", "sh", "-c",
                        'mount --bind "$0" "$1" && shift && exec "$@"', trusted_dir, ca_path]
        cases = {"no ca_file": (None, True), "ca_file of the test CA": (self.svc.ca_file, False)}
        for name, (ca_file, trusted) in cases.items():
            with self.subTest(name):
                other_svc.clear_requests()
                config = self.config(site_host=other_svc.host, ca_file=ca_file)
                r = run_binary(in_namespace + [BIN, "-c", config], timeout=30)
                self.assertEqual(r.status, 0 if trusted else 3, r.describe())  # 3: the listing failed
                self.assertEqual(len(other_svc.requests) == 1, trusted, r.describe())
                found = "Found (for post p1): " + other_svc.url("/m/x_1.jpg")
                self.assertEqual(found in r.lines, trusted, r.describe())
                if not trusted:
                    self.assertTrue(any(line.startswith("ConnectionError: ") for line in r.lines), r.describe())
                    self.assertTrue(other_svc.tls_errors)


if __name__ == "__main__":
    unittest.main()

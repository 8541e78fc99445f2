"""What an unattended run needs: retries of transient failures, a summary on standard error, an
exit status that says whether something failed, and a status line only on a terminal. The log
on standard output stays as it always was."""

import fcntl
import os
import pty
import re
import struct
import subprocess
import termios
import threading
import unittest

from fake_service import Response, make_post, posts_page
from harness import BIN, E2ETestCase, read_terminal

HOT = "/v1/group-posts/type/hot"
FOLDER = "root/9gag_hot"
RETRYING = re.compile(r"^gagfetch: Retrying (?P<url>\S+) in (?P<delay>\d+) s \(attempt (?P<n>\d+) of (?P<of>\d+)\): (?P<why>.+)$")


def sequence(*responses):
    """A responder that answers with each response in turn, then with the last for ever."""
    lock = threading.Lock()
    left = list(responses)

    def respond(req):
        with lock:
            return left.pop(0) if len(left) > 1 else left[0]
    return respond


class OutcomeTestCase(E2ETestCase):
    def media(self, name):
        return self.svc.url("/m/%s_700.jpg" % name)

    def one_page(self, urls):
        self.svc.posts_pages(HOT, {"": posts_page(
            [make_post("p%d" % i, {"image700": url}) for i, url in enumerate(urls)])})

    def save(self, **overrides):
        return self.run_app(self.config(should_save=True, max_save_workers=2, sleeptime=0, **overrides),
                            timeout=90)

    def retry_lines(self, r):
        return [m.groupdict() for m in map(RETRYING.match, r.stderr.splitlines()) if m]

    def media_folder(self):
        return os.path.join(self.root, "9gag_hot")


class RetryTest(OutcomeTestCase):
    def test_a_download_that_fails_twice_with_503_is_saved_on_the_third_attempt(self):
        url = self.media("flaky")
        busy = Response(503, b"busy")
        self.svc.route("GET", "/m/flaky_700.jpg", sequence(busy, busy, Response(200, b"whole file")))
        self.one_page([url])
        r = self.save(retries=2)
        self.assertEqual(r.status, 0, r.describe())
        self.assertEqual(self.retry_lines(r), [
            {"url": url, "delay": "1", "n": "2", "of": "3", "why": "HTTPError: 503 Service Unavailable"},
            {"url": url, "delay": "2", "n": "3", "of": "3", "why": "HTTPError: 503 Service Unavailable"},
        ])
        self.assertIn("Written flaky.jpg to " + FOLDER, r.lines)
        with open(os.path.join(self.media_folder(), "flaky.jpg"), "rb") as f:
            self.assertEqual(f.read(), b"whole file")
        self.assertEqual(len(self.svc.requests_to("/m/flaky_700.jpg")), 3)
        self.assertEqual(r.summary_counts, {"written": 1, "skipped": 0, "failed": 0, "pages": 1})

    def test_a_download_cut_off_midway_starts_again_from_nothing(self):
        url = self.media("cut")
        whole = bytes(range(256)) * 400
        self.svc.route("GET", "/m/cut_700.jpg", sequence(
            Response(200, whole, fault="reset", fault_arg=len(whole) // 2),
            Response(200, whole, fault="close_early", fault_arg=len(whole) // 3),
            Response(200, whole)))
        self.one_page([url])
        r = self.save(retries=2)
        self.assertEqual(r.status, 0, r.describe())
        self.assertEqual([line["n"] for line in self.retry_lines(r)], ["2", "3"])
        with open(os.path.join(self.media_folder(), "cut.jpg"), "rb") as f:
            self.assertEqual(f.read(), whole)
        self.assertEqual(os.listdir(self.media_folder()), ["cut.jpg"])  # no partial file kept

    def test_without_retries_the_same_address_fails_after_one_attempt(self):
        url = self.media("flaky")
        self.svc.route("GET", "/m/flaky_700.jpg", sequence(Response(503, b"busy"), Response(200, b"whole")))
        self.one_page([url])
        r = self.save()
        self.assertEqual(r.status, 3, r.describe())
        self.assertEqual(self.retry_lines(r), [])
        self.assertIn("HTTPError: 503 Service Unavailable (%s)" % url, r.lines)
        self.assertEqual(len(self.svc.requests_to("/m/flaky_700.jpg")), 1)
        self.assertEqual(r.summary_counts, {"written": 0, "skipped": 0, "failed": 1, "pages": 1})

    def test_retry_after_is_honoured_and_a_404_is_never_retried(self):
        slow = self.media("slow")
        self.svc.route("GET", "/m/slow_700.jpg", sequence(
            Response(429, b"later", headers=[("Retry-After", "1")]), Response(200, b"slow file")))
        gone = self.svc.add_media("/m/gone_700.jpg", b"no", status=404)
        self.one_page([slow, gone])
        r = self.save(retries=3)
        self.assertEqual(r.status, 3, r.describe())
        self.assertEqual(self.retry_lines(r), [
            {"url": slow, "delay": "1", "n": "2", "of": "4", "why": "HTTPError: 429 Too Many Requests"}])
        first, second = self.svc.requests_to("/m/slow_700.jpg")
        self.assertGreaterEqual(second.time - first.time, 0.9)
        self.assertEqual(len(self.svc.requests_to("/m/gone_700.jpg")), 1)
        self.assertIn("HTTPError: 404 Not Found (%s)" % gone, r.lines)
        self.assertEqual(r.summary_counts, {"written": 1, "skipped": 0, "failed": 1, "pages": 1})

    def test_a_list_page_that_fails_once_is_fetched_again_and_the_listing_goes_on(self):
        page1 = Response.json(posts_page([make_post("p1", {"image700": self.media("a")})], "n2"))
        page2 = sequence(Response(500, {"error": "x"}),
                         Response.json(posts_page([make_post("p2", {"image700": self.media("b")})])))
        self.svc.route("GET", HOT, lambda req: page1 if req.query == "" else page2(req))
        r = self.run_app(self.config(retries=1), timeout=60)
        self.assertEqual(r.status, 0, r.describe())
        address = "https://%s%s?n2" % (self.svc.host, HOT)
        self.assertEqual(self.retry_lines(r), [
            {"url": address, "delay": "2", "n": "2", "of": "2", "why": "HTTPError: 500 Internal Server Error"}])
        # The log is what a run without the failure shows: the retry is only on standard error.
        self.assertEqual(r.lines[-6:], [
            "Getting data from " + address,
            "Found (for post p2): " + self.media("b"),
            "Media urls found in total: 2",
            "Done finding media URLs for default/9gag_hot!",
            "",
            "All threads exited.",
        ])
        self.assertEqual([q.query for q in self.svc.requests_to(HOT)], ["", "n2", "n2"])
        # A retry of a list request keeps the two seconds between list requests, as it says.
        times = [q.time for q in self.svc.requests_to(HOT)]
        self.assertGreaterEqual(min(b - a for a, b in zip(times, times[1:])), 2.0, times)


class SummaryTest(OutcomeTestCase):
    def test_a_clean_run_and_its_repetition_end_with_status_0(self):
        urls = [self.svc.add_media("/m/f%d_700.jpg" % i, b"x" * (1 << 20)) for i in range(3)]
        self.one_page(urls)
        first = self.save()
        self.assertEqual(first.status, 0, first.describe())
        self.assertEqual(first.summary_counts, {"written": 3, "skipped": 0, "failed": 0, "pages": 1})
        self.assertIn("written (3.0 MiB)", first.summary)
        self.assertEqual(first.other_stderr, "")
        self.assertEqual(first.lines[-1], "All threads exited.")

        again = self.save()
        self.assertEqual(again.status, 0, again.describe())
        self.assertEqual(again.summary_counts, {"written": 0, "skipped": 3, "failed": 0, "pages": 1})

    def test_a_run_stopped_by_the_user_after_a_failure_still_reports_it(self):
        bad = self.svc.add_media("/m/bad_700.jpg", b"oops", status=500)
        self.svc.posts_pages(HOT, {"": posts_page([make_post("p1", {"image700": bad})], "n2")})
        r = self.run_app(self.config(should_save=True, pause_find=True, max_save_workers=1),
                         stdin_text="s\n", timeout=60)
        self.assertEqual(r.status, 3, r.describe())
        self.assertIn("Requesting stop on all threads...", r.lines)
        self.assertEqual(r.summary_counts, {"written": 0, "skipped": 0, "failed": 1, "pages": 1})


class ProgressLineTest(OutcomeTestCase):
    def run_with_stderr(self, stderr, config, stdout=subprocess.PIPE):
        env = dict(os.environ, TERM="xterm")
        proc = subprocess.Popen([BIN, "-c", config], stdin=subprocess.DEVNULL, stdout=stdout,
                                stderr=stderr, env=env)
        return proc

    def run_on_terminal(self, config, stdout_on_terminal=False, stdout=subprocess.PIPE, columns=None):
        """Standard error on a terminal, standard output on it too or on `stdout`; gives the
        status and what the terminal showed."""
        master, slave = pty.openpty()
        if columns is not None:
            fcntl.ioctl(master, termios.TIOCSWINSZ, struct.pack("HHHH", 24, columns, 0, 0))
        try:
            proc = self.run_with_stderr(slave, config, stdout=slave if stdout_on_terminal else stdout)
            os.close(slave)
            shown = self.read_all(master, proc)
            if proc.stdout is not None:
                proc.stdout.read()
                proc.stdout.close()
            proc.wait(timeout=30)
        finally:
            os.close(master)
        return proc.returncode, shown

    def read_all(self, fd, proc):
        """Everything the child writes to the terminal `fd`, until it has ended and fallen silent."""
        return read_terminal(fd, proc).decode("utf-8", "replace")

    def slow_run_config(self):
        # Slow enough that several status lines are drawn while the files arrive.
        urls = [self.svc.add_media("/m/s%d_700.jpg" % i, b"y" * 4000, fault="drip", fault_arg=500,
                                   drip_delay=0.1) for i in range(4)]
        self.one_page(urls)
        return self.config(should_save=True, max_save_workers=2, sleeptime=0)

    def test_on_a_terminal_the_status_line_is_drawn_and_erased_before_the_summary(self):
        config = self.slow_run_config()
        log = os.path.join(self.tmp, "stdout.txt")
        with open(log, "wb") as out_file:
            status, err = self.run_on_terminal(config, stdout=out_file)
        self.assertEqual(status, 0, err)
        self.assertRegex(err, r"page \d+, \d+ found, \d+ written, \d+ skipped, \d+ failed, \d+\.\d MiB/s")
        # The last thing on the terminal is the summary, on a line of its own after an erase;
        # the frame before it shows the final counts.
        summary = re.search(r"page \d+, 4 found, 4 written, 0 skipped, 0 failed, \d+\.\d MiB/s"
                            r"\r\x1b\[K(gagfetch: 4 written [^\r\n]*)\r?\n$", err)
        self.assertIsNotNone(summary, repr(err[-300:]))
        # Standard output is the log, untouched.
        with open(log) as out_file:
            out = out_file.read()
        self.assertNotIn("\x1b", out)
        self.assertEqual(out.splitlines()[-1], "All threads exited.")

    def test_with_the_log_on_the_same_narrow_terminal_each_line_stands_whole(self):
        config = self.slow_run_config()
        status, shown = self.run_on_terminal(config, stdout_on_terminal=True, columns=30)
        self.assertEqual(status, 0, shown)
        frames = [piece for piece in shown.split("\r\x1b[K") if piece.startswith("page ")]
        self.assertTrue(frames, repr(shown))
        for frame in frames:
            # Cut to one less than the width, and erased before anything else is written.
            self.assertLessEqual(len(frame), 29, repr(frame))
            self.assertNotIn("\n", frame)
        # Every log line starts a line of its own.
        for name in ("s0.jpg", "s1.jpg", "s2.jpg", "s3.jpg"):
            self.assertRegex(shown, r"(^|\n|\x1b\[K)Written %s to " % re.escape(name))
        self.assertRegex(shown, r"(\n|\x1b\[K)All threads exited\.\r?\n")

    def test_with_a_pipe_or_progress_off_nothing_of_it_is_written(self):
        config = self.slow_run_config()
        r = self.run_app(config, timeout=90)
        self.assertEqual(r.status, 0, r.describe())
        self.assertNotIn("\r", r.stderr)
        self.assertNotIn("\x1b", r.stderr)
        self.assertEqual(r.other_stderr, "")

        off = self.config("off.txt", should_save=True, max_save_workers=2, sleeptime=0, overwrite=True,
                          progress=False)
        master, slave = pty.openpty()
        try:
            proc = self.run_with_stderr(slave, off)
            os.close(slave)
            err = self.read_all(master, proc)
            proc.stdout.read()
            proc.wait(timeout=30)
        finally:
            os.close(master)
        self.assertNotIn("\x1b", err)
        self.assertRegex(err, r"^gagfetch: 4 written ")

    def test_with_the_log_piped_nothing_of_it_is_drawn_on_the_terminal(self):
        # `gagfetch | tee log`: the pipe may end on the very terminal, where a status line would
        # glue itself to the log's lines.
        config = self.slow_run_config()
        status, err = self.run_on_terminal(config)
        self.assertEqual(status, 0, err)
        self.assertNotIn("\x1b", err)
        self.assertRegex(err, r"^gagfetch: 4 written ")


if __name__ == "__main__":
    unittest.main()

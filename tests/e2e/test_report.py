"""The run's report (`--report FILE`): one JSON document at the end of every run, with what each
request did and how it ended, that agrees with the summary; `--report -` on a standard output
that then holds only it; a place it cannot go refused before anything starts."""

import datetime
import json
import os
import re
import shutil
import signal
import socket
import threading

from fake_service import Response, make_post, posts_page
from harness import E2ETestCase, run_gagfetch

HOT = "/v1/group-posts/type/hot"
TAG_CATS = "/v1/tag-posts/tag/cats/type/hot"
USER_POSTS_JO = "/v1/user-posts/username/jo/type/posts"
VERSION = os.environ.get("GAGFETCH_VERSION")
UTC_TIME = re.compile(r"^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\dZ$")
COUNTS = ("written", "skipped", "failed", "bytes", "pages", "pending")


def clean_env() -> dict:
    return {k: v for k, v in os.environ.items() if not k.startswith("GAGFETCH_") or k == "GAGFETCH_BIN"}


def utc(text: str) -> datetime.datetime:
    return datetime.datetime.strptime(text, "%Y-%m-%dT%H:%M:%SZ").replace(tzinfo=datetime.timezone.utc)


class ReportTestCase(E2ETestCase):
    def setUp(self):
        super().setUp()
        self.tmp = os.path.realpath(self.tmp)
        self.report = os.path.join(self.tmp, "report.json")

    def media(self, name: str) -> str:
        return self.svc.url("/m/%s_700.jpg" % name)

    def page_of(self, *names, cursor=None) -> dict:
        return posts_page([make_post("p_" + n, {"image700": self.media(n)}) for n in names], cursor)

    def hold_medium(self, name: str) -> threading.Event:
        """Makes the service hold the answer for medium `name` until the event given back is set."""
        gate = threading.Event()
        self.addCleanup(gate.set)

        def held(req):
            gate.wait(60)
            return Response(200, b"held body")
        self.svc.route("GET", "/m/%s_700.jpg" % name, held)
        return gate

    def run_report(self, config, args=(), **kw):
        """Runs to the end with --report; gives the result and the report read back."""
        before = datetime.datetime.now(datetime.timezone.utc).replace(microsecond=0)
        r = run_gagfetch(config, args=list(args) + ["--report", self.report], timeout=120, env=clean_env(), **kw)
        after = datetime.datetime.now(datetime.timezone.utc)
        with open(self.report) as f:
            report = json.load(f)
        self.check_envelope(report, r.status, before, after)
        self.assertEqual(os.listdir(self.tmp).count("report.json"), 1)
        self.assertEqual([n for n in os.listdir(self.tmp) if n.endswith(".part")], [])
        return r, report

    def check_envelope(self, report, status, before, after):
        self.assertEqual(list(report), ["version", "started", "ended", "status", "requests", "totals"])
        if VERSION is not None:
            self.assertEqual(report["version"], VERSION)
        self.assertEqual(report["status"], status)
        for key in ("started", "ended"):
            self.assertRegex(report[key], UTC_TIME)
        self.assertLessEqual(before, utc(report["started"]))
        self.assertLessEqual(utc(report["started"]), utc(report["ended"]))
        self.assertLessEqual(utc(report["ended"]), after)
        # The totals are the requests' counts summed.
        self.assertEqual(report["totals"], {k: sum(q[k] for q in report["requests"]) for k in COUNTS})

    def request(self, label, folder, stopped, written=0, skipped=0, failed=0, bytes_=0, pages=0, pending=0,
                error=None, failures=()):
        return {"label": label, "media_folder": os.path.join(self.root, folder), "written": written,
                "skipped": skipped, "failed": failed, "bytes": bytes_, "pages": pages, "pending": pending,
                "stopped": stopped, "error": error,
                "failures": [{"address": a, "reason": why} for a, why in failures]}


class ReportContentTest(ReportTestCase):
    def test_a_failed_medium_left_pending_by_the_archive(self):
        self.svc.add_media("/m/a_700.jpg", b"a" * 100)
        self.svc.add_media("/m/gone_700.jpg", b"no", status=404)
        self.svc.posts_pages(HOT, {"": self.page_of("a", "gone")})
        config = self.config(should_save=True, archive=os.path.join(self.tmp, "archive.db"))
        r, report = self.run_report(config)
        self.assertEqual(r.status, 3, r.describe())
        self.assertEqual(report["requests"], [self.request(
            "default:hot", "9gag_hot", "end", written=1, failed=1, bytes_=100, pages=1, pending=1,
            failures=[(self.media("gone"), "HTTPError: 404 Not Found")])], r.describe())
        # The summary tells the same from the same counts.
        self.assertEqual(r.summary_counts, {"written": 1, "skipped": 0, "failed": 1, "pages": 1, "left_pending": 1})
        self.assertIn("gagfetch: failed: %s: HTTPError: 404 Not Found" % self.media("gone"), r.stderr.splitlines())

    def test_the_archive_info_and_the_gallery_are_no_runs_and_write_no_report(self):
        self.svc.add_media("/m/a_700.jpg", b"a" * 100)
        self.svc.posts_pages(HOT, {"": self.page_of("a")})
        archive = os.path.join(self.tmp, "archive.db")
        self.run_report(self.config(should_save=True, archive=archive))
        os.remove(self.report)
        # The medium is no picture, so the gallery ends with 3: a status a report would have held.
        for args, status in ((["--archive", archive, "--archive-info"], 0),
                             (["--archive", archive, "--gallery", os.path.join(self.tmp, "gallery")], 3)):
            with self.subTest(args=args):
                r = run_gagfetch(None, args=args + ["--report", self.report], timeout=120, env=clean_env())
                self.assertEqual(r.status, status, r.describe())
                self.assertFalse(os.path.exists(self.report), r.describe())
        self.assertTrue(os.path.isfile(os.path.join(self.tmp, "gallery", "index.html")))

    def test_a_count_stop_a_failed_listing_and_the_requests_behind_an_unreachable_host(self):
        # tag:cats stops at its count; user_posts:jo's second page fails.
        os.makedirs(os.path.join(self.root, "ta_cats"))
        for name in ("c1", "c2"):
            with open(os.path.join(self.root, "ta_cats", name + ".jpg"), "w") as f:
                f.write("saved")
        self.svc.posts_pages(TAG_CATS, {"": self.page_of("c1", "c2", cursor="n2"), "n2": self.page_of("c3")})
        self.svc.add_media("/m/j1_700.jpg", b"j" * 7)
        self.svc.posts_pages(USER_POSTS_JO, {"": self.page_of("j1", cursor="n2"), "n2": Response(500, {"error": "x"})})
        r, report = self.run_report(self.config(should_save=True, stop_after_saved=2), ["tag:cats", "user_posts:jo"])
        self.assertEqual(r.status, 3, r.describe())
        failure = "HTTPError: 500 Internal Server Error (https://%s%s?n2)" % (self.svc.host, USER_POSTS_JO)
        self.assertEqual(report["requests"], [
            self.request("tag:cats:hot", "ta_cats", "count", skipped=2, pages=1),
            self.request("user_posts:jo", "up_jo", "error", written=1, bytes_=7, pages=1, error=failure),
        ], r.describe())
        self.assertEqual(report["totals"], {"written": 1, "skipped": 2, "failed": 0, "bytes": 7, "pages": 2,
                                            "pending": 0})
        self.assertIn("gagfetch: user_posts:jo: listing stopped early: " + failure, r.stderr.splitlines(), r.describe())

        # The site's host refuses every connection: the first request says why, the rest never ran.
        with socket.socket() as probe:
            probe.bind(("127.0.0.1", 0))
            down = "127.0.0.1:%d" % probe.getsockname()[1]
        r, report = self.run_report(self.config(should_save=True, site_host=down, retries=0),
                                    ["tag:cats", "user_posts:jo", "hot"])
        self.assertEqual(r.status, 3, r.describe())
        first, *rest = report["requests"]
        self.assertEqual(first["stopped"], "unreachable", r.describe())
        self.assertRegex(first["error"], r"^ConnectionError: .+ \(https://%s%s\?\)$" % (re.escape(down), TAG_CATS))
        self.assertEqual(rest, [self.request("user_posts:jo", "up_jo", "not_run"),
                                self.request("default:hot", "9gag_hot", "not_run")])

    def test_a_request_that_cannot_make_its_folder_ended_on_an_error(self):
        self.svc.add_media("/m/h1_700.jpg", b"h" * 5)
        self.svc.posts_pages(HOT, {"": self.page_of("h1")})
        config = self.config(should_save=True)
        in_the_way = os.path.join(self.root, "ta_cats")
        with open(in_the_way, "w") as f:
            f.write("not a folder")
        failure = "FileError: cannot open the folder %s: Not a directory" % in_the_way
        hot = self.request("default:hot", "9gag_hot", "end", written=1, bytes_=5, pages=1)
        # Among others the run goes on (status 3); alone it ends the program (status 1).
        for args, status, others in [(["tag:cats", "hot"], 3, [hot]), (["tag:cats"], 1, [])]:
            with self.subTest(args=args):
                shutil.rmtree(os.path.join(self.root, "9gag_hot"), ignore_errors=True)
                r, report = self.run_report(config, args)
                self.assertEqual(r.status, status, r.describe())
                self.assertEqual(report["requests"],
                                 [self.request("tag:cats:hot", "ta_cats", "error", error=failure)] + others,
                                 r.describe())

    def test_the_answer_s_or_no_answer_at_the_question(self):
        self.svc.posts_pages(HOT, {"": posts_page([make_post("p1", {"image700": self.media("a")})], "n2"),
                                   "n2": self.page_of()})
        for stdin_text, by in [("s\n", 'stopped by the answer "s"'), ("", "stopped by no answer")]:
            with self.subTest(stdin=stdin_text):
                r, report = self.run_report(self.config(pause_find=True), stdin_text=stdin_text)
                self.assertEqual(r.status, 0, r.describe())
                self.assertTrue(r.summary.endswith(by), r.describe())
                self.assertEqual(report["requests"], [self.request("default:hot", "9gag_hot", "answer", pages=1)])

    def test_a_report_on_standard_output_is_all_it_holds(self):
        self.svc.add_media("/m/a_700.jpg", b"a" * 10)
        self.svc.posts_pages(HOT, {"": self.page_of("a")})
        config = self.config(should_save=True)
        log = os.path.join(self.tmp, "log.txt")
        r = run_gagfetch(config, args=["--report", "-", "--log-file", log], timeout=120, env=clean_env())
        self.assertEqual((r.status, r.stderr), (0, ""), r.describe())
        self.assertTrue(r.stdout.endswith("}\n"), r.describe())
        report = json.loads(r.stdout)
        self.assertEqual(report["requests"], [self.request("default:hot", "9gag_hot", "end", written=1, bytes_=10,
                                                           pages=1)])
        # The log went where it goes in a quiet run: the log file.
        with open(log) as f:
            self.assertIn("Written a.jpg to root/9gag_hot", f.read())

    def test_a_configuration_that_cannot_be_read_still_gives_its_report(self):
        r, report = self.run_report(os.path.join(self.tmp, "nowhere.txt"), ["-q"])
        self.assertEqual(r.status, 1, r.describe())
        self.assertEqual(report["requests"], [])


class ReportPathTest(ReportTestCase):
    def test_a_place_the_report_cannot_go_is_refused_before_anything_starts(self):
        os.makedirs(os.path.join(self.tmp, "reports"))
        self.svc.posts_pages(HOT, {"": self.page_of()})
        config = self.config()
        for given, line in [
            ("missing/r.json", 'gagfetch: error: --report: the folder "%s/missing" does not exist' % self.tmp),
            ("reports", 'gagfetch: error: --report: "%s/reports" is a folder' % self.tmp),
        ]:
            with self.subTest(given=given):
                r = run_gagfetch(config, args=["--report", os.path.join(self.tmp, given)], timeout=60, env=clean_env())
                self.assertEqual((r.status, r.stdout, r.stderr), (1, "", line + "\n"))
                self.assertEqual(self.svc.requests, [])
                self.assertEqual(sorted(os.listdir(self.tmp)), ["config.txt", "reports", "root"])


    def test_a_report_that_cannot_be_written_at_the_end_makes_the_status_3(self):
        gate = self.hold_medium("held")
        self.svc.posts_pages(HOT, {"": self.page_of("held")})
        folder = os.path.join(self.tmp, "reports")
        os.makedirs(folder)
        report = os.path.join(folder, "r.json")
        p = self.start_app(self.config(should_save=True, read_timeout=90), args=["-q", "--report", report],
                           env=clean_env())
        self.svc.wait_for_requests("/m/held_700.jpg", 1, timeout=30)
        os.rmdir(folder)
        gate.set()
        r = p.wait(60)
        self.assertEqual((r.status, r.stdout), (3, ""), r.describe())
        # The run itself went well: its quiet summary went to no one before the report failed.
        self.assertRegex(r.stderr, r'^gagfetch: error: --report: cannot write "%s": cannot create %s/\.gagfetch-'
                                   r'[0-9a-f]{32}\.part: No such file or directory\n\Z' % (re.escape(report), re.escape(folder)))


class ReportAfterSignalTest(ReportTestCase):
    def test_an_aborted_run_reports_status_130_and_the_requests_not_run(self):
        self.hold_medium("held")
        self.svc.posts_pages(TAG_CATS, {"": self.page_of("held")})
        self.svc.posts_pages(HOT, {"": self.page_of()})
        before = datetime.datetime.now(datetime.timezone.utc).replace(microsecond=0)
        p = self.start_app(self.config(should_save=True, read_timeout=90),
                           args=["tag:cats", "hot", "--report", self.report], env=clean_env())
        self.svc.wait_for_requests("/m/held_700.jpg", 1, timeout=30)
        # The first signal stops in order and waits for the download; the second aborts it.
        p.proc.send_signal(signal.SIGINT)
        p.read_until("Requesting stop on all threads...", timeout=30)
        p.proc.send_signal(signal.SIGINT)
        r = p.wait(60)
        after = datetime.datetime.now(datetime.timezone.utc)
        self.assertEqual(r.status, 130, r.describe())
        with open(self.report) as f:
            report = json.load(f)
        self.check_envelope(report, 130, before, after)
        self.assertEqual(report["requests"], [
            self.request("tag:cats:hot", "ta_cats", "signal", pages=1),
            self.request("default:hot", "9gag_hot", "not_run"),
        ], r.describe())

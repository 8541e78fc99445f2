"""What an unattended run must be able to trust: a stop that always ends, a status that says
when nothing could be done, a summary that says what stopped the run and which addresses failed,
and sizes that read right at every scale."""

import os
import re
import signal
import unittest

from fake_service import make_post, posts_page
from harness import E2ETestCase, body_of

HOT = "/v1/group-posts/type/hot"
STOP = "Requesting stop on all threads..."
QUESTION = "Enter s to stop here, 'Enter' to continue finding more media..."
ABORT_STATUS = 130
FAILED_STATUS = 3


class StopsTestCase(E2ETestCase):
    @property
    def media_dir(self) -> str:
        return os.path.join(self.root, "9gag_hot")

    def one_page(self, media: dict, next_cursor=None) -> list:
        urls = [self.svc.add_media(path, **kw) for path, kw in media.items()]
        self.svc.posts_pages(HOT, {"": posts_page([make_post("p%d" % i, {"image700": u})
                                                   for i, u in enumerate(urls)], next_cursor)})
        return urls

    def summary_line(self, r) -> str:
        lines = [l for l in r.stderr.splitlines() if re.match(r"^gagfetch: \d+ (written|found)", l)]
        self.assertEqual(len(lines), 1, r.describe())
        return lines[0]


class StopThatEndsTest(StopsTestCase):
    def test_one_signal_ends_a_download_that_never_ends_by_itself(self):
        # One byte a second and a read time limit far longer than the test: before, a single
        # SIGTERM waited for ever for this download.
        self.one_page({"/m/t%d_700.jpg" % i: dict(data=body_of("t%d" % i), fault="trickle") for i in range(2)})
        for sig in (signal.SIGTERM, signal.SIGINT):
            with self.subTest(signal=sig.name):
                self.svc.clear_requests()
                p = self.start_app(self.config(should_save=True, max_save_workers=2, read_timeout=1000))
                self.svc.wait_for_requests(None, 3, timeout=20)  # the list and both downloads
                p.proc.send_signal(sig)
                r = p.wait(45)
                self.assertEqual(r.status, ABORT_STATUS, r.describe())
                self.assertIn(STOP, r.lines, r.describe())
                self.assertIn("stopped by %s" % sig.name, self.summary_line(r))
                self.assertEqual([n for n in os.listdir(self.media_dir)], [], r.describe())


class RootFolderTest(StopsTestCase):
    def test_no_usable_root_folder_fails_the_run_before_anything_starts(self):
        missing = os.path.join(self.tmp, "not-mounted")
        a_file = os.path.join(self.tmp, "a-file")
        with open(a_file, "w") as f:
            f.write("x")
        cases = [
            (missing, ['Root folder "%s" does not exist, cannot continue!' % missing],
             'gagfetch: error: root folder "%s" does not exist' % missing),
            (a_file, [], 'gagfetch: error: root folder "%s" is not a folder' % a_file),
        ]
        self.one_page({"/m/a_700.jpg": dict(data=b"a")})
        for root, stdout_lines, error in cases:
            with self.subTest(root=os.path.basename(root)):
                self.svc.clear_requests()
                r = self.run_app(self.config(should_save=True, root_folder=root))
                self.assertEqual(r.status, FAILED_STATUS, r.describe())
                self.assertEqual(r.lines, stdout_lines, r.describe())
                self.assertIn(error, r.stderr.splitlines(), r.describe())
                self.assertEqual(self.svc.requests, [], "nothing may start")


class UnansweredQuestionTest(StopsTestCase):
    def test_a_question_nobody_answers_says_why_the_listing_stopped(self):
        url = self.svc.add_media("/m/b_700.jpg", data=b"b")
        self.svc.posts_pages(HOT, {
            "": posts_page([make_post("p0", {"image700": self.svc.add_media("/m/a_700.jpg", data=b"a")})], "c2"),
            "c2": posts_page([make_post("p1", {"image700": url})]),
        })
        r = self.run_app(self.config(pause_find=True, should_save=False), stdin_text="")
        self.assertEqual(r.status, 0, r.describe())
        self.assertIn("gagfetch: no answer on standard input: the listing stopped after page 1; "
                      "set pause_find = False for unattended runs", r.stderr.splitlines(), r.describe())
        self.assertIn("stopped by no answer", self.summary_line(r))
        self.assertEqual(len(self.svc.requests_to(HOT)), 1)

    def test_the_answer_s_is_named_in_the_summary(self):
        self.svc.posts_pages(HOT, {
            "": posts_page([make_post("p0", {"image700": self.svc.add_media("/m/a_700.jpg", data=b"a")})], "c2"),
        })
        r = self.run_app(self.config(pause_find=True, should_save=False), stdin_text="s\n")
        self.assertEqual(r.status, 0, r.describe())
        self.assertTrue(self.summary_line(r).endswith('; stopped by the answer "s"'), r.describe())
        self.assertNotIn("no answer", r.stderr)


class FailedAddressesTest(StopsTestCase):
    def test_failed_addresses_are_listed_on_standard_error_after_the_summary(self):
        for n, more in ((3, None), (23, 3)):
            with self.subTest(failures=n):
                media = {"/m/f%d_%d_700.jpg" % (n, i): dict(data=b"gone", status=404) for i in range(n)}
                urls = self.one_page(media)
                r = self.run_app(self.config(should_save=True, max_save_workers=2), timeout=90)
                self.assertEqual(r.status, FAILED_STATUS, r.describe())
                err = r.stderr.splitlines()
                failed = [l for l in err if l.startswith("gagfetch: failed: ")]
                self.assertEqual(len(failed), min(n, 20), r.describe())
                for line in failed:
                    m = re.match(r"^gagfetch: failed: (\S+): HTTPError: 404 Not Found$", line)
                    self.assertIsNotNone(m, line)
                    self.assertIn(m.group(1), urls)
                self.assertEqual(len(set(failed)), len(failed))
                summary_at = err.index(self.summary_line(r))
                self.assertLess(summary_at, err.index(failed[0]), "the list follows the summary")
                if more:
                    self.assertEqual(err[-1], "gagfetch: ... and %d more failures" % more, r.describe())
                else:
                    self.assertNotIn("more failures", r.stderr)
                # Still on stdout, where the log always told them.
                self.assertEqual(r.lines.count("Could not write to root/9gag_hot"), n, r.describe())


class SummarySizesTest(StopsTestCase):
    def test_sizes_read_in_kib_mib_or_gib(self):
        for size, shown in ((500, "(0.5 KiB)"), (300 * 1024, "(300.0 KiB)"), (3 * 1024 * 1024 // 2, "(1.5 MiB)")):
            with self.subTest(size=size):
                name = "s%d" % size
                self.one_page({"/m/%s_700.jpg" % name: dict(data=b"x" * size)})
                r = self.run_app(self.config(should_save=True, overwrite=True))
                self.assertEqual(r.status, 0, r.describe())
                self.assertIn("1 written %s" % shown, self.summary_line(r))

    def test_a_listing_only_run_says_how_many_addresses_it_found(self):
        self.one_page({"/m/a%d_700.jpg" % i: dict(data=b"a") for i in range(4)})
        r = self.run_app(self.config(should_save=False))
        self.assertEqual(r.status, 0, r.describe())
        self.assertTrue(self.summary_line(r).startswith("gagfetch: 4 found; 1 page in "), r.describe())


if __name__ == "__main__":
    unittest.main()

"""A run's end tells everything its workers did: no line a saver logs comes after "All threads
exited.", and a Ctrl-C that cuts a wait between retries is a stop, not a failure."""

import os
import re
import unittest

from fake_service import Response, make_post, posts_page
from harness import E2ETestCase, wait_until

HOT = "/v1/group-posts/type/hot"
FOLDER = "root/9gag_hot"
ALL_EXITED = "All threads exited."
RETRYING = re.compile(r"^gagfetch: Retrying \S+ in 30 s \(attempt 2 of 4\): HTTPError: 503 Service Unavailable$", re.M)


class RunEndTest(E2ETestCase):
    def media(self, name):
        return self.svc.url("/m/%s_700.jpg" % name)

    def one_page(self, urls):
        self.svc.posts_pages(HOT, {"": posts_page(
            [make_post("p%d" % i, {"image700": url}) for i, url in enumerate(urls)])})

    def test_lines_of_downloads_that_outlast_the_listing_come_before_the_last_line(self):
        a, b, c = self.media("a"), self.media("b"), self.media("c")
        self.svc.route("GET", "/m/a_700.jpg", lambda req: Response(200, b"a body"))
        # Answered well after the listing ended, longer than any fixed grace the run could give.
        self.svc.route("GET", "/m/b_700.jpg", lambda req: Response(404, b"gone", delay=7))
        self.svc.route("GET", "/m/c_700.jpg", lambda req: Response(200, b"c body", delay=7))
        self.one_page([a, b, c])
        r = self.run_app(self.config(should_save=True, max_save_workers=3, read_timeout=30), timeout=90)
        self.assertEqual(r.status, 3, r.describe())
        lines = r.lines
        self.assertEqual(lines[-1], ALL_EXITED, r.describe())
        end = lines.index(ALL_EXITED)
        for wanted in ("Written a.jpg to " + FOLDER, "Written c.jpg to " + FOLDER,
                       "HTTPError: 404 Not Found (%s)" % b):
            with self.subTest(line=wanted):
                self.assertIn(wanted, lines[:end], r.describe())
        i = lines.index("HTTPError: 404 Not Found (%s)" % b)
        self.assertEqual(lines[i - 1], "Could not write to " + FOLDER)
        self.assertEqual(r.summary_counts, {"written": 2, "skipped": 0, "failed": 1, "pages": 1})
        with open(os.path.join(self.root, "9gag_hot", "c.jpg"), "rb") as f:
            self.assertEqual(f.read(), b"c body")

    def test_ctrl_c_during_a_retry_wait_neither_saves_nor_fails_the_address(self):
        busy = self.media("busy")
        self.svc.route("GET", "/m/busy_700.jpg",
                       lambda req: Response(503, b"busy", headers=[("Retry-After", "30")]))
        self.one_page([busy])
        # The question after the page waits for the saver: the Ctrl-C comes during its retry wait.
        p = self.start_app(self.config(should_save=True, max_save_workers=1, retries=3, pause_find=True))
        wait_until(lambda: RETRYING.search(p.stderr), 30, "the retry line")
        p.interrupt()
        r = p.wait(30)
        self.assertEqual(r.status, 0, r.describe())
        self.assertEqual(r.summary_counts, {"written": 0, "skipped": 0, "failed": 0, "pages": 1})
        self.assertNotIn("Could not write to " + FOLDER, r.lines)
        self.assertFalse([line for line in r.lines if "503" in line], r.describe())
        self.assertEqual(len(self.svc.requests_to("/m/busy_700.jpg")), 1)
        self.assertEqual(os.listdir(os.path.join(self.root, "9gag_hot")), [])


if __name__ == "__main__":
    unittest.main()

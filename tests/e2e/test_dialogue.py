"""The question between pages (pause_find True, listing only): going on, stopping, end of
input and Ctrl-C."""

import time
import unittest

from fake_service import make_post, posts_page
from harness import E2ETestCase

HOT = "/v1/group-posts/type/hot"
QUESTION = "Enter s to stop here, 'Enter' to continue finding more media..."
STOPPING = "Stopping thread for getting media for default for 9gag_hot..."
DONE = "Done finding media URLs for default/9gag_hot!"


class DialogueTest(E2ETestCase):
    def setUp(self):
        super().setUp()
        self.svc.posts_pages(HOT, {
            "": posts_page([make_post("p1", {"image700": self.media("p1")}),
                            make_post("p2", {"image460sv": self.media("p2")})], "page2"),
            "page2": posts_page([make_post("p3", {"image700": self.media("p3")})]),
        })

    def media(self, name):
        return self.svc.url("/m/%s.jpg" % name)

    def address(self, query):
        return "https://%s%s?%s" % (self.svc.host, HOT, query)

    def dialogue_config(self):
        return self.config(pause_find=True, should_save=False)

    def first_page(self):
        return [
            "Getting data from " + self.address(""),
            "Found (for post p1): " + self.media("p1"),
            "Found (for post p2): " + self.media("p2"),
            "Media urls found so far: 2",
            "",
            "Total media files ignored so far: 2",
            QUESTION,
        ]

    def second_page(self):
        return [
            "Finding next set for URLs for default for 9gag_hot...",
            "Getting data from " + self.address("page2"),
            "Found (for post p3): " + self.media("p3"),
            "Media urls found in total: 3",
            DONE,
            "",
            "All threads exited.",
        ]

    def targets(self):
        return [q.target for q in self.svc.requests]

    def test_empty_answer_fetches_the_next_page(self):
        r = self.run_app(self.dialogue_config(), stdin_text="\n", timeout=30)
        self.assertEqual(r.status, 0, r.describe())
        # No empty line after an empty answer; page 2 ends the list, so no second question.
        self.assertEqual(r.lines, self.first_page() + self.second_page())
        self.assertEqual(self.targets(), [HOT + "?", HOT + "?page2"])

    def test_no_question_when_the_first_page_finds_nothing(self):
        self.svc.posts_pages(HOT, {"": posts_page([], "page2"), "page2": posts_page([])})
        r = self.run_app(self.dialogue_config(), stdin_text="\n", timeout=30)
        self.assertEqual(r.status, 0, r.describe())
        self.assertEqual(r.lines, [
            "Getting data from " + self.address(""),
            "Media urls found so far: 0",
            DONE,
            "",
            "All threads exited.",
        ])
        self.assertEqual(self.targets(), [HOT + "?"])

    def test_other_answers_go_on_after_an_empty_line(self):
        for answer in (" s", "x", "stop"):
            with self.subTest(answer=answer):
                self.svc.clear_requests()
                p = self.start_app(self.dialogue_config())
                self.assertEqual(p.read_until(QUESTION), self.first_page())
                p.send(answer + "\n")
                r = p.wait(30)
                self.assertEqual(r.status, 0, r.describe())
                self.assertEqual(r.lines, self.first_page() + [""] + self.second_page())
                self.assertEqual(self.targets(), [HOT + "?", HOT + "?page2"])

    def test_s_stops_all_threads(self):
        for answer in ("s", "S"):
            with self.subTest(answer=answer):
                self.svc.clear_requests()
                p = self.start_app(self.dialogue_config())
                self.assertEqual(p.read_until(QUESTION), self.first_page())
                p.send(answer + "\n")
                r = p.wait(30)
                self.assertEqual(r.status, 0, r.describe())
                self.assertEqual(r.lines, self.first_page() + [
                    "",
                    "Requesting stop on all threads...",
                    STOPPING,
                    DONE,
                    "",
                    "All threads exited.",
                ])
                self.assertEqual(self.targets(), [HOT + "?"])

    def test_end_of_input_stops_like_s(self):
        r = self.run_app(self.dialogue_config(), stdin_text="", timeout=30)
        self.assertEqual(r.status, 0, r.describe())
        self.assertEqual(r.lines, self.first_page() + [
            "Requesting stop on all threads...",
            STOPPING,
            DONE,
            "",
            "All threads exited.",
        ])
        self.assertEqual(self.targets(), [HOT + "?"])

    def test_ctrl_c_at_the_question_stops_and_ends_with_status_0(self):
        p = self.start_app(self.dialogue_config())
        self.assertEqual(p.read_until(QUESTION), self.first_page())
        t0 = time.monotonic()
        p.interrupt()
        r = p.wait(15)
        # The finder may still be in its 2-second pause after the page; nothing else waits.
        self.assertLess(time.monotonic() - t0, 5, r.describe())
        self.assertEqual(r.status, 0, r.describe())
        rest = r.lines[len(self.first_page()):]
        self.assertEqual(rest, ["Requesting stop on all threads...", STOPPING, DONE, ""],
                         r.describe())
        self.assertEqual(self.targets(), [HOT + "?"])


if __name__ == "__main__":
    unittest.main()

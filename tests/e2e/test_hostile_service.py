"""A service that sends what no real one should: data nested deeper than any stack, bodies
without end, compression bombs, cursors that cannot stand in an address, and text that would
drive the terminal. The program must neither crash nor grow without bound, and must show such
text harmlessly. All runs only list (should_save False, pause_find False)."""

import gzip
import json
import unittest

from fake_service import Response, comments_page, make_comment, make_post, posts_page
from harness import E2ETestCase

HOT = "/v1/group-posts/type/hot"
COMMENTS = "/v2/comment-list.json"
DEPTH = 100_000


def nested_arrays(depth: int) -> str:
    return "[" * depth + "]" * depth


class HostileServiceTest(E2ETestCase):
    def address(self, path_and_query):
        return "https://%s%s" % (self.svc.host, path_and_query)

    def media(self, name):
        return self.svc.url("/m/%s.bin" % name)

    def run_listing(self, status=0, **overrides):
        r = self.run_app(self.config(**overrides), timeout=60)
        self.assertEqual(r.status, status, r.describe())
        return r


class DeepDataTest(HostileServiceTest):
    def test_a_post_id_nested_deeper_than_any_stack_shows_as_its_kind(self):
        url = self.media("p1")
        body = ('{"data": {"posts": [{"id": %s, "images": {"image700": {"url": %s}}}]}}'
                % (nested_arrays(DEPTH), json.dumps(url)))
        self.svc.posts_pages(HOT, {"": Response(body=body.encode())})
        r = self.run_listing()
        self.assertEqual(r.lines, [
            "Getting data from " + self.address(HOT + "?"),
            "Found (for post <array>): " + url,
            "Media urls found so far: 1",
            "Done finding media URLs for default/9gag_hot!",
            "",
            "All threads exited.",
        ])

    def test_a_comment_media_address_nested_deeper_than_any_stack_shows_as_its_kind(self):
        body = ('{"payload": {"comments": [{"media": [{"imageMetaByType": {"image": {"url": %s}}}]}]}}'
                % nested_arrays(DEPTH))
        self.svc.comment_pages({"": Response(body=body.encode())})
        r = self.run_listing(gag_type="POST_COMMENTS", token="k1")
        self.assertEqual(r.lines[1:4], [
            "Found for post k1: <array>",
            "Media urls found so far: 1",
            "Done finding comment-media URLs for post k1!",
        ])


class ResponseSizeTest(HostileServiceTest):
    TOO_LARGE = "ResponseError: list response larger than 64 MiB"

    def test_list_responses_beyond_64_mib_fail_their_page(self):
        # Valid JSON as far as it goes, so that nothing but the size can fail it.
        filler = b'{"data": {"posts": []' + b" " * (70 << 20) + b"}}"
        cases = [
            ("declared length", Response(body=filler)),
            ("chunked, no length", Response(body=filler, fault="chunked", fault_arg=1 << 20)),
            ("gzip bomb", Response(body=filler, gzip=True)),
        ]
        for label, response in cases:
            with self.subTest(label):
                self.svc.posts_pages(HOT, {"": response})
                r = self.run_listing(status=3)
                self.assertEqual(r.lines, [
                    "Getting data from " + self.address(HOT + "?"),
                    "%s (%s)" % (self.TOO_LARGE, self.address(HOT + "?")),
                    "",
                    "All threads exited.",
                ], r.describe())

    def test_only_the_configured_headers_ask_for_a_coding_and_one_used_unasked_is_undone(self):
        page = posts_page([make_post("p1", {"image700": self.media("p1")})])
        self.svc.posts_pages(HOT, {"": Response(body=page, gzip=True)})
        r = self.run_listing()
        self.assertEqual(r.lines[1], "Found (for post p1): " + self.media("p1"), r.describe())
        [q] = self.svc.requests
        self.assertNotIn("accept-encoding", [name.lower() for name in q.header_names()])


class CursorTest(HostileServiceTest):
    def test_cursor_characters_that_cannot_stand_in_an_address_are_encoded(self):
        cases = [
            # (cursor as the service sends it, query of the next request)
            ("a%20b", "a%20b"),
            ("a%23b", "a%23b"),
            ("x%0D%0AFound%20y", "x%0D%0AFound%20y"),
            ("caf%C3%A9%09", "caf%C3%A9%09"),
            ("k%3Dv%2Cw%26z%3D1+2%2541", "k=v,w&z=1+2%41"),
        ]
        for sent, query in cases:
            with self.subTest(cursor=sent):
                self.svc.clear_requests()
                self.svc.posts_pages(HOT, {
                    "": posts_page([make_post("p1", {"image700": self.media("p1")})], sent),
                    query: posts_page([make_post("p2", {"image700": self.media("p2")})]),
                })
                r = self.run_listing()
                self.assertEqual([q.target for q in self.svc.requests], [HOT + "?", HOT + "?" + query])
                self.assertIn("Getting data from " + self.address(HOT + "?" + query), r.lines)
                self.assertIn("Found (for post p2): " + self.media("p2"), r.lines)


class TerminalControlTest(HostileServiceTest):
    def test_control_characters_from_the_service_are_shown_escaped(self):
        url = self.media("p1") + "?\x1b[2J"
        self.svc.posts_pages(HOT, {
            "": posts_page([make_post("a\x1b]0;owned\x07b\x85c\x7f", {"image700": url})], "n2"),
            "n2": Response(503, {"error": "x"}, reason="Busy\x1b[2J\rNow"),
        })
        r = self.run_listing(status=3)
        self.assertEqual(r.stdout.count("\x1b"), 0)
        self.assertEqual(r.stdout.count("\r"), 0)
        self.assertEqual(r.lines, [
            "Getting data from " + self.address(HOT + "?"),
            "Found (for post a\\x1B]0;owned\\x07b\\x85c\\x7F): " + self.media("p1") + "?\\x1B[2J",
            "Media urls found so far: 1",
            "Finding next set for URLs for default for 9gag_hot...",
            "Getting data from " + self.address(HOT + "?n2"),
            "HTTPError: 503 Busy\\x1B[2J\\x0DNow (%s)" % self.address(HOT + "?n2"),
            "",
            "All threads exited.",
        ])

    def test_comment_continuations_are_shown_escaped(self):
        self.svc.comment_pages({
            "": comments_page([make_comment({"image": self.media("c1")})],
                              "type=hot&next=n%0D%0AFake%1B&appId=a&url=u&count=50"),
            # The form carries the value encoded, so its controls never reach the console raw.
            "n%0D%0AFake%1B": comments_page([]),
        })
        r = self.run_listing(gag_type="POST_COMMENTS", token="k1")
        self.assertEqual(r.stdout.count("\x1b") + r.stdout.count("\r"), 0, r.describe())
        shown = [line for line in r.lines if line.startswith("Getting data from ")]
        self.assertEqual(len(shown), 2, r.describe())
        self.assertIn("&next=n%0D%0AFake%1B&", shown[1])
        self.assertEqual([q.form_dict().get("next") for q in self.svc.requests], [None, "n%0D%0AFake%1B"])


if __name__ == "__main__":
    unittest.main()

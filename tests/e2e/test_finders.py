"""The finders against the fake service: list addresses and methods, paging, media choice,
comment pages and finders that fail. All runs only list (should_save False, pause_find False)."""

import re
import time
import unittest

from fake_service import (Response, comments_page, make_comment, make_post, posts_page)
from harness import E2ETestCase

HOT = "/v1/group-posts/type/hot"
COMMENTS = "/v2/comment-list.json"
# A cursor decoded once: "%zz" is no escape and stays as it is, and a byte that is no UTF-8
# keeps its escape.
CURSOR3 = "c=3+x%zz%FF"
# A cursor that already reads as a query goes out exactly as the service sent it.
CURSOR4 = "after=ab%2Bcd%25ef&c=10"


class FinderTestCase(E2ETestCase):
    def address(self, path_and_query):
        return "https://%s%s" % (self.svc.host, path_and_query)

    def media(self, name):
        return self.svc.url("/m/%s.bin" % name)

    def run_listing(self, timeout=30, status=0, **overrides):
        r = self.run_app(self.config(**overrides), timeout=timeout)
        self.assertEqual(r.status, status, r.describe())
        self.assertEqual(r.other_stderr, "", r.describe())
        return r

    def run_failing_listing(self, **kw):
        """A listing that a failed list request ends: status 3, and the summary says why."""
        r = self.run_listing(status=3, **kw)
        failure = [line for line in r.lines if re.match(r"^\w+Error(: |$)", line)]
        self.assertEqual(len(failure), 1, r.describe())
        self.assertEqual(r.stderr.splitlines()[-1], "gagfetch: listing stopped early: " + failure[0])
        return r


class PostsPagingTest(FinderTestCase):
    def test_three_pages_of_the_hot_feed(self):
        self.svc.posts_pages(HOT, {
            "": posts_page([make_post("p1", {"image700": self.media("p1")})], "after%3Dab%2Ccd"),
            "after=ab,cd": posts_page([make_post("p2", {"image700": self.media("p2")}),
                                       make_post("p3", {"image460": self.media("p3")})],
                                      "c%3D3+x%zz%FF"),
            CURSOR3: posts_page([make_post("p4", {"image700": self.media("p4")})], CURSOR4),
            CURSOR4: posts_page([make_post("p5", {"image700": self.media("p5")})]),
        })
        r = self.run_listing()
        self.assertEqual(r.lines, [
            "Getting data from " + self.address(HOT + "?"),
            "Found (for post p1): " + self.media("p1"),
            "Media urls found so far: 1",
            "Finding next set for URLs for default for 9gag_hot...",
            "Getting data from " + self.address(HOT + "?after=ab,cd"),
            "Found (for post p2): " + self.media("p2"),
            "Found (for post p3): " + self.media("p3"),
            "Media urls found so far: 3",
            "Finding next set for URLs for default for 9gag_hot...",
            "Getting data from " + self.address(HOT + "?" + CURSOR3),
            "Found (for post p4): " + self.media("p4"),
            "Media urls found so far: 4",
            "Finding next set for URLs for default for 9gag_hot...",
            "Getting data from " + self.address(HOT + "?" + CURSOR4),
            "Found (for post p5): " + self.media("p5"),
            "Media urls found in total: 5",
            "Done finding media URLs for default/9gag_hot!",
            "",
            "All threads exited.",
        ])
        reqs = self.svc.requests
        self.assertEqual([(q.method, q.target) for q in reqs],
                         [("GET", HOT + "?"), ("GET", HOT + "?after=ab,cd"),
                          ("GET", HOT + "?" + CURSOR3), ("GET", HOT + "?" + CURSOR4)])
        for earlier, later in zip(reqs, reqs[1:]):
            self.assertGreaterEqual(later.time - earlier.time, 1.9)
        for q in reqs:
            self.assertEqual(q.body, b"")
            self.assertEqual(q.header_values("User-Agent"), ["gagfetch-test"])

    def test_first_page_without_media_ends_the_request_despite_a_cursor(self):
        # The token is one path segment in the address, but shows as configured in messages.
        path = "/v1/tag-posts/tag/a%20b%2Fc/type/hot"
        self.svc.posts_pages(path, {
            "": posts_page([make_post("p1", {})], "next%3D2"),
            "next=2": posts_page([make_post("p2", {"image700": self.media("p2")})]),
        })
        r = self.run_listing(gag_type="TAG", token="a b/c")
        self.assertEqual(r.lines, [
            "Getting data from " + self.address(path + "?"),
            "Media urls found so far: 0",
            "Done finding media URLs for tag/a b/c!",
            "",
            "All threads exited.",
        ])
        self.assertEqual([q.target for q in self.svc.requests], [path + "?"])

    def test_gzip_encoded_list_response_is_decoded(self):
        page = posts_page([make_post("p1", {"image700": self.media("p1")})])
        self.svc.posts_pages(HOT, {"": Response(body=page, gzip=True)})
        r = self.run_listing(headers={"User-Agent": "ua", "Accept-Encoding": "gzip"})
        self.assertEqual(r.lines[:3], [
            "Getting data from " + self.address(HOT + "?"),
            "Found (for post p1): " + self.media("p1"),
            "Media urls found so far: 1",
        ])
        self.assertEqual(r.lines[-3:], ["Done finding media URLs for default/9gag_hot!", "",
                                        "All threads exited."])
        [q] = self.svc.requests
        self.assertEqual(q.header_values("Accept-Encoding"), ["gzip"])


class ListRequestTest(FinderTestCase):
    HEADERS = {"User-Agent": "ua-1", "Cookie": "old=1; other=2", "X-Extra": "e"}

    def test_saved_posts_carry_the_login_cookie_and_other_kinds_the_configured_headers(self):
        for kind, list_type, cookie in [
            ("USER_SAVED", "saved", "PHPSESSID=php-x;session=sess-y"),
            ("USER_POSTS", "posts", "old=1; other=2"),
        ]:
            with self.subTest(kind=kind):
                self.svc.clear_requests()
                path = "/v1/user-posts/username/jo/type/" + list_type
                self.svc.posts_pages(path, {"": posts_page([])})
                r = self.run_listing(gag_type=kind, token="jo", headers=self.HEADERS,
                                     PHPSESSID="php-x", session="sess-y")
                self.assertEqual(r.lines[0], "Getting data from " + self.address(path + "?"))
                self.assertEqual(r.lines[-3:], [
                    "Done finding media URLs for %s/jo!" % kind.lower(), "", "All threads exited."])
                [q] = self.svc.requests
                self.assertEqual((q.method, q.target, q.body), ("POST", path + "?", b""))
                self.assertEqual(q.header_values("Cookie"), [cookie])
                self.assertEqual(q.header_values("User-Agent"), ["ua-1"])
                self.assertEqual(q.header_values("X-Extra"), ["e"])


class MediaChoiceTest(FinderTestCase):
    # Each post: its media names in document order, the image and the video the program must
    # take as the largest of each sort (None: the post has none of that sort).
    POSTS = [
        ("x1", ["image120", "imageXLarge", "image350"], "imageXLarge", None),
        ("n1", ["image90", "image460", "imageAbc"], "image460", None),
        ("z1", ["imageAbc", "image0"], "imageAbc", None),
        ("v1", ["image700", "image350sv", "imageXLargesv"], "image700", "imageXLargesv"),
        ("v2", ["image460", "image120sv", "image1000sv", "image350sv"], "image460", "image1000sv"),
        ("v3", ["imagesv", "imageAbcsv"], None, "imagesv"),
        ("e1", ["image700", "image460sv"], "image700", "image460sv"),  # its image's url is empty
    ]

    def url_of(self, post_id, name):
        return "" if (post_id, name) == ("e1", "image700") else self.media(post_id + "_" + name)

    def expected(self, image_only, with_video):
        lines, count = [], 0
        for post_id, _, image, video in self.POSTS:
            take_video = video if not image_only else None
            take_image = image if (image_only or with_video or take_video is None) else None
            for name in (take_image, take_video):
                if name is None:
                    continue
                count += 1
                url = self.url_of(post_id, name)
                if url:
                    lines.append("Found (for post %s): %s" % (post_id, url))
        return lines, count

    def test_largest_image_and_video_by_the_two_switches(self):
        posts = [make_post(pid, {n: self.url_of(pid, n) for n in names})
                 for pid, names, _, _ in self.POSTS]
        self.svc.posts_pages(HOT, {"": posts_page(posts)})
        for image_only, with_video in [(False, False), (False, True), (True, False)]:
            with self.subTest(get_image_only=image_only, get_image_with_video=with_video):
                found, count = self.expected(image_only, with_video)
                r = self.run_listing(get_image_only=image_only, get_image_with_video=with_video)
                self.assertEqual(r.lines, [
                    "Getting data from " + self.address(HOT + "?"),
                    *found,
                    "Media urls found so far: %d" % count,
                    "Done finding media URLs for default/9gag_hot!",
                    "",
                    "All threads exited.",
                ])


class CommentFinderTest(FinderTestCase):
    def test_comment_pages_form_bodies_and_continuation_by_position(self):
        host = self.svc.host
        u = self.media
        page1 = comments_page([
            make_comment({"image": u("c1_img"), "imageXLarge": u("c1_xl"), "video": u("c1_vid")}),
            make_comment({"image": u("c2_img")}, {"image": 5, "animated": ["not", "an", "entry"]}),
            make_comment({"imageXLarge": u("c1_xl")}),  # met before on this page
            make_comment(),
            {"text": "no media"},
        ], "a=new&b=ab%2Fcd+e%26f%25g%3Dh%E9&c=app2&d=https%3A%2F%2Felsewhere.invalid%2Fx&e=10")
        page2 = comments_page([make_comment({"image": u("c5")})])
        # Every value form-encoded: the continuation's bytes as the service sent them, a raw
        # "+" as "%2B", and the URLs with their ":" and "/" escaped.
        self.svc.comment_pages({"": page1, "ab%2Fcd%2Be%26f%25g%3Dh%E9": page2})

        auth = "s+k&e%y=1"
        r = self.run_listing(gag_type="POST_COMMENTS", token="k1", auth_key=auth)

        tail = "&url=http%%3A%%2F%%2F%s%%2Fgag%%2Fk1&origin=https%%3A%%2F%%2F%s&auth=" % (host, host)
        tail = tail.replace(":", "%3A")  # the service's host holds its port
        body1 = "appId=a_test_app&count=50&type=hot&viewMode=list&postKey=k1" + tail
        body2 = "appId=app2&count=10&type=new&next=ab%2Fcd%2Be%26f%25g%3Dh%E9" + tail
        shown = "Getting data from " + self.address(COMMENTS + "?")
        self.assertEqual(r.lines[0], shown + body1 + "********")
        self.assertEqual(sorted(r.lines[1:4]), sorted(
            "Found for post k1: " + u(n) for n in ("c1_xl", "c1_vid", "c2_img")))
        self.assertEqual(r.lines[4:], [
            "Media urls found so far: 3",
            "Finding next set of URLs for comment-media for post k1...",
            shown + body2 + "********",
            "Found for post k1: " + u("c5"),
            "Media urls found in total: 4",
            "Done finding comment-media URLs for post k1!",
            "",
            "All threads exited.",
        ])
        self.assertNotIn(auth, r.stdout)

        reqs = self.svc.requests
        self.assertEqual([(q.method, q.target) for q in reqs], [("POST", COMMENTS)] * 2)
        self.assertEqual([q.body.decode() for q in reqs],
                         [body1 + "s%2Bk%26e%25y%3D1", body2 + "s%2Bk%26e%25y%3D1"])
        for q in reqs:
            self.assertEqual(q.header_values("Content-Type"), ["application/x-www-form-urlencoded"])
            self.assertEqual(q.header_values("Content-Length"), [str(len(q.body))])
            self.assertEqual(q.header_values("User-Agent"), ["gagfetch-test"])


class FailingFinderTest(FinderTestCase):
    def test_error_status_on_the_second_page_ends_the_finder(self):
        self.svc.posts_pages(HOT, {
            "": posts_page([make_post("p1", {"image700": self.media("p1")})], "p2"),
            "p2": Response(500, {"error": "boom"}),
        })
        r = self.run_failing_listing()
        self.assertEqual(r.summary_counts, {"found": 1, "pages": 1})
        self.assertEqual(r.lines, [
            "Getting data from " + self.address(HOT + "?"),
            "Found (for post p1): " + self.media("p1"),
            "Media urls found so far: 1",
            "Finding next set for URLs for default for 9gag_hot...",
            "Getting data from " + self.address(HOT + "?p2"),
            "HTTPError: 500 Internal Server Error (%s)" % self.address(HOT + "?p2"),
            "",
            "All threads exited.",
        ])
        self.assertEqual([q.target for q in self.svc.requests], [HOT + "?", HOT + "?p2"])

    def test_malformed_first_page_ends_the_finder(self):
        post = make_post("p1", {"image700": self.media("p1")})
        found = "Found (for post p1): " + self.media("p1")

        def page(**data):
            doc = posts_page([post])
            doc["data"].update(data)
            return doc

        cases = [
            ("not JSON", Response.invalid_json(), []),
            ("no posts", {"data": {"nextCursor": "x"}}, []),
            ("posts not an array", {"data": {"posts": {}}}, []),
            ("post without images", posts_page([{"id": "p0"}]), []),
            ("cursor a number", page(nextCursor=5), [found]),
            ("cursor null", page(nextCursor=None), [found]),
        ]
        for label, response, before in cases:
            with self.subTest(label):
                self.svc.clear_requests()
                self.svc.posts_pages(HOT, {"": response})
                r = self.run_failing_listing()
                self.assertEqual(len(r.lines), 4 + len(before), r.describe())
                self.assertEqual(r.lines[:1 + len(before)],
                                 ["Getting data from " + self.address(HOT + "?")] + before)
                self.assertRegex(r.lines[-3], r"^\w+: .+ \(%s\)$" % re.escape(self.address(HOT + "?")))
                self.assertEqual(r.lines[-2:], ["", "All threads exited."])
                self.assertEqual(len(self.svc.requests), 1)

    def test_stalled_first_page_times_out(self):
        page = posts_page([make_post("p1", {"image700": self.media("p1")})])
        for fault in ("stall", "no_response"):
            with self.subTest(fault=fault):
                self.svc.posts_pages(HOT, {"": Response(body=page, fault=fault, fault_arg=10)})
                t0 = time.monotonic()
                r = self.run_failing_listing(timeout=20, read_timeout=1)
                self.assertLess(time.monotonic() - t0, 6, r.describe())
                self.assertEqual(len(r.lines), 4, r.describe())
                self.assertEqual(r.lines[0], "Getting data from " + self.address(HOT + "?"))
                self.assertRegex(r.lines[1], r"^TimeoutError: .* \(%s\)$" % re.escape(self.address(HOT + "?")))
                self.assertEqual(r.lines[2:], ["", "All threads exited."])


if __name__ == "__main__":
    unittest.main()

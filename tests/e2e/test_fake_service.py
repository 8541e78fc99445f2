"""Self-tests of the fake service, with a verifying TLS client from the standard library."""

import gzip
import http.client
import json
import os
import socket
import ssl
import tempfile
import time
import unittest

from fake_service import FakeService, Feed, Response, make_post, posts_page
from harness import base_config, config_text


class FakeServiceTest(unittest.TestCase):
    def setUp(self):
        self.svc = FakeService().start()
        self.addCleanup(self.svc.stop)
        self.ctx = ssl.create_default_context(cafile=self.svc.ca_file)

    def conn(self, timeout=5):
        c = http.client.HTTPSConnection("127.0.0.1", self.svc.port, context=self.ctx,
                                        timeout=timeout)
        self.addCleanup(c.close)
        return c

    def get(self, target, method="GET", body=None, headers=None, timeout=5):
        c = self.conn(timeout)
        c.request(method, target, body=body, headers=headers or {})
        r = c.getresponse()
        return r, r.read()

    def test_posts_pages_by_cursor(self):
        page1 = posts_page([make_post("p1", {"image700": self.svc.url("/m/p1_700.jpg")})],
                           "after%3Dab%2Ccd")
        self.svc.posts_pages("/v1/group-posts/type/hot", {"": page1, "after=ab,cd": {"data": {}}})
        r, body = self.get("/v1/group-posts/type/hot?")
        self.assertEqual(r.status, 200)
        self.assertEqual(json.loads(body), page1)
        r, body = self.get("/v1/group-posts/type/hot?after=ab,cd", method="POST", body=b"")
        self.assertEqual((r.status, json.loads(body)), (200, {"data": {}}))
        r, body = self.get("/v1/group-posts/type/hot?nope")
        self.assertEqual(r.status, 404)
        self.assertEqual(json.loads(body)["cursor"], "nope")
        reqs = self.svc.requests_to("/v1/group-posts/type/hot")
        self.assertEqual([(q.method, q.query, q.has_query) for q in reqs],
                         [("GET", "", True), ("POST", "after=ab,cd", True), ("GET", "nope", True)])

    def test_feed_cursors_survive_new_posts_at_the_top(self):
        path = "/v1/group-posts/type/hot"
        posts = [make_post("p%d" % i, {"image700": self.svc.url("/m/p%d_700.jpg" % i)})
                 for i in range(1, 6)]
        feed = self.svc.feed(path, posts, 2)

        def page(query, method="GET"):
            r, body = self.get(path + "?" + query, method=method, body=b"" if method == "POST" else None)
            self.assertEqual(r.status, 200, body)
            data = json.loads(body)["data"]
            return [p["id"] for p in data["posts"]], data.get("nextCursor")

        self.assertEqual(page(""), (["p1", "p2"], "after%3Dp2"))
        # New posts at the top move the first page, not the pages after a post.
        posts[:0] = [make_post("n1", {}), make_post("n2", {})]
        self.assertEqual(page("after=p2"), (["p3", "p4"], "after%3Dp4"))
        self.assertEqual(page("after=p2", method="POST"), (["p3", "p4"], "after%3Dp4"))
        self.assertEqual(page("after=p4"), (["p5"], None))  # the last page has no cursor
        self.assertEqual(page(""), (["n1", "n2"], "after%3Dn2"))
        self.assertEqual(page("after=p3"), (["p4", "p5"], None))
        self.assertEqual(page("after=p5"), ([], None))
        # The cursor goes out decoded; sent as the service gave it, it names no post.
        for unknown in ("after=gone", "c=2", "after%3Dp2"):
            r, body = self.get(path + "?" + unknown)
            self.assertEqual((r.status, json.loads(body)["cursor"]), (404, unknown))
        # A fault answers its query in place of the page, once per listed response.
        feed.faults["after=p2"] = [Response(500, b"busy")]
        r, _ = self.get(path + "?after=p2")
        self.assertEqual(r.status, 500)
        self.assertEqual(page("after=p2"), (["p3", "p4"], "after%3Dp4"))
        self.assertEqual(Feed.cursor_after("p2"), "after=p2")
        self.assertEqual(feed.queries(), ["", "after=p2", "after=p2", "after=p4", "", "after=p3",
                                          "after=p5", "after=gone", "c=2", "after%3Dp2", "after=p2",
                                          "after=p2"])

    def test_feed_deletions_loops_and_posts_at_the_top(self):
        path = "/v1/group-posts/type/hot"
        posts = [make_post("p%d" % i, {}) for i in range(1, 7)]
        feed = self.svc.feed(path, posts, 2)

        def page(query):
            r, body = self.get(path + "?" + query)
            if r.status != 200:
                return r.status
            data = json.loads(body)["data"]
            return [p["id"] for p in data["posts"]], data.get("nextCursor")

        feed.add_at_top([make_post("n1", {}), make_post("n2", {})])
        self.assertEqual(page(""), (["n1", "n2"], "after%3Dn2"))
        self.assertEqual(feed.remove("p2")["id"], "p2")
        self.assertEqual(page("after=p2"), 404)  # a cursor that named the deleted post
        self.assertEqual(page("after=p1"), (["p3", "p4"], "after%3Dp4"))
        with self.assertRaises(KeyError):
            feed.remove("p2")
        feed.loop_back("after=p4", "n2")
        self.assertEqual(page("after=p4"), (["p5", "p6"], "after%3Dn2"))
        self.assertEqual(page("after=n2"), (["p1", "p3"], "after%3Dp3"))

    def test_media_that_fail_for_a_while_then_recover(self):
        url = self.svc.add_media("/m/f_700.jpg", b"data", failures=2)
        self.assertEqual(url, self.svc.url("/m/f_700.jpg"))
        got = [self.get("/m/f_700.jpg") for _ in range(3)]
        self.assertEqual([(r.status, body) for r, body in got][2], (200, b"data"))
        self.assertEqual([r.status for r, _ in got], [503, 503, 200])
        self.svc.add_media("/m/f_700.jpg", b"data", failures=1, failure=Response(500, b"x"))
        self.assertEqual([self.get("/m/f_700.jpg")[0].status for _ in range(2)], [500, 200])

    def test_absolute_form_target(self):
        self.svc.add_media("/media/a_big.jpg", b"\x00jpegdata\xff")
        url = self.svc.media_url("/media/a_big.jpg") + "?x=1"
        r, body = self.get(url)
        self.assertEqual((r.status, body), (200, b"\x00jpegdata\xff"))
        self.assertEqual(r.getheader("Content-Type"), "application/octet-stream")
        [req] = self.svc.requests
        self.assertEqual(req.target, url)
        self.assertEqual((req.path, req.query, req.authority),
                         ("/media/a_big.jpg", "x=1", self.svc.host))

    def test_header_order_and_duplicates_recorded(self):
        self.svc.route("GET", "/h", Response(204))
        c = self.conn()
        c.putrequest("GET", "/h", skip_host=True, skip_accept_encoding=True)
        for name, value in [("X-B", "2"), ("host", self.svc.host), ("X-A", "1"),
                            ("Cookie", "a=1"), ("Cookie", "b=2")]:
            c.putheader(name, value)
        c.endheaders()
        c.getresponse().read()
        [req] = self.svc.requests
        self.assertEqual(req.headers, [("X-B", "2"), ("host", self.svc.host), ("X-A", "1"),
                                       ("Cookie", "a=1"), ("Cookie", "b=2")])
        self.assertEqual(req.header_values("cookie"), ["a=1", "b=2"])

    def test_gzip_body(self):
        self.svc.route("GET", "/z", Response(body={"a": [1, 2]}, gzip=True))
        r, body = self.get("/z")
        self.assertEqual(r.getheader("Content-Encoding"), "gzip")
        self.assertEqual(int(r.getheader("Content-Length")), len(body))
        self.assertEqual(json.loads(gzip.decompress(body)), {"a": [1, 2]})

    def test_comment_pages_and_post_body_recorded(self):
        self.svc.comment_pages({"": {"payload": {"comments": []}}, "ab%2Fcd": {"payload": {}}})
        first = b"appId=a&count=50&type=hot&viewMode=list&postKey=k1&auth=s"
        later = b"appId=a&count=50&type=hot&next=ab%2Fcd&auth=s"
        hdrs = {"Content-Type": "application/x-www-form-urlencoded"}
        r, body = self.get("/v2/comment-list.json", "POST", first, hdrs)
        self.assertEqual(json.loads(body), {"payload": {"comments": []}})
        r, body = self.get("/v2/comment-list.json", "POST", later, hdrs)
        self.assertEqual(json.loads(body), {"payload": {}})
        reqs = self.svc.requests_to("/v2/comment-list.json")
        self.assertEqual([q.body for q in reqs], [first, later])
        self.assertEqual(reqs[1].form_dict()["next"], "ab%2Fcd")

    def test_reset_fault_fails_the_client(self):
        self.svc.add_media("/m/r.jpg", b"x" * 10000, fault="reset")
        c = self.conn()
        c.request("GET", "/m/r.jpg")
        r = c.getresponse()
        self.assertEqual(r.getheader("Content-Length"), "10000")
        with self.assertRaises((ConnectionResetError, http.client.IncompleteRead, ssl.SSLError)):
            r.read()

    def test_stall_hits_client_timeout_and_stop_is_quick(self):
        self.svc.add_media("/m/s.jpg", b"y" * 1000, fault="stall", fault_arg=10)
        c = self.conn(timeout=0.5)
        c.request("GET", "/m/s.jpg")
        r = c.getresponse()
        t0 = time.monotonic()
        with self.assertRaises((socket.timeout, TimeoutError)):
            r.read()
        self.assertLess(time.monotonic() - t0, 3)
        t0 = time.monotonic()
        self.svc.stop()  # the handler is still stalling (stall_seconds is 30)
        self.assertLess(time.monotonic() - t0, 2)

    def test_new_connection_per_client_connection_and_keep_alive(self):
        self.svc.add_media("/m/1.jpg", b"one")
        for _ in range(2):
            r, body = self.get(self.svc.media_url("/m/1.jpg"),
                               headers={"Connection": "close"})
            self.assertEqual(r.getheader("Connection"), "close")
        c = self.conn()
        for _ in range(2):
            c.request("GET", "/m/1.jpg")
            self.assertEqual(c.getresponse().read(), b"one")
        self.assertEqual(self.svc.connections_accepted, 3)
        self.assertEqual([q.connection_id for q in self.svc.requests], [1, 2, 3, 3])

    def test_kept_connections_closed_without_notice(self):
        self.svc.add_media("/m/k.jpg", b"kept")
        with self.assertRaises(ValueError):
            self.svc.close_kept_connections("reset", "answer")
        for how in FakeService.CLOSE_HOW:
            for when in FakeService.CLOSE_WHEN:
                if (how, when) == ("reset", "answer"):
                    continue
                with self.subTest(how=how, when=when):
                    self.svc.clear_requests()
                    self.svc.close_kept_connections(how, when)
                    # A socket that tells a TLS close alert from a bare end of the stream.
                    s = self.ctx.wrap_socket(socket.create_connection(("127.0.0.1", self.svc.port), 5),
                                             server_hostname="127.0.0.1", suppress_ragged_eofs=False)
                    self.addCleanup(s.close)
                    f = s.makefile("rb")
                    request = b"GET /m/k.jpg HTTP/1.1\r\nHost: %s\r\n\r\n" % self.svc.host.encode()
                    s.sendall(request)
                    head = []
                    while head[-1:] != [b"\r\n"]:
                        head.append(f.readline())
                    self.assertEqual(head[0], b"HTTP/1.1 200 OK\r\n")
                    self.assertIn(b"Content-Length: 4\r\n", head)
                    self.assertFalse([h for h in head if h.lower().startswith(b"connection:")])
                    self.assertEqual(f.read(4), b"kept")
                    if when == "request":
                        s.sendall(request)
                    if how == "close_notify":
                        self.assertEqual(f.read(), b"")
                    else:
                        with self.assertRaises((ssl.SSLEOFError, ConnectionResetError)):
                            f.read()
                    want = [False] if when == "answer" else [False, True]
                    self.svc.wait_for_requests("/m/k.jpg", len(want))
                    self.assertEqual([q.dropped for q in self.svc.requests], want)
                    self.assertEqual(len({q.connection_id for q in self.svc.requests}), 1)

    def test_config_text(self):
        with tempfile.TemporaryDirectory() as tmp:
            values = base_config(tmp, self.svc, token='a"b\\c', sleeptime=0.5, overwrite=None)
            text = config_text(values)
            self.assertTrue(os.path.isdir(os.path.join(tmp, "root")))
        self.assertIn('headers = {\n    "User-Agent": "gagfetch-test",\n}\n', text)
        self.assertIn('token = "a\\"b\\\\c"\n', text)
        self.assertIn("sleeptime = 0.5\n", text)
        self.assertIn("should_save = False\n", text)
        self.assertIn('site_host = "%s"\n' % self.svc.host, text)
        self.assertNotIn("overwrite", text)


if __name__ == "__main__":
    unittest.main()

"""End-to-end tests of the `proxy` and `limit_rate` keys: list requests and downloads through a
CONNECT proxy (and the environment's proxy variables without the key), a proxy that fails
them, the proxy's password kept out of every message, values refused at their line, and the
downloads of all savers held together under one rate."""

import os
import re
import socket
import time
import unittest

from connect_proxy import ConnectProxy
from fake_service import make_post, posts_page
from harness import E2ETestCase, Raw, base_config, config_text

HOT = "/v1/group-posts/type/hot"
FOLDER = "root/9gag_hot"
PASSWORD = "pa55-W0rd"
CREDENTIALS = "jo:" + PASSWORD


def body_of(name: str, size: int) -> bytes:
    unit = name.encode() + b"\x00\r\n\xff"
    return (unit * (size // len(unit) + 1))[:size]


def closed_port() -> int:
    with socket.socket() as probe:
        probe.bind(("127.0.0.1", 0))
        return probe.getsockname()[1]


def clean_env(**extra) -> dict:
    """The environment without any proxy variable, plus `extra`."""
    env = {k: v for k, v in os.environ.items() if not k.lower().endswith("_proxy")}
    env.update(extra)
    return env


class ProxyRateCase(E2ETestCase):
    @property
    def list_host(self) -> str:
        return self.svc.host  # 127.0.0.1:port

    @property
    def media_host(self) -> str:
        # Another name of the service (its certificate holds both), so that a proxy can tell a
        # download's tunnel from a list request's.
        return "localhost:%d" % self.svc.port

    def serve_media(self, sizes: dict) -> dict:
        """One post per medium on the first page; gives saved name -> body."""
        saved, posts = {}, []
        for i, (name, size) in enumerate(sizes.items()):
            data = body_of(name, size)
            path = "/m/%s_700.jpg" % name
            self.svc.add_media(path, data)
            posts.append(make_post("p%d" % i, {"image700": "https://%s%s" % (self.media_host, path)}))
            saved[name + ".jpg"] = data
        self.svc.posts_pages(HOT, {"": posts_page(posts)})
        return saved

    def save_config(self, **overrides) -> str:
        values = dict(should_save=True, max_save_workers=2, retries=0)
        values.update(overrides)
        return self.config(**values)

    def files(self) -> dict:
        folder = os.path.join(self.root, "9gag_hot")
        out = {}
        for name in os.listdir(folder):
            with open(os.path.join(folder, name), "rb") as f:
                out[name] = f.read()
        return out

    def start_proxy(self, **kw) -> ConnectProxy:
        proxy = ConnectProxy(**kw).start()
        self.addCleanup(proxy.stop)
        return proxy

    def assertNoPassword(self, r) -> None:
        for text in (r.stdout, r.stderr):
            self.assertNotIn(PASSWORD, text, r.describe())
            self.assertNotIn(PASSWORD.replace("-", "%2D"), text, r.describe())


class ProxyTest(ProxyRateCase):
    def test_list_requests_and_downloads_go_through_the_configured_proxy(self):
        saved = self.serve_media({"a1": 3000, "b2": 5000})
        proxy = self.start_proxy(credentials=CREDENTIALS)
        # The key beats the environment: neither its proxy (closed) nor its exceptions apply.
        env = clean_env(https_proxy="http://127.0.0.1:%d" % closed_port(), no_proxy="*")
        r = self.run_app(self.save_config(proxy=proxy.url()), env=env)
        self.assertEqual(r.status, 0, r.describe())
        self.assertEqual(self.files(), saved)
        seen = proxy.seen()
        self.assertEqual(seen.count(self.list_host), 1, seen)
        self.assertEqual(seen.count(self.media_host), 2, seen)  # a new connection per file
        self.assertEqual(len(seen), 3, seen)
        self.assertTrue(all(a is not None and a.startswith("Basic ") for a in proxy.authorizations),
                        proxy.authorizations)
        # Through the tunnel the service sees the requests as ever.
        self.assertEqual(sorted(q.path for q in self.svc.requests), sorted([HOT, "/m/a1_700.jpg", "/m/b2_700.jpg"]))
        self.assertNoPassword(r)

    def test_without_the_key_the_environment_proxy_takes_list_requests_only(self):
        saved = self.serve_media({"a1": 3000})
        proxy = self.start_proxy()
        r = self.run_app(self.save_config(), env=clean_env(https_proxy=proxy.url()))
        self.assertEqual(r.status, 0, r.describe())
        self.assertEqual(self.files(), saved)
        # Downloads go straight to their hosts, as they always have.
        self.assertEqual(proxy.seen(), [self.list_host])

    def test_a_proxy_that_fails_is_a_connection_failure_that_never_shows_the_password(self):
        port = closed_port()
        cases = [
            # (what, proxy, where the failure shows)
            ("refused connection", "http://%s@127.0.0.1:%d" % (CREDENTIALS, port), "list"),
            ("wrong password", None, "list"),
            ("tunnel refused to the media host", None, "media"),
        ]
        for what, url, where in cases:
            with self.subTest(what):
                self.svc.clear_requests()
                self.serve_media({"a1": 3000})
                if url is None:
                    if what == "wrong password":
                        proxy = self.start_proxy(credentials="jo:other")
                        url = "http://%s@127.0.0.1:%d" % (CREDENTIALS, proxy.port)
                    else:
                        proxy = self.start_proxy(credentials=CREDENTIALS, refuse=[self.media_host])
                        url = proxy.url()
                r = self.run_app(self.save_config(proxy=url, retries=1), env=clean_env())
                self.assertNotEqual(r.status, 0, r.describe())
                self.assertNoPassword(r)
                if where == "list":
                    self.assertEqual(self.svc.requests, [])
                    self.assertRegex(r.stderr, r"(?m)^gagfetch: Retrying https://%s%s.* \(attempt 2 of 2\): "
                                               r"ConnectionError: " % (re.escape(self.list_host), HOT))
                else:
                    self.assertEqual([q.path for q in self.svc.requests], [HOT])
                    lines = r.lines
                    i = lines.index("Could not write to " + FOLDER)
                    self.assertRegex(lines[i + 1], r"^ConnectionError: \S.*\(https://%s/m/a1_700\.jpg\)$"
                                     % re.escape(self.media_host))
                    self.assertNotIn("a1.jpg", self.files())


class ProxyValuesTest(ProxyRateCase):
    def test_bad_values_are_refused_at_their_line_without_showing_them(self):
        cases = [
            ("proxy", "ftp://%s@proxy.test:21" % CREDENTIALS,
             "'proxy' must start with http://, https://, socks5:// or socks5h://, such as \"http://proxy.example:3128\""),
            ("proxy", "http://%s@:3128" % CREDENTIALS, "'proxy' names no host"),
            ("proxy", "socks5h://%s@" % CREDENTIALS, "'proxy' names no host"),
            ("proxy", Raw('"http://%s@proxy.test\\x01:3128"' % CREDENTIALS),
             "'proxy' holds a line break or a control character"),
            ("proxy", Raw('"http://%s@proxy.test\\n:3128"' % CREDENTIALS),
             "'proxy' holds a line break or a NUL character"),
            ("limit_rate", -1, None),
            ("limit_rate", "16X", None),
            ("limit_rate", "-5k", None),
            ("limit_rate", "k", None),
            ("limit_rate", 1.5, None),
            ("limit_rate", "1025G", None),
        ]
        rate_message = ("'limit_rate' must be 0 (no limit) or bytes per second, in digits or as a quoted text "
                        "with k, M or G for 1024, 1048576 or 1073741824 bytes, such as \"512k\" or \"16M\", "
                        "up to 1024G")
        for key, value, message in cases:
            with self.subTest(key=key, value=value):
                values = base_config(self.tmp, self.svc, should_save=True)
                values[key] = value
                text = config_text(values)
                path = os.path.join(self.tmp, "bad.txt")
                with open(path, "w", encoding="utf-8") as f:
                    f.write(text)
                line = next(i for i, l in enumerate(text.splitlines(), 1) if l.startswith(key + " ="))
                r = self.run_app(path, timeout=30)
                self.assertEqual(r.status, 1, r.describe())
                self.assertEqual(r.stderr, "gagfetch: error: %s:%d: %s\n" % (path, line, message or rate_message))
                self.assertNoPassword(r)
                self.assertEqual(self.svc.requests, [])


class RateLimitTest(ProxyRateCase):
    def test_savers_share_one_rate(self):
        # 16 MiB at 8 MiB/s over two savers: the pair, not each saver, is held to the rate, so
        # the downloads take at least about 2 s (less the limiter's burst of 25 ms). The upper
        # side of the measurement is in bench/limit_rate.py.
        saved = self.serve_media({"a1": 8 << 20, "b2": 8 << 20})
        start = time.monotonic()
        r = self.run_app(self.save_config(limit_rate="8M", max_save_workers=2), timeout=120)
        took = time.monotonic() - start
        self.assertEqual(r.status, 0, r.describe())
        self.assertEqual(self.files(), saved)
        self.assertGreaterEqual(took, 1.8, r.describe())

    def test_waiting_for_the_rate_is_no_silence_of_the_server(self):
        # A piece of the body (a TLS record, up to 16 KiB) waits up to 4 s for its share at
        # 4 KiB/s, far longer than read_timeout: the download still ends whole.
        saved = self.serve_media({"slow": 24 << 10})
        start = time.monotonic()
        r = self.run_app(self.save_config(limit_rate="4k", read_timeout=1, max_save_workers=1), timeout=120)
        took = time.monotonic() - start
        self.assertEqual(r.status, 0, r.describe())
        self.assertEqual(self.files(), saved)
        self.assertGreaterEqual(took, 5.5, r.describe())

    def test_a_second_ctrl_c_ends_a_wait_for_the_rate_at_once(self):
        # 2 MiB at 1 KiB/s would take weeks; the abort must not wait for the allowance.
        self.serve_media({"a1": 2 << 20, "b2": 2 << 20})
        p = self.start_app(self.save_config(limit_rate="1k", read_timeout=1000))
        self.svc.wait_for_requests(None, 3, timeout=20)  # the list and both media
        p.interrupt()
        p.read_until("Requesting stop on all threads...", timeout=20)
        p.interrupt()
        r = p.wait(20)
        self.assertEqual(r.status, 130, r.describe())
        self.assertEqual(self.files(), {})


if __name__ == "__main__":
    unittest.main()

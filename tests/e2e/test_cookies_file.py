"""The login cookies taken from a cookies file (the cookies_file key): the saved posts are listed
with only the file, the keys win over it, an expired cookie is told and not used, a file that
cannot be read ends the program before any request, and no cookie value is ever shown."""

import os
import unittest

from fake_service import Response, make_post, posts_page
from harness import E2ETestCase

SAVED = "/v1/user-posts/username/jo/type/saved"
PHP = "php-from-file-5ecret"
SESSION = "sess-from-file-5ecret"
# 2001-09-09 01:46:40 UTC, long gone; and a time far ahead.
EXPIRED = 1000000000
FUTURE = 4000000000


def cookie_line(domain, name, value, expiry=FUTURE, subdomains="FALSE", http_only=False):
    return "%s%s\t%s\t/\tTRUE\t%d\t%s\t%s\n" % (
        "#HttpOnly_" if http_only else "", domain, subdomains, expiry, name, value)


class CookiesFileTest(E2ETestCase):
    def setUp(self):
        super().setUp()
        # The service answers the saved posts only to the login cookies of the file.
        page = posts_page([make_post("p1", {"image700": self.svc.url("/m/p1.jpg")})])

        def respond(req):
            if req.header_values("Cookie") == ["PHPSESSID=%s;session=%s" % (PHP, SESSION)]:
                return page
            return Response(403, {"error": "not signed in"})

        self.svc.route("POST", SAVED, respond)
        self.svc.route("GET", SAVED, respond)

    def site(self):
        """The site host as a cookie names it: without the port."""
        return self.svc.host.rsplit(":", 1)[0]

    def cookies(self, text, name="cookies.txt"):
        path = os.path.join(self.tmp, name)
        with open(path, "w", encoding="utf-8", newline="") as f:
            f.write(text)
        return path

    def good_cookies(self):
        return self.cookies("# Netscape HTTP Cookie File\n\n" +
                            cookie_line(self.site(), "PHPSESSID", PHP) +
                            cookie_line(self.site(), "session", SESSION, expiry=0, http_only=True) +
                            cookie_line(".example.com", "session", "other-site", subdomains="TRUE"))

    def saved_config(self, **overrides):
        values = dict(gag_type="USER_SAVED", token="jo", PHPSESSID="", session="")
        values.update(overrides)
        return self.config(**values)

    def assert_listed(self, r):
        self.assertEqual(r.status, 0, r.describe())
        self.assertEqual(r.lines[-3:], ["Done finding media URLs for user_saved/jo!", "", "All threads exited."],
                         r.describe())

    def assert_refused(self, r):
        self.assertEqual(r.status, 3, r.describe())
        self.assertIn("gagfetch: listing stopped early: HTTPError: 403", r.stderr, r.describe())

    def assert_no_secret(self, *texts):
        for text in texts:
            for secret in (PHP, SESSION, "other-site"):
                self.assertNotIn(secret, text)

    def test_the_saved_posts_are_listed_with_only_a_cookies_file(self):
        log = os.path.join(self.tmp, "run.log")
        r = self.run_app(self.saved_config(cookies_file=self.good_cookies()), args=["--log-file", log], timeout=30)
        self.assert_listed(r)
        self.assertEqual(r.other_stderr, "", r.describe())
        [q] = self.svc.requests_to(SAVED)
        self.assertEqual(q.header_values("Cookie"), ["PHPSESSID=%s;session=%s" % (PHP, SESSION)])
        with open(log, encoding="utf-8") as f:
            self.assert_no_secret(r.stdout, r.stderr, f.read())

        self.svc.clear_requests()
        r = self.run_app(self.saved_config(), timeout=30)
        self.assert_refused(r)
        [q] = self.svc.requests_to(SAVED)
        self.assertEqual(q.header_values("Cookie"), ["PHPSESSID=;session="])

    def test_the_keys_the_environment_and_o_beat_the_file(self):
        cookies = self.good_cookies()
        cases = [  # (keys of the file, environment, -o, the Cookie header sent)
            ({"PHPSESSID": "key-php"}, {}, [], "PHPSESSID=key-php;session=" + SESSION),
            ({"session": "key-sess"}, {}, [], "PHPSESSID=%s;session=key-sess" % PHP),
            ({}, {"GAGFETCH_SESSION": "env-sess"}, [], "PHPSESSID=%s;session=env-sess" % PHP),
            ({}, {}, ["-o", "PHPSESSID=o-php"], "PHPSESSID=o-php;session=" + SESSION),
            # The key itself may come from -o.
            ({"cookies_file": None}, {}, ["-o", "cookies_file=" + cookies], "PHPSESSID=%s;session=%s" % (PHP, SESSION)),
        ]
        for keys, environment, args, header in cases:
            with self.subTest(keys=keys, environment=environment, args=args):
                self.svc.clear_requests()
                values = dict(cookies_file=cookies)
                values.update(keys)
                env = dict(os.environ)
                env.update(environment)
                self.run_app(self.saved_config(**values), args=args, env=env, timeout=30)
                [q] = self.svc.requests_to(SAVED)
                self.assertEqual(q.header_values("Cookie"), [header])

    def test_an_expired_cookie_is_told_once_and_not_used(self):
        path = self.cookies(cookie_line(self.site(), "PHPSESSID", PHP) +
                            "\r\n" +
                            cookie_line("." + self.site(), "session", SESSION, expiry=EXPIRED, http_only=True))
        r = self.run_app(self.saved_config(cookies_file=path), timeout=30)
        self.assert_refused(r)
        warning = ("gagfetch: warning: %s:3: cookie 'session' of .%s expired on 2001-09-09 01:46:40 UTC; "
                   "it is not used" % (path, self.site()))
        # Read twice (at the start and when the run begins), told once.
        self.assertEqual(r.other_stderr.splitlines(), [warning], r.describe())
        [q] = self.svc.requests_to(SAVED)
        self.assertEqual(q.header_values("Cookie"), ["PHPSESSID=%s;session=" % PHP])
        self.assert_no_secret(r.stdout, r.stderr)

    def test_a_broken_line_is_told_and_skipped(self):
        path = self.cookies("%s FALSE / TRUE 0 session %s\n" % (self.site(), SESSION) +
                            cookie_line(self.site(), "PHPSESSID", PHP) +
                            cookie_line(self.site(), "session", SESSION))
        r = self.run_app(self.saved_config(cookies_file=path), timeout=30)
        self.assert_listed(r)
        self.assertEqual(r.other_stderr.splitlines(), [
            "gagfetch: warning: %s:1: not a cookie line: 1 field where 7 separated by tabs are expected; "
            "the line is skipped" % path], r.describe())
        self.assert_no_secret(r.stdout, r.stderr)

    def test_a_cookies_file_that_cannot_be_read_ends_the_program_before_any_request(self):
        fifo = os.path.join(self.tmp, "fifo")
        os.mkfifo(fifo)
        missing = os.path.join(self.tmp, "missing.txt")
        for path, why in [(missing, "No such file or directory"), (self.tmp, "Is a directory"),
                          (fifo, "not a regular file"), ("/dev/zero", "not a regular file")]:
            with self.subTest(path=path):
                self.svc.clear_requests()
                # Refused even though both keys hold a value.
                r = self.run_app(self.saved_config(cookies_file=path, PHPSESSID="k", session="k"), timeout=30)
                self.assertEqual(r.status, 1, r.describe())
                self.assertEqual(r.stdout, "", r.describe())
                self.assertEqual(r.stderr, "gagfetch: error: %s: %s\n" % (path, why))
                self.assertEqual(self.svc.requests, [])
        # A fault of the configuration itself is told first.
        r = self.run_app(self.saved_config(cookies_file=missing, sleeptime=None), timeout=30)
        self.assertEqual(r.status, 1, r.describe())
        self.assertEqual(r.stderr, "gagfetch: error: %s: missing key 'sleeptime'\n" % os.path.join(self.tmp, "config.txt"))


if __name__ == "__main__":
    unittest.main()

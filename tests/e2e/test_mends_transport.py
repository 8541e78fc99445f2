"""End-to-end tests of the transport's own guards: with reuse_connections = True a body is only
ever the answer to its own request, whatever a server sends between answers; a name that does
not resolve is tried again; a Retry-After of 0 or of a date gone by keeps the own backoff."""

import os
import re
import unittest

from fake_service import Response
import test_saving

FOLDER = test_saving.FOLDER
RETRYING = re.compile(r"^gagfetch: Retrying (?P<url>\S+) in (?P<delay>\d+) s "
                      r"\(attempt (?P<n>\d+) of (?P<of>\d+)\): (?P<why>.+)$")


def answer(data: bytes) -> bytes:
    """A whole HTTP response carrying `data`, as a server might send it unasked."""
    return (b"HTTP/1.1 200 OK\r\nContent-Type: application/octet-stream\r\n"
            b"Content-Length: %d\r\n\r\n" % len(data)) + data


class KeptConnectionTest(test_saving.SavingTestCase):
    reuse_connections = True

    def serve(self, count: int, after=None) -> dict:
        """`count` files on one page; `after(data)` gives the bytes the server sends after each
        answer. Gives {address: (file name, bytes)}."""
        media = {}
        for i in range(count):
            name = "k%02d" % i
            data = test_saving.body_of(name)
            url = self.svc.add_media("/m/%s_big.jpg" % name, data,
                                     after=after(data) if after else b"")
            media[url] = (name + ".jpg", data)
        self.one_page(list(media))
        return media

    def check_own_bytes(self, r, media: dict, tmp=None) -> None:
        self.assertEqual(r.status, 0, r.describe())
        self.assertEqual(sorted(line for line in r.lines if line.startswith("Written ")),
                         sorted(test_saving.written(name) for name, _ in media.values()),
                         r.describe())
        self.assertEqual(test_saving.listing(self.media_folder(tmp)),
                         {name: data for name, data in media.values()}, r.describe())

    def test_bytes_after_an_answer_never_reach_another_file(self):
        # One saver, so that every address after the first meets what the server sent after
        # the answer before it. `sleeptime` gives that time to arrive before the next request,
        # as it has in a real run; without it, the stray bytes may still be on the way.
        cases = [
            ("a stray line break", lambda data: b"\r\n", 0.3),
            ("a stray line break, no pause", lambda data: b"\r\n", 0),
            ("a whole unasked-for answer", answer, 0.3),
        ]
        for i, (label, after, sleeptime) in enumerate(cases):
            with self.subTest(label):
                tmp = os.path.join(self.tmp, "case%d" % i)
                media = self.serve(4, after)
                r = self.run_app(self.save_config(tmp, max_save_workers=1, sleeptime=sleeptime))
                self.check_own_bytes(r, media, tmp)

    def test_an_answer_garbled_on_a_kept_connection_is_asked_again_on_a_new_one(self):
        # Bytes that arrive only once the next request is out cannot be told from its answer's
        # start: the request fails before any status line, and is sent once more.
        media = self.serve(4)
        self.svc.prefix_kept_answers(b"\r\n")
        r = self.run_app(self.save_config(max_save_workers=1))
        self.check_own_bytes(r, media)
        # The first address had a new connection; each later one went first to the kept
        # connection, got the garbled answer there, and was asked again on a new one.
        got = self.media_requests()
        tries = sorted(len([q for q in got if q.target == url]) for url in media)
        self.assertEqual(tries, [1] + [2] * (len(media) - 1), [(q.target, q.connection_id) for q in got])


class RetryDecisionTest(test_saving.SavingTestCase):
    def retry_lines(self, r):
        return [m.groupdict() for m in map(RETRYING.match, r.stderr.splitlines()) if m]

    def test_a_name_that_does_not_resolve_is_tried_again(self):
        url = "https://no-such-host.invalid/m/dns_700.jpg"
        self.one_page([url])
        r = self.run_app(self.save_config(retries=1), timeout=90)
        self.assertEqual(r.status, 3, r.describe())
        [line] = self.retry_lines(r)
        self.assertEqual((line["url"], line["delay"], line["n"], line["of"]), (url, "1", "2", "2"),
                         r.describe())
        self.assertRegex(line["why"], r"^(ConnectionError|TimeoutError): ", r.describe())

    def test_retry_after_zero_or_gone_by_keeps_the_backoff(self):
        for label, value in [("zero", "0"), ("a date gone by", "Thu, 01 Jan 1970 00:00:00 GMT")]:
            with self.subTest(label):
                path = "/m/busy_%s_700.jpg" % label.replace(" ", "_")
                url = self.svc.add_media(path, b"busy", status=503,
                                         headers=[("Retry-After", value)])
                self.one_page([url])
                with self.start_app(self.save_config(retries=1000)) as p:
                    self.svc.wait_for_requests(path, 2, timeout=30)
                    # The third attempt comes 2 s after the second; answering Retry-After
                    # with nothing sooner would have had it, and hundreds more, at once.
                    with self.assertRaises(AssertionError):
                        self.svc.wait_for_requests(path, 3, timeout=1.5)
                    self.svc.wait_for_requests(path, 3, timeout=30)
                    p.interrupt()
                    p.wait(30)
                delays = [line["delay"] for line in map(RETRYING.match, p.stderr.splitlines()) if line]
                self.assertEqual(delays[:2], ["1", "2"], p.stderr)


if __name__ == "__main__":
    unittest.main()

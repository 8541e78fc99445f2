"""End-to-end tests of the savers' connections: one new connection per address by default,
one kept connection per saver with reuse_connections = True, the same request either way, and
a kept connection that the server has closed never failing the next address. At the end, the
saving and soak tests run again with reuse on."""

import os
import re
import unittest

import test_saving
import test_soak

FOLDER = test_saving.FOLDER
WRITTEN = re.compile(r"^Written (\S+) to " + re.escape(FOLDER) + "$")


class ConnectionsTest(test_saving.SavingTestCase):
    def serve_files(self, count: int) -> dict:
        """`count` media files on the one host of the fake service, listed on one page;
        gives {address: (file name, bytes)}."""
        media = {}
        for i in range(count):
            name = "c%03d" % i
            url = self.svc.add_media("/m/%s_big.jpg" % name, test_saving.body_of(name))
            media[url] = (name + ".jpg", test_saving.body_of(name))
        self.one_page(list(media))
        return media

    def check_saved(self, result, media: dict, tmp: str) -> None:
        """Every address written whole, nothing failed."""
        self.assertEqual(result.status, 0, result.describe())
        self.assertNotIn("Could not write to " + FOLDER, result.lines, result.describe())
        written = sorted(m.group(1) for m in map(WRITTEN.match, result.lines) if m)
        self.assertEqual(written, sorted(name for name, _ in media.values()), result.describe())
        self.assertEqual(test_saving.listing(self.media_folder(tmp)),
                         {name: data for name, data in media.values()})

    def test_connections_per_address_or_per_saver(self):
        count, workers = 40, 3
        media = self.serve_files(count)
        for reuse in (None, False, True):
            with self.subTest(reuse_connections=reuse):
                tmp = os.path.join(self.tmp, "reuse-%s" % reuse)
                self.svc.clear_requests()
                r = self.run_app(self.save_config(tmp, max_save_workers=workers,
                                                  reuse_connections=reuse))
                self.check_saved(r, media, tmp)

                got = self.media_requests()
                self.assertEqual(sorted(q.target for q in got), sorted(media))
                for q in got:  # the same request whether or not the connection is new
                    self.assertEqual((q.method, q.version, q.headers, q.body),
                                     ("GET", "HTTP/1.1", [("Host", self.svc.host),
                                                          ("Accept-Encoding", "identity")], b""))
                [listreq] = self.svc.requests_to(test_saving.HOT)
                connections = {q.connection_id for q in got}
                self.assertNotIn(listreq.connection_id, connections)
                if reuse:
                    self.assertLessEqual(len(connections), workers)
                else:
                    self.assertEqual(len(connections), count)

    def test_a_kept_connection_the_server_closed_does_not_fail_the_next_address(self):
        # One saver, so that every address after the first goes to a connection the server
        # has closed, or closes as the request arrives (and libcurl must send it again).
        count = 8
        media = self.serve_files(count)
        cases = [("fin", "answer"), ("close_notify", "answer"),
                 ("fin", "request"), ("close_notify", "request"), ("reset", "request")]
        for how, when in cases:
            with self.subTest(how=how, when=when):
                tmp = os.path.join(self.tmp, "%s-%s" % (how, when))
                self.svc.clear_requests()
                self.svc.close_kept_connections(how, when)
                r = self.run_app(self.save_config(tmp, max_save_workers=1,
                                                  reuse_connections=True))
                self.check_saved(r, media, tmp)

                got = self.media_requests()
                answered = [q for q in got if not q.dropped]
                dropped = [q for q in got if q.dropped]
                self.assertEqual(sorted(q.target for q in answered), sorted(media))
                # No connection answered more than one request.
                self.assertEqual(len({q.connection_id for q in answered}), count)
                if when == "answer":
                    self.assertEqual(dropped, [])
                else:
                    # Every address after the first went first to the kept connection, which
                    # closed, and then again on a new one.
                    self.assertEqual(len(dropped), count - 1)
                    for q in dropped:
                        [again] = [a for a in answered if a.target == q.target]
                        self.assertGreater(again.connection_id, q.connection_id)
                        self.assertEqual(again.headers, q.headers)


# The saving and soak tests again, each saver keeping its connections.

class SavedFilesWithReuseTest(test_saving.SavedFilesTest):
    reuse_connections = True


class SkippedNamesWithReuseTest(test_saving.SkippedNamesTest):
    reuse_connections = True


class FailedDownloadsWithReuseTest(test_saving.FailedDownloadsTest):
    reuse_connections = True


class SaverLaunchWithReuseTest(test_saving.SaverLaunchTest):
    reuse_connections = True


class EndOfRunDialogueWithReuseTest(test_saving.EndOfRunDialogueTest):
    reuse_connections = True


class SoakWithReuseTest(test_soak.SoakTest):
    reuse_connections = True


if __name__ == "__main__":
    unittest.main()

"""Load: one page of thousands of posts saved by eight savers. Every address ends exactly one
way (written, skipped or failed), every file holds the served bytes, and the process keeps no
file descriptor or thread beyond its fixed set while it waits at the question."""

import os
import pathlib
import re

from fake_service import make_post, posts_page
from harness import E2ETestCase

POSTS = int(os.environ.get("GAGFETCH_LOAD_POSTS", "10000"))
SAVERS = 8


class LoadTest(E2ETestCase):
    def test_many_posts_each_address_ends_once(self):
        folder = "root/9gag_hot"
        media_dir = pathlib.Path(self.root) / "9gag_hot"
        removed_dir = pathlib.Path(self.root) / "9gag_hot_removed" / "old"
        media_dir.mkdir(parents=True)
        removed_dir.mkdir(parents=True)

        posts, expected_written, expected_skipped, expected_failed = [], {}, set(), set()
        for i in range(POSTS):
            path = "/m/p%05d_700.jpg" % i
            body = ("post %d " % i).encode() * (1 + i % 7)
            name = "p%05d.jpg" % i
            if i % 97 == 0:
                (removed_dir / name).write_bytes(b"")
                expected_skipped.add("%s was manually removed earlier from %s, will not get it again."
                                     % (self.svc.media_url(path), folder))
            elif i % 89 == 0:
                (media_dir / name).write_bytes(b"kept")
                expected_skipped.add("%s already exists in %s, will not overwrite." % (name, folder))
            elif i % 83 == 0:
                self.svc.add_media(path, b"", status=404)
                expected_failed.add(name)
            else:
                self.svc.add_media(path, body)
                expected_written[name] = body
            posts.append(make_post("p%d" % i, {"image700": self.svc.media_url(path)}))
        self.svc.posts_pages("/v1/group-posts/type/hot", {
            "": posts_page(posts, next_cursor="after%3Dlast"),
            "after=last": posts_page([]),
        })

        app = self.start_app(self.config(should_save=True, pause_find=True, max_save_workers=SAVERS))
        app.read_until("Enter s to stop here, 'Enter' to continue finding more media...", timeout=600)

        # Drained and waiting: only the fixed threads (main, Ctrl-C watcher, printer, finder,
        # savers; a sanitizer runtime may add one of its own) and no socket or file left open.
        pid = app.proc.pid
        threads = len(os.listdir("/proc/%d/task" % pid))
        fds = [os.readlink("/proc/%d/fd/%s" % (pid, fd)) for fd in os.listdir("/proc/%d/fd" % pid)]
        self.assertLessEqual(threads, 5 + SAVERS, fds)
        sockets = {fd[len("socket:["):-1] for fd in fds if fd.startswith("socket:")}
        tcp_inodes = set()
        for table in ("tcp", "tcp6"):
            with open("/proc/%d/net/%s" % (pid, table)) as f:
                tcp_inodes |= {row.split()[9] for row in f.read().splitlines()[1:]}
        self.assertFalse(sockets & tcp_inodes, fds)  # no connection left open
        self.assertLessEqual(len(sockets), 2 * SAVERS, fds)  # libcurl's wake-up pair per saver
        # No file in the media folder is left open; the folder itself is, for its lock.
        self.assertFalse([fd for fd in fds if fd.startswith(str(media_dir) + "/")], fds)
        self.assertLessEqual(fds.count(str(media_dir)), 1, fds)

        app.send("\n")
        result = app.wait(timeout=120)
        self.assertEqual(result.status, 3 if expected_failed else 0, result.describe())
        self.assertEqual(result.summary_counts, {"written": len(expected_written), "skipped": len(expected_skipped),
                                                 "failed": len(expected_failed), "pages": 2})
        lines = result.stdout.splitlines()

        written = [m.group(1) for m in map(re.compile(r"^Written (\S+) to root/9gag_hot$").match, lines) if m]
        self.assertEqual(sorted(written), sorted(expected_written))
        self.assertEqual(expected_skipped, {l for l in lines if "will not" in l})
        self.assertEqual(len([l for l in lines if "will not" in l]), len(expected_skipped))
        self.assertEqual(lines.count("Could not write to %s" % folder), len(expected_failed))
        self.assertEqual(len([l for l in lines if l.startswith("HTTPError: 404 Not Found (https://")]),
                         len(expected_failed))
        self.assertEqual(lines.count("Done saving media for %s!" % folder), 1)
        self.assertEqual(lines[-1], "All threads exited.")

        on_disk = {p.name: p.read_bytes() for p in media_dir.iterdir()}
        for name, body in expected_written.items():
            self.assertEqual(on_disk.pop(name), body, name)
        self.assertEqual(set(on_disk), {l.split(" ")[0] for l in expected_skipped if "already exists" in l})
        self.assertTrue(all(v == b"kept" for v in on_disk.values()))

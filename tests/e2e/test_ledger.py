"""End-to-end tests of the archive as a ledger: every medium the finder lists is kept (pending)
until its file is saved, so that no way a run can end (a signal, a kill, a failed page or
medium, a page that is gone, a service that loops) loses one, while new posts keep arriving at
the top. Also the archive's own troubles: a full disk, damage, a file deleted or replaced under
a run, a lone -wal or -shm, an archive of the first schema, `--archive-info` on a read-only
archive or with a configuration of many requests, and `--refetch-missing`."""

import os
import re
import resource
import shutil
import signal
import sqlite3
import time
import unittest
from collections import Counter

from fake_service import Response
from harness import LISTING_STOPPED, run_gagfetch, wait_until
from test_archive_db import (FRESH, GOING_ON, HOT, ISO_TIME, LABEL, RUN_TIMEOUT, ArchiveDbTestCase, file_bytes,
                             iso_seconds)
from test_saving import body_of, listing, written

TAG_CATS_HOT = "/v1/tag-posts/tag/cats/type/hot"
TAG_CATS_FRESH = "/v1/tag-posts/tag/cats/type/fresh"
GONE = re.compile(r"^gagfetch: (?P<label>\S+): the page where the run of (?P<time>%s) stopped is gone "
                  r"\((?P<reason>.*)\); listing down to the end instead$" % ISO_TIME)
CURSOR_LOOP = "gagfetch: listing stopped early: ResponseError: the service gave the cursor of a page already listed (%s)"
DELETED = "gagfetch: error: %s: the archive was deleted or replaced while this run wrote it"
LEFTOVER = "gagfetch: error: %s: no archive there, but %s%s is left of one; move it away before a new archive is made there"
DAMAGED = "gagfetch: error: %s: the archive is damaged: "
# One line of --archive-info: label, folder, media, pending, last run, state; tab-separated.
INFO_LINE = re.compile(r"^(?P<label>[^\t]+)\t(?P<folder>[^\t]+)\t(?P<media>\d+) media, (?P<bytes>\d+) bytes "
                       r"\(\d+\.\d [KMG]iB\)\t(?P<pending>\d+) pending, (?P<failed>\d+) failed"
                       r"(?: \(last failure: (?P<failure>[^\t]+)\))?\t(?:last run (?P<last_run>%s) \([^\t]+\)|last run none)"
                       r"\t(?P<state>complete|\d+ stops pending \(oldest %s\)|\d+ media pending|never reached the end)$"
                       % (ISO_TIME, ISO_TIME))
SIGNAL_STATUSES = (0, 3, 130)  # a run stopped by a signal: nothing failed, a medium failed, aborted
# The version 1 schema, as the first archives were made.
SCHEMA_V1 = """
CREATE TABLE media (
  id           INTEGER PRIMARY KEY,
  label        TEXT    NOT NULL,
  media_folder TEXT    NOT NULL,
  file_name    TEXT    NOT NULL,
  address      TEXT    NOT NULL,
  post_id      TEXT    NOT NULL,
  bytes        INTEGER NOT NULL,
  time         INTEGER NOT NULL,
  UNIQUE (media_folder, file_name)
);
CREATE TABLE requests (
  label         TEXT PRIMARY KEY,
  media_folder  TEXT    NOT NULL,
  last_run_time INTEGER NOT NULL,
  last_outcome  TEXT    NOT NULL,
  reached_end   INTEGER NOT NULL
);
CREATE TABLE stops (
  id     INTEGER PRIMARY KEY,
  label  TEXT    NOT NULL,
  cursor TEXT    NOT NULL,
  time   INTEGER NOT NULL
);
CREATE INDEX stops_by_label ON stops (label, time);
"""
APPLICATION_ID = 0x67616766


def ids(prefix: str, first: int, last: int) -> list:
    return ["%s%02d" % (prefix, i) for i in range(first, last + 1)]


class LedgerTestCase(ArchiveDbTestCase):
    # -- what the program did

    def assertNoPageTwice(self, feed, what=""):
        twice = sorted(q for q, n in Counter(feed.queries()).items() if n > 1)
        self.assertEqual(twice, [], "pages requested twice %s: %r" % (what, feed.queries()))

    def assertDownloadedAtMostOnce(self, downloads: Counter, what=""):
        self.assertEqual(sorted(p for p, n in downloads.items() if n > 1), [],
                         "media downloaded more than once %s" % what)

    def written_twice(self, r) -> list:
        return sorted(line for line, n in Counter(l for l in r.lines if l.startswith("Written ")).items() if n > 1)

    def stopped_by(self, r, name: str):
        self.assertIsNotNone(r.summary, r.describe())
        self.assertTrue(r.summary.endswith("; stopped by %s" % name), r.describe())

    def counts(self, r) -> dict:
        counts = r.summary_counts
        self.assertIsNotNone(counts, r.describe())
        return counts

    def files_of(self, post_ids) -> dict:
        return {i + ".jpg": body_of(i) for i in post_ids}

    def paths_of(self, post_ids) -> list:
        return [self.media_paths[i] for i in post_ids]

    def info(self, *args, **kw):
        return run_gagfetch(None, args=["--archive", self.archive, "--archive-info", *args], timeout=60, **kw)

    def info_lines(self, r) -> dict:
        """(label, folder) -> the match of each --archive-info line; every line must match."""
        out = {}
        for line in r.lines:
            m = INFO_LINE.match(line)
            self.assertIsNotNone(m, "not an --archive-info line: %r\n%s" % (line, r.describe()))
            key = (m.group("label"), m.group("folder"))
            self.assertNotIn(key, out, r.describe())
            out[key] = m
        return out

    def wait_while_running(self, p, condition, what: str, timeout: float = 60):
        """Waits until `condition()` holds while the program runs (its log on a pipe comes in
        blocks, so the tests watch the service and the archive); fails when it ended first."""
        wait_until(lambda: p.proc.poll() is not None or condition(), timeout, what)
        if p.proc.poll() is not None:
            self.fail("the run ended before %s:\n%s" % (what, p.wait(10).describe()))


# ---------------------------------------------------------------------------------------------
# Runs cut short keep their queue

class CutShortTest(LedgerTestCase):
    def test_media_queued_when_sigterm_came_are_saved_by_the_next_run(self):
        posts = self.make_posts(ids("p", 1, 50), delay=0.25)
        feed = self.svc.feed(HOT, posts, 10)
        p = self.start_app(self.archive_config(max_save_workers=1))
        # The third page is requested; the one saver lags far behind the listing.
        self.wait_while_running(p, lambda: len(feed.queries()) >= 3, "the third page")
        p.proc.send_signal(signal.SIGTERM)
        first = p.wait(60)
        self.assertIn(first.status, SIGNAL_STATUSES, first.describe())
        self.stopped_by(first, "SIGTERM")
        self.assertEqual(feed.queries(), ["", "after=p10", "after=p20"], first.describe())
        saved = set(listing(self.folder()))
        self.assertLess(len(saved), 20, "the saver was expected to lag behind the listing")
        # Queued and not saved: the first two pages', or the first three's when the third page
        # was listed before the signal took effect.
        left = self.counts(first).get("left_pending")
        self.assertIn(left, (20 - len(saved), 30 - len(saved)), first.describe())
        downloads = Counter(self.media_requests())

        self.svc.clear_requests()
        second = self.run_archive(stop_after_saved=3)
        self.assertEqual(second.status, 0, second.describe())
        self.assertEqual(listing(self.folder()), self.expected_files(posts), second.describe())
        self.assertEqual(self.counts(second).get("pending_earlier"), left, second.describe())
        self.assertEqual(self.counts(second)["written"], 50 - len(saved), second.describe())
        self.assertEqual(self.written_twice(second), [], second.describe())
        self.assertNoPageTwice(feed, "in the second run")
        self.assertEqual(feed.queries()[-1], "after=p40", second.describe())  # down to the end
        downloads.update(self.media_requests())
        self.assertEqual(downloads, Counter(self.media_paths.values()), "every medium downloaded exactly once")

        # Nothing is left pending and no stop: the next run ends at the top, downloading nothing.
        self.svc.clear_requests()
        third = self.run_archive(stop_after_saved=3)
        self.assertEqual(third.status, 0, third.describe())
        self.assertEqual((feed.queries(), self.media_requests()), ([""], []), third.describe())
        self.assertEqual(self.going_on(third), [])
        self.assertNotIn("pending_earlier", self.counts(third))

    def test_a_run_killed_after_three_pages_leaves_its_stop_and_its_queue(self):
        posts = self.make_posts(ids("k", 1, 18), delay=0.25)
        feed = self.svc.feed(HOT, posts, 3)
        p = self.start_app(self.archive_config(max_save_workers=1))
        self.wait_while_running(p, lambda: len(feed.queries()) >= 3, "the third page")
        p.kill()  # SIGKILL
        self.assertEqual(feed.queries(), ["", "after=k03", "after=k06"])
        saved = set(listing(self.folder()))
        self.assertLess(len(saved), 18)

        self.svc.clear_requests()
        r = self.run_archive(stop_after_saved=3)
        self.assertEqual(r.status, 0, r.describe())
        self.assertEqual(listing(self.folder()), self.expected_files(posts), r.describe())
        # Only what the killed run had not saved is downloaded, each once.
        self.assertEqual(Counter(self.media_requests()),
                         Counter(self.media_paths[i] for i in ids("k", 1, 18) if i + ".jpg" not in saved), r.describe())
        self.assertNoPageTwice(feed)
        self.assertEqual(len(self.going_on(r)), 1, r.describe())
        self.assertEqual(self.query("SELECT count(*) FROM stops"), [(0,)])
        self.assertEqual(self.query("SELECT count(*) FROM pending"), [(0,)])

    def test_a_medium_that_failed_last_night_is_saved_tonight_though_the_listing_stops_at_the_top(self):
        posts = self.make_posts(ids("n", 1, 7)) + self.make_posts(["n08"], failures=2) + self.make_posts(["n09"])
        feed = self.svc.feed(HOT, posts, 3)
        url = posts[7]["images"]["image700"]["url"]

        # Night 1: the whole list; n08 answers 503 to both attempts.
        r = self.run_archive(retries=1)
        self.assertEqual(r.status, 3, r.describe())
        self.assertIn("gagfetch: failed: %s: HTTPError: 503 Service Unavailable" % url, r.stderr.splitlines(), r.describe())
        self.assertNotIn("n08.jpg", listing(self.folder()))
        self.assertEqual(self.query("SELECT file_name, address, post_id FROM pending"), [("n08.jpg", url, "n08")])
        (failure,), = self.query("SELECT last_failure FROM pending")
        self.assertIn("503", failure)
        info = self.info()
        self.assertEqual(info.status, 0, info.describe())
        line = self.info_lines(info)[(LABEL, self.folder())]
        self.assertEqual((line.group("pending"), line.group("failed"), line.group("state")), ("1", "1", "1 media pending"),
                         info.describe())
        self.assertIn("503", line.group("failure") or "", info.describe())

        # Night 2: the service serves it again. The listing stops on the first page, at saved names,
        # and the pending medium is saved all the same, by its recorded address.
        self.svc.clear_requests()
        r = self.run_archive(stop_after_saved=3, retries=1)
        self.assertEqual(r.status, 0, r.describe())
        self.assertEqual(feed.queries(), [""], r.describe())
        self.assertEqual(listing(self.folder()), self.expected_files(posts), r.describe())
        self.assertEqual(self.media_requests(), [self.media_paths["n08"]], r.describe())
        self.assertIn(written("n08.jpg"), r.lines)
        self.assertEqual(self.counts(r).get("pending_earlier"), 1, r.describe())
        self.assertEqual(self.query("SELECT count(*) FROM pending"), [(0,)])
        info = self.info()
        line = self.info_lines(info)[(LABEL, self.folder())]
        self.assertEqual((line.group("media"), line.group("pending"), line.group("failed"), line.group("state")),
                         ("9", "0", "0", "complete"), info.describe())

    def test_resumed_with_two_new_posts_at_the_top_each_medium_is_written_once(self):
        # r06 fails slowly on its first request: the signal comes while it is being fetched, with
        # r07 and r08 still queued.
        posts = (self.make_posts(ids("r", 1, 5), delay=0.1)
                 + self.make_posts(["r06"], failures=1, failure=Response(503, b"busy", delay=3))
                 + self.make_posts(ids("r", 7, 12), delay=0.1))
        feed = self.svc.feed(HOT, posts, 4)
        p = self.start_app(self.archive_config(max_save_workers=1))
        self.svc.wait_for_requests(self.media_paths["r06"], 1, timeout=60)
        p.proc.send_signal(signal.SIGTERM)
        first = p.wait(60)
        self.assertIn(first.status, SIGNAL_STATUSES, first.describe())
        self.assertEqual(feed.queries(), ["", "after=r04"], first.describe())
        self.assertEqual(sorted(listing(self.folder())), ["r%02d.jpg" % i for i in range(1, 6)], first.describe())

        feed.add_at_top(self.make_posts(["new1", "new2"]))
        self.svc.clear_requests()
        r = self.run_archive(stop_after_saved=3)
        self.assertEqual(r.status, 0, r.describe())
        self.assertEqual(self.written_twice(r), [], r.describe())
        new_files = set(self.expected_files(posts)) - {"r%02d.jpg" % i for i in range(1, 6)}
        self.assertEqual(self.counts(r)["written"], len(new_files), r.describe())
        self.assertEqual(Counter(l for l in r.lines if l.startswith("Written ")), Counter(written(n) for n in new_files),
                         r.describe())
        self.assertEqual(listing(self.folder()), self.expected_files(posts), r.describe())
        self.assertDownloadedAtMostOnce(Counter(self.media_requests()))
        self.assertNoPageTwice(feed)
        self.assertEqual(self.counts(r).get("pending_earlier"), 3, r.describe())


# ---------------------------------------------------------------------------------------------
# Pages that are gone, and a service that loops

class ListingTroubleTest(LedgerTestCase):
    def test_the_page_of_a_stop_is_gone_then_the_listing_goes_down_to_the_end(self):
        posts = self.make_posts(ids("g", 1, 12))
        feed = self.svc.feed(HOT, posts, 3)
        started = time.time()
        r = self.run_archive(pause_find=True, stdin_text="\ns\n")
        ended = time.time()
        self.assertEqual((r.status, feed.queries()), (0, ["", "after=g03"]), r.describe())
        # The post that the stop's cursor names is deleted: that cursor answers 404 now.
        feed.remove("g06")

        self.svc.clear_requests()
        r = self.run_archive(stop_after_saved=3)
        gone = [m for m in map(GONE.match, r.stderr.splitlines()) if m]
        self.assertEqual(len(gone), 1, r.describe())
        self.assertEqual((gone[0].group("label"), gone[0].group("reason")), (LABEL, "HTTPError: 404 Not Found"))
        self.assertGreaterEqual(iso_seconds(gone[0].group("time")), int(started) - 1)
        self.assertLessEqual(iso_seconds(gone[0].group("time")), ended + 1)
        self.assertEqual(r.status, 0, r.describe())
        self.assertFalse([l for l in r.stderr.splitlines() if l.startswith(LISTING_STOPPED)], r.describe())
        self.assertEqual(feed.queries().count("after=g06"), 1, r.describe())
        self.assertNoPageTwice(feed)
        self.assertEqual(feed.queries()[-1], "after=g10", r.describe())  # the last page
        self.assertEqual(listing(self.folder()), self.files_of(ids("g", 1, 12)), r.describe())
        self.assertEqual(Counter(self.media_requests()), Counter(self.paths_of(ids("g", 7, 12))), r.describe())

        # The stop is forgotten: the next run ends at the top.
        self.svc.clear_requests()
        r = self.run_archive(stop_after_saved=3)
        self.assertEqual((r.status, feed.queries()), (0, [""]), r.describe())
        self.assertEqual([l for l in r.stderr.splitlines() if GONE.match(l) or GOING_ON.match(l)], [], r.describe())
        self.assertEqual(self.query("SELECT count(*) FROM stops"), [(0,)])

    def test_a_next_cursor_naming_an_earlier_page_ends_the_listing(self):
        posts = self.make_posts(ids("l", 1, 9))
        feed = self.svc.feed(HOT, posts, 3)
        feed.loop_back("after=l06", "l03")  # the third page sends the client back to the second
        p = self.start_app(self.archive_config())
        wait_until(lambda: p.proc.poll() is not None or len(feed.queries()) > 3, 60, "the end of the run")
        self.assertNoPageTwice(feed)
        r = p.wait(60)
        self.assertEqual(r.status, 3, r.describe())
        # The cursor as the service gave it, or as it was sent.
        reasons = [l for l in r.stderr.splitlines() if l.startswith(LISTING_STOPPED)]
        self.assertEqual(len(reasons), 1, r.describe())
        self.assertIn(reasons[0], {CURSOR_LOOP % cursor for cursor in ("after%3Dl03", "after=l03")}, r.describe())
        self.assertEqual(feed.queries(), ["", "after=l03", "after=l06"])
        self.assertEqual(listing(self.folder()), self.expected_files(posts))
        self.assertEqual(Counter(self.media_requests()), Counter(self.media_paths.values()))


# ---------------------------------------------------------------------------------------------
# Stops, queues and counts belong to a request in one media folder

class RequestAndFolderTest(LedgerTestCase):
    def test_one_request_saved_into_two_root_folders_completes_both(self):
        posts = self.make_posts(ids("d", 1, 9))
        feed = self.svc.feed(HOT, posts, 3)
        roots = {name: os.path.join(self.tmp, name) for name in ("rootA", "rootB")}
        for root in roots.values():
            os.makedirs(root)
        folder = {name: os.path.join(root, "9gag_hot") for name, root in roots.items()}

        # rootA: stopped by the answer "s" after the first page.
        r = self.run_archive(name="a.txt", root_folder=roots["rootA"], pause_find=True, stdin_text="s\n")
        self.assertEqual((r.status, feed.queries()), (0, [""]), r.describe())
        # rootB: lists everything and reaches the end, which must not forget rootA's stop.
        r = self.run_archive(name="b.txt", root_folder=roots["rootB"], stop_after_saved=3)
        self.assertEqual(r.status, 0, r.describe())
        self.assertEqual(self.going_on(r), [], r.describe())
        self.assertEqual(listing(folder["rootB"]), self.expected_files(posts))
        # rootA again: its first page is saved, and it goes on from its own stop.
        self.svc.clear_requests()
        r = self.run_archive(name="a.txt", root_folder=roots["rootA"], stop_after_saved=3)
        self.assertEqual(r.status, 0, r.describe())
        self.assertEqual(listing(folder["rootA"]), self.expected_files(posts), r.describe())
        self.assertEqual(len(self.going_on(r)), 1, r.describe())
        self.assertEqual(feed.queries(), ["", "after=d03", "after=d06"], r.describe())

        info = self.info()
        self.assertEqual(info.status, 0, info.describe())
        lines = self.info_lines(info)
        self.assertEqual(sorted(lines), [(LABEL, folder["rootA"]), (LABEL, folder["rootB"])], info.describe())
        for key, m in lines.items():
            self.assertEqual((m.group("media"), m.group("state")), ("9", "complete"), (key, info.describe()))

    def test_two_requests_sharing_a_media_folder_keep_their_own_counts(self):
        hot = self.make_posts(ids("c", 1, 12))
        hot_feed = self.svc.feed(TAG_CATS_HOT, hot, 3)
        # The fresh list holds three of hot's later posts, c07 to c09, in a row.
        self.svc.feed(TAG_CATS_FRESH, self.make_posts(["f1", "f2"]) + hot[6:9], 3)
        cats = dict(gag_type="TAG", token="cats")
        folder = os.path.join(self.root, "ta_cats")

        r = self.run_archive(name="hot.txt", gag_subtype="HOT", pause_find=True, stdin_text="s\n", **cats)
        self.assertEqual((r.status, hot_feed.queries()), (0, [""]), r.describe())
        r = self.run_archive(name="fresh.txt", gag_subtype="FRESH", stop_after_saved=3, **cats)
        self.assertEqual(r.status, 0, r.describe())
        self.assertEqual(sorted(listing(folder)), sorted(["c01.jpg", "c02.jpg", "c03.jpg", "f1.jpg", "f2.jpg",
                                                          "c07.jpg", "c08.jpg", "c09.jpg"]))
        # hot goes on from its stop; what fresh saved of hot's list is no run of hot's own saved
        # media, so its count does not end hot's listing before hot's end.
        self.svc.clear_requests()
        r = self.run_archive(name="hot.txt", gag_subtype="HOT", stop_after_saved=3, **cats)
        self.assertEqual(r.status, 0, r.describe())
        self.assertEqual({n: b for n, b in listing(folder).items() if n.startswith("c")}, self.expected_files(hot),
                         r.describe())
        self.assertEqual(hot_feed.queries(), ["", "after=c03", "after=c06", "after=c09"], r.describe())
        self.assertEqual([g["label"] for g in self.going_on(r)], ["tag:cats:hot"], r.describe())


# ---------------------------------------------------------------------------------------------
# The archive's own troubles

class ArchiveTroubleTest(LedgerTestCase):
    def full_archive(self) -> tuple:
        """A copy of an archive made by a run, whose -wal holds 7 frames: under a file size
        limit of 32 KiB (the -shm file needs 32 KiB) its next write finds the disk full. Gives
        (path, limit)."""
        real = os.path.join(self.tmp, "real.db")
        self.make_real_archive(real)
        path = os.path.join(self.tmp, "full.db")
        db = sqlite3.connect(real)
        try:
            (page_size,), = db.execute("PRAGMA page_size").fetchall()
            db.execute("PRAGMA wal_autocheckpoint = 0")
            frames, limit = 0, 32768
            # One frame per commit: a changed time, changed back and forth.
            while 32 + (frames + 1) * (page_size + 24) <= limit:
                db.execute("UPDATE media SET time = time + ?", (1 if frames % 2 == 0 else -1,))
                db.commit()
                frames += 1
            self.assertGreater(os.path.getsize(real + "-wal") + page_size + 24, limit)
            shutil.copyfile(real, path)
            shutil.copyfile(real + "-wal", path + "-wal")
        finally:
            db.close()
        return path, limit

    def test_a_full_disk_under_a_failing_page_keeps_both_reasons(self):
        path, limit = self.full_archive()
        posts = self.make_posts(ids("z", 1, 6))
        feed = self.svc.feed(HOT, posts, 3)
        feed.faults["after=z03"] = Response(500, {"error": "busy"})

        def limit_file_size():
            resource.setrlimit(resource.RLIMIT_FSIZE, (limit, limit))

        r = run_gagfetch(self.archive_config(archive=path), timeout=RUN_TIMEOUT, preexec_fn=limit_file_size)
        self.assertEqual(r.status, 3, r.describe())
        self.assertEqual(feed.queries(), ["", "after=z03"], r.describe())
        err = r.stderr.splitlines()
        reasons = [l for l in err if l.startswith(LISTING_STOPPED)]
        self.assertEqual(len(reasons), 1, r.describe())
        self.assertTrue(reasons[0].startswith(LISTING_STOPPED + "HTTPError: 500 Internal Server Error"), r.describe())
        self.assertTrue([l for l in err if l.startswith("gagfetch: error: %s: " % path)], r.describe())
        self.assertEqual(listing(self.folder()), self.expected_files(posts[:3]))

    def test_a_damaged_archive_is_named_so(self):
        path = os.path.join(self.tmp, "damaged.db")
        self.make_real_archive(path)
        db = sqlite3.connect(path)
        try:
            (page_size,), = db.execute("PRAGMA page_size").fetchall()
            (root,), = db.execute("SELECT rootpage FROM sqlite_master WHERE name = 'sqlite_autoindex_media_1'").fetchall()
        finally:
            db.close()
        with open(path, "r+b") as f:  # garbage over the index of the media names
            f.seek((root - 1) * page_size)
            f.write(b"\xa5\x5a" * (page_size // 2))
        self.svc.feed(HOT, self.make_posts(["x1", "x2"]), 10)

        r = self.run_archive(archive=path)
        self.assertEqual(r.status, 3, r.describe())
        damaged = [l for l in r.stderr.splitlines() if l.startswith(DAMAGED % path)]
        self.assertEqual(len(damaged), 1, r.describe())
        self.assertTrue(damaged[0][len(DAMAGED % path):].strip(), r.describe())

        info = run_gagfetch(None, args=["--archive", path, "--archive-info"], timeout=60)
        self.assertEqual(info.status, 1, info.describe())
        self.assertEqual(info.stdout, "", info.describe())
        self.assertEqual(len([l for l in info.stderr.splitlines() if l.startswith(DAMAGED % path)]), 1, info.describe())

    def test_an_archive_deleted_or_replaced_during_a_run(self):
        other = os.path.join(self.tmp, "other.db")
        self.make_real_archive(other)
        posts = self.make_posts(ids("w", 1, 8), delay=0.3)
        self.svc.feed(HOT, posts, 4)
        def replace():
            shutil.copyfile(other, self.archive + ".new")
            os.replace(self.archive + ".new", self.archive)

        cases = [  # (what happens to the archive, how)
            ("deleted", lambda: os.remove(self.archive)),
            ("replaced", replace),
        ]
        for what, change in cases:
            with self.subTest(what):
                shutil.rmtree(self.folder(), ignore_errors=True)
                for side in ("", "-wal", "-shm"):
                    if os.path.exists(self.archive + side):
                        os.remove(self.archive + side)
                p = self.start_app(self.archive_config(max_save_workers=1))
                self.wait_while_running(p, lambda: (self.peek("SELECT count(*) FROM media") or [(0,)])[0][0] >= 1,
                                        "the first medium recorded")
                change()
                r = p.wait(RUN_TIMEOUT)
                self.assertEqual(r.status, 3, r.describe())
                self.assertEqual([l for l in r.stderr.splitlines() if l == DELETED % self.archive], [DELETED % self.archive],
                                 r.describe())

    def test_a_lone_wal_or_shm_file_is_not_taken_for_no_archive(self):
        self.svc.feed(HOT, self.make_posts(["y1"]), 10)
        for side in ("-wal", "-shm"):
            with self.subTest(side):
                self.svc.clear_requests()
                left = self.archive + side
                with open(left, "wb") as f:
                    f.write(b"\x37\x7f\x06\x82" + b"\x00" * 60)
                r = self.run_archive()
                line = self.assertRefusedBeforeStart(r, left, None)
                self.assertEqual(line, LEFTOVER % (self.archive, self.archive, side))
                self.assertFalse(os.path.exists(self.archive))
                self.assertEqual(sorted(n for n in os.listdir(self.tmp) if n.startswith("archive")),
                                 ["archive.db" + side])
                os.remove(left)

    def test_an_archive_of_the_first_schema_is_upgraded_in_place(self):
        posts = self.make_posts(ids("v", 1, 12))
        feed = self.svc.feed(HOT, posts, 4)
        folder = self.folder()
        os.makedirs(folder)
        then = int(time.time()) - 86400
        db = sqlite3.connect(self.archive)
        try:
            db.executescript("PRAGMA journal_mode = WAL; PRAGMA application_id = %d; %s PRAGMA user_version = 1;"
                             % (APPLICATION_ID, SCHEMA_V1))
            for post in posts[:4]:
                name = post["id"] + ".jpg"
                with open(os.path.join(folder, name), "wb") as f:
                    f.write(body_of(post["id"]))
                db.execute("INSERT INTO media (label, media_folder, file_name, address, post_id, bytes, time) "
                           "VALUES (?, ?, ?, ?, ?, ?, ?)", (LABEL, folder, name, post["images"]["image700"]["url"],
                                                            post["id"], len(body_of(post["id"])), then))
            db.execute("INSERT INTO requests VALUES (?, ?, ?, ?, 0)", (LABEL, folder, then, "stopped by SIGTERM"))
            db.execute("INSERT INTO stops (label, cursor, time) VALUES (?, ?, ?)", (LABEL, "after=v04", then))
            db.commit()
        finally:
            db.close()

        r = self.run_archive(stop_after_saved=3)
        self.assertEqual(r.status, 0, r.describe())
        self.assertEqual([(g["label"], iso_seconds(g["time"])) for g in self.going_on(r)], [(LABEL, then)], r.describe())
        self.assertEqual(feed.queries(), ["", "after=v04", "after=v08"], r.describe())
        self.assertEqual(listing(folder), self.expected_files(posts))
        self.assertEqual(self.query("PRAGMA user_version"), [(2,)])
        self.assertEqual(self.query("PRAGMA application_id"), [(APPLICATION_ID,)])
        self.assertEqual(self.query("PRAGMA integrity_check"), [("ok",)])
        columns = {table: [row[1] for row in self.query("PRAGMA table_info(%s)" % table)]
                   for table in ("media", "requests", "stops", "pending", "posts")}
        self.assertIn("media_folder", columns["stops"])
        self.assertEqual(sorted(columns["pending"]), sorted(["id", "label", "media_folder", "file_name", "address",
                                                             "post_id", "first_listed", "attempts", "last_failure"]))
        self.assertEqual(sorted(columns["posts"]), sorted(["post_id", "title", "created", "tags", "page_url"]))
        key = sorted((row[5], row[1]) for row in self.query("PRAGMA table_info(requests)") if row[5])
        self.assertEqual([name for _, name in key], ["label", "media_folder"])
        # The rows of the first schema are kept.
        recorded = self.recorded()
        self.assertEqual(sorted(recorded), sorted(self.expected_files(posts)))
        self.assertEqual(self.query("SELECT count(*) FROM media WHERE time = ?", (then,)), [(4,)])


# ---------------------------------------------------------------------------------------------
# --archive-info and --refetch-missing

class InfoAndRefetchTest(LedgerTestCase):
    def test_archive_info_reads_a_read_only_archive_without_writing_beside_it(self):
        real = os.path.join(self.tmp, "real.db")
        self.make_real_archive(real)
        if os.geteuid() == 0:
            folder = self.read_only_mount(real)
            if folder is None:
                self.skipTest("running as root and a read-only bind mount is not available here")
        else:
            folder = os.path.join(self.tmp, "ro")
            os.makedirs(folder)
            shutil.copyfile(real, os.path.join(folder, "real.db"))
            os.chmod(os.path.join(folder, "real.db"), 0o444)
            os.chmod(folder, 0o555)
            self.addCleanup(os.chmod, folder, 0o755)
        path = os.path.join(folder, "real.db")
        before = file_bytes(path)
        r = run_gagfetch(None, args=["--archive", path, "--archive-info"], timeout=60)
        self.assertEqual(r.status, 0, r.describe())
        lines = self.info_lines(r)
        self.assertEqual(len(lines), 1, r.describe())
        (label, _), m = next(iter(lines.items()))
        self.assertEqual((label, m.group("media"), m.group("pending"), m.group("state")),
                         ("default:top", "2", "0", "complete"), r.describe())
        self.assertEqual(sorted(os.listdir(folder)), ["real.db"])
        self.assertEqual(file_bytes(path), before)
        self.assertEqual(self.svc.requests, [])

    def test_archive_info_with_a_configuration_of_many_requests(self):
        for path, name in ((TAG_CATS_HOT, "c1"), (FRESH, "f1")):
            self.svc.feed(path, self.make_posts([name]), 10)
        config = self.archive_config(gag_type=None, token=None, gag_subtype=None)
        r = run_gagfetch(config, args=["tag:cats:hot", "default:fresh"], timeout=RUN_TIMEOUT)
        self.assertEqual(r.status, 0, r.describe())
        self.svc.clear_requests()
        info = run_gagfetch(config, args=["--archive-info"], timeout=60)
        self.assertEqual(info.status, 0, info.describe())
        self.assertEqual(sorted(self.info_lines(info)), [("default:fresh", self.folder("fresh")),
                                                         ("tag:cats:hot", os.path.join(self.root, "ta_cats"))])
        self.assertEqual(self.svc.requests, [])

    def test_refetch_missing_downloads_again_what_left_the_folder(self):
        hot = self.make_posts(ids("m", 1, 6))
        hot_feed = self.svc.feed(HOT, hot, 3)
        fresh_feed = self.svc.feed(FRESH, self.make_posts(["o1"]), 3)
        self.assertEqual(self.run_archive().status, 0)
        self.assertEqual(self.run_archive(name="fresh.txt", gag_subtype="FRESH").status, 0)
        os.remove(os.path.join(self.folder("fresh"), "o1.jpg"))
        removed_folder = os.path.join(self.root, "9gag_hot_removed")
        os.makedirs(removed_folder)
        shutil.move(os.path.join(self.folder(), "m03.jpg"), removed_folder)  # the user removed it
        cases = [  # (arguments, what is missing)
            (["--refetch-missing"], ["m02", "m05"]),
            (["--refetch-missing", "hot"], ["m01"]),
        ]
        for args, missing in cases:
            with self.subTest(args=args):
                for name in missing:
                    os.remove(os.path.join(self.folder(), name + ".jpg"))
                self.svc.clear_requests()
                r = self.run_archive(args=args)
                self.assertEqual(r.status, 0, r.describe())
                self.assertEqual((hot_feed.queries(), fresh_feed.queries()), ([], []), r.describe())
                self.assertEqual(Counter(self.media_requests()), Counter(self.paths_of(missing)), r.describe())
                expected = self.expected_files(hot)
                del expected["m03.jpg"]
                self.assertEqual(listing(self.folder()), expected)
                self.assertEqual(os.listdir(removed_folder), ["m03.jpg"])
                self.assertFalse(os.path.exists(os.path.join(self.folder("fresh"), "o1.jpg")))

    def test_refetch_missing_needs_an_archive_and_saving(self):
        self.svc.feed(HOT, self.make_posts(["n1"]), 3)
        cases = [  # (what the configuration lacks, its keys)
            ("no archive", dict(should_save=True, pause_find=False)),
            ("no saving", dict(should_save=False, pause_find=False, archive=self.archive)),
        ]
        for lacking, values in cases:
            with self.subTest(lacking):
                r = self.run_app(self.config(**values), args=["--refetch-missing"], timeout=60)
                self.assertEqual(r.status, 1, r.describe())
                self.assertEqual(r.stdout, "", r.describe())
                self.assertIn("gagfetch: error: --refetch-missing needs an archive", r.stderr, r.describe())
                self.assertEqual(self.svc.requests, [], r.describe())
                self.assertFalse(os.path.exists(self.folder()))


if __name__ == "__main__":
    unittest.main()

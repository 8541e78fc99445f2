"""End-to-end tests of the archive database (`archive`, `--archive FILE`): what it records, the
skips it causes, listings that go on from where an earlier run stopped while new posts arrive at
the top, `--archive-info`, and archives that cannot be used."""

import datetime
import os
import re
import shutil
import sqlite3
import subprocess
import time
import unittest
from collections import Counter

from fake_service import Feed, Response, make_post
from harness import LISTING_STOPPED, E2ETestCase, base_config, run_gagfetch, wait_until, write_config
from test_saving import QUESTION, body_of, exists, listing, removed, write_file, written

HOT = "/v1/group-posts/type/hot"
FRESH = "/v1/group-posts/type/fresh"
TRENDING = "/v1/group-posts/type/trending"
LABEL = "default:hot"
STOP = "Requesting stop on all threads..."
ISO_TIME = r"\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d(?:\.\d+)?(?:Z|[+-]\d\d:?\d\d)"
GOING_ON = re.compile(r"^gagfetch: (?P<label>\S+): going on from where the run of (?P<time>%s) stopped$"
                      % ISO_TIME)
SUMMARY_LINE = re.compile(r"^gagfetch: (?:\S+: )?\d+ written \(")
RUN_TIMEOUT = 180


def iso_seconds(text: str) -> float:
    """Seconds since 1970 of an ISO 8601 time with its offset ("Z" or "+01:00")."""
    return datetime.datetime.fromisoformat(text.replace("Z", "+00:00")).timestamp()


def number(n) -> str:
    """A regex for `n` standing alone: not part of a longer number, a time or a path."""
    return r"(?<![\w.:/+-])%s(?![\w:/+-]|\.\d)" % re.escape(str(n))


def file_bytes(path: str) -> bytes:
    with open(path, "rb") as f:
        return f.read()


class ArchiveDbTestCase(E2ETestCase):
    def setUp(self):
        super().setUp()
        self.archive = os.path.join(self.tmp, "archive.db")
        self.media_paths = {}  # post id -> media path on the fake service

    # -- the service's side

    def make_posts(self, ids, **media) -> list:
        """One post per id with one image each, saved as "{id}.jpg" with body_of(id); `media`
        are add_media keywords (faults) for every one of them."""
        posts = []
        for post_id in ids:
            path = "/m/%s_700.jpg" % post_id
            self.media_paths[post_id] = path
            posts.append(make_post(post_id, {"image700": self.svc.add_media(path, body_of(post_id), **media)}))
        return posts

    def media_requests(self) -> list:
        return [r.path for r in self.svc.requests if r.path.startswith("/m/")]

    # -- the program's side

    def archive_config(self, name="config.txt", **overrides) -> str:
        values = dict(should_save=True, pause_find=False, max_save_workers=3, archive=self.archive)
        values.update(overrides)
        return self.config(name, **values)

    def run_archive(self, stdin_text=None, args=None, name="config.txt", **overrides):
        return self.run_app(self.archive_config(name, **overrides), stdin_text=stdin_text,
                            args=args, timeout=RUN_TIMEOUT)

    def folder(self, sub="hot") -> str:
        return os.path.join(self.root, "9gag_" + sub)

    def expected_files(self, posts) -> dict:
        return {p["id"] + ".jpg": body_of(p["id"]) for p in posts}

    def going_on(self, r) -> list:
        return [m.groupdict() for m in map(GOING_ON.match, r.stderr.splitlines()) if m]

    def summary_line(self, r) -> str:
        lines = [line for line in r.stderr.splitlines() if SUMMARY_LINE.match(line)]
        self.assertEqual(len(lines), 1, r.describe())
        return lines[0]

    # -- looking inside the archive

    def query(self, sql, params=(), path=None) -> list:
        """Rows of `sql` on the archive, read after the program has ended (a WAL left by a
        killed process is taken in, as the next run would)."""
        path = path or self.archive
        self.assertTrue(os.path.isfile(path), "no archive at " + path)
        db = sqlite3.connect(path, timeout=30)
        try:
            return db.execute(sql, params).fetchall()
        finally:
            db.close()

    def peek(self, sql, params=()):
        """The rows of `sql` on an archive in use by a running program, never making the file
        (None while there is none or it is locked)."""
        if not os.path.isfile(self.archive):
            return None
        try:
            db = sqlite3.connect("file:%s?mode=ro" % self.archive, uri=True, timeout=5)
        except sqlite3.Error:
            return None
        try:
            return db.execute(sql, params).fetchall()
        except sqlite3.Error:
            return None
        finally:
            db.close()

    def recorded(self, folder=None) -> dict:
        """file name -> (label, address, post id, bytes) of the media rows of `folder`."""
        rows = self.query("SELECT file_name, label, address, post_id, bytes FROM media WHERE media_folder = ?",
                          (folder or self.folder(),))
        out = {}
        for name, label, address, post_id, size in rows:
            self.assertNotIn(name, out)
            out[name] = (label, address, post_id, size)
        return out

    def make_real_archive(self, path) -> None:
        """An archive as this program makes it: one run of a one-page feed, in a root of its own
        so that the tests' own folders are untouched."""
        tmp = os.path.join(self.tmp, "maker")
        os.makedirs(tmp, exist_ok=True)
        feed_path = "/v1/group-posts/type/top"
        self.svc.feed(feed_path, self.make_posts(["mk1", "mk2"]), 10)
        config = os.path.join(tmp, "config.txt")
        write_config(config, **base_config(tmp, self.svc, should_save=True, gag_subtype="TOP", archive=path))
        r = run_gagfetch(config, timeout=RUN_TIMEOUT)
        self.assertEqual(r.status, 0, r.describe())
        self.assertTrue(os.path.isfile(path), r.describe())
        # Everything into the main file, so that a copy of it alone is the whole archive.
        db = sqlite3.connect(path)
        try:
            db.execute("PRAGMA wal_checkpoint(TRUNCATE)")
        finally:
            db.close()
        for side in ("-wal", "-shm"):
            if os.path.exists(path + side) and os.path.getsize(path + side) == 0:
                os.remove(path + side)
        self.svc.unroute("GET", feed_path)
        self.svc.unroute("POST", feed_path)
        self.svc.clear_requests()

    def assertRefusedBeforeStart(self, r, path, snapshot):
        """Status 1, an error line naming the file, nothing asked of the service, no media
        folder, and the file as it was."""
        self.assertEqual(r.status, 1, r.describe())
        self.assertEqual(r.stdout, "", r.describe())
        self.assertEqual(self.svc.requests, [], r.describe())
        self.assertFalse(os.path.exists(self.folder()), r.describe())
        if snapshot is not None:
            self.assertEqual(file_bytes(path), snapshot)
        errors = [line for line in r.stderr.splitlines() if line.startswith("gagfetch: error: ")]
        self.assertEqual(len(errors), 1, r.describe())
        return errors[0]

    def read_only_mount(self, real):
        """A read-only view of a folder holding a copy of `real`, or None when mounting fails."""
        source = os.path.join(self.tmp, "ro-source")
        target = os.path.join(self.tmp, "ro-mount")
        os.makedirs(source)
        os.makedirs(target)
        shutil.copyfile(real, os.path.join(source, "real.db"))
        try:
            done = subprocess.run(["mount", "--bind", "-o", "ro", source, target], stdout=subprocess.DEVNULL,
                                  stderr=subprocess.DEVNULL, timeout=30)
        except (OSError, subprocess.TimeoutExpired):
            return None
        if done.returncode != 0:
            return None
        self.addCleanup(subprocess.run, ["umount", target], stdout=subprocess.DEVNULL,
                        stderr=subprocess.DEVNULL, timeout=30)
        probe = os.path.join(target, "probe")
        try:
            open(probe, "wb").close()
        except OSError:
            return target
        os.remove(probe)
        return None


# ---------------------------------------------------------------------------------------------
# Gap-free runs with stop_after_saved

class GapFreeTest(ArchiveDbTestCase):
    def test_an_incomplete_first_run_is_completed_by_the_next_run(self):
        posts = self.make_posts(["p%02d" % i for i in range(1, 25)])
        feed = self.svc.feed(HOT, posts, 4)  # 6 pages

        # A full listing stopped by the user after 2 of the 6 pages.
        started = time.time()
        r = self.run_archive(pause_find=True, stdin_text="\ns\n")
        ended = time.time()
        self.assertEqual(r.status, 0, r.describe())
        self.assertIn(STOP, r.lines)
        self.assertEqual(feed.queries(), ["", "after=p04"])
        self.assertEqual(listing(self.folder()), self.expected_files(posts[:8]))
        fetched = Counter(self.media_requests())

        # New posts at the top; from now on runs keep the folder current with the count.
        posts[:0] = self.make_posts(["n1", "n2", "n3"])
        # Quiet, as from cron: where it goes on from is kept in the log file, not mailed.
        self.svc.clear_requests()
        log = os.path.join(self.tmp, "resumed.log")
        r = self.run_archive(stop_after_saved=5, args=["-q", "--log-file", log])
        self.assertEqual((r.status, r.stdout, r.stderr), (0, "", ""), r.describe())
        # The count is reached at the end of the second page (p01 to p05); then the listing goes
        # on from where the first run stopped, after p08, to the end. No page is asked twice,
        # the part the first run listed not even once.
        self.assertEqual(feed.queries(), ["", "after=p01", "after=p08", "after=p12", "after=p16", "after=p20"],
                         r.describe())
        with open(log, encoding="utf-8") as f:
            logged = [line.split(" ", 1)[1] for line in f.read().splitlines()]
        going_on = [m.groupdict() for m in map(GOING_ON.match, logged) if m]
        self.assertEqual(len(going_on), 1, r.describe())
        self.assertEqual(going_on[0]["label"], LABEL)
        self.assertGreaterEqual(iso_seconds(going_on[0]["time"]), int(started) - 1)
        self.assertLessEqual(iso_seconds(going_on[0]["time"]), ended + 1)
        # Every media of the list, as one full run would save them, each fetched once.
        self.assertEqual(listing(self.folder()), self.expected_files(posts))
        fetched.update(self.media_requests())
        self.assertEqual(fetched, Counter(self.media_paths[p["id"]] for p in posts))

        # Nothing is pending any more: the next run stops at the top.
        self.svc.clear_requests()
        r = self.run_archive(stop_after_saved=5)
        self.assertEqual(r.status, 0, r.describe())
        self.assertEqual(feed.queries(), ["", "after=p01"], r.describe())
        self.assertEqual(self.going_on(r), [])
        self.assertEqual(self.media_requests(), [])

    def test_three_early_stops_of_different_kinds_then_one_run_saves_everything(self):
        posts = self.make_posts(["p%02d" % i for i in range(1, 16)])
        feed = self.svc.feed(HOT, posts, 3)  # 5 pages

        # Interrupted by SIGINT at the question after the second page.
        p = self.start_app(self.archive_config(pause_find=True, stop_after_saved=5))
        p.read_until(QUESTION, timeout=60)
        p.send("\n")
        p.read_until(QUESTION, timeout=60)
        p.interrupt()
        r = p.wait(60)
        self.assertIn(r.status, (0, 130), r.describe())
        self.assertEqual(feed.queries(), ["", "after=p03"], r.describe())

        # The answer "s" after the second page.
        posts[:0] = self.make_posts(["n1", "n2"])
        self.svc.clear_requests()
        r = self.run_archive(pause_find=True, stop_after_saved=5, stdin_text="\ns\n")
        self.assertEqual(r.status, 0, r.describe())
        self.assertIn(STOP, r.lines)

        # No answer on standard input at the second question.
        posts[:0] = self.make_posts(["m1", "m2"])
        self.svc.clear_requests()
        r = self.run_archive(pause_find=True, stop_after_saved=5, stdin_text="\n")
        self.assertEqual(r.status, 0, r.describe())
        self.assertEqual(r.lines.count(QUESTION), 2, r.describe())

        # A page that fails: the second page of the list as it is now.
        posts[:0] = self.make_posts(["k1", "k2"])
        second = Feed.cursor_after(posts[2]["id"])
        feed.faults[second] = Response(500, {"error": "busy"})
        self.svc.clear_requests()
        r = self.run_archive(stop_after_saved=5)
        self.assertEqual(r.status, 3, r.describe())
        self.assertIn(second, feed.queries())
        self.assertTrue([line for line in r.stderr.splitlines() if line.startswith(LISTING_STOPPED)], r.describe())
        del feed.faults[second]

        # More new posts, then one run that nothing stops: everything is saved, no page twice.
        posts[:0] = self.make_posts(["j1", "j2"])
        self.svc.clear_requests()
        r = self.run_archive(stop_after_saved=5)
        self.assertEqual(r.status, 0, r.describe())
        self.assertEqual(listing(self.folder()), self.expected_files(posts), r.describe())
        queries = feed.queries()
        self.assertEqual(sorted(q for q, n in Counter(queries).items() if n > 1), [], r.describe())
        self.assertTrue(self.going_on(r), r.describe())
        self.assertEqual({g["label"] for g in self.going_on(r)}, {LABEL})
        # The end of the list was reached: no stop is left.
        self.assertEqual(self.query("SELECT count(*) FROM stops WHERE label = ?", (LABEL,)), [(0,)])
        # Each media was fetched by one run only (the failed page's run fetched its first page).
        self.assertTrue(all(n == 1 for n in Counter(self.media_requests()).values()))

    def test_without_stop_after_saved_runs_list_from_the_top(self):
        posts = self.make_posts(["p%d" % i for i in range(1, 7)])
        feed = self.svc.feed(HOT, posts, 2)
        r = self.run_archive(pause_find=True, stdin_text="s\n")
        self.assertEqual((r.status, feed.queries()), (0, [""]), r.describe())
        posts[:0] = self.make_posts(["n1"])
        self.svc.clear_requests()
        r = self.run_archive()
        self.assertEqual(r.status, 0, r.describe())
        self.assertEqual(feed.queries(), ["", "after=p1", "after=p3", "after=p5"])
        self.assertEqual(self.going_on(r), [])
        self.assertEqual(listing(self.folder()), self.expected_files(posts))
        # A full listing reached the end, which forgets the stop.
        self.assertEqual(self.query("SELECT count(*) FROM stops"), [(0,)])


# ---------------------------------------------------------------------------------------------
# What is recorded, and the skips it causes

class RecordingTest(ArchiveDbTestCase):
    def test_a_moved_away_file_is_not_fetched_again_unless_overwriting(self):
        posts = self.make_posts(["q%d" % i for i in range(1, 7)])
        feed = self.svc.feed(HOT, posts, 3)
        r = self.run_archive()
        self.assertEqual(r.status, 0, r.describe())
        self.assertEqual(listing(self.folder()), self.expected_files(posts))
        self.assertNotIn("known from the archive", self.summary_line(r))

        # Two files moved into a photo library: skipped as existing files are, not fetched.
        library = os.path.join(self.tmp, "library")
        os.makedirs(library)
        for name in ("q1.jpg", "q2.jpg"):
            shutil.move(os.path.join(self.folder(), name), library)
        self.svc.clear_requests()
        r = self.run_archive()
        self.assertEqual(r.status, 0, r.describe())
        self.assertEqual(self.media_requests(), [], r.describe())
        self.assertEqual(Counter(line for line in r.lines if "already exists" in line),
                         Counter(exists(p["id"] + ".jpg") for p in posts))
        summary = self.summary_line(r)
        self.assertRegex(summary, number(2) + " known from the archive")
        self.assertRegex(summary, "^gagfetch: 0 written ")
        self.assertRegex(summary, number(6) + " skipped")
        self.assertEqual(sorted(os.listdir(self.folder())), ["q3.jpg", "q4.jpg", "q5.jpg", "q6.jpg"])

        # stop_after_saved counts recorded names as saved: with every file moved away, the
        # count is reached on the first page.
        for name in os.listdir(self.folder()):
            shutil.move(os.path.join(self.folder(), name), library)
        self.svc.clear_requests()
        r = self.run_archive(stop_after_saved=3)
        self.assertEqual(r.status, 0, r.describe())
        self.assertEqual(feed.queries(), [""], r.describe())
        self.assertIn("Stopping: 3 media in a row are already saved.", r.lines)
        self.assertEqual(self.media_requests(), [])
        self.assertRegex(self.summary_line(r), number(3) + " known from the archive")

        # With overwrite the archive causes no skip.
        self.svc.clear_requests()
        r = self.run_archive(overwrite=True)
        self.assertEqual(r.status, 0, r.describe())
        self.assertEqual(Counter(line for line in r.lines if line.startswith("Written ")),
                         Counter(written(p["id"] + ".jpg") for p in posts))
        self.assertEqual(listing(self.folder()), self.expected_files(posts))
        self.assertNotIn("known from the archive", self.summary_line(r))

    def test_names_found_in_the_folder_are_recorded_and_removed_names_are_not(self):
        posts = self.make_posts(["old", "gone", "new"])
        urls = {p["id"]: p["images"]["image700"]["url"] for p in posts}
        self.svc.feed(HOT, posts, 10)
        # A folder filled before there was an archive, and a name the user removed.
        write_file(os.path.join(self.folder(), "old.jpg"), b"saved long ago")
        write_file(os.path.join(self.root, "9gag_hot_removed", "gone.jpg"), b"")
        r = self.run_archive()
        self.assertEqual(r.status, 0, r.describe())
        self.assertIn(exists("old.jpg"), r.lines)
        self.assertIn(removed(urls["gone"]), r.lines)
        self.assertIn(written("new.jpg"), r.lines)
        self.assertEqual(self.recorded(), {
            "old.jpg": (LABEL, urls["old"], "old", len(b"saved long ago")),
            "new.jpg": (LABEL, urls["new"], "new", len(body_of("new"))),
        })
        self.assertEqual(self.query("SELECT count(*) FROM media"), [(2,)])
        # The folder is recorded as an absolute path, the time as seconds since 1970.
        (folder, when), = self.query("SELECT DISTINCT media_folder, max(time) FROM media")
        self.assertTrue(os.path.isabs(folder))
        self.assertLess(abs(when - time.time()), 600)

    def test_the_flag_beats_the_key(self):
        self.svc.feed(HOT, self.make_posts(["f1"]), 10)
        flag_archive = os.path.join(self.tmp, "flag.db")
        r = self.run_archive(args=["--archive", flag_archive])
        self.assertEqual(r.status, 0, r.describe())
        self.assertFalse(os.path.exists(self.archive))
        self.assertEqual(list(self.query("SELECT file_name FROM media", path=flag_archive)), [("f1.jpg",)])


# ---------------------------------------------------------------------------------------------
# --archive-info

class ArchiveInfoTest(ArchiveDbTestCase):
    def test_one_line_per_request(self):
        # default:hot lists to the end.
        hot = self.make_posts(["h1", "h2", "h3"])
        self.svc.feed(HOT, hot, 2)
        r = self.run_archive(name="hot.txt")
        self.assertEqual(r.status, 0, r.describe())
        # default:fresh is stopped by the user after its first page.
        self.svc.feed(FRESH, self.make_posts(["f1", "f2", "f3"]), 2)
        started = time.time()
        r = self.run_archive(stdin_text="s\n", name="fresh.txt", gag_subtype="FRESH", pause_find=True)
        ended = time.time()
        self.assertEqual(r.status, 0, r.describe())
        self.assertIn(STOP, r.lines)
        # default:trending stops at the top on names already in its folder: it never reached the
        # end, and it has no stop either.
        trending = self.make_posts(["t1", "t2", "t3", "t4"])
        self.svc.feed(TRENDING, trending, 2)
        for p in trending:
            write_file(os.path.join(self.folder("trending"), p["id"] + ".jpg"), b"x" * 10)
        r = self.run_archive(name="trending.txt", gag_subtype="TRENDING", stop_after_saved=2)
        self.assertEqual(r.status, 0, r.describe())

        self.svc.clear_requests()
        info = run_gagfetch(None, args=["--archive", self.archive, "--archive-info"], timeout=60)
        self.assertEqual(info.status, 0, info.describe())
        self.assertEqual(self.svc.requests, [])
        lines = info.lines
        self.assertEqual(len(lines), 3, info.describe())
        by_label = {}
        for label in ("default:fresh", "default:hot", "default:trending"):
            found = [line for line in lines if re.search(r"(?<!\S)%s(?!\S)" % re.escape(label), line)]
            self.assertEqual(len(found), 1, (label, info.describe()))
            by_label[label] = found[0]

        cases = [  # (label, folder, media, bytes, listing state)
            ("default:hot", self.folder("hot"), 3, sum(len(body_of(p["id"])) for p in hot), r"(?<!\w)complete(?!\w)"),
            ("default:fresh", self.folder("fresh"), 2, len(body_of("f1")) + len(body_of("f2")),
             r"1 stops pending \(oldest (?P<oldest>%s)\)" % ISO_TIME),
            ("default:trending", self.folder("trending"), 2, 20, r"never reached the end"),
        ]
        # The other states are not shown ("complete" may be a word of a run's outcome too).
        others = ("stops pending", "never reached the end")
        for label, folder, media, size, state in cases:
            with self.subTest(label=label):
                line = by_label[label]
                self.assertIn(folder, line)
                self.assertRegex(line, number(media))
                self.assertRegex(line, number(size))
                self.assertRegex(line, ISO_TIME)  # the last run's time
                m = re.search(state, line)
                self.assertIsNotNone(m, line)
                self.assertEqual([s for s in others if s in line], [s for s in others if re.search(s, m.group(0))])
                if "oldest" in m.groupdict():
                    oldest = iso_seconds(m.group("oldest"))
                    self.assertGreaterEqual(oldest, int(started) - 1)
                    self.assertLessEqual(oldest, ended + 1)


# ---------------------------------------------------------------------------------------------
# Faults

class FaultTest(ArchiveDbTestCase):
    def test_a_file_that_is_not_an_archive_is_left_as_it_was(self):
        real = os.path.join(self.tmp, "real.db")
        self.make_real_archive(real)
        (known_version,), = self.query("PRAGMA user_version", path=real)

        other = os.path.join(self.tmp, "other.db")
        db = sqlite3.connect(other)
        db.execute("CREATE TABLE media (id INTEGER PRIMARY KEY, name TEXT)")
        db.execute("INSERT INTO media (name) VALUES ('not ours')")
        db.commit()
        db.close()
        text = os.path.join(self.tmp, "notes.txt")
        with open(text, "w") as f:
            f.write("media I saved\n" * 50)
        truncated = os.path.join(self.tmp, "truncated.db")
        data = file_bytes(real)
        self.assertGreater(len(data), 200)
        with open(truncated, "wb") as f:
            f.write(data[:len(data) // 2])
        newer = os.path.join(self.tmp, "newer.db")
        shutil.copyfile(real, newer)
        db = sqlite3.connect(newer)
        db.execute("PRAGMA user_version = 99")
        db.commit()
        db.close()

        self.svc.feed(HOT, self.make_posts(["a1"]), 10)
        cases = [  # (file, given by, what the reason names)
            (other, "key", []),
            (text, "flag", []),
            (truncated, "key", []),
            (newer, "flag", ["99", str(known_version)]),
        ]
        for path, given, named in cases:
            with self.subTest(file=os.path.basename(path), given=given):
                self.svc.clear_requests()
                before = file_bytes(path)
                if given == "key":
                    r = self.run_archive(archive=path)
                else:  # the flag beats a key that names a sound archive
                    r = self.run_archive(archive=real, args=["--archive", path])
                line = self.assertRefusedBeforeStart(r, path, before)
                prefix = "gagfetch: error: %s: not a gagfetch archive: " % path
                self.assertTrue(line.startswith(prefix), r.describe())
                reason = line[len(prefix):]
                self.assertTrue(reason.strip(), r.describe())
                for version in named:
                    self.assertRegex(reason, number(version))
                self.assertFalse(os.path.exists(path + "-journal"))

    def test_an_archive_that_cannot_be_written_is_refused_before_start(self):
        self.svc.feed(HOT, self.make_posts(["a1"]), 10)
        real = os.path.join(self.tmp, "real.db")
        self.make_real_archive(real)
        cases = []  # (name, archive path, prepare)
        missing = os.path.join(self.tmp, "no such folder", "archive.db")
        cases.append(("folder that does not exist", missing, None))
        if os.geteuid() != 0:
            ro_file = os.path.join(self.tmp, "ro-file", "archive.db")
            os.makedirs(os.path.dirname(ro_file))
            shutil.copyfile(real, ro_file)
            os.chmod(ro_file, 0o444)
            ro_folder = os.path.join(self.tmp, "ro-folder")
            os.makedirs(ro_folder)
            os.chmod(ro_folder, 0o555)
            self.addCleanup(os.chmod, ro_folder, 0o755)
            cases += [("read-only file", ro_file, None), ("read-only folder, new archive",
                                                         os.path.join(ro_folder, "archive.db"), None)]
        else:
            # Permission bits do not stop root; a read-only mount does.
            mounted = self.read_only_mount(real)
            if mounted is None:
                self.skipTest("running as root and a read-only bind mount is not available here, "
                              "so no archive can be made unwritable")
            cases += [("archive on a read-only mount", os.path.join(mounted, "real.db"), None),
                      ("new archive on a read-only mount", os.path.join(mounted, "new.db"), None)]
        for name, path, _ in cases:
            with self.subTest(name):
                self.svc.clear_requests()
                before = file_bytes(path) if os.path.exists(path) else None
                r = self.run_archive(archive=path)
                line = self.assertRefusedBeforeStart(r, path, before)
                self.assertTrue(line.startswith("gagfetch: error: %s: " % path), r.describe())
                if before is None:
                    self.assertFalse(os.path.exists(path))

    def test_killed_at_any_moment_the_archive_is_sound_and_its_rows_have_files(self):
        # Downloads slow enough that the kills fall in the middle of the savers' work.
        posts = self.make_posts(["s%02d" % i for i in range(40)], fault="drip", fault_arg=100,
                                drip_delay=0.05)
        self.svc.feed(HOT, posts, 20)
        config = self.archive_config(max_save_workers=2)
        count_rows = "SELECT count(*) FROM media"
        kills = [  # (what is waited for, condition)
            ("the first files", lambda: len([n for n in os.listdir(self.folder()) if n.endswith(".jpg")]) >= 3
             if os.path.isdir(self.folder()) else False),
            ("more rows after the first kill", None),
        ]
        rows_before = 0
        for what, condition in kills:
            with self.subTest(kill_after=what):
                if condition is None:
                    def condition(start=rows_before):
                        rows = self.peek(count_rows)
                        return rows is not None and rows[0][0] >= start + 5
                p = self.start_app(config)
                wait_until(lambda: p.proc.poll() is not None or condition(), 60, what)
                if p.proc.poll() is not None:
                    self.fail("the run ended before it could be killed:\n" + p.wait(10).describe())
                p.kill()  # SIGKILL
                self.assertEqual(self.query("PRAGMA integrity_check"), [("ok",)])
                for name, row in self.recorded().items():
                    self.assertTrue(os.path.isfile(os.path.join(self.folder(), name)), (name, row))
                rows_before = len(self.recorded())
        # The next whole run ends with every file recorded, those the kills left unrecorded too.
        r = self.run_app(config, timeout=RUN_TIMEOUT)
        self.assertEqual(r.status, 0, r.describe())
        self.assertEqual(listing(self.folder()), self.expected_files(posts))
        self.assertEqual(sorted(self.recorded()), sorted(self.expected_files(posts)))
        self.assertEqual(self.query("PRAGMA integrity_check"), [("ok",)])

    def test_two_processes_on_one_archive_both_record_everything(self):
        hot = self.make_posts(["h%02d" % i for i in range(30)])
        fresh = self.make_posts(["f%02d" % i for i in range(30)])
        self.svc.feed(HOT, hot, 15)
        self.svc.feed(FRESH, fresh, 15)
        procs = [self.start_app(self.archive_config("hot.txt")),
                 self.start_app(self.archive_config("fresh.txt", gag_subtype="FRESH"))]
        results = [p.wait(RUN_TIMEOUT) for p in procs]
        for r in results:
            self.assertEqual(r.status, 0, r.describe())
        for label, sub, posts in (("default:hot", "hot", hot), ("default:fresh", "fresh", fresh)):
            with self.subTest(label):
                self.assertEqual(listing(self.folder(sub)), self.expected_files(posts))
                self.assertEqual({name: row[0] for name, row in self.recorded(self.folder(sub)).items()},
                                 {p["id"] + ".jpg": label for p in posts})
        self.assertEqual(self.query("PRAGMA integrity_check"), [("ok",)])
        # SQLite's own locking: no lock file of the program's beside the archive.
        self.assertLessEqual({n for n in os.listdir(self.tmp) if n.startswith("archive")},
                             {"archive.db", "archive.db-wal", "archive.db-shm"})


if __name__ == "__main__":
    unittest.main()

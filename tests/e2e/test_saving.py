"""End-to-end tests of saving: the savers' files, messages and media requests, the skipping of
removed and existing names, failed downloads, the saver launch and the end-of-run dialogue."""

import gzip
import os
import re
import socket
import unittest
from collections import Counter

from fake_service import Response, make_post, posts_page
from harness import E2ETestCase, base_config, write_config

HOT = "/v1/group-posts/type/hot"
FOLDER = "root/9gag_hot"  # the savers' display name of {tmp}/root/9gag_hot
DONE_SAVING = "Done saving media for %s!" % FOLDER
PROBLEM = ('There seems to be a problem in reaching 9gag or parsing response for "9gag/9gag_hot".',
           "Check the type of request, token, and auth keys (if needed). "
           "Save threads will not be initiated.")
QUESTION = "Enter s to stop here, 'Enter' to continue finding more media..."

SAVER_MESSAGE = re.compile(
    r"^(Written .* to |Could not write to |Done saving media for |Stopping thread that was writing"
    r"|.* already exists in .*, will not overwrite\.$|.* was manually removed earlier from )")


def body_of(name: str) -> bytes:
    """Distinct media bytes, with NULs, line breaks and high bytes that a text mode would spoil."""
    return (name.encode() + b"\x00\r\n\xff\x1a") * 64 + bytes(range(256))


def written(name: str, folder: str = FOLDER) -> str:
    return "Written %s to %s" % (name, folder)


def exists(name: str, folder: str = FOLDER) -> str:
    return "%s already exists in %s, will not overwrite." % (name, folder)


def removed(url: str, folder: str = FOLDER) -> str:
    return "%s was manually removed earlier from %s, will not get it again." % (url, folder)


def saver_lines(lines) -> Counter:
    return Counter(line for line in lines if SAVER_MESSAGE.match(line))


def listing(folder: str) -> dict:
    """File name -> bytes of the plain files directly in `folder`."""
    out = {}
    for name in os.listdir(folder):
        path = os.path.join(folder, name)
        if os.path.isfile(path):
            with open(path, "rb") as f:
                out[name] = f.read()
    return out


def write_file(path: str, data: bytes) -> None:
    os.makedirs(os.path.dirname(path), exist_ok=True)
    with open(path, "wb") as f:
        f.write(data)


class SavingTestCase(E2ETestCase):
    def media_folder(self, tmp=None) -> str:
        return os.path.join(tmp or self.tmp, "root", "9gag_hot")

    def one_page(self, urls, path=HOT, **response) -> None:
        """The first (and only) page of `path`: one post per address."""
        page = posts_page([make_post("p%d" % i, {"image700": u}) for i, u in enumerate(urls)])
        self.svc.posts_pages(path, {"": Response.json(page, **response)})

    def save_config(self, tmp=None, name="config.txt", **overrides) -> str:
        tmp = tmp or self.tmp
        os.makedirs(tmp, exist_ok=True)
        values = dict(should_save=True, max_save_workers=3,
                      reuse_connections=self.reuse_connections)
        values.update(overrides)
        return write_config(os.path.join(tmp, name), **base_config(tmp, self.svc, **values))

    def media_requests(self) -> list:
        return [r for r in self.svc.requests if not r.path.startswith("/v1/")]

    def assertFailures(self, lines, expected_count) -> list:
        """Each "Could not write" line is followed at once by its report line and an empty
        line; gives the report lines."""
        reports = []
        for i, line in enumerate(lines):
            if line == "Could not write to " + FOLDER:
                self.assertLess(i + 2, len(lines))
                self.assertEqual(lines[i + 2], "", "report line of %r not followed by an empty line"
                                 % lines[i + 1])
                reports.append(lines[i + 1])
        self.assertEqual(len(reports), expected_count, reports)
        return reports


class SavedFilesTest(SavingTestCase):
    def test_files_names_bytes_and_messages(self):
        media = {  # path on the media host -> (saved name, body sent)
            "/m/k7Q2_big.jpg": ("k7Q2.jpg", body_of("a")),
            "/m/k7Q2_small.mp4": ("k7Q2.mp4", body_of("b")),
            "/m/dir.x/x.y_z.png": ("y.png", body_of("c")),
            "/m/plain.gif": ("plain.gif", body_of("d")),
            "/m/_lead.webm": (".webm", body_of("e")),
        }
        urls = [self.svc.add_media(path, data) for path, (_, data) in media.items()]
        # A query stays part of the last piece, so of the extension and the file name.
        self.svc.add_media("/m/q_700.jpg", body_of("q"))
        urls.append(self.svc.media_url("/m/q_700.jpg") + "?w=1&h=2")
        media["/m/q_700.jpg"] = ("q.jpg?w=1&h=2", body_of("q"))
        # The address's scheme does not matter: the download goes over HTTPS all the same.
        self.svc.add_media("/m/plainhttp_1.jpg", body_of("http"))
        urls.append("http://%s/m/plainhttp_1.jpg" % self.svc.host)
        media["/m/plainhttp_1.jpg"] = ("plainhttp.jpg", body_of("http"))
        # Two addresses, one file name: both fetched, the file holds one whole body.
        twins = [self.svc.add_media("/m/twin_%s.png" % x, body_of("twin" + x) * 30) for x in "ab"]
        urls += twins
        # Chunked and gzip bodies are saved as they come over the wire.
        self.svc.add_media("/m/chunky_1.jpg", body_of("chunks") * 20, fault="chunked",
                           fault_arg=1000)
        urls.append(self.svc.media_url("/m/chunky_1.jpg"))
        self.svc.add_media("/m/zipped_1.jpg", body_of("zip"), gzip=True)
        urls.append(self.svc.media_url("/m/zipped_1.jpg"))
        self.one_page(urls)

        headers = {"User-Agent": "gagfetch-test", "X-Custom": "yes", "Cookie": "c=1"}
        r = self.run_app(self.save_config(headers=headers))
        self.assertEqual(r.status, 0, r.describe())

        expected = {name: data for name, data in media.values()}
        expected["chunky.jpg"] = body_of("chunks") * 20
        files = listing(self.media_folder())
        zipped = files.pop("zipped.jpg", None)
        self.assertIn(files.pop("twin.png", None), [body_of("twina") * 30, body_of("twinb") * 30])
        self.assertEqual(files, expected)
        self.assertIsNotNone(zipped)
        self.assertEqual(zipped[:2], b"\x1f\x8b")
        self.assertEqual(gzip.decompress(zipped), body_of("zip"))
        self.assertEqual(sorted(os.listdir(self.media_folder())),
                         sorted(list(expected) + ["zipped.jpg", "twin.png"]))

        want = Counter(written(name) for name in list(expected) + ["zipped.jpg"])
        want[written("twin.png")] = 2
        want[DONE_SAVING] = 1
        self.assertEqual(saver_lines(r.lines), want, r.describe())
        self.assertEqual(r.lines[-1], "All threads exited.")

        # The list request carries the configured headers; the media requests none of them.
        [listreq] = self.svc.requests_to(HOT)
        self.assertEqual(listreq.header("Cookie"), "c=1")
        self.assertEqual(listreq.header("X-Custom"), "yes")
        got = self.media_requests()
        self.assertEqual(sorted(q.target for q in got), sorted(urls))
        for q in got:
            with self.subTest(target=q.target):
                self.assertEqual(q.method, "GET")
                self.assertEqual(q.version, "HTTP/1.1")
                self.assertEqual(q.headers, [("Host", self.svc.host),
                                             ("Accept-Encoding", "identity")])
                self.assertEqual(q.body, b"")
        ids = [q.connection_id for q in got]
        self.assertNotIn(listreq.connection_id, ids)
        if self.reuse_connections:
            # Each of the three savers keeps its connection.
            self.assertLessEqual(len(set(ids)), 3)
        else:
            # A connection of its own for every download.
            self.assertEqual(len(set(ids)), len(ids))

    def test_saved_posts_cookie_goes_to_list_requests_only(self):
        url = self.svc.add_media("/m/s1_big.jpg", body_of("s1"))
        page = posts_page([make_post("p1", {"image700": url})])
        self.svc.posts_pages("/v1/user-posts/username/jo/type/saved", {"": page})
        r = self.run_app(self.save_config(gag_type="USER_SAVED", token="jo", PHPSESSID="ph",
                                          session="se", headers={"Cookie": "ignored=1"}))
        self.assertEqual(r.status, 0, r.describe())
        folder = os.path.join(self.root, "us_jo")
        self.assertEqual(listing(folder), {"s1.jpg": body_of("s1")})
        self.assertEqual(saver_lines(r.lines), Counter({"Written s1.jpg to root/us_jo": 1,
                                                        "Done saving media for root/us_jo!": 1}))
        [listreq] = self.svc.requests_to("/v1/user-posts/username/jo/type/saved")
        self.assertEqual(listreq.header_values("Cookie"), ["PHPSESSID=ph;session=se"])
        [media] = self.media_requests()
        self.assertEqual(media.target, url)
        self.assertEqual(media.headers, [("Host", self.svc.host), ("Accept-Encoding", "identity")])

    def test_pause_after_each_written_file(self):
        urls = [self.svc.add_media("/m/%s_big.jpg" % n, body_of(n)) for n in "abc"]
        write_file(os.path.join(self.media_folder(), "b.jpg"), b"old b")
        self.one_page(urls)
        r = self.run_app(self.save_config(max_save_workers=1, sleeptime=0.8))
        self.assertEqual(r.status, 0, r.describe())
        want = Counter([written("a.jpg"), exists("b.jpg"), written("c.jpg"), DONE_SAVING])
        self.assertEqual(saver_lines(r.lines), want, r.describe())
        got = self.media_requests()
        self.assertEqual([q.target for q in got], [urls[0], urls[2]])
        self.assertGreaterEqual(got[1].time - got[0].time, 0.75)

    def test_repeated_run_fetches_nothing_again(self):
        urls = [self.svc.add_media("/m/r%d_big.jpg" % i, body_of("r%d" % i)) for i in range(3)]
        self.one_page(urls)
        config = self.save_config()
        first = self.run_app(config)
        self.assertEqual(first.status, 0, first.describe())
        self.assertEqual(len(self.media_requests()), 3)
        before = listing(self.media_folder())
        self.assertEqual(before, {"r%d.jpg" % i: body_of("r%d" % i) for i in range(3)})

        self.svc.clear_requests()
        second = self.run_app(config)
        self.assertEqual(second.status, 0, second.describe())
        self.assertEqual([q.path for q in self.svc.requests], [HOT])
        want = Counter(exists("r%d.jpg" % i) for i in range(3))
        want[DONE_SAVING] = 1
        self.assertEqual(saver_lines(second.lines), want, second.describe())
        self.assertEqual(listing(self.media_folder()), before)
        self.assertNotIn("No media urls were found", second.stdout)


class SkippedNamesTest(SavingTestCase):
    def test_removed_and_existing_names(self):
        names = "abcdefg"
        for overwrite in (False, True):
            with self.subTest(overwrite=overwrite):
                tmp = os.path.join(self.tmp, "overwrite-%s" % overwrite)
                root = os.path.join(tmp, "root")
                media_dir = self.media_folder(tmp)
                gone = os.path.join(root, "9gag_hot_removed")
                write_file(os.path.join(gone, "sub", "deeper", "a.jpg"), b"")
                write_file(os.path.join(gone, "b.jpg"), b"")
                write_file(os.path.join(gone, "sub", "d.jpg"), b"")
                write_file(os.path.join(gone, "F.jpg"), b"")  # names compare case and all
                os.makedirs(os.path.join(gone, "g.jpg"))  # a folder's name is not removed
                write_file(os.path.join(media_dir, "c.jpg"), b"old c")
                write_file(os.path.join(media_dir, "d.jpg"), b"old d")
                write_file(os.path.join(media_dir, "sub", "e.jpg"), b"old e")  # not existing

                self.svc.clear_requests()
                urls = {n: self.svc.add_media("/m/%s_big.jpg" % n, body_of(n)) for n in names}
                self.one_page([urls[n] for n in names])
                r = self.run_app(self.save_config(tmp, overwrite=overwrite))
                self.assertEqual(r.status, 0, r.describe())

                fetched = "cefg" if overwrite else "efg"
                want = Counter([removed(urls["a"]), removed(urls["b"]), removed(urls["d"]),
                                DONE_SAVING])
                want.update(written(n + ".jpg") for n in fetched)
                if not overwrite:
                    want[exists("c.jpg")] = 1
                self.assertEqual(saver_lines(r.lines), want, r.describe())
                self.assertEqual(sorted(q.target for q in self.media_requests()),
                                 sorted(urls[n] for n in fetched))

                expected = {n + ".jpg": body_of(n) for n in fetched}
                expected.setdefault("c.jpg", b"old c")
                expected["d.jpg"] = b"old d"
                self.assertEqual(listing(media_dir), expected)
                with open(os.path.join(media_dir, "sub", "e.jpg"), "rb") as f:
                    self.assertEqual(f.read(), b"old e")


class FailedDownloadsTest(SavingTestCase):
    def test_failed_addresses_leave_no_file(self):
        svc = self.svc
        big = body_of("big") * 40
        ok = svc.add_media("/m/good_big.jpg", body_of("good"))
        # Slow all told, but never a second without a byte: read_timeout counts from the last.
        slow = svc.add_media("/m/slow_1.jpg", body_of("slow"), fault="drip",
                             fault_arg=len(body_of("slow")) // 5, drip_delay=0.4)
        # Without a length the body ends with the connection.
        unsized = svc.add_media("/m/unsized_1.jpg", body_of("unsized"), fault="no_length")
        # With overwriting on, a failed download keeps the file that was there.
        write_file(os.path.join(self.media_folder(), "keep.jpg"), b"old keep")
        os.makedirs(os.path.join(self.media_folder(), "taken.jpg"))  # a folder, not a file
        with socket.socket() as s:
            s.bind(("127.0.0.1", 0))
            closed_port = s.getsockname()[1]
        failing = {  # address -> expected report line (a text, or a pattern)
            svc.add_media("/m/keep_1.jpg", big, fault="reset"):
                re.compile(r"^ConnectionError: \S"),
            svc.add_media("/m/taken_1.jpg", body_of("taken")):
                re.compile(r"^FileError: \S"),
            "https://127.0.0.1:%d/m/refused_1.jpg" % closed_port:
                re.compile(r"^ConnectionError: \S"),
            svc.add_media("/m/missing_1.jpg", b"<html>not here</html>", status=404):
                "HTTPError: 404 Not Found (%s)" % svc.media_url("/m/missing_1.jpg"),
            svc.add_media("/m/broken_1.jpg", b"oops", status=500):
                "HTTPError: 500 Internal Server Error (%s)" % svc.media_url("/m/broken_1.jpg"),
            svc.add_media("/m/moved_1.jpg", b"", status=301,
                          headers=[("Location", svc.media_url("/m/good_big.jpg"))]):
                "HTTPError: 301 Moved Permanently (%s)" % svc.media_url("/m/moved_1.jpg"),
            svc.add_media("/m/reset_1.jpg", big, fault="reset"):
                re.compile(r"^ConnectionError: \S"),
            svc.add_media("/m/short_1.jpg", big, fault="close_early"):
                re.compile(r"^ConnectionError: \S"),
            svc.add_media("/m/stall_1.jpg", big, fault="stall", fault_arg=1000):
                re.compile(r"^TimeoutError: \S"),
            svc.add_media("/m/silent_1.jpg", big, fault="no_response"):
                re.compile(r"^TimeoutError: \S"),
            svc.media_url("/m/_."): re.compile(r"^FilenameError: \S"),
            svc.media_url("/m/nodot"): re.compile(r"^FilenameError: \S"),
            svc.media_url("/m/"): re.compile(r"^FilenameError: \S"),
            "": re.compile(r"^FilenameError: \S"),  # a post whose entry has an empty address
        }
        self.one_page([ok, slow, unsized] + list(failing))
        r = self.run_app(self.save_config(read_timeout=1, overwrite=True), timeout=40)
        # Failed addresses make the run's status 3, and the summary counts every address.
        self.assertEqual(r.status, 3, r.describe())
        self.assertEqual(r.summary_counts, {"written": 3, "skipped": 0, "failed": len(failing), "pages": 1},
                         r.describe())

        reports = self.assertFailures(r.lines, len(failing))
        left = list(reports)
        for url, want in failing.items():
            with self.subTest(url=url):
                match = [x for x in left if (want.search(x) if isinstance(want, re.Pattern)
                                             else x == want)]
                self.assertTrue(match, "no report line %r in %r" % (want, left))
                left.remove(match[0])
        self.assertEqual(saver_lines(r.lines),
                         Counter({written("good.jpg"): 1, written("slow.jpg"): 1,
                                  written("unsized.jpg"): 1, DONE_SAVING: 1,
                                  "Could not write to " + FOLDER: len(failing)}), r.describe())

        # No file for a failed address, no temporary file; the redirect was not followed.
        self.assertEqual(sorted(os.listdir(self.media_folder())),
                         ["good.jpg", "keep.jpg", "slow.jpg", "taken.jpg", "unsized.jpg"])
        self.assertEqual(listing(self.media_folder()),
                         {"good.jpg": body_of("good"), "keep.jpg": b"old keep",
                          "slow.jpg": body_of("slow"), "unsized.jpg": body_of("unsized")})
        self.assertEqual(os.listdir(os.path.join(self.media_folder(), "taken.jpg")), [])
        no_name = {svc.media_url(p) for p in ("/m/_.", "/m/nodot", "/m/")} | {""}
        self.assertEqual(Counter(q.target for q in self.media_requests()),
                         Counter([ok, slow, unsized] + [u for u in failing
                                         if u not in no_name and "refused" not in u]))

    def test_an_empty_body_fails_at_once_and_a_short_one_is_retried(self):
        """A 2xx answer with no body is no medium: saved, it would be skipped on every later run.
        It fails its address without a retry; a body short of its Content-Length is retried and
        fails the same way in the end. With overwriting on, the file that was there stays."""
        svc = self.svc
        write_file(os.path.join(self.media_folder(), "empty.jpg"), b"old empty")
        big = body_of("short") * 40
        cases = {  # address -> (report line, requests made)
            svc.add_media("/m/empty_1.jpg", b""):
                ("ResponseError: empty body (%s)" % svc.media_url("/m/empty_1.jpg"), 1),
            svc.add_media("/m/nocontent_1.jpg", b"", status=204):
                ("ResponseError: empty body (%s)" % svc.media_url("/m/nocontent_1.jpg"), 1),
            svc.add_media("/m/short_1.jpg", big, fault="close_early"):
                (re.compile(r"^ConnectionError: \S.*\(%s\)$" % re.escape(svc.media_url("/m/short_1.jpg"))), 3),
        }
        self.one_page(list(cases))
        r = self.run_app(self.save_config(retries=2, overwrite=True), timeout=40)
        self.assertEqual(r.status, 3, r.describe())
        self.assertEqual(r.summary_counts, {"written": 0, "skipped": 0, "failed": 3, "pages": 1},
                         r.describe())
        reports = self.assertFailures(r.lines, len(cases))
        for url, (want, asked) in cases.items():
            with self.subTest(url=url):
                match = [x for x in reports if (want.search(x) if isinstance(want, re.Pattern) else x == want)]
                self.assertEqual(len(match), 1, reports)
                self.assertEqual(Counter(q.target for q in self.media_requests())[url], asked)
        self.assertEqual(listing(self.media_folder()), {"empty.jpg": b"old empty"})


class SaverLaunchTest(SavingTestCase):
    def test_finder_without_finds_starts_no_savers(self):
        cases = {
            "first list request fails": Response(500, {"error": "down"}),
            "empty first page in time": Response.json(posts_page([])),
        }
        for case, response in cases.items():
            with self.subTest(case):
                self.svc.posts_pages(HOT, {"": response})
                r = self.run_app(self.save_config())
                self.assertEqual(r.status, 3 if response.status == 500 else 0, r.describe())
                lines = r.lines
                self.assertIn(PROBLEM[0], lines, r.describe())
                i = lines.index(PROBLEM[0])
                self.assertEqual(lines[i:i + 2], list(PROBLEM))
                self.assertEqual(lines.count(PROBLEM[0]), 1)
                if response.status == 500:
                    self.assertIn("HTTPError: 500 Internal Server Error (https://%s%s?)" % (self.svc.host, HOT),
                                  lines[:i])
                self.assertFalse(os.path.exists(self.media_folder()))
                self.assertEqual(saver_lines(lines), Counter())
                self.assertNotIn("No media urls were found", r.stdout)
                self.assertEqual(lines[-1], "All threads exited.")

    def test_rejected_saving_settings(self):
        cases = [("max_save_workers", 0), ("max_save_workers", -2), ("sleeptime", -1),
                 ("sleeptime", -0.5)]
        for key, value in cases:
            with self.subTest(key=key, value=value):
                r = self.run_app(self.save_config(**{key: value}))
                self.assertNotEqual(r.status, 0, r.describe())
                self.assertEqual(r.stdout, "")
                err = r.stderr.splitlines()
                self.assertEqual(len(err), 1, r.describe())
                self.assertTrue(err[0].startswith("gagfetch: error: "), r.describe())
                self.assertIn(key, err[0])
                self.assertEqual(self.svc.requests, [])
                self.assertFalse(os.path.exists(self.media_folder()))

    def test_rejected_values_are_fine_without_saving(self):
        self.svc.posts_pages(HOT, {"": posts_page([])})
        r = self.run_app(self.save_config(should_save=False, max_save_workers=0, sleeptime=-1))
        self.assertEqual(r.status, 0, r.describe())
        self.assertEqual(r.other_stderr, "")
        self.assertEqual(r.lines[-1], "All threads exited.")


class EndOfRunDialogueTest(SavingTestCase):
    def prompt(self, tmp=None) -> str:
        return ("No media urls were found and saved, do you want to delete the folder I had "
                "created - %s? y/[n]: " % self.media_folder(tmp))

    def test_offer_to_delete_a_folder_made_for_nothing(self):
        for answer in ("y", "n"):
            with self.subTest(answer=answer):
                tmp = os.path.join(self.tmp, "answer-" + answer)
                # Slower than the saver launch's half second: the savers start on nothing.
                self.one_page([], delay=1.5)
                p = self.start_app(self.save_config(tmp))
                before = p.read_until_text(self.prompt(tmp), timeout=20)
                self.assertNotIn("All threads exited.", before)
                self.assertTrue(os.path.isdir(self.media_folder(tmp)))
                p.send(answer + "\n")
                if answer == "y":
                    p.read_until("Folder deleted.")
                p.read_until("All threads exited.")
                r = p.wait()
                self.assertEqual(r.status, 0, r.describe())
                self.assertEqual(r.stdout.count(self.prompt(tmp)), 1)
                # The savers ran and ended on nothing; the printer may show their last
                # messages just after the prompt, which is written straight to the console.
                lines = r.stdout.replace(self.prompt(tmp), "").splitlines()
                self.assertEqual(saver_lines(lines), Counter({DONE_SAVING: 1}), r.describe())
                self.assertIn("Done finding media URLs for default/9gag_hot!", lines)
                self.assertNotIn(PROBLEM[0], r.stdout)
                self.assertEqual(lines[-1], "All threads exited.")
                self.assertEqual("Folder deleted." in lines, answer == "y")
                self.assertEqual(os.path.isdir(self.media_folder(tmp)), answer == "n")
                self.assertTrue(os.path.isdir(os.path.join(tmp, "root")))

    def test_no_offer_for_a_folder_that_was_there(self):
        os.makedirs(self.media_folder())
        self.one_page([], delay=1.5)
        r = self.run_app(self.save_config(), stdin_text="y\n")
        self.assertEqual(r.status, 0, r.describe())
        self.assertEqual(saver_lines(r.lines), Counter({DONE_SAVING: 1}), r.describe())
        self.assertNotIn("No media urls were found", r.stdout)
        self.assertTrue(os.path.isdir(self.media_folder()))

    def test_pause_reports_total_after_the_page_is_on_disk(self):
        svc = self.svc
        # Slow bodies: the total must wait for them.
        first = [svc.add_media("/m/p%d_big.jpg" % i, body_of("p%d" % i), fault="drip",
                               fault_arg=100, drip_delay=0.1) for i in range(3)]
        later = svc.add_media("/m/later_big.jpg", body_of("later"))
        svc.posts_pages(HOT, {
            "": posts_page([make_post("p%d" % i, {"image700": u}) for i, u in enumerate(first)],
                           "after%3Dx"),
            "after=x": posts_page([make_post("q", {"image700": later})]),
        })
        p = self.start_app(self.save_config(pause_find=True))
        lines = p.read_until("Total media files processed so far: 3", timeout=20)
        on_disk = listing(self.media_folder())  # taken as soon as the line has shown
        self.assertEqual(on_disk, {"p%d.jpg" % i: body_of("p%d" % i) for i in range(3)})
        self.assertEqual(lines[-2], "")
        self.assertEqual(len(svc.requests_to(HOT)), 1)
        p.read_until(QUESTION)
        p.send("\n")
        p.read_until("All threads exited.", timeout=20)
        r = p.wait()
        self.assertEqual(r.status, 0, r.describe())
        self.assertEqual(len(svc.requests_to(HOT)), 2)
        self.assertEqual(listing(self.media_folder())["later.jpg"], body_of("later"))
        self.assertEqual([line for line in r.lines if line.startswith("Total media files")],
                         ["Total media files processed so far: 3"])
        want = Counter(written(n) for n in ("p0.jpg", "p1.jpg", "p2.jpg", "later.jpg"))
        want[DONE_SAVING] = 1
        self.assertEqual(saver_lines(r.lines), want, r.describe())

    def test_pause_reports_total_after_the_skip_messages(self):
        # A page of names that are all skipped: every skip message belongs to the page and
        # comes before its total. The order is a race in a faulty build, so several runs go
        # at once to give it more chances to show.
        svc = self.svc
        names = ["s%d" % i for i in range(6)]
        urls = {n: svc.media_url("/m/%s_big.jpg" % n) for n in names}
        svc.posts_pages(HOT, {"": posts_page([make_post(n, {"image700": urls[n]})
                                              for n in names], "after%3Dx")})
        runs = []
        for k in range(4):
            tmp = os.path.join(self.tmp, "run%d" % k)
            for n in names[:3]:
                write_file(os.path.join(self.media_folder(tmp), n + ".jpg"), b"old")
            for n in names[3:]:
                write_file(os.path.join(tmp, "root", "9gag_hot_removed", n + ".jpg"), b"")
            runs.append(self.start_app(self.save_config(tmp, pause_find=True)))
        want = Counter([exists(n + ".jpg") for n in names[:3]]
                       + [removed(urls[n]) for n in names[3:]])
        before_total = []
        for p in runs:
            before_total.append(p.read_until("Total media files processed so far: 6", timeout=20))
            p.read_until(QUESTION)
            p.send("s\n")
        for k, lines in enumerate(before_total):
            with self.subTest(run=k):
                self.assertEqual(saver_lines(lines), want, "\n".join(lines))
        for p in runs:
            r = p.wait()
            self.assertEqual(r.status, 0, r.describe())
            # A saver that had not yet taken an item when the user stopped may say it stops.
            got = Counter({line: c for line, c in saver_lines(r.lines).items()
                           if not line.startswith(("Stopping thread that was writing",
                                                   "Done saving media for"))})
            self.assertEqual(got, want, r.describe())
        self.assertEqual(self.media_requests(), [])


if __name__ == "__main__":
    unittest.main()

"""End-to-end tests of `--gallery DIR`: a small made-up world saved into an archive by real runs
against the fake service, then its gallery built from the archive alone: the files, the escaping
of the service's texts, relative links that lead to files, the status, the errors, and a refresh
stopped by a signal. The media are real pictures, made by ffmpeg, so that every thumbnail can
be made and the status is known exactly."""

import functools
import os
import re
import shutil
import signal
import sqlite3
import subprocess
import tempfile
import unittest
import urllib.parse

from fake_service import make_post
from harness import run_gagfetch, start_gagfetch, wait_until
from test_archive_db import FRESH, HOT, RUN_TIMEOUT, ArchiveDbTestCase

HOSTILE = "</title><script>alert(1)</script> \" onerror=\"x 'q' &amp;"
HOSTILE_SHOWN = "&lt;/title&gt;&lt;script&gt;alert(1)&lt;/script&gt; &quot; onerror=&quot;x &#39;q&#39; &amp;amp;"
POLICY = ("<meta http-equiv=\"Content-Security-Policy\" content=\"default-src 'none'; img-src 'self'; "
          "style-src 'self'; media-src 'self'\">")
LINK = re.compile(r"(?:href|src)=\"([^\"]*)\"")
ENTRY_REFRESH = '<meta http-equiv="refresh" content="0; url=pages/index.html">'


@functools.lru_cache(maxsize=None)
def picture(width: int, height: int, extension: str) -> bytes:
    """A real picture of ffmpeg's test pattern, made once per size and format."""
    with tempfile.TemporaryDirectory(prefix="gagfetch-picture-") as where:
        path = os.path.join(where, "p." + extension)
        subprocess.run(["ffmpeg", "-v", "error", "-f", "lavfi", "-i", "testsrc=size=%dx%d" % (width, height),
                        "-frames:v", "1", path], check=True, timeout=60)
        with open(path, "rb") as f:
            return f.read()


def tree_of(folder: str) -> dict:
    """relative path -> bytes of every file under `folder`."""
    out = {}
    for where, _, names in os.walk(folder):
        for name in names:
            path = os.path.join(where, name)
            with open(path, "rb") as f:
                out[os.path.relpath(path, folder)] = f.read()
    return out


class GalleryTestCase(ArchiveDbTestCase):
    def post(self, post_id: str, title: str, created: int, tags: list, body: bytes = b"") -> dict:
        path = "/m/%s_700.jpg" % post_id
        post = make_post(post_id, {"image700": self.svc.add_media(path, body or picture(160, 120, "jpg"))})
        post.update(title=title, creationTs=created, tags=[{"key": t} for t in tags],
                    url="https://%s/gag/%s" % (self.svc.host, post_id))
        return post

    def save_world(self) -> None:
        """Two requests into one archive: hot (one post with a hostile title and tag) and fresh."""
        self.svc.feed(HOT, [self.post("h1", HOSTILE, 1_700_000_200, ["<b>bold</b>", "caf\u00e9"]),
                            self.post("h2", "second #2?", 1_700_000_100, [])], 10)
        self.svc.feed(FRESH, [self.post("f1", "fresh one", 1_700_000_300, ["news"])], 10)
        for subtype in ("HOT", "FRESH"):
            r = self.run_archive(gag_subtype=subtype)
            self.assertEqual(r.status, 0, r.describe())

    def gallery(self, *args, config=None):
        return run_gagfetch(config, args=list(args), timeout=RUN_TIMEOUT)

    def seen(self, folder: str) -> dict:
        """The gallery as a browser sees it: every file under its pages and its entry page."""
        out = {"index.html": tree_of(folder).get("index.html")}
        for name, data in tree_of(os.path.join(folder, "pages")).items():
            out[os.path.join("pages", name)] = data
        return out

    def pages(self, folder: str) -> dict:
        """relative path -> text of every HTML file of the gallery."""
        out = {}
        for where, _, names in os.walk(folder):
            for name in names:
                if name.endswith(".html"):
                    path = os.path.join(where, name)
                    with open(path, encoding="utf-8") as f:
                        out[os.path.relpath(path, folder)] = f.read()
        return out


class GalleryTest(GalleryTestCase):
    def test_a_gallery_of_two_requests_is_safe_and_its_links_lead_to_files(self):
        self.save_world()
        self.assertEqual(self.query("SELECT count(*) FROM requests WHERE last_run_start <= last_run_time"), [(2,)])
        gallery = os.path.join(self.tmp, "gallery")
        r = self.gallery("--archive", self.archive, "--gallery", gallery)
        self.assertEqual((r.status, r.stdout, r.stderr), (0, "", ""), r.describe())

        pages = self.pages(gallery)
        self.assertEqual(sorted(pages), ["index.html", "pages/9gag_fresh/page-1.html", "pages/9gag_hot/page-1.html",
                                         "pages/index.html"])
        self.assertIn(ENTRY_REFRESH, pages["index.html"])
        self.assertIn('<a href="pages/index.html">', pages["index.html"])
        self.assertTrue(os.path.isfile(os.path.join(gallery, "pages", "style.css")))
        self.assertEqual(len(os.listdir(os.path.join(gallery, "thumbs"))), 3)
        files_linked = set()
        for name, html in pages.items():
            with self.subTest(page=name):
                self.assertNotIn("<script", html.lower())
                self.assertIn(POLICY, html)
                self.assertIn('<meta charset="utf-8">', html)
                for target in LINK.findall(html):
                    if target.startswith("https://"):
                        self.assertTrue(target.startswith("https://%s/gag/" % self.svc.host), target)
                        continue
                    self.assertNotIn(":", target)
                    self.assertFalse(target.startswith("/"), target)
                    path = os.path.normpath(os.path.join(gallery, os.path.dirname(name),
                                                         urllib.parse.unquote(target)))
                    self.assertTrue(os.path.isfile(path), target)
                    if path.endswith(".jpg") and "thumbs" not in path:
                        files_linked.add(path)
        self.assertEqual(files_linked, {os.path.join(self.folder("hot"), "h1.jpg"),
                                        os.path.join(self.folder("hot"), "h2.jpg"),
                                        os.path.join(self.folder("fresh"), "f1.jpg")})
        hot = pages["pages/9gag_hot/page-1.html"]
        self.assertIn(HOSTILE_SHOWN, hot)
        self.assertIn("<li>&lt;b&gt;bold&lt;/b&gt;</li>", hot)
        self.assertIn("second #2?", hot)
        self.assertIn('<time datetime="2023-11-14T22:16:40Z">', hot)
        # Newest post first; both were saved by the request's last run.
        self.assertLess(hot.index(HOSTILE_SHOWN), hot.index("second #2?"))
        self.assertEqual(hot.count(">new</p>"), 2)
        self.assertEqual(hot.count("<img "), 2)
        self.assertNotIn("no preview", hot)
        index = pages["pages/index.html"]
        # fresh ran last.
        self.assertLess(index.index("default:fresh"), index.index("default:hot"))
        self.assertIn("2 media", index)

        # A refresh gives the same pages, and nothing is left of its temporary files or trees.
        again = self.gallery("--archive", self.archive, "--gallery", gallery)
        self.assertEqual((again.status, again.stderr), (0, ""), again.describe())
        self.assertEqual(self.pages(gallery), pages)
        for where, folders, names in os.walk(gallery):
            self.assertEqual([n for n in names + folders if n.startswith(".")], [], where)

        # A medium that is no picture: one line, status 3, and its card shows a placeholder.
        broken = os.path.join(self.folder("hot"), "h2.jpg")
        with open(broken, "wb") as f:
            f.write(b"not a picture at all")
        shutil.rmtree(os.path.join(gallery, "thumbs"))
        third = self.gallery("--archive", self.archive, "--gallery", gallery)
        self.assertEqual(third.status, 3, third.describe())
        self.assertRegex(third.stderr, "^gagfetch: gallery: cannot read %s: .+\n$" % re.escape(broken))
        hot = self.pages(gallery)["pages/9gag_hot/page-1.html"]
        self.assertEqual((hot.count("<img "), hot.count('<div class="placeholder">no preview</div>')), (1, 1))

    def test_what_is_owed_shows_its_mark_and_no_file(self):
        self.save_world()
        db = sqlite3.connect(self.archive)
        db.execute("INSERT INTO pending (label, media_folder, file_name, address, post_id, first_listed, attempts,"
                   " last_failure) VALUES ('default:hot', ?, 'gone.jpg', 'https://x/gone.jpg', 'h2', 1, 2,"
                   " 'HTTPError: 500')", (self.folder("hot"),))
        db.commit()
        db.close()
        gallery = os.path.join(self.tmp, "gallery")
        r = self.gallery("--archive", self.archive, "--gallery", gallery)
        self.assertEqual((r.status, r.stderr), (0, ""), r.describe())
        with open(os.path.join(gallery, "pages", "9gag_hot", "page-1.html"), encoding="utf-8") as f:
            hot = f.read()
        self.assertEqual(hot.count(">failed</p>"), 1)
        self.assertNotIn('gone.jpg"', hot)
        self.assertIn("gone.jpg", hot)


class GalleryErrorTest(GalleryTestCase):
    def test_errors_give_one_line_and_status_1(self):
        self.save_world()
        no_archive = self.config("plain.txt")
        garbage = os.path.join(self.tmp, "garbage.db")
        with open(garbage, "wb") as f:
            f.write(b"this is not a database at all, only some text" * 100)
        missing = os.path.join(self.tmp, "nothing.db")
        inside_media = os.path.join(self.folder("hot"), "gallery")
        holding_media = self.root
        cases = [  # (arguments, config, the error line after "gagfetch: error: ")
            (["--gallery", "g"], no_archive,
             re.escape("--gallery needs an archive: --archive FILE or the archive key")),
            (["--archive", missing, "--gallery", "g"], None, re.escape(missing + ": no archive there")),
            (["--archive", garbage, "--gallery", "g"], None, re.escape(garbage) + ": not a gagfetch archive: .+"),
            (["--archive", self.archive, "--gallery", inside_media], None,
             re.escape("the gallery folder %s is inside the media folder %s of the archive"
                       % (inside_media, self.folder("hot")))),
            (["--archive", self.archive, "--gallery", holding_media], None,
             re.escape("the media folder ") + ".+" + re.escape(" of the archive is inside the gallery folder "
                                                              + holding_media)),
        ]
        for args, config, line in cases:
            with self.subTest(args=args):
                r = self.gallery(*args, config=config)
                self.assertEqual(r.status, 1, r.describe())
                self.assertEqual(r.stdout, "")
                self.assertRegex(r.stderr, "^gagfetch: error: %s\n$" % line)
        self.assertFalse(os.path.exists(os.path.join(inside_media, "index.html")))
        self.assertFalse(os.path.exists(os.path.join(holding_media, "index.html")))


class GalleryInterruptTest(GalleryTestCase):
    def test_a_signal_during_the_thumbnails_gives_130_and_leaves_the_previous_gallery_whole(self):
        self.svc.feed(HOT, [self.post("a1", "first", 1_700_000_000, []), self.post("a2", "second", 1_700_000_001, [])],
                      10)
        r = self.run_archive()
        self.assertEqual(r.status, 0, r.describe())
        gallery = os.path.join(self.tmp, "gallery")
        r = self.gallery("--archive", self.archive, "--gallery", gallery)
        self.assertEqual((r.status, r.stderr), (0, ""), r.describe())
        before = self.seen(gallery)
        self.assertIn("pages/9gag_hot/page-1.html", before)

        # Many more media, large pictures that PNG cannot shrink while it loads: seconds of work.
        many = 80
        big = picture(1600, 1600, "png")
        self.svc.feed(HOT, [self.post("b%02d" % i, "more %d" % i, 1_700_001_000 + i, [], big) for i in range(many)],
                      many)
        r = self.run_archive()
        self.assertEqual(r.summary_counts["written"], many, r.describe())
        thumbs = os.path.join(gallery, "thumbs")

        for sig in (signal.SIGINT, signal.SIGTERM):
            with self.subTest(signal=sig.name):
                made = set(os.listdir(thumbs))
                p = start_gagfetch(None, args=["--archive", self.archive, "--gallery", gallery])
                self._procs.append(p)
                # Once the first new thumbnail is there, the thumbnails are under way.
                wait_until(lambda: set(n for n in os.listdir(thumbs) if n.endswith(".jpg")) - made, 60,
                           "a first new thumbnail")
                p.proc.send_signal(sig)
                r = p.wait(60)
                self.assertEqual(r.status, 130, r.describe())
                self.assertEqual(self.seen(gallery), before)
                self.assertLess(len(os.listdir(thumbs)), 2 + many)
                self.assertEqual([n for n in os.listdir(gallery) if n.startswith(".")], [])

        # The next refresh finishes the job.
        r = self.gallery("--archive", self.archive, "--gallery", gallery)
        self.assertEqual((r.status, r.stderr), (0, ""), r.describe())
        self.assertEqual(len(os.listdir(thumbs)), 2 + many)
        self.assertNotEqual(self.seen(gallery), before)


class GalleryKeyTest(GalleryTestCase):
    def test_a_run_that_saved_something_refreshes_the_gallery_after_its_summary(self):
        gallery = os.path.join(self.tmp, "kept")
        page = os.path.join(gallery, "pages", "9gag_hot", "page-1.html")
        self.svc.feed(HOT, [self.post("k1", "kept <one>", 1_700_000_000, [])], 10)
        r = self.run_archive(gallery=gallery)
        self.assertEqual(r.status, 0, r.describe())
        self.assertNotIn("gagfetch: gallery: ", r.stderr)
        self.assertEqual(r.summary_counts["written"], 1, r.describe())
        with open(page, encoding="utf-8") as f:
            self.assertIn("kept &lt;one&gt;", f.read())

        # A run that saved nothing leaves the gallery alone.
        shutil.rmtree(gallery)
        r = self.run_archive(gallery=gallery)
        self.assertEqual(r.status, 0, r.describe())
        self.assertFalse(os.path.exists(gallery))

    def test_without_an_archive_the_key_gives_an_error_line_and_status_3(self):
        gallery = os.path.join(self.tmp, "kept")
        self.svc.feed(HOT, [self.post("k1", "kept", 1_700_000_000, [])], 10)
        r = self.run_app(self.config(should_save=True, gallery=gallery), timeout=RUN_TIMEOUT)
        self.assertEqual(r.status, 3, r.describe())
        self.assertIn("gagfetch: error: the gallery key needs an archive: --archive FILE or the archive key\n",
                      r.stderr)
        self.assertFalse(os.path.exists(gallery))


if __name__ == "__main__":
    unittest.main()

"""End-to-end tests of `--gallery DIR`: a small made-up world saved into an archive by real runs
against the fake service, then its gallery built from the archive alone: the files, the escaping
of the service's texts, relative links that lead to files, the status, and the errors."""

import os
import re
import shutil
import sqlite3
import unittest
import urllib.parse

from fake_service import make_post
from harness import run_gagfetch
from test_archive_db import FRESH, HOT, RUN_TIMEOUT, ArchiveDbTestCase
from test_saving import body_of

HOSTILE = "</title><script>alert(1)</script> \" onerror=\"x 'q' &amp;"
HOSTILE_SHOWN = "&lt;/title&gt;&lt;script&gt;alert(1)&lt;/script&gt; &quot; onerror=&quot;x &#39;q&#39; &amp;amp;"
POLICY = ("<meta http-equiv=\"Content-Security-Policy\" content=\"default-src 'none'; img-src 'self'; "
          "style-src 'self'; media-src 'self'\">")
THUMB_FAILED = re.compile(r"^gagfetch: gallery: cannot read .+$")
LINK = re.compile(r"(?:href|src)=\"([^\"]*)\"")


class GalleryTestCase(ArchiveDbTestCase):
    def post(self, post_id: str, title: str, created: int, tags: list) -> dict:
        path = "/m/%s_700.jpg" % post_id
        post = make_post(post_id, {"image700": self.svc.add_media(path, body_of(post_id))})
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
        self.assertEqual(r.stdout, "")
        failed = r.stderr.splitlines()
        for line in failed:
            self.assertRegex(line, THUMB_FAILED)
        # Whatever this build's thumbnail maker makes of the fake bodies, a failure is status 3.
        self.assertEqual(r.status, 3 if failed else 0, r.describe())
        self.assertLessEqual(len(failed), 3)

        pages = self.pages(gallery)
        self.assertEqual(sorted(pages), ["9gag_fresh/page-1.html", "9gag_hot/page-1.html", "index.html"])
        self.assertTrue(os.path.isfile(os.path.join(gallery, "style.css")))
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
        hot = pages["9gag_hot/page-1.html"]
        self.assertIn(HOSTILE_SHOWN, hot)
        self.assertIn("<li>&lt;b&gt;bold&lt;/b&gt;</li>", hot)
        self.assertIn("second #2?", hot)
        self.assertIn('<time datetime="2023-11-14T22:16:40Z">', hot)
        # Newest post first; both were saved by the request's last run.
        self.assertLess(hot.index(HOSTILE_SHOWN), hot.index("second #2?"))
        self.assertEqual(hot.count(">new</p>"), 2)
        self.assertEqual(hot.count('<div class="placeholder">no preview</div>') + hot.count("<img "), 2)
        index = pages["index.html"]
        # fresh ran last.
        self.assertLess(index.index("default:fresh"), index.index("default:hot"))
        self.assertIn("2 media", index)

        # A refresh gives the same pages, and nothing is left of its temporary files.
        again = self.gallery("--archive", self.archive, "--gallery", gallery)
        self.assertEqual(again.status, r.status, again.describe())
        self.assertEqual(self.pages(gallery), pages)
        for where, _, names in os.walk(gallery):
            self.assertEqual([n for n in names if n.startswith(".gagfetch-")], [], where)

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
        self.assertIn(r.status, (0, 3), r.describe())
        with open(os.path.join(gallery, "9gag_hot", "page-1.html"), encoding="utf-8") as f:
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



class GalleryKeyTest(GalleryTestCase):
    def test_a_run_that_saved_something_refreshes_the_gallery_after_its_summary(self):
        gallery = os.path.join(self.tmp, "kept")
        page = os.path.join(gallery, "9gag_hot", "page-1.html")
        self.svc.feed(HOT, [self.post("k1", "kept <one>", 1_700_000_000, [])], 10)
        r = self.run_archive(gallery=gallery)
        failed = [line for line in r.stderr.splitlines() if line.startswith("gagfetch: gallery: ")]
        for line in failed:
            self.assertRegex(line, THUMB_FAILED)
        self.assertEqual(r.status, 3 if failed else 0, r.describe())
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

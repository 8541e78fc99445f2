"""End-to-end tests of keeping an archive current: the listing that stops at media already
saved (stop_after_saved) and the metadata files beside the media (write_metadata)."""

import json
import os
import unittest
from collections import Counter

from fake_service import Response, comments_page, make_comment, make_post, posts_page
from test_saving import (DONE_SAVING, FOLDER, HOT, QUESTION, SavingTestCase, body_of, exists,
                         listing, removed, saver_lines, write_file, written)

DONE_FINDING = "Done finding media URLs for default/9gag_hot!"
NEXT_PAGE = "Finding next set for URLs for default for 9gag_hot..."
COMMENTS = "/v2/comment-list.json"


def stop_line(n: int) -> str:
    return "Stopping: %d media in a row are already saved." % n


def ordered(text):
    """JSON text parsed with every object as its list of (name, value) pairs, in order."""
    return json.loads(text, object_pairs_hook=list)


class ArchiveTestCase(SavingTestCase):
    def address(self, query: str) -> str:
        return "https://%s%s?%s" % (self.svc.host, HOT, query)

    def url(self, name: str) -> str:
        return self.svc.add_media("/m/%s_700.jpg" % name, body_of(name))

    def feed(self, pages) -> dict:
        """A hot feed of `pages`, each a list of post names (one image each) linked by the
        cursors "c=2", "c=3", ...; gives name -> address."""
        urls = {}
        responses = {}
        for k, names in enumerate(pages):
            posts = []
            for name in names:
                urls.setdefault(name, self.url(name))
                posts.append(make_post(name, {"image700": urls[name]}))
            cursor = "c%%3D%d" % (k + 2) if k + 1 < len(pages) else None
            responses["" if k == 0 else "c=%d" % (k + 1)] = posts_page(posts, cursor)
        self.svc.posts_pages(HOT, responses)
        return urls

    def saved(self, *names) -> None:
        for name in names:
            write_file(os.path.join(self.media_folder(), name + ".jpg"), b"saved " + name.encode())

    def removed_earlier(self, *names) -> None:
        for name in names:
            write_file(os.path.join(self.root, "9gag_hot_removed", "old", name + ".jpg"), b"")

    def list_queries(self) -> list:
        return [q.query for q in self.svc.requests_to(HOT)]

    def finder_lines(self, lines) -> list:
        """The log without the savers' lines, whose place among the finder's is a race."""
        return [line for line in lines if not saver_lines([line])]


class StopAfterSavedTest(ArchiveTestCase):
    def test_only_the_page_that_reaches_the_count_is_listed(self):
        # Two new posts, then what an earlier run saved; more of it on later pages.
        pages = [["n1", "n2", "s1", "s2", "s3"], ["s4", "n3"], ["n4"]]
        cases = [  # (stop_after_saved, should_save, list queries, media written)
            (3, True, [""], ["n1", "n2"]),
            (4, True, ["", "c=2"], ["n1", "n2", "n3"]),  # reached at s4; n3 after it is saved
            (0, True, ["", "c=2", "c=3"], ["n1", "n2", "n3", "n4"]),
            (5, True, ["", "c=2", "c=3"], ["n1", "n2", "n3", "n4"]),  # never 5 in a row
            (3, False, ["", "c=2", "c=3"], []),  # only listing: nothing counts as saved
        ]
        for n, should_save, queries, new in cases:
            with self.subTest(stop_after_saved=n, should_save=should_save):
                self.tmp = os.path.join(self.tmp, "n%d-%s" % (n, should_save))
                os.makedirs(self.tmp)
                self.svc.clear_requests()
                urls = self.feed(pages)
                self.saved("s1", "s2", "s3", "s4")
                r = self.run_app(self.save_config(stop_after_saved=n, should_save=should_save))
                self.assertEqual(r.status, 0, r.describe())
                self.assertEqual(self.list_queries(), queries, r.describe())

                if not should_save:
                    self.assertFalse([line for line in r.lines if line.startswith("Stopping: ")])
                    self.assertEqual(saver_lines(r.lines), Counter())
                    continue
                want = Counter(written(name + ".jpg") for name in new)
                want.update(exists(name + ".jpg") for name in ("s1", "s2", "s3", "s4")
                            if len(queries) > 1 or name != "s4")
                want[DONE_SAVING] = 1
                self.assertEqual(saver_lines(r.lines), want, r.describe())
                self.assertEqual(sorted(q.target for q in self.media_requests()),
                                 sorted(urls[name] for name in new))
                for name in new:
                    self.assertEqual(listing(self.media_folder())[name + ".jpg"], body_of(name))

                finder = self.finder_lines(r.lines)
                if n == 3:
                    # The page is handled whole, the stop is told, and the run ends as after a
                    # single page.
                    self.assertEqual(finder, [
                        "Getting data from " + self.address(""),
                        *("Found (for post %s): %s" % (name, urls[name]) for name in pages[0]),
                        stop_line(3),
                        "Media urls found so far: 5",
                        DONE_FINDING,
                        "",
                        "All threads exited.",
                    ], r.describe())
                elif n == 4:
                    # As after a last page that was not the first.
                    self.assertEqual(finder[finder.index(NEXT_PAGE):], [
                        NEXT_PAGE,
                        "Getting data from " + self.address("c=2"),
                        "Found (for post s4): " + urls["s4"],
                        "Found (for post n3): " + urls["n3"],
                        stop_line(4),
                        "Media urls found in total: 7",
                        DONE_FINDING,
                        "",
                        "All threads exited.",
                    ], r.describe())
                else:
                    self.assertFalse([line for line in r.lines if line.startswith("Stopping: ")])
                    self.assertIn("Media urls found in total: 8", r.lines)

    def test_removed_names_count_and_new_names_start_again(self):
        # Counting with 2: s1 | n1 starts again | n1 listed again is not handed on twice, and
        # neither counts nor breaks the row | s2 | r1 (removed) makes 2 in a row; that page is
        # finished (n2), the fourth page is never asked for.
        pages = [["s1", "n1"], ["n1", "s2"], ["r1", "n2"], ["n3"]]
        for pause_find in (False, True):
            with self.subTest(pause_find=pause_find):
                self.tmp = os.path.join(self.tmp, "pause-%s" % pause_find)
                os.makedirs(self.tmp)
                self.svc.clear_requests()
                urls = self.feed(pages)
                self.saved("s1", "s2")
                self.removed_earlier("r1")
                # With pause_find each page that leaves more to list asks once; an answer too
                # many would show as a question without an answer, which stops the run.
                r = self.run_app(self.save_config(stop_after_saved=2, pause_find=pause_find),
                                 stdin_text="\n\n", timeout=60)
                self.assertEqual(r.status, 0, r.describe())
                self.assertEqual(self.list_queries(), ["", "c=2", "c=3"], r.describe())
                self.assertEqual(r.lines.count(QUESTION), 2 if pause_find else 0, r.describe())
                self.assertNotIn("Requesting stop on all threads...", r.lines)

                finder = self.finder_lines(r.lines)
                i = finder.index(stop_line(2))
                self.assertEqual(finder[i - 2:i + 4], [
                    "Found (for post r1): " + urls["r1"],
                    "Found (for post n2): " + urls["n2"],
                    stop_line(2),
                    "Media urls found in total: 5",
                    DONE_FINDING,
                    "",
                ], r.describe())
                self.assertEqual(finder.count(stop_line(2)), 1)

                self.assertEqual(r.lines.count("Found (for post n1): " + urls["n1"]), 1, r.describe())
                want = Counter([written("n1.jpg"), written("n2.jpg"),
                                exists("s1.jpg"), exists("s2.jpg"), removed(urls["r1"]),
                                DONE_SAVING])
                self.assertEqual(saver_lines(r.lines), want, r.describe())
                self.assertNotIn(urls["n3"], [q.target for q in self.media_requests()])


class WriteMetadataTest(ArchiveTestCase):
    def posts(self):
        """The page's posts as the service sends them: every kind of member, in an order no
        sorting gives, and ids that would not make a plain file name."""
        urls = {name: self.url(name) for name in ("p1", "p2", "evil", "num", "esc")}
        p1 = {"id": "p1", "url": "https://9gag.com/gag/p1", "title": "Caf\u00e9 \U0001F600 \"q\"",
              "type": "Photo", "nsfw": 0, "upVoteCount": 12345678901234, "score": -3.25,
              "creationTs": 1700000000, "promoted": False, "description": None,
              "tags": [{"key": "cats", "url": "/tag/cats"}, {"key": "z", "url": "/tag/z"}],
              "images": {"image460": {"width": 460, "url": urls["p1"]}},
              "postSection": {"name": "Funny", "imageXLarge": {"url": "x", "width": 9}},
              "a": [[], {}, [1, [2, [3]]]]}
        return urls, [
            p1,
            make_post("nomedia", {}),
            {"title": "second", "id": "p2", "images": {"image700": {"url": urls["p2"]}}},
            make_post("../evil", {"image700": urls["evil"]}),
            {"id": 42, "images": {"image700": {"url": urls["num"]}}},
            make_post("a\x1bb", {"image700": urls["esc"]}),
        ]

    def page_text(self, posts) -> str:
        return json.dumps(posts_page(posts), ensure_ascii=False)

    def metadata_files(self) -> dict:
        folder = self.media_folder()
        return {name: data for name, data in listing(folder).items() if name.endswith(".json")}

    def test_one_file_per_post_with_media_kept_across_runs(self):
        urls, posts = self.posts()
        text = self.page_text(posts)
        self.svc.posts_pages(HOT, {"": Response(200, text.encode(),
                                                 headers=[("Content-Type", "application/json")])})
        media = {name + ".jpg": body_of(name) for name in urls}

        # Without the key: the media only.
        r = self.run_app(self.save_config())
        self.assertEqual(r.status, 0, r.describe())
        self.assertEqual(listing(self.media_folder()), media)
        self.assertNotIn("Could not write metadata", r.stdout)

        # With it, on the folder the first run filled: the media are skipped, the posts written.
        r = self.run_app(self.save_config(write_metadata=True))
        # Metadata that cannot be written is something that failed: counted, and status 3.
        self.assertEqual(r.status, 3, r.describe())
        self.assertEqual(r.summary_counts["metadata_failed"], 3, r.describe())
        files = self.metadata_files()
        self.assertEqual(sorted(files), ["p1.json", "p2.json"])
        sent = [post for post in ordered(text)[1][1][0][1]]  # data.posts, each as its pairs
        for name, post in (("p1.json", sent[0]), ("p2.json", sent[2])):
            with self.subTest(name=name):
                written_text = files[name].decode("utf-8")
                self.assertEqual(ordered(written_text), post)
                self.assertIn("\n  \"", written_text)  # pretty-printed
                self.assertTrue(written_text.endswith("}\n"))
        self.assertIn("Caf\u00e9 \U0001F600".encode(), files["p1.json"])
        # The unsafe ids fail their post only; nothing lands outside the media folder.
        self.assertEqual(self.failures(r.lines), {
            "Could not write metadata for post ../evil":
                'FilenameError: "id" "../evil" holds "/"',
            "Could not write metadata for post <number>":
                'FilenameError: "id" is <number>, not text',
            "Could not write metadata for post a\\x1Bb":
                'FilenameError: "id" "a\\x1Bb" holds a control character',
        })
        self.assertEqual(sorted(os.listdir(self.root)), ["9gag_hot"])
        self.assertEqual(Counter(line for line in saver_lines(r.lines) if "already exists" in line),
                         Counter(exists(name) for name in media))

        # Present files are left alone (a rewrite would rename a new file into place)...
        with open(os.path.join(self.media_folder(), "p1.json"), "wb") as f:
            f.write(b"kept")
        p2 = os.path.join(self.media_folder(), "p2.json")
        before = os.stat(p2)
        r = self.run_app(self.save_config(write_metadata=True))
        self.assertEqual(r.status, 3, r.describe())
        self.assertEqual(self.metadata_files(), {"p1.json": b"kept", "p2.json": files["p2.json"]})
        after = os.stat(p2)
        self.assertEqual((after.st_ino, after.st_mtime_ns), (before.st_ino, before.st_mtime_ns))
        self.assertEqual(len(self.failures(r.lines)), 3)
        # ...unless overwriting.
        r = self.run_app(self.save_config(write_metadata=True, overwrite=True))
        self.assertEqual(r.status, 3, r.describe())
        self.assertEqual(self.metadata_files(), files)
        self.assertEqual(listing(self.media_folder()), {**media, **files})

    def failures(self, lines) -> dict:
        """Each "Could not write metadata" line with the report line after it, which is
        followed by an empty line."""
        out = {}
        for i, line in enumerate(lines):
            if line.startswith("Could not write metadata for "):
                self.assertEqual(lines[i + 2], "", lines[i + 1])
                out[line] = lines[i + 1]
        return out

    def test_comment_media_keep_their_comment(self):
        a = self.svc.add_media("/m/ca_700.jpg", body_of("ca"))
        b = self.svc.add_media("/m/cb_700.jpg", body_of("cb"))
        c1 = {"commentId": "c_1", "text": "first", "user": {"displayName": "jo"}, "likeCount": 3,
              **make_comment({"image": a})}
        c2 = {"commentId": "c_2", "text": "no media"}
        c3 = {"text": "media, but no id", **make_comment({"image": b})}
        page = comments_page([c1, c2, c3])
        self.svc.comment_pages({"": page})
        r = self.run_app(self.save_config(gag_type="POST_COMMENTS", token="aBc123",
                                          write_metadata=True))
        self.assertEqual(r.status, 3, r.describe())  # one comment's metadata failed
        self.assertEqual(r.summary_counts["metadata_failed"], 1, r.describe())
        folder = os.path.join(self.root, "pc_aBc123")
        self.assertEqual(sorted(os.listdir(folder)), ["c_1.json", "ca.jpg", "cb.jpg"])
        with open(os.path.join(folder, "c_1.json"), encoding="utf-8") as f:
            self.assertEqual(ordered(f.read()), ordered(json.dumps(c1)))
        i = r.lines.index("Could not write metadata for comment unknown")
        self.assertEqual(r.lines[i + 1:i + 3],
                         ['FilenameError: no "commentId" to name the metadata file', ""])


if __name__ == "__main__":
    unittest.main()

"""The gallery in a real browser: a made-up world of real pictures and videos, hostile titles
and one file that is no picture, saved into an archive by real runs against the fake service;
its gallery opened in headless Chromium, which must find every medium once with its title as
text, no script, every picture decoded, every local link leading to a file and pages chained
by their previous and next links. Skipped only where Chromium is not installed.

No page path is taken for granted: the test starts at DIR/index.html as a person would, follows
a stub's refresh or only link to the real index, and finds the other pages by their links."""

import os
import re
import struct
import unittest
import urllib.parse
from collections import Counter

from browser import Chromium, file_url, find_chromium, meta_refresh, parse_html, real_index, url_path
from fake_service import make_post
from harness import run_gagfetch
from sample_media import make_samples
from test_archive_db import FRESH, HOT, RUN_TIMEOUT, ArchiveDbTestCase

CHROMIUM = find_chromium()

HOSTILE_TITLES = [
    "</title><script>alert(1)</script>",
    "\" onerror=\"x",
    "<img src=x onerror=alert(1)> & 'q' &amp;",
    "</p><b>bold</b><p>",
]
# Media kinds in turn: five pictures and two videos, the same bytes under many addresses.
KINDS = ["bars.jpg", "moving.png", "clock.mp4", "pattern.jpg", "rgb.jpg", "hd-bars.png", "bars.mp4"]
HOT_POSTS = 70  # with the one that is no picture, two pages of the hot request
NOT_A_PICTURE = b"this is text, not a picture\n" * 40
PNG_SIGNATURE = b"\x89PNG\r\n\x1a\n"


def png_size(path: str) -> tuple:
    with open(path, "rb") as f:
        head = f.read(24)
    if head[:8] != PNG_SIGNATURE or head[12:16] != b"IHDR":
        raise AssertionError("%s is not a PNG file" % path)
    return struct.unpack(">II", head[16:24])


@unittest.skipUnless(CHROMIUM, "chromium is not installed (scripts/install-deps installs it)")
class GalleryInBrowserTest(ArchiveDbTestCase):
    def setUp(self):
        super().setUp()
        self.browser = Chromium(CHROMIUM, self.tmp)
        self.samples = make_samples(os.path.join(self.tmp, "samples"))
        self.expected = {}  # media file path -> its post's title
        self.probes = 0

    # -- the world

    def post(self, post_id: str, kind: str, body: bytes, title: str, created: int, tags: list) -> dict:
        ext = kind.rsplit(".", 1)[1]
        name = "image460sv" if ext == "mp4" else "image700"
        url = self.svc.add_media("/m/%s_%s.%s" % (post_id, name, ext), body)
        post = make_post(post_id, {name: url})
        post.update(title=title, creationTs=created, tags=[{"key": t} for t in tags],
                    url="https://%s/gag/%s" % (self.svc.host, post_id))
        return post

    def save_world(self) -> None:
        hot = []
        for i in range(HOT_POSTS):
            kind = KINDS[i % len(KINDS)]
            title = HOSTILE_TITLES[i % len(HOSTILE_TITLES)] if i % 9 == 0 else "hot post %02d" % i
            tags = ["<b>tag</b>", "caf\u00e9"] if i % 5 == 0 else ["news"] if i % 5 == 1 else []
            hot.append(self.post("h%02d" % i, kind, self.samples[kind], title, 1_700_100_000 - 60 * i, tags))
            self.expected[os.path.join(self.folder("hot"), "h%02d.%s" % (i, kind.rsplit(".", 1)[1]))] = title
        hot.insert(33, self.post("nopic", "x.jpg", NOT_A_PICTURE, "not a picture", 1_700_099_999 - 60 * 33, []))
        self.expected[os.path.join(self.folder("hot"), "nopic.jpg")] = "not a picture"
        fresh = []
        for i, (kind, title) in enumerate([("fractal.jpg", HOSTILE_TITLES[1]), ("bars.mp4", "fresh video"),
                                           ("moving.png", "fresh & \"quoted\"")]):
            fresh.append(self.post("f%d" % i, kind, self.samples[kind], title, 1_700_200_000 - 60 * i, ["fresh"]))
            self.expected[os.path.join(self.folder("fresh"), "f%d.%s" % (i, kind.rsplit(".", 1)[1]))] = title
        self.svc.feed(HOT, hot, 25)
        self.svc.feed(FRESH, fresh, 25)
        for subtype, count in (("HOT", HOT_POSTS + 1), ("FRESH", 3)):
            r = self.run_archive(gag_subtype=subtype)
            self.assertEqual(r.status, 0, r.describe())
            self.assertEqual(r.summary_counts["written"], count, r.describe())

    # -- the browser's side

    def probe(self, image_urls: list) -> list:
        self.probes += 1
        return self.browser.natural_widths(image_urls, os.path.join(self.tmp, "probe-%d.html" % self.probes))

    def test_the_probe_of_pictures_tells_a_broken_one(self):
        samples = os.path.join(self.tmp, "samples")
        broken = os.path.join(samples, "broken.jpg")
        with open(broken, "wb") as f:
            f.write(NOT_A_PICTURE)
        urls = [file_url(os.path.join(samples, "bars.jpg")), file_url(broken),
                file_url(os.path.join(samples, "missing.jpg")), file_url(os.path.join(samples, "moving.png"))]
        self.assertEqual(self.probe(urls), [320, 0, 0, 320])

    def test_the_gallery_in_a_browser(self):
        self.save_world()
        gallery = os.path.join(self.tmp, "gallery")
        r = run_gagfetch(None, args=["--archive", self.archive, "--gallery", gallery], timeout=RUN_TIMEOUT)
        self.assertEqual(r.status, 3, r.describe())
        self.assertEqual(r.stdout, "")
        self.assertRegex(r.stderr, r"^gagfetch: gallery: cannot read %s: .+\n$"
                         % re.escape(os.path.join(self.folder("hot"), "nopic.jpg")))

        index, stubs = real_index(gallery)
        # Every page, as the browser builds it, found by following links from the index; a page
        # that only sends the browser on is followed, and its links checked, but not shown.
        doms = {}
        todo = [index]
        while todo:
            page = todo.pop()
            if page in doms or page in stubs:
                continue
            self.assertTrue(os.path.isfile(page), page)
            with open(page, encoding="utf-8") as f:
                target = meta_refresh(parse_html(f.read()))
            if target is not None:
                stubs.append(page)
                todo.append(url_path(urllib.parse.urljoin(file_url(page), target)))
                continue
            doms[page] = parse_html(self.browser.dump_dom(file_url(page)))
            for target in self.local_links(page, doms[page]):
                if target.endswith(".html") and self.is_inside(target, gallery):
                    todo.append(target)

        for page, dom in doms.items():
            with self.subTest(page=os.path.relpath(page, gallery)):
                self.check_safe(dom)
                for target in self.local_links(page, dom):
                    self.assertTrue(os.path.isfile(target), "%s links to %s, which is no file" % (page, target))
                pictures = [urllib.parse.urljoin(file_url(page), n.attrs["src"])
                            for n in dom.iter() if n.tag == "img"]
                self.assertTrue(pictures)
                widths = self.probe(pictures)
                self.assertEqual([u for u, w in zip(pictures, widths) if w <= 0], [])
        for stub in stubs:
            with open(stub, encoding="utf-8") as f:
                dom = parse_html(f.read())
            self.check_safe(dom)
            for target in self.local_links(stub, dom):
                self.assertTrue(os.path.isfile(target), "%s links to %s, which is no file" % (stub, target))

        # The index: one card per request, linking to the request's first page.
        firsts = [t for t in dict.fromkeys(self.local_links(index, doms[index])) if t.endswith(".html")
                  and t not in stubs and t != index]
        self.assertEqual(len(firsts), 2, firsts)
        chains = [self.chain(first, doms) for first in firsts]
        self.assertEqual(sorted(len(c) for c in chains), [1, 2])
        self.assertEqual(sorted(p for c in chains for p in c), sorted(p for p in doms if p != index))

        # Every medium once, in a card that shows its title as a text of its own.
        seen = Counter()
        for chain in chains:
            for page in chain:
                for path, card in self.media_cards(page, doms[page]):
                    seen[path] += 1
                    with self.subTest(medium=os.path.basename(path)):
                        self.assertIn(path, self.expected)
                        self.assertIn(self.expected[path], [" ".join(t.split()) for t in card.texts()])
                        has_picture = any(n.tag == "img" for n in card.iter())
                        self.assertEqual(has_picture, not path.endswith("nopic.jpg"))
                        if not has_picture:
                            self.assertIn("no preview", card.text())
        self.assertEqual(seen, Counter(self.expected.keys()))

        shots = os.path.join(self.tmp, "shots")
        os.mkdir(shots)
        for name, page in (("index.png", os.path.join(gallery, "index.html")), ("page.png", chains[0][0])):
            path = os.path.join(shots, name)
            self.browser.screenshot(file_url(page), path, 1200, 900)
            self.assertEqual(png_size(path), (1200, 900))
            self.assertGreater(os.path.getsize(path), 5000)

    # -- helpers

    @staticmethod
    def is_inside(path: str, folder: str) -> bool:
        return os.path.commonpath([path, folder]) == folder

    def local_links(self, page: str, dom) -> list:
        """The files every href and src of the page names; a link to the web must be https."""
        out = []
        for node in dom.iter():
            for attr in ("href", "src"):
                if attr not in node.attrs:
                    continue
                url = urllib.parse.urljoin(file_url(page), node.attrs[attr])
                scheme = urllib.parse.urlsplit(url).scheme
                if scheme == "https":
                    self.assertEqual(node.tag, "a", url)
                    continue
                self.assertEqual(scheme, "file", "%s: %s=%r" % (page, attr, node.attrs[attr]))
                out.append(url_path(url))
        return out

    def check_safe(self, dom) -> None:
        for node in dom.iter():
            self.assertNotEqual(node.tag, "script")
            self.assertEqual([a for a in node.attrs if a.startswith("on")], [], node)

    def media_cards(self, page: str, dom) -> list:
        """(media file, its card) for each link of the page into a media folder."""
        out = []
        for node in dom.iter():
            if node.tag == "a" and "href" in node.attrs:
                url = urllib.parse.urljoin(file_url(page), node.attrs["href"])
                if url.startswith("file:") and self.is_inside(url_path(url), self.root):
                    card = node.ancestor("li", "article")
                    self.assertIsNotNone(card, node)
                    out.append((url_path(url), card))
        return out

    def rel_link(self, page: str, dom, rel: str, word: str) -> list:
        targets = set()
        for node in dom.iter():
            if node.tag == "a" and "href" in node.attrs and (
                    rel in node.attrs.get("rel", "").split() or node.text().lower() == word):
                targets.add(url_path(urllib.parse.urljoin(file_url(page), node.attrs["href"])))
        return sorted(targets)

    def chain(self, first: str, doms: dict) -> list:
        """The pages "next" leads through from `first`, checked against the way "previous"
        leads back."""
        forward = [first]
        while True:
            following = self.rel_link(forward[-1], doms[forward[-1]], "next", "next")
            self.assertLessEqual(len(following), 1, forward[-1])
            if not following:
                break
            self.assertNotIn(following[0], forward)
            self.assertIn(following[0], doms)
            forward.append(following[0])
        back = [forward[-1]]
        while True:
            before = self.rel_link(back[-1], doms[back[-1]], "prev", "previous")
            self.assertLessEqual(len(before), 1, back[-1])
            if not before:
                break
            self.assertNotIn(before[0], back)
            back.append(before[0])
        self.assertEqual(back, forward[::-1])
        return forward


if __name__ == "__main__":
    unittest.main()

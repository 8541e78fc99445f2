"""Looking at the gallery's pages through headless Chromium, for the browser test and for the
screenshot script: the DOM as the browser built it, the natural sizes of pictures as the browser
decoded them, screenshots, and a small tree of elements made with html.parser.

Chromium writes much noise on standard error (D-Bus, GPU, fonts); only its exit status and
standard output count."""

from __future__ import annotations

import html
import json
import os
import pathlib
import re
import shutil
import subprocess
import tempfile
import urllib.parse
from html.parser import HTMLParser
from typing import Iterator, Optional

# A first start of a browser in a busy container can be slow.
BROWSER_TIMEOUT = 180
# How long, in the browser's own virtual time, a page gets to load its pictures.
VIRTUAL_TIME_MS = 5000


def find_chromium() -> Optional[str]:
    for name in ("chromium", "chromium-browser"):
        found = shutil.which(name)
        if found:
            return found
    return None


class Chromium:
    """One headless Chromium command per call, each with a fresh profile under `workdir`."""

    def __init__(self, binary: str, workdir: str):
        self.binary = binary
        self.workdir = workdir

    def _run(self, args: list) -> str:
        profile = tempfile.mkdtemp(prefix="chromium-profile-", dir=self.workdir)
        # --no-sandbox: the tests run as root in CI, where Chromium's sandbox refuses to start.
        argv = [self.binary, "--headless", "--no-sandbox", "--disable-gpu", "--disable-dev-shm-usage",
                "--no-first-run", "--disable-extensions", "--hide-scrollbars", "--mute-audio",
                "--user-data-dir=" + profile] + args
        try:
            done = subprocess.run(argv, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                                  stderr=subprocess.DEVNULL, timeout=BROWSER_TIMEOUT)
        finally:
            shutil.rmtree(profile, ignore_errors=True)
        if done.returncode != 0:
            raise AssertionError("chromium exited with status %d: %s" % (done.returncode, " ".join(args)))
        return done.stdout.decode("utf-8", errors="replace")

    def dump_dom(self, url: str) -> str:
        """The document at `url` serialised after it loaded, as the browser built it."""
        return self._run(["--virtual-time-budget=%d" % VIRTUAL_TIME_MS, "--dump-dom", url])

    def screenshot(self, url: str, path: str, width: int = 1200, height: int = 900) -> None:
        self._run(["--virtual-time-budget=%d" % VIRTUAL_TIME_MS, "--window-size=%d,%d" % (width, height),
                   "--screenshot=" + path, url])
        if not os.path.isfile(path):
            raise AssertionError("chromium wrote no screenshot at %s" % path)

    def natural_widths(self, image_urls: list, probe: str) -> list:
        """The natural width of each picture at `image_urls` once loaded, as the browser decoded
        it: 0 for one it could not load. The gallery's pages may hold no script, so the pictures
        go into a page of our own at `probe`, whose script writes what it saw into its DOM."""
        imgs = "".join('<img src="%s" alt="">\n' % html.escape(u, quote=True) for u in image_urls)
        with open(probe, "w", encoding="utf-8") as f:
            f.write("<!doctype html>\n<html><head><meta charset=\"utf-8\"></head><body>\n" + imgs +
                    "<pre id=\"widths\"></pre>\n<script>\n"
                    "window.addEventListener('load', function () {\n"
                    "  var seen = [];\n"
                    "  for (var i = 0; i < document.images.length; i++) {\n"
                    "    var img = document.images[i];\n"
                    "    seen.push([img.getAttribute('src'), img.complete ? img.naturalWidth : -1]);\n"
                    "  }\n"
                    "  document.getElementById('widths').textContent = JSON.stringify(seen);\n"
                    "});\n</script>\n</body></html>\n")
        dom = parse_html(self.dump_dom(pathlib.Path(probe).as_uri()))
        pre = [n for n in dom.iter() if n.tag == "pre" and n.attrs.get("id") == "widths"]
        text = pre[0].text() if len(pre) == 1 else ""
        if not text:
            raise AssertionError("the probe page %s never finished loading its pictures" % probe)
        seen = json.loads(text)
        if [s for s, _ in seen] != list(image_urls):
            raise AssertionError("the probe page saw other pictures than it was given: %r" % (seen,))
        return [w for _, w in seen]


# ---------------------------------------------------------------------------------------------
# A tree of elements

VOID = {"area", "base", "br", "col", "embed", "hr", "img", "input", "link", "meta", "source", "track", "wbr"}


class Node:
    def __init__(self, tag: str, attrs: dict, parent: Optional["Node"]):
        self.tag = tag
        self.attrs = attrs
        self.parent = parent
        self.children: list = []  # Node, or str for a run of text

    def iter(self) -> Iterator["Node"]:
        yield self
        for child in self.children:
            if isinstance(child, Node):
                yield from child.iter()

    def texts(self) -> Iterator[str]:
        """Each run of text below this node, whole (not split at character references)."""
        for child in self.children:
            if isinstance(child, Node):
                yield from child.texts()
            else:
                yield child

    def text(self) -> str:
        return " ".join(" ".join(self.texts()).split())

    def ancestor(self, *tags: str) -> Optional["Node"]:
        node = self.parent
        while node is not None and node.tag not in tags:
            node = node.parent
        return node

    def __repr__(self) -> str:
        return "<%s %r>" % (self.tag, self.attrs)


class _TreeBuilder(HTMLParser):
    def __init__(self):
        super().__init__(convert_charrefs=True)
        self.root = Node("#document", {}, None)
        self.current = self.root

    def handle_starttag(self, tag, attrs):
        node = Node(tag, {k: (v if v is not None else "") for k, v in attrs}, self.current)
        self.current.children.append(node)
        if tag not in VOID:
            self.current = node

    def handle_startendtag(self, tag, attrs):
        self.current.children.append(Node(tag, {k: (v if v is not None else "") for k, v in attrs},
                                          self.current))

    def handle_endtag(self, tag):
        node = self.current
        while node is not None and node.tag != tag:
            node = node.parent
        if node is not None and node.parent is not None:
            self.current = node.parent

    def handle_data(self, data):
        children = self.current.children
        if children and isinstance(children[-1], str):
            children[-1] += data
        else:
            children.append(data)


def parse_html(text: str) -> Node:
    builder = _TreeBuilder()
    builder.feed(text)
    builder.close()
    return builder.root


# ---------------------------------------------------------------------------------------------
# Addresses

def file_url(path: str) -> str:
    return pathlib.Path(os.path.abspath(path)).as_uri()


def url_path(url: str) -> str:
    """The file a file:// address names (percent-decoded, without query or fragment)."""
    parts = urllib.parse.urlsplit(url)
    if parts.scheme != "file":
        raise ValueError("not a file address: %s" % url)
    return os.path.normpath(urllib.parse.unquote(parts.path))


REFRESH_URL = re.compile(r"^\s*\d*(?:\.\d*)?\s*[;,]?\s*(?:url\s*=\s*)?(.*?)\s*$", re.IGNORECASE)


def meta_refresh(dom: Node) -> Optional[str]:
    """The address a <meta http-equiv="refresh"> of the page sends the browser to, if any."""
    for node in dom.iter():
        if node.tag == "meta" and node.attrs.get("http-equiv", "").lower() == "refresh":
            target = REFRESH_URL.match(node.attrs.get("content", "")).group(1).strip("'\"")
            if target:
                return target
    return None


def real_index(folder: str) -> tuple:
    """(the index page that a browser opening {folder}/index.html ends on, the pages it passed
    through): the first one itself, or the page that its meta refresh names, or the only page
    that a stub without a picture links to."""
    page = os.path.join(folder, "index.html")
    passed = []
    for _ in range(5):
        with open(page, encoding="utf-8") as f:
            dom = parse_html(f.read())
        target = meta_refresh(dom)
        if target is None:
            links = {urllib.parse.urljoin(file_url(page), n.attrs["href"]).split("#")[0]
                     for n in dom.iter() if n.tag == "a" and "href" in n.attrs}
            has_pictures = any(n.tag == "img" for n in dom.iter())
            if len(links) == 1 and not has_pictures and next(iter(links)).endswith("index.html"):
                target = next(iter(links))
        if target is None:
            return page, passed
        passed.append(page)
        page = url_path(urllib.parse.urljoin(file_url(page), target))
    raise AssertionError("index pages that send the browser on in a loop: %r" % passed)

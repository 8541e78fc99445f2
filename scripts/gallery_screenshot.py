#!/usr/bin/env python3
"""A screenshot of a gallery in headless Chromium, as `make gallery-screenshot` takes
doc/gallery.png from the demo's gallery:

    scripts/gallery_screenshot.py [--index] [--size 1200x900] GALLERY_DIR OUT.png

Without --index, the first page of the first request of the index; the pages are found as a
browser finds them, from GALLERY_DIR/index.html on."""

import argparse
import os
import pathlib
import sys
import tempfile
import urllib.parse

REPO = pathlib.Path(__file__).resolve().parents[1]
sys.path.insert(0, str(REPO / "tests" / "e2e"))

from browser import Chromium, file_url, find_chromium, parse_html, real_index, url_path  # noqa: E402


def first_request_page(index: str, passed: list) -> str:
    with open(index, encoding="utf-8") as f:
        dom = parse_html(f.read())
    for node in dom.iter():
        if node.tag == "a" and "href" in node.attrs:
            url = urllib.parse.urljoin(file_url(index), node.attrs["href"])
            if url.startswith("file:") and url.split("#")[0].endswith(".html"):
                page = url_path(url)
                if page != index and page not in passed:
                    return page
    raise SystemExit("gallery_screenshot: %s links to no request page" % index)


def main() -> int:
    parser = argparse.ArgumentParser(description="A screenshot of a gallery in headless Chromium.")
    parser.add_argument("gallery")
    parser.add_argument("out")
    parser.add_argument("--index", action="store_true", help="the index rather than a request's first page")
    parser.add_argument("--size", default="1200x900", help="the window, WIDTHxHEIGHT (default 1200x900)")
    args = parser.parse_args()
    chromium = find_chromium()
    if chromium is None:
        raise SystemExit("gallery_screenshot: no chromium here (scripts/install-deps installs it)")
    width, height = (int(n) for n in args.size.split("x"))
    index, passed = real_index(args.gallery)
    page = index if args.index else first_request_page(index, passed)
    with tempfile.TemporaryDirectory(prefix="gagfetch-screenshot-") as work:
        Chromium(chromium, work).screenshot(file_url(page), os.path.abspath(args.out), width, height)
    print("%s: %s, %d bytes" % (args.out, file_url(page), os.path.getsize(args.out)))
    return 0


if __name__ == "__main__":
    sys.exit(main())

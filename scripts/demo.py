#!/usr/bin/env python3
"""A whole run without the real service: starts the test suite's fake HTTPS service with a
small made-up hot feed (two pages, a few images and videos) and runs build/gagfetch against it,
saving into demo-output/ (kept so you can look at the files)."""

import os
import pathlib
import shutil
import subprocess
import sys

REPO = pathlib.Path(__file__).resolve().parents[1]
sys.path.insert(0, str(REPO / "tests" / "e2e"))

from fake_service import FakeService, make_post, posts_page  # noqa: E402
from harness import write_config  # noqa: E402


def main() -> int:
    binary = REPO / "build" / "gagfetch"
    out = REPO / "demo-output"
    shutil.rmtree(out, ignore_errors=True)
    out.mkdir()
    with FakeService() as svc:
        def media(path: str, size: int) -> str:
            svc.add_media(path, (path.encode() * (size // len(path) + 1))[:size])
            return svc.media_url(path)

        page1 = posts_page([
            make_post("aZ1", {"image460": media("/photo/aZ1_460.jpg", 4000),
                              "image700": media("/photo/aZ1_700.jpg", 9000)}),
            make_post("bY2", {"image700": media("/photo/bY2_700.jpg", 8000),
                              "image460sv": media("/photo/bY2_460sv.mp4", 30000)}),
        ], next_cursor="after%3DbY2%2CcX3")
        page2 = posts_page([
            make_post("cX3", {"imageXLarge": media("/photo/cX3_xl.png", 12000),
                              "image460": media("/photo/cX3_460.png", 3000)}),
        ])
        svc.posts_pages("/v1/group-posts/type/hot", {"": page1, "after=bY2,cX3": page2})

        config = write_config(
            out / "config.txt",
            headers={"User-Agent": "gagfetch-demo"}, appId="", auth_key="", root_folder=str(out),
            removed_folder_suffix="removed", should_save=True, get_image_only=False,
            get_image_with_video=False, max_save_workers=2, pause_find=False, overwrite=False,
            sleeptime=0, PHPSESSID="", session="", token="", gag_type="DEFAULT", gag_subtype="HOT",
            site_host=svc.host, comment_host=svc.host, ca_file=svc.ca_file, connect_timeout=5,
            read_timeout=10)
        status = subprocess.run([str(binary), "-c", config], stdin=subprocess.DEVNULL).returncode
    print("\nSaved into %s:" % (out / "9gag_hot"))
    for f in sorted((out / "9gag_hot").iterdir()):
        print("  %-10s %6d bytes" % (f.name, f.stat().st_size))
    return status


if __name__ == "__main__":
    sys.exit(main())

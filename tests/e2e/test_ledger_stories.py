"""Seeded random stories of runs against one archive, as months of nightly runs would go: the
lists grow at the top between runs, and runs are cut short by SIGINT, SIGTERM, SIGKILL, the
answer "s" or no answer, a list page that answers 500, media that fail for a while, the page of a
stop that disappears, while two requests may share one media folder.

The property: a run that nothing stopped early (status 0, no signal, no answer, no failed page,
no failed medium) ends with every medium of its request's list saved in the folder, with its
bytes, each medium downloaded at most once in that run, and no page requested twice in it; every
story ends with such a run of each of its requests. In every run, cut short or not, no page is
requested twice and no medium downloaded twice.

GAGFETCH_STORIES (default 36) says how many stories, GAGFETCH_SEED (default a fixed one) the seed
of the first, the next ones counting up from it; GAGFETCH_STORY_JOBS (default 4) how many run at
once. A failure names the seed of its story: GAGFETCH_STORIES=1 GAGFETCH_SEED=<seed> replays it.
"""

import os
import random
import re
import shutil
import signal
import sqlite3
import tempfile
import traceback
import unittest
import urllib.parse
from collections import Counter
from concurrent.futures import ThreadPoolExecutor

from fake_service import FakeService, Response, make_post
from harness import LISTING_STOPPED, base_config, body_of, run_gagfetch, start_gagfetch, wait_until, write_config

STORIES = int(os.environ.get("GAGFETCH_STORIES", "36"))
FIRST_SEED = int(os.environ.get("GAGFETCH_SEED", "20261217"))
JOBS = max(1, int(os.environ.get("GAGFETCH_STORY_JOBS", "4")))
RUN_TIMEOUT = 180
FOLDER = "ta_cats"  # what tag:cats:hot and tag:cats:fresh save into
REQUESTS = {  # label: (configuration sub-kind, list path)
    "tag:cats:hot": ("HOT", "/v1/tag-posts/tag/cats/type/hot"),
    "tag:cats:fresh": ("FRESH", "/v1/tag-posts/tag/cats/type/fresh"),
}
ENDINGS = ("clean", "clean", "SIGINT", "SIGTERM", "SIGKILL", "answer", "page 500")


class StoryFailure(AssertionError):
    pass


class Story:
    """One story: its own fake service, archive and root folder."""

    def __init__(self, seed: int):
        self.seed = seed
        self.rng = random.Random(seed)
        self.log = []  # what happened, for the failure message
        self.tmp = tempfile.mkdtemp(prefix="gagfetch-story-")
        self.svc = FakeService().start()
        self.archive = os.path.join(self.tmp, "archive.db")
        self.folder = os.path.join(self.tmp, "root", FOLDER)
        self.next_id = 0
        self.media = {}  # post id -> (path, bytes, delay)
        self.feeds = {}  # label -> Feed
        self.stop_after_saved = self.rng.randint(2, 4)
        self.page_size = self.rng.randint(3, 5)

    def close(self):
        self.svc.stop()
        shutil.rmtree(self.tmp, True)

    # -- the service's side

    def new_posts(self, n: int) -> list:
        posts = []
        for _ in range(n):
            self.next_id += 1
            post_id = "s%03d" % self.next_id
            path = "/m/%s_700.jpg" % post_id
            data = body_of(post_id, self.rng.randint(100, 2000))
            delay = self.rng.choice((0, 0.05, 0.1, 0.2))
            failures = self.rng.choice((1, 2)) if self.rng.random() < 0.1 else 0
            self.media[post_id] = (path, data, delay)
            posts.append(make_post(post_id, {"image700": self.svc.add_media(path, data, delay=delay,
                                                                            failures=failures)}))
            if failures:
                self.note("%s fails %d times" % (post_id, failures))
        return posts

    def heal_media(self):
        for path, data, delay in self.media.values():
            self.svc.add_media(path, data, delay=delay)

    def list_ids(self, label) -> list:
        return [p["id"] for p in self.feeds[label].posts]

    def media_requests(self) -> Counter:
        return Counter(r.path for r in self.svc.requests if r.path.startswith("/m/"))

    # -- the program's side

    def config(self, label, **overrides) -> str:
        sub, _ = REQUESTS[label]
        values = dict(should_save=True, archive=self.archive, gag_type="TAG", token="cats", gag_subtype=sub,
                      stop_after_saved=self.stop_after_saved, max_save_workers=self.rng.randint(1, 2), retries=0)
        values.update(overrides)
        return write_config(os.path.join(self.tmp, "config.txt"), **base_config(self.tmp, self.svc, **values))

    def note(self, text: str):
        self.log.append(text)

    def fail(self, text: str):
        raise StoryFailure(text)

    def stops(self, label) -> list:
        """The cursors of the stops of `label` left in the archive (read after a run ended)."""
        if not os.path.exists(self.archive):
            return []
        db = sqlite3.connect(self.archive, timeout=30)
        try:
            return [c for (c,) in db.execute("SELECT cursor FROM stops WHERE label = ?", (label,))]
        finally:
            db.close()

    # -- one run

    def run(self, label, ending: str):
        feed = self.feeds[label]
        self.svc.clear_requests()
        killed = False
        if ending in ("clean", "page 500"):
            if ending == "page 500":
                ids = self.list_ids(label)
                at = self.rng.choice([""] + ["after=" + i for i in ids[:-1]])
                feed.faults[at] = [Response(500, {"error": "busy"})]
                self.note("  page %r answers 500" % at)
            r = run_gagfetch(self.config(label), timeout=RUN_TIMEOUT)
            feed.faults.clear()
        elif ending == "answer":
            answers = "\n" * self.rng.randint(0, 2) + self.rng.choice(("s\n", ""))
            self.note("  answers %r" % answers)
            r = run_gagfetch(self.config(label, pause_find=True), stdin_text=answers, timeout=RUN_TIMEOUT)
        else:
            pages = self.rng.randint(1, 3)
            downloads = self.rng.randint(0, 4)
            self.note("  %s after page %d is requested and %d downloads" % (ending, pages, downloads))
            p = start_gagfetch(self.config(label))
            try:
                wait_until(lambda: p.proc.poll() is not None or (
                    len(feed.queries()) >= pages and sum(self.media_requests().values()) >= downloads),
                    RUN_TIMEOUT, "the moment to stop the run")
                if ending == "SIGKILL":
                    killed = p.proc.poll() is None
                    p.kill()
                elif p.proc.poll() is None:
                    p.proc.send_signal(getattr(signal, ending))
                r = p.wait(RUN_TIMEOUT)
            finally:
                p.kill()
        queries = feed.queries()
        downloads = self.media_requests()
        summary = r.summary
        self.note("  status %s, pages %r, %d downloads; %s" % (r.status, queries, sum(downloads.values()),
                                                                summary))
        twice = sorted(q for q, n in Counter(queries).items() if n > 1)
        if twice:
            self.fail("pages requested twice in one run: %r\n%s" % (twice, r.describe()))
        again = sorted(p for p, n in downloads.items() if n > 1)
        if again:
            self.fail("media downloaded twice in one run: %r\n%s" % (again, r.describe()))
        counts = r.summary_counts or {}
        clean = (not killed and r.status == 0 and summary is not None and "; stopped by" not in summary
                 and not any(l.startswith(LISTING_STOPPED) for l in r.stderr.splitlines())
                 and counts.get("failed", 1) == 0)
        if clean:
            self.check_complete(label, r)
        elif r.status not in (0, 3, 130) and not killed:
            self.fail("a run ended with status %s\n%s" % (r.status, r.describe()))
        return clean

    def check_complete(self, label, r):
        on_disk = {}
        for name in os.listdir(self.folder) if os.path.isdir(self.folder) else []:
            with open(os.path.join(self.folder, name), "rb") as f:
                on_disk[name] = f.read()
        missing = sorted(i for i in self.list_ids(label) if on_disk.get(i + ".jpg") != self.media[i][1])
        if missing:
            self.fail("a run that nothing stopped left media of its list unsaved: %r\n%s" % (missing, r.describe()))
        strangers = sorted(n for n in on_disk if n[:-len(".jpg")] not in self.media)
        if strangers:
            self.fail("files that are no medium of any list: %r\n%s" % (strangers, r.describe()))

    # -- the story

    def play(self):
        two = self.rng.random() < 0.35
        hot = self.new_posts(self.rng.randint(4, 12))
        self.feeds["tag:cats:hot"] = self.svc.feed(REQUESTS["tag:cats:hot"][1], hot, self.page_size)
        labels = ["tag:cats:hot"]
        if two:
            shared = self.rng.sample(hot, self.rng.randint(0, min(4, len(hot))))
            fresh = self.new_posts(self.rng.randint(1, 6)) + shared
            self.rng.shuffle(fresh)
            self.feeds["tag:cats:fresh"] = self.svc.feed(REQUESTS["tag:cats:fresh"][1], fresh, self.page_size)
            labels.append("tag:cats:fresh")
        self.note("seed %d: %s, page size %d, stop_after_saved %d, lists %r"
                  % (self.seed, " and ".join(labels), self.page_size, self.stop_after_saved,
                     {l: self.list_ids(l) for l in labels}))
        for _ in range(self.rng.randint(3, 6)):
            label = self.rng.choice(labels)
            new = self.rng.choice((0, 0, 1, 2, 3))
            if new:
                posts = self.new_posts(new)
                self.feeds[label].add_at_top(posts)
                self.note("%s: %d new at the top" % (label, new))
            stops = self.stops(label)
            if stops and self.rng.random() < 0.3:
                cursor = urllib.parse.unquote(self.rng.choice(stops))
                gone = cursor[len("after="):] if cursor.startswith("after=") else None
                if gone in self.list_ids(label):
                    self.feeds[label].remove(gone)
                    self.note("%s: post %s, named by a stop, deleted" % (label, gone))
            ending = self.rng.choice(ENDINGS)
            self.note("%s: run, %s" % (label, ending))
            self.run(label, ending)
        # Whatever happened, the next run that nothing stops completes each list.
        self.heal_media()
        for label in labels:
            self.note("%s: final run" % label)
            if not self.run(label, "clean"):
                self.fail("the final run of %s was stopped early or failed" % label)


def play(seed: int):
    """Plays story `seed`; gives None, or the failure text with its seed and its log."""
    story = Story(seed)
    try:
        story.play()
        return None
    except Exception as e:  # noqa: BLE001 - any failure of a story is reported with its seed
        detail = str(e) if isinstance(e, StoryFailure) else traceback.format_exc()
        return ("story seed %d failed (replay: GAGFETCH_STORIES=1 GAGFETCH_SEED=%d)\n%s\n--- story ---\n%s"
                % (seed, seed, detail, "\n".join(story.log)))
    finally:
        story.close()


class LedgerStoriesTest(unittest.TestCase):
    def test_a_run_that_nothing_stops_completes_the_list(self):
        seeds = [FIRST_SEED + i for i in range(STORIES)]
        with ThreadPoolExecutor(max_workers=JOBS) as pool:
            failures = [f for f in pool.map(play, seeds) if f]
        if failures:
            self.fail("%d of %d stories failed; seeds %s\n\n%s" % (
                len(failures), len(seeds), ", ".join(re.findall(r"^story seed (\d+)", "\n".join(failures), re.M)),
                "\n\n".join(failures)))


if __name__ == "__main__":
    unittest.main()

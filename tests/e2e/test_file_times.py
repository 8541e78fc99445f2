"""End-to-end tests of file_times: the media and metadata files a run writes are dated when their
post was made ("post"), or keep the time they were written ("download", the default)."""

import os
import time
import unittest

from fake_service import Response, make_post, posts_page
from test_saving import HOT, SavingTestCase, body_of, exists, written

# Times of posts, far from any time a test runs at.
T1 = 1500000000
T2 = 1600000123
# A file that was in the folder before the run.
BEFORE = 1234567890


class FileTimesTest(SavingTestCase):
    def serve(self) -> dict:
        """A hot page of posts with and without a creation time; gives the saved file name ->
        the time its post says (None: it says none that can be read)."""
        def medium(name, ext="jpg"):
            return self.svc.add_media("/m/%s_700.%s" % (name, ext), body_of(name + ext))

        timed = make_post("p1", {"image700": medium("p1")})
        timed["creationTs"] = T1
        # Both media of a post get its time.
        both = make_post("p2", {"image700": medium("p2"), "image460sv": medium("p2", "mp4")})
        both["creationTs"] = T2
        untimed = make_post("p3", {"image700": medium("p3")})
        unreadable = make_post("p4", {"image700": medium("p4")})
        unreadable["creationTs"] = "yesterday"
        kept = make_post("p5", {"image700": medium("p5")})
        kept["creationTs"] = T1
        page = posts_page([timed, both, untimed, unreadable, kept])
        self.svc.posts_pages(HOT, {"": Response.json(page)})
        return {"p1.jpg": T1, "p1.json": T1, "p2.jpg": T2, "p2.mp4": T2, "p2.json": T2,
                "p3.jpg": None, "p3.json": None, "p4.jpg": None, "p4.json": None, "p5.json": T1}

    def keep_one(self) -> str:
        """p5.jpg in the media folder before the run, dated BEFORE."""
        path = os.path.join(self.media_folder(), "p5.jpg")
        os.makedirs(self.media_folder(), exist_ok=True)
        with open(path, "wb") as f:
            f.write(b"kept")
        os.utime(path, (BEFORE, BEFORE))
        return path

    def run_saving(self, **keys):
        started = time.time()
        r = self.run_app(self.save_config(write_metadata=True, get_image_with_video=True, **keys))
        self.assertEqual(r.status, 0, r.describe())
        return r, started

    def check_files(self, times: dict, started: float, post_times: bool) -> None:
        for name, post_time in times.items():
            with self.subTest(name=name):
                # Looked at before anything reads the file, which could move its access time.
                st = os.stat(os.path.join(self.media_folder(), name))
                if post_times and post_time is not None:
                    self.assertEqual((st.st_mtime_ns, st.st_atime_ns), (post_time * 10**9, post_time * 10**9))
                else:
                    # Written by this run: its own time, whole seconds apart from the clock's.
                    self.assertGreaterEqual(st.st_mtime, int(started))
                    self.assertLessEqual(st.st_mtime, time.time() + 1)

    def test_post_times_go_to_media_and_metadata_and_skipped_files_are_untouched(self):
        times = self.serve()
        kept = self.keep_one()
        r, started = self.run_saving(file_times="post")
        self.check_files(times, started, post_times=True)
        st = os.stat(kept)
        self.assertEqual((st.st_mtime, st.st_atime), (BEFORE, BEFORE))
        with open(kept, "rb") as f:
            self.assertEqual(f.read(), b"kept")
        for name in ("p1.jpg", "p2.jpg", "p2.mp4", "p3.jpg", "p4.jpg"):
            self.assertIn(written(name), r.lines)
        self.assertIn(exists("p5.jpg"), r.lines)
        self.assertEqual(r.summary_counts["metadata"], 5, r.describe())
        self.assertEqual(sorted(n for n in os.listdir(self.media_folder()) if n.startswith(".")), [])

    def test_by_default_files_keep_the_time_they_were_written(self):
        for keys in ({}, {"file_times": "download"}):
            with self.subTest(keys=keys):
                times = self.serve()
                kept = self.keep_one()
                for name in times:
                    path = os.path.join(self.media_folder(), name)
                    if os.path.exists(path):
                        os.remove(path)
                r, started = self.run_saving(**keys)
                self.check_files(times, started, post_times=False)
                self.assertEqual(os.stat(kept).st_mtime, BEFORE)

    def test_a_medium_owed_by_an_earlier_run_gets_the_time_the_archive_kept(self):
        archive = os.path.join(self.tmp, "archive.db")
        address = self.svc.add_media("/m/late_700.jpg", body_of("late"), failures=1,
                                     failure=Response(404, b"not yet"))
        post = make_post("late", {"image700": address})
        post["creationTs"] = T2
        self.svc.posts_pages(HOT, {"": Response.json(posts_page([post]))})
        config = self.save_config(archive=archive, file_times="post")
        r = self.run_app(config)
        self.assertEqual(r.status, 3, r.describe())
        self.assertFalse(os.path.exists(os.path.join(self.media_folder(), "late.jpg")))
        # The listing no longer gives the post: only the archive knows when it was made.
        self.svc.posts_pages(HOT, {"": Response.json(posts_page([]))})
        r = self.run_app(config)
        self.assertEqual(r.status, 0, r.describe())
        self.assertIn(written("late.jpg"), r.lines)
        st = os.stat(os.path.join(self.media_folder(), "late.jpg"))
        self.assertEqual(st.st_mtime_ns, T2 * 10**9)


if __name__ == "__main__":
    unittest.main()

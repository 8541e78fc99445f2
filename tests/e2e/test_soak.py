"""Faults under load, and Ctrl-C at seeded moments of a saving run: the run ends with status
0, the folder holds exactly the files that were served whole, with their bytes, and never a
temporary file; a later run completes the set."""

import pathlib
import random
import re
import time

from fake_service import make_post, posts_page
from harness import E2ETestCase

FOLDER = "root/9gag_hot"


def body_of(i: int, size: int) -> bytes:
    return (b"%06d-" % i) * (size // 7 + 1)


class SoakTest(E2ETestCase):
    def test_a_fifth_of_the_media_fail_in_every_way(self):
        rng = random.Random(20261217)
        count = 200
        posts, whole, failing = [], {}, set()
        for i in range(count):
            path = "/m/s%04d_700.jpg" % i
            name = "s%04d.jpg" % i
            data = body_of(i, rng.randint(100, 20000))
            fault = rng.choice(["404", "500", "reset", "stall", "drip"]) if rng.random() < 0.2 else None
            if fault == "404":
                self.svc.add_media(path, b"not found", status=404)
            elif fault == "500":
                self.svc.add_media(path, b"oops", status=500)
            elif fault == "reset":
                self.svc.add_media(path, data, fault="reset", fault_arg=len(data) // 2)
            elif fault == "stall":
                self.svc.add_media(path, data, fault="stall", fault_arg=len(data) // 3, stall_seconds=4)
            elif fault == "drip":
                # Slow, but every pause is well under read_timeout: it must arrive whole.
                self.svc.add_media(path, data[:400], fault="drip", fault_arg=100, drip_delay=0.2)
                data = data[:400]
            else:
                self.svc.add_media(path, data)
            if fault in ("404", "500", "reset", "stall"):
                failing.add(name)
            else:
                whole[name] = data
            posts.append(make_post("s%d" % i, {"image700": self.svc.media_url(path)}))
        self.svc.posts_pages("/v1/group-posts/type/hot", {"": posts_page(posts)})

        result = self.run_app(self.config(should_save=True, max_save_workers=4, read_timeout=1),
                              timeout=300)
        # Failed addresses make the status 3; the summary counts every address once.
        self.assertEqual(result.status, 3, result.describe())
        self.assertEqual(result.summary_counts,
                         {"written": len(whole), "skipped": 0, "failed": len(failing), "pages": 1})
        lines = result.stdout.splitlines()

        media_dir = pathlib.Path(self.root) / "9gag_hot"
        on_disk = {p.name: p.read_bytes() for p in media_dir.iterdir()}
        self.assertEqual(set(on_disk), set(whole))
        for name, data in whole.items():
            self.assertEqual(on_disk[name], data, name)
        # Each failed address gives its two lines once: the folder line and a report line.
        self.assertEqual(lines.count("Could not write to " + FOLDER), len(failing))
        reports = [l for l in lines if re.match(r"^(HTTPError|ConnectionError|TimeoutError): ", l)]
        self.assertEqual(len(reports), len(failing), "\n".join(reports))
        for i, line in enumerate(lines):
            if line == "Could not write to " + FOLDER:
                self.assertRegex(lines[i + 1], r"^(HTTPError|ConnectionError|TimeoutError): ")
        written = {m.group(1) for m in map(re.compile(r"^Written (\S+) to " + FOLDER + "$").match, lines) if m}
        self.assertEqual(written, set(whole))

    def test_ctrl_c_at_seeded_moments_leaves_only_whole_files(self):
        count = 40
        bodies = {}
        posts = []
        for i in range(count):
            path = "/m/c%03d_700.jpg" % i
            data = body_of(i, 3000)
            bodies["c%03d.jpg" % i] = data
            # Slow enough that an interrupt lands in the middle of downloads.
            self.svc.add_media(path, data, fault="drip", fault_arg=500, drip_delay=0.05)
            posts.append(make_post("c%d" % i, {"image700": self.svc.media_url(path)}))
        self.svc.posts_pages("/v1/group-posts/type/hot", {"": posts_page(posts)})
        media_dir = pathlib.Path(self.root) / "9gag_hot"
        config = self.config(should_save=True, max_save_workers=3)

        rng = random.Random(7)
        for moment in [rng.uniform(0.3, 2.5) for _ in range(3)]:
            with self.subTest(moment=round(moment, 2)):
                app = self.start_app(config)
                time.sleep(moment)  # the moment of the interrupt is what this test varies
                app.interrupt()
                result = app.wait(timeout=60)
                self.assertEqual(result.status, 0, result.describe())
                self.assertIn("Requesting stop on all threads...", result.stdout.splitlines())
                if media_dir.exists():
                    for p in media_dir.iterdir():
                        self.assertFalse(p.name.endswith(".part"), p.name)
                        self.assertEqual(p.read_bytes(), bodies[p.name], p.name)

        result = self.run_app(config, timeout=120)
        self.assertEqual(result.status, 0, result.describe())
        self.assertEqual({p.name: p.read_bytes() for p in media_dir.iterdir()}, bodies)

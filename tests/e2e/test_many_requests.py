"""Many requests in one run, as a nightly cron job uses it: requests on the command line and in
request files, each run as it would run alone; overrides of the configuration with -o and from
the environment; quiet runs, a log file, and one process at a time per media folder."""

import datetime
import os
import pty
import re
import shutil
import signal
import socket
import subprocess
import threading
import time
import unittest

from fake_service import Response, comments_page, make_comment, make_post, posts_page
from harness import BIN, E2ETestCase, read_terminal, run_gagfetch

HOT = "/v1/group-posts/type/hot"
TAG_CATS = "/v1/tag-posts/tag/cats/type/hot"
USER_POSTS_JO = "/v1/user-posts/username/jo/type/posts"
COMMENTS = "/v2/comment-list.json"
STOP = "Requesting stop on all threads..."
ALL_EXITED = "All threads exited."
POST_HINT = "a post's own media cannot be requested; post_comments:%s saves the media of its comments"

# A summary line, with the label of its request (or "{n} requests" for the total) when the run
# has several requests.
SUMMARY = re.compile(r"^gagfetch: (?:(?P<label>\d+ requests|[^ ]+): )?(?P<written>\d+) written "
                     r"\((?P<size>\d+\.\d [KMG]iB)\), (?P<skipped>\d+) skipped, (?P<failed>\d+) failed"
                     r"(?:, [^;]*)?; (?P<pages>\d+) pages? in \d+\.\d s")
# A line of the log file: the local time with its offset, a blank, the line.
LOG_LINE = re.compile(r"^(?P<time>\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d)(?P<offset>[+-]\d\d:\d\d) (?P<text>.*)$")

SECRET_VARIABLES = ("GAGFETCH_AUTH_KEY", "GAGFETCH_PHPSESSID", "GAGFETCH_SESSION")


def clean_env(**extra) -> dict:
    """The test's environment without any secret a developer may have set, plus `extra`."""
    env = {k: v for k, v in os.environ.items() if k not in SECRET_VARIABLES}
    env.update(extra)
    return env


def summaries(stderr: str) -> list:
    """(label or None, {written, skipped, failed, pages}, size text) of each summary line."""
    out = []
    for line in stderr.splitlines():
        m = SUMMARY.match(line)
        if m:
            counts = {k: int(m.group(k)) for k in ("written", "skipped", "failed", "pages")}
            out.append((m.group("label"), counts, m.group("size")))
    return out


def segments(lines: list) -> list:
    """The stdout of a run of several requests cut after each "All threads exited." line."""
    out, current = [], []
    for line in lines:
        current.append(line)
        if line == ALL_EXITED:
            out.append(current)
            current = []
    if current:
        out.append(current)
    return out


class ManyRequestsTestCase(E2ETestCase):
    def setUp(self):
        super().setUp()
        self.tmp = os.path.realpath(self.tmp)

    def media(self, name: str) -> str:
        return self.svc.url("/m/%s_700.jpg" % name)

    def page_of(self, *names, cursor=None) -> dict:
        return posts_page([make_post("p_" + n, {"image700": self.media(n)}) for n in names], cursor)

    def serve_three(self, sizes=None, failing=()):
        """tag:cats (two pages), user_posts:jo and hot, each with media of its own; the names in
        `failing` answer 404, the others `sizes` bytes (default 100)."""
        for name in ("c1", "c2", "c3", "j1", "j2", "h1"):
            status = 404 if name in failing else 200
            self.svc.add_media("/m/%s_700.jpg" % name, b"m" * ((sizes or {}).get(name, 100)), status=status)
        self.svc.posts_pages(TAG_CATS, {"": self.page_of("c1", "c2", cursor="n2"),
                                        "n2": self.page_of("c3")})
        self.svc.posts_pages(USER_POSTS_JO, {"": self.page_of("j1", "j2")})
        self.svc.posts_pages(HOT, {"": self.page_of("h1")})

    def run_args(self, config, args, timeout=120, **kw):
        kw.setdefault("env", clean_env())
        return run_gagfetch(config, args=args, timeout=timeout, **kw)

    def targets(self) -> list:
        return [(q.method, q.path) for q in self.svc.requests if not q.path.startswith("/m/")]

    def media_folder(self, name: str) -> str:
        return os.path.join(self.root, name)


# ---------------------------------------------------------------------------------------------
# Several requests in one run

class ManyRequestsRunTest(ManyRequestsTestCase):
    ALONE = [  # request, its configuration, its list, its media folder
        ("tag:cats", dict(gag_type="TAG", token="cats", gag_subtype="HOT"), TAG_CATS, "ta_cats"),
        ("user_posts:jo", dict(gag_type="USER_POSTS", token="jo", gag_subtype="HOT"), USER_POSTS_JO, "up_jo"),
        ("hot", dict(gag_type="DEFAULT", token="x", gag_subtype="HOT"), HOT, "9gag_hot"),
    ]

    def test_each_request_prints_what_it_prints_alone(self):
        self.serve_three()
        for should_save in (False, True):
            with self.subTest(should_save=should_save):
                alone = []
                for request, keys, _, folder in self.ALONE:
                    r = self.run_args(self.config("alone.txt", should_save=should_save, **keys), [])
                    self.assertEqual(r.status, 0, r.describe())
                    alone.append(r.lines)
                    shutil.rmtree(self.media_folder(folder), ignore_errors=True)
                self.svc.clear_requests()
                r = self.run_args(self.config(should_save=should_save), [a[0] for a in self.ALONE])
                self.assertEqual(r.status, 0, r.describe())
                if should_save:
                    # Savers and the finder log at the same time: the order within a request
                    # may differ from run to run, its lines may not.
                    self.assertEqual([sorted(s) for s in segments(r.lines)], [sorted(a) for a in alone],
                                     r.describe())
                    self.assertEqual([s[-1] for s in segments(r.lines)], [ALL_EXITED] * 3)
                    for _, _, _, folder in self.ALONE:
                        self.assertTrue(os.path.isdir(self.media_folder(folder)), folder)
                else:
                    self.assertEqual(r.lines, alone[0] + alone[1] + alone[2], r.describe())
                self.assertEqual(self.targets(), [
                    ("GET", TAG_CATS), ("GET", TAG_CATS), ("POST", USER_POSTS_JO), ("GET", HOT)])

    def test_label_summaries_the_total_and_the_failed_address_once(self):
        mib = 1 << 20
        self.serve_three(sizes={n: mib for n in ("c1", "c2", "c3", "j1", "j2", "h1")}, failing=("j2",))
        r = self.run_args(self.config(should_save=True, max_save_workers=2), ["tag:cats", "user_posts:jo", "hot"])
        self.assertEqual(r.status, 3, r.describe())
        self.assertEqual([(label, counts) for label, counts, _ in summaries(r.stderr)], [
            ("tag:cats:hot", {"written": 3, "skipped": 0, "failed": 0, "pages": 2}),
            ("user_posts:jo", {"written": 1, "skipped": 0, "failed": 1, "pages": 1}),
            ("default:hot", {"written": 1, "skipped": 0, "failed": 0, "pages": 1}),
            ("3 requests", {"written": 5, "skipped": 0, "failed": 1, "pages": 4}),
        ], r.describe())
        self.assertEqual([size for _, _, size in summaries(r.stderr)],
                         ["3.0 MiB", "1.0 MiB", "1.0 MiB", "5.0 MiB"])
        err = r.stderr.splitlines()
        failed = "gagfetch: failed: %s: HTTPError: 404 Not Found" % self.media("j2")
        self.assertEqual(err.count(failed), 1, r.describe())
        total = [i for i, line in enumerate(err) if line.startswith("gagfetch: 3 requests: ")]
        self.assertEqual(len(total), 1, r.describe())
        self.assertGreater(err.index(failed), total[0], r.describe())
        self.assertIn("HTTPError: 404 Not Found (%s)" % self.media("j2"), r.lines)

        # Run again: everything is there, nothing fails but the same address.
        again = self.run_args(self.config(should_save=True), ["tag:cats", "user_posts:jo", "hot"])
        self.assertEqual(again.status, 3, again.describe())
        self.assertEqual(summaries(again.stderr)[-1][:2],
                         ("3 requests", {"written": 0, "skipped": 5, "failed": 1, "pages": 4}))

    def test_one_request_given_has_the_plain_summary_and_no_total(self):
        self.serve_three()
        r = self.run_args(self.config(should_save=True), ["user_posts:jo"])
        self.assertEqual(r.status, 0, r.describe())
        self.assertEqual([s[:2] for s in summaries(r.stderr)],
                         [(None, {"written": 2, "skipped": 0, "failed": 0, "pages": 1})], r.describe())
        self.assertNotIn(" requests: ", r.stderr)

    def test_labels_of_every_kind_in_the_summaries(self):
        for name in ("a", "b", "c", "d", "e"):
            self.svc.add_media("/m/%s_700.jpg" % name, b"z" * 10)
        self.svc.posts_pages("/v1/tag-posts/tag/cats/type/fresh", {"": self.page_of("a")})
        self.svc.posts_pages("/v1/user-posts/username/jo/type/likes", {"": self.page_of("b")})
        self.svc.posts_pages("/v1/group-posts/type/trending", {"": self.page_of("c")})
        self.svc.posts_pages("/v1/interest-posts/interest/pics/type/hot", {"": self.page_of("d")})
        self.svc.comment_pages({"": comments_page([make_comment({"image": self.media("e")})])})
        r = self.run_args(self.config(should_save=True), [
            "TAG:cats:FRESH", "User_Likes:jo", "Trending", "https://9gag.com:443/interest/pics?x=1",
            "post_comments:https://9gag.com/gag/aXYZ"])
        self.assertEqual(r.status, 0, r.describe())
        self.assertEqual([label for label, _, _ in summaries(r.stderr)], [
            "tag:cats:fresh", "user_likes:jo", "default:trending", "interest:pics:hot",
            "post_comments:aXYZ", "5 requests"], r.describe())
        self.assertEqual(self.svc.requests_to(COMMENTS)[0].form_dict()["postKey"], "aXYZ")

    def test_order_files_duplicates_and_the_pause_between_requests(self):
        for path in (TAG_CATS, USER_POSTS_JO, HOT):
            self.svc.posts_pages(path, {"": posts_page([])})
        listed = os.path.join(self.tmp, "requests.txt")
        with open(listed, "w", encoding="utf-8") as f:
            # An editor's byte order mark opens the file.
            f.write("\ufeff# every night\r\n\r\nTAG:cats:HOT\r\n  user_posts:jo  \n")
        r = self.run_args(self.config(), ["-i", listed, "-i", "-", "tag:cats"],
                          stdin_text="# and these\n\nhot\nhttps://9gag.com/tag/cats/\n")
        self.assertEqual(r.status, 0, r.describe())
        # The command line's first, then each file's in order; a label met before is not run.
        self.assertEqual(self.targets(), [("GET", TAG_CATS), ("POST", USER_POSTS_JO), ("GET", HOT)])
        self.assertEqual(r.lines.count(ALL_EXITED), 3, r.describe())
        # Two list requests to one host are two seconds apart, whichever request they belong to.
        times = [q.time for q in self.svc.requests]
        for before, after in zip(times, times[1:]):
            self.assertGreaterEqual(after - before, 2.0, r.describe())

    def test_one_pace_for_every_list_request_of_the_run(self):
        # Pages with and without a successor, a retried page and a second request: every list
        # request to the service comes two seconds or more after the one before it ended.
        self.serve_three()
        flaky = {"n": 0}
        page_two = self.page_of("c3")

        def tag_cats(req):
            if req.query == "":
                return Response.json(self.page_of("c1", "c2", cursor="n2"))
            flaky["n"] += 1
            return Response(503, {"error": "x"}) if flaky["n"] == 1 else Response.json(page_two)
        self.svc.route("GET", TAG_CATS, tag_cats)
        r = self.run_args(self.config(retries=1, should_save=True), ["tag:cats", "user_posts:jo", "hot"])
        self.assertEqual(r.status, 0, r.describe())
        lists = [q for q in self.svc.requests if not q.path.startswith("/m/")]
        self.assertEqual([(q.path, q.query) for q in lists],
                         [(TAG_CATS, ""), (TAG_CATS, "n2"), (TAG_CATS, "n2"), (USER_POSTS_JO, ""), (HOT, "")])
        gaps = [b.time - a.time for a, b in zip(lists, lists[1:])]
        self.assertGreaterEqual(min(gaps), 2.0, gaps)
        self.assertIn("gagfetch: Retrying https://%s%s?n2 in 2 s (attempt 2 of 2): HTTPError: 503 Service Unavailable"
                      % (self.svc.host, TAG_CATS), r.stderr.splitlines(), r.describe())
        self.assertEqual(sorted(os.listdir(self.media_folder("ta_cats"))), ["c1.jpg", "c2.jpg", "c3.jpg"])

    def test_a_service_that_cannot_be_reached_is_not_tried_again(self):
        # The site's host refuses every connection; the comment host answers.
        with socket.socket() as probe:
            probe.bind(("127.0.0.1", 0))
            down = "127.0.0.1:%d" % probe.getsockname()[1]
        self.svc.add_media("/m/e_700.jpg", b"z" * 10)
        self.svc.comment_pages({"": comments_page([make_comment({"image": self.media("e")})])})
        r = self.run_args(self.config(should_save=True, site_host=down, retries=1),
                          ["tag:cats", "user_likes:jo", "post_comments:aXYZ", "hot"])
        self.assertEqual(r.status, 3, r.describe())
        # One try of the first request, with its retry; none of the later ones to that host.
        self.assertEqual([label for label, _, _ in summaries(r.stderr)],
                         ["tag:cats:hot", "post_comments:aXYZ", "4 requests"], r.describe())
        line = [l for l in r.stderr.splitlines() if "cannot be reached" in l]
        self.assertEqual(len(line), 1, r.describe())
        self.assertRegex(line[0], r"^gagfetch: %s cannot be reached \(ConnectionError: [^()]+\); "
                                  r"not run: user_likes:jo, default:hot$" % re.escape(down))
        self.assertEqual([q.path for q in self.svc.requests], [COMMENTS, "/m/e_700.jpg"])

    def test_s_at_the_question_stops_only_the_current_request(self):
        self.svc.posts_pages(TAG_CATS, {"": self.page_of("c1", cursor="n2"), "n2": self.page_of("c2")})
        self.svc.posts_pages(HOT, {"": posts_page([])})
        alone_tag = self.run_args(self.config("tag.txt", pause_find=True, gag_type="TAG", token="cats"), [],
                                  stdin_text="s\n")
        alone_hot = self.run_args(self.config("hot.txt", pause_find=True), [], stdin_text="s\n")
        for r in (alone_tag, alone_hot):
            self.assertEqual(r.status, 0, r.describe())
        self.assertIn(STOP, alone_tag.lines)
        self.svc.clear_requests()
        r = self.run_args(self.config(pause_find=True), ["tag:cats", "hot"], stdin_text="s\n")
        self.assertEqual(r.status, 0, r.describe())
        self.assertEqual(r.lines, alone_tag.lines + alone_hot.lines, r.describe())
        self.assertEqual([(q.path, q.query) for q in self.svc.requests], [(TAG_CATS, ""), (HOT, "")])

    def test_the_last_config_option_counts_with_requests_too(self):
        self.svc.posts_pages(HOT, {"": posts_page([])})
        unusable = self.config("a.txt", site_host="127.0.0.1:9", comment_host="127.0.0.1:9")
        usable = self.config("b.txt")
        r = run_gagfetch(None, args=["-c", unusable, "-c", usable, "hot"], env=clean_env(), timeout=60)
        self.assertEqual(r.status, 0, r.describe())
        self.assertEqual(self.targets(), [("GET", HOT)])


# ---------------------------------------------------------------------------------------------
# The forms a request is written in

class RequestFormTest(ManyRequestsTestCase):
    def serve_empty(self, method, path):
        if path == COMMENTS:
            self.svc.comment_pages({"": comments_page([])})
        else:
            self.svc.posts_pages(path, {"": posts_page([])})

    def test_every_form_names_its_list(self):
        host = self.svc.host
        user = "/v1/user-posts/username/jo/type/"
        cases = [  # (text, configuration overrides, method, list path)
            ("user_posts:jo", {}, "POST", user + "posts"),
            ("user_likes:jo", {}, "POST", user + "likes"),
            ("user_comments:jo", {}, "POST", user + "comments"),
            ("user_saved:jo", {}, "POST", user + "saved"),
            ("USER_LIKES:jo", {}, "POST", user + "likes"),
            ("User_Comments:jo", {}, "POST", user + "comments"),
            ("user_posts:jo", {"gag_subtype": "FRESH"}, "POST", user + "posts"),
            ("tag:cats", {}, "GET", TAG_CATS),
            ("tag:cats", {"gag_subtype": "FRESH"}, "GET", "/v1/tag-posts/tag/cats/type/fresh"),
            ("tag:cats", {"gag_subtype": None}, "GET", TAG_CATS),
            ("tag:cats:top", {"gag_subtype": "FRESH"}, "GET", "/v1/tag-posts/tag/cats/type/top"),
            ("Tag:cats:Fresh", {}, "GET", "/v1/tag-posts/tag/cats/type/fresh"),
            ("interest:pics", {}, "GET", "/v1/interest-posts/interest/pics/type/hot"),
            ("INTEREST:pics:trending", {}, "GET", "/v1/interest-posts/interest/pics/type/trending"),
            ("default:fresh", {}, "GET", "/v1/group-posts/type/fresh"),
            ("Default:HOME", {}, "GET", "/v1/feed-posts/type/home"),
            ("hot", {"gag_subtype": "FRESH"}, "GET", HOT),
            ("fresh", {}, "GET", "/v1/group-posts/type/fresh"),
            ("home", {}, "GET", "/v1/feed-posts/type/home"),
            ("top", {}, "GET", "/v1/group-posts/type/top"),
            ("Trending", {}, "GET", "/v1/group-posts/type/trending"),
            ("post_comments:aXYZ", {}, "POST", COMMENTS),
            ("POST_COMMENTS:aXYZ", {}, "POST", COMMENTS),
            ("https://%s/u/jo" % host, {}, "POST", user + "posts"),
            ("https://%s/u/jo/posts" % host, {}, "POST", user + "posts"),
            ("https://%s/u/jo/likes?ref=x#y" % host, {}, "POST", user + "likes"),
            ("https://%s/u/jo/comments/" % host, {}, "POST", user + "comments"),
            ("https://%s/u/jo/saved" % host, {}, "POST", user + "saved"),
            ("https://%s/tag/cats/" % host, {}, "GET", TAG_CATS),
            ("https://%s/tag/cats" % host, {"gag_subtype": "TOP"}, "GET", "/v1/tag-posts/tag/cats/type/top"),
            ("https://%s/tag/cats%%20and%%20dogs" % host, {}, "GET", "/v1/tag-posts/tag/cats%20and%20dogs/type/hot"),
            ("https://%s/interest/pics#top" % host, {}, "GET", "/v1/interest-posts/interest/pics/type/hot"),
            ("https://%s/hot" % host, {}, "GET", HOT),
            ("https://%s/home/" % host, {}, "GET", "/v1/feed-posts/type/home"),
            ("http://%s/trending" % host, {}, "GET", "/v1/group-posts/type/trending"),
            ("https://9gag.com/u/jo/likes?ref=x#y", {}, "POST", user + "likes"),
            ("https://www.9gag.com/tag/cats/", {}, "GET", TAG_CATS),
            ("http://m.9gag.com/interest/pics", {}, "GET", "/v1/interest-posts/interest/pics/type/hot"),
            ("https://9gag.com/top", {}, "GET", "/v1/group-posts/type/top"),
        ]
        for text, overrides, method, path in cases:
            with self.subTest(request=text, **{k: str(v) for k, v in overrides.items()}):
                self.svc.clear_requests()
                self.serve_empty(method, path)
                r = self.run_args(self.config(**overrides), [text], timeout=60)
                self.assertEqual(r.status, 0, r.describe())
                self.assertEqual(self.targets(), [(method, path)], r.describe())
                self.assertEqual(r.lines[-1], ALL_EXITED, r.describe())
                if path == COMMENTS:
                    self.assertEqual(self.svc.requests[0].form_dict()["postKey"], "aXYZ")
                if path.endswith("/saved"):
                    self.assertEqual(self.svc.requests[0].header_values("Cookie"), ["PHPSESSID=php1;session=sess1"])

    def test_a_request_that_cannot_be_read_stops_the_run_before_anything_starts(self):
        host = self.svc.host
        self.serve_empty("GET", HOT)
        cases = [  # (arguments, where, text, why or None when only the beginning is checked)
            (["https://%s/gag/aXYZ" % host], "argument 1", "https://%s/gag/aXYZ" % host, POST_HINT % "aXYZ"),
            (["hot", "https://9gag.com/gag/a1b2?ref=home#c"], "argument 2",
             "https://9gag.com/gag/a1b2?ref=home#c", POST_HINT % "a1b2"),
            (["hot", "tag:cats:sideways"], "argument 2", "tag:cats:sideways", None),
            (["tag:"], "argument 1", "tag:", None),
            (["hot", "fresh", "cats"], "argument 3", "cats", None),
            (["https://example.com/tag/cats"], "argument 1", "https://example.com/tag/cats", None),
            # Tokens the client would fold away, fetching another list into this one's folder.
            (["hot", "tag:.."], "argument 2", "tag:..", 'the token is ".."'),
            (["https://9gag.com/tag/%2e%2e"], "argument 1", "https://9gag.com/tag/%2e%2e", 'the token is ".."'),
            (["user_posts:."], "argument 1", "user_posts:.", 'the token is "."'),
            (["tag: "], "argument 1", "tag: ", "the token is blank"),
        ]
        for args, where, text, why in cases:
            with self.subTest(args=args):
                self.svc.clear_requests()
                r = self.run_args(self.config(), args, timeout=30)
                self.assertEqual(r.status, 2, r.describe())
                self.assertEqual(r.stdout, "", r.describe())
                last = r.stderr.splitlines()[-1] if r.stderr else ""
                start = 'gagfetch: error: %s: cannot read the request "%s": ' % (where, text)
                if why is None:
                    self.assertTrue(last.startswith(start) and len(last) > len(start), r.describe())
                else:
                    self.assertEqual(last, start + why, r.describe())
                self.assertEqual(self.svc.requests, [])

    def test_a_bad_line_of_a_request_file_names_the_file_and_the_line(self):
        self.serve_empty("GET", HOT)
        listed = os.path.join(self.tmp, "nightly.txt")
        with open(listed, "w", encoding="utf-8") as f:
            f.write("hot\n# cats\n\n\ntag:cats:sideways\n")
        cases = [  # (arguments, standard input, where, text)
            (["-i", "-"], "# my requests\n\ntag:cats:sideways\nhot\n", "-:3", "tag:cats:sideways"),
            (["hot", "-i", "-"], "fresh\n  \nhttps://9gag.com/gag/aXYZ\n", "-:3", "https://9gag.com/gag/aXYZ"),
            (["-i", listed, "hot"], "", listed + ":5", "tag:cats:sideways"),
        ]
        for args, stdin_text, where, text in cases:
            with self.subTest(args=args):
                self.svc.clear_requests()
                r = self.run_args(self.config(), args, stdin_text=stdin_text, timeout=30)
                self.assertEqual(r.status, 1, r.describe())
                self.assertEqual(r.stdout, "", r.describe())
                start = 'gagfetch: error: %s: cannot read the request "%s": ' % (where, text)
                self.assertTrue(any(line.startswith(start) for line in r.stderr.splitlines()), r.describe())
                self.assertEqual(self.svc.requests, [])

    def test_a_request_file_is_a_regular_file_or_a_pipe_of_at_most_16_mib(self):
        self.serve_empty("GET", HOT)
        large = os.path.join(self.tmp, "large.txt")
        with open(large, "w", encoding="utf-8") as f:
            f.write(("#" * 1023 + "\n") * (16 * 1024) + "hot\n")
        fifo = os.path.join(self.tmp, "fifo")
        os.mkfifo(fifo)
        cases = [  # (arguments, standard input, the error)
            (["-i", "/dev/zero"], None, "/dev/zero: not a regular file"),
            (["-i", fifo], None, fifo + ": not a regular file"),
            (["-i", self.tmp], None, self.tmp + ": Is a directory"),
            (["-i", large], None, large + ": larger than 16 MiB, not a request file"),
            (["-i", "-"], "#" * (16 << 20) + "\nhot\n", "-: larger than 16 MiB, not a request file"),
        ]
        for args, stdin_text, error in cases:
            with self.subTest(args=args):
                self.svc.clear_requests()
                r = self.run_args(self.config(), args, stdin_text=stdin_text, timeout=30)
                self.assertEqual(r.status, 1, r.describe())
                self.assertEqual(r.stdout, "", r.describe())
                self.assertEqual(r.stderr, "gagfetch: error: %s\n" % error, r.describe())
                self.assertEqual(self.svc.requests, [])


# ---------------------------------------------------------------------------------------------
# Overrides: -o and the environment

class OverrideTest(ManyRequestsTestCase):
    def test_the_file_needs_no_request_when_one_is_given(self):
        self.svc.posts_pages(TAG_CATS, {"": posts_page([])})
        self.svc.posts_pages("/v1/tag-posts/tag/cats/type/fresh", {"": posts_page([])})
        cases = [  # (keys left out of the file, the file's gag_subtype, list)
            (("token", "gag_type", "gag_subtype"), None, TAG_CATS),
            (("token", "gag_type"), "FRESH", "/v1/tag-posts/tag/cats/type/fresh"),
        ]
        for dropped, subtype, path in cases:
            with self.subTest(dropped=dropped):
                self.svc.clear_requests()
                keys = {k: None for k in dropped}
                keys.setdefault("gag_subtype", subtype)
                config = self.config(**keys)
                r = self.run_args(config, ["tag:cats"], timeout=30)
                self.assertEqual(r.status, 0, r.describe())
                self.assertEqual(self.targets(), [("GET", path)])
        # Without a request the file must name one, as always.
        self.svc.clear_requests()
        r = self.run_args(self.config(token=None, gag_type=None), [], timeout=30)
        self.assertEqual(r.status, 1, r.describe())
        self.assertIn("missing key 'token'", r.stderr)
        self.assertEqual(self.svc.requests, [])

    def test_o_sets_or_supplies_a_key(self):
        self.svc.posts_pages(TAG_CATS, {"": posts_page([])})
        self.svc.posts_pages("/v1/tag-posts/tag/a%20b/type/top", {"": posts_page([])})
        self.svc.posts_pages(USER_POSTS_JO, {"": posts_page([])})
        self.svc.posts_pages(HOT, {"": posts_page([])})
        cases = [  # (keys left out of the file, arguments, method, list)
            (("sleeptime",), ["-o", "sleeptime=0", "tag:cats"], "GET", TAG_CATS),
            (("sleeptime",), ["-o", "sleeptime=0.5"], "GET", HOT),
            (("token", "gag_type"), ["-o", "gag_type=TAG", "-o", "token=cats"], "GET", TAG_CATS),
            ((), ["-o", 'token="a b"', "-o", "gag_type=TAG", "-o", "gag_subtype=TOP"],
             "GET", "/v1/tag-posts/tag/a%20b/type/top"),
            # Given twice, the last one counts, as in the file.
            ((), ["-o", "gag_type=USER_POSTS", "-o", "token=cats", "-o", "token=jo"], "POST", USER_POSTS_JO),
        ]
        for dropped, args, method, path in cases:
            with self.subTest(args=args):
                self.svc.clear_requests()
                r = self.run_args(self.config(**{k: None for k in dropped}), args, timeout=30)
                self.assertEqual(r.status, 0, r.describe())
                self.assertNotIn("warning", r.stderr)
                self.assertEqual(self.targets(), [(method, path)], r.describe())

    def test_o_takes_a_path_as_raw_text(self):
        url = self.svc.add_media("/m/a_700.jpg", b"saved elsewhere")
        self.svc.posts_pages(HOT, {"": posts_page([make_post("p1", {"image700": url})])})
        other = os.path.join(self.tmp, "other root")
        os.makedirs(other)
        r = self.run_args(self.config(should_save=False), ["-o", "root_folder=" + other, "-o", "should_save=True"])
        self.assertEqual(r.status, 0, r.describe())
        with open(os.path.join(other, "9gag_hot", "a.jpg"), "rb") as f:
            self.assertEqual(f.read(), b"saved elsewhere")
        self.assertFalse(os.path.exists(self.media_folder("9gag_hot")))
        self.assertIn("Written a.jpg to other root/9gag_hot", r.lines)

    def test_o_with_a_bad_value_names_the_option_and_never_a_secret(self):
        self.svc.posts_pages(HOT, {"": posts_page([])})
        quotes = 'texts need quotes, e.g. token = "cats"'
        cases = [  # (arguments, the error line, or its beginning when it ends with "...")
            (["-o", "should_save=yes"],
             "gagfetch: error: -o should_save: cannot read the value 'yes' of 'should_save'; use True or False"),
            (["hot", "-o", "pause_find=false"],
             "gagfetch: error: -o pause_find: cannot read the value 'false' of 'pause_find'; use True or False"),
            (["-o", 'headers={"Cookie": s3cr3t}'],
             "gagfetch: error: -o headers: cannot read a value in 'headers'; " + quotes),
            (["-o", "max_save_workers=many"], "gagfetch: error: -o max_save_workers: ..."),
            (["user_saved:jo", "-o", "PHPSESSID=s3cr3t\r\nX-Evil: s3cr3t"], "gagfetch: error: -o PHPSESSID: ..."),
        ]
        for args, expected in cases:
            with self.subTest(args=args):
                self.svc.clear_requests()
                r = self.run_args(self.config(), args, timeout=30)
                self.assertEqual(r.status, 1, r.describe())
                self.assertEqual(r.stdout, "", r.describe())
                line = r.stderr.splitlines()[-1] if r.stderr else ""
                if expected.endswith("..."):
                    self.assertTrue(line.startswith(expected[:-3]), r.describe())
                else:
                    self.assertEqual(line, expected, r.describe())
                self.assertNotIn("s3cr3t", r.stderr)
                self.assertEqual(self.svc.requests, [])

    def test_secrets_from_the_environment(self):
        self.svc.comment_pages({"": comments_page([])})
        saved = "/v1/user-posts/username/jo/type/saved"
        self.svc.posts_pages(saved, {"": posts_page([])})
        cases = [  # (file's keys, environment, arguments, auth sent, cookie sent)
            ({}, {"GAGFETCH_AUTH_KEY": "envkey"}, [], "envkey", "PHPSESSID=php1;session=sess1"),
            ({"auth_key": "", "PHPSESSID": "", "session": ""},
             {"GAGFETCH_AUTH_KEY": "envkey", "GAGFETCH_PHPSESSID": "envphp", "GAGFETCH_SESSION": "envsess"},
             [], "envkey", "PHPSESSID=envphp;session=envsess"),
            ({}, {"GAGFETCH_PHPSESSID": "envphp"}, [], "secretkey123", "PHPSESSID=envphp;session=sess1"),
            ({}, {"GAGFETCH_AUTH_KEY": "", "GAGFETCH_SESSION": ""}, [], "secretkey123",
             "PHPSESSID=php1;session=sess1"),
            ({}, {"GAGFETCH_AUTH_KEY": "envkey", "GAGFETCH_SESSION": "envsess"},
             ["-o", "auth_key=optkey", "-o", "session=optsess"], "optkey", "PHPSESSID=php1;session=optsess"),
        ]
        for keys, env, args, auth, cookie in cases:
            with self.subTest(env=env, args=args):
                self.svc.clear_requests()
                r = self.run_args(self.config(**keys), args + ["post_comments:k1", "user_saved:jo"],
                                  env=clean_env(**env))
                self.assertEqual(r.status, 0, r.describe())
                comment, listing = self.svc.requests
                self.assertEqual((comment.path, listing.path), (COMMENTS, saved))
                self.assertEqual(comment.form_dict()["auth"], auth)
                self.assertEqual(listing.header_values("Cookie"), [cookie])
                for secret in ("envkey", "optkey"):
                    self.assertNotIn(secret, r.stdout + r.stderr)


# ---------------------------------------------------------------------------------------------
# Quiet runs and the log file

class QuietAndLogTest(ManyRequestsTestCase):
    def one_page(self, failing=False, retried=False):
        """hot lists good.jpg, and gone.jpg (404) when `failing`, and flaky.jpg (503 once) when
        `retried`; tag:cats lists good.jpg."""
        good = self.svc.add_media("/m/good_700.jpg", b"good")
        self.svc.posts_pages(TAG_CATS, {"": posts_page([make_post("p0", {"image700": good})])})
        urls = [good]
        if failing:
            urls.append(self.svc.add_media("/m/gone_700.jpg", b"no", status=404))
        if retried:
            state = {"n": 0}
            lock = threading.Lock()

            def flaky(req):
                with lock:
                    state["n"] += 1
                    return Response(503, b"busy") if state["n"] == 1 else Response(200, b"late")
            self.svc.route("GET", "/m/flaky_700.jpg", flaky)
            urls.append(self.svc.url("/m/flaky_700.jpg"))
        self.svc.posts_pages(HOT, {"": posts_page([make_post("p%d" % i, {"image700": u})
                                                   for i, u in enumerate(urls)])})

    def test_quiet_clean_runs_print_nothing(self):
        self.one_page()
        for args in (["-q"], ["-q", "hot", "tag:cats"]):
            with self.subTest(args=args):
                shutil.rmtree(self.root, ignore_errors=True)
                r = self.run_args(self.config(should_save=True), args)
                self.assertEqual((r.status, r.stdout, r.stderr), (0, "", ""), r.describe())
                self.assertTrue(os.path.isfile(os.path.join(self.media_folder("9gag_hot"), "good.jpg")))

    def test_quiet_keeps_retry_lines_in_the_log_file_only(self):
        # A retry that then succeeded is no news for cron's mail; the log file keeps it.
        self.one_page(retried=True)
        log = os.path.join(self.tmp, "retry.log")
        r = self.run_args(self.config(should_save=True, retries=1), ["-q", "--log-file", log])
        self.assertEqual((r.status, r.stdout, r.stderr), (0, "", ""), r.describe())
        texts = [LOG_LINE.match(x).group("text") for x in self.log_lines(log)]
        retry = "Retrying %s in 1 s (attempt 2 of 2): HTTPError: 503 Service Unavailable" % (
            self.svc.url("/m/flaky_700.jpg"))
        self.assertEqual(len([t for t in texts if retry in t]), 1, texts)
        self.assertIn("Written flaky.jpg to root/9gag_hot", texts)

    def test_quiet_failed_runs_show_the_summary_and_the_failures(self):
        self.one_page(failing=True)
        failed = "gagfetch: failed: %s: HTTPError: 404 Not Found" % self.media("gone")
        cases = [  # (arguments, labels of the summaries)
            (["-q"], [None]),
            (["-q", "hot", "tag:cats"], ["default:hot", "tag:cats:hot", "2 requests"]),
        ]
        for args, labels in cases:
            with self.subTest(args=args):
                shutil.rmtree(self.root, ignore_errors=True)
                r = self.run_args(self.config(should_save=True), args)
                self.assertEqual(r.status, 3, r.describe())
                self.assertEqual(r.stdout, "")
                self.assertEqual([s[0] for s in summaries(r.stderr)], labels, r.describe())
                err = r.stderr.splitlines()
                self.assertEqual(err[-1], failed, r.describe())
                # Nothing but the summaries and the failures.
                self.assertEqual(len(err), len(labels) + err.count(failed), r.describe())

    def test_quiet_still_asks_its_question_on_stderr(self):
        good = self.svc.add_media("/m/good_700.jpg", b"good")
        self.svc.posts_pages(HOT, {"": posts_page([make_post("p0", {"image700": good})], "n2"),
                                   "n2": posts_page([])})
        question = "Enter s to stop here, 'Enter' to continue finding more media..."
        r = self.run_args(self.config(should_save=True, pause_find=True), ["-q"], stdin_text="s\n")
        self.assertEqual(r.stdout, "", r.describe())
        self.assertEqual(r.stderr.splitlines().count(question), 1, r.describe())

    def test_quiet_draws_no_status_line_on_a_terminal(self):
        self.one_page()
        config = self.config(should_save=True)
        master, slave = pty.openpty()
        try:
            proc = subprocess.Popen([BIN, "-q", "-c", config], stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                                    stderr=slave, env=clean_env(TERM="xterm"))
            os.close(slave)
            seen = read_terminal(master, proc, timeout=60)
            out = proc.stdout.read()
            proc.wait(timeout=30)
        finally:
            os.close(master)
        self.assertEqual(proc.returncode, 0, seen)
        self.assertEqual((out, seen), (b"", b""))

    def log_lines(self, path):
        with open(path, encoding="utf-8") as f:
            text = f.read()
        self.assertTrue(text.endswith("\n"), repr(text[-200:]))
        return text.splitlines()

    def version(self) -> str:
        out = subprocess.run([BIN, "--version"], capture_output=True, text=True, check=True).stdout
        return out.split()[-1]

    def labelled(self, texts, labels):
        """(label or None, line) of each text: a line of a request written while it ran."""
        out = []
        for text in texts:
            label = next((lb for lb in labels if text.startswith(lb + ": ")), None)
            out.append((label, text[len(label) + 2:] if label else text))
        return out

    def assert_logged(self, log, r, started, ended, labels):
        """Every line of the log has the prefix of a time of the run in UTC+05:30; the first says
        which version ran how many requests; the others are the run's stdout and stderr lines,
        stdout's in their order, each with the label of its request when there are several."""
        zone = datetime.timezone(datetime.timedelta(hours=5, minutes=30))
        texts = []
        for line in log:
            m = LOG_LINE.match(line)
            self.assertIsNotNone(m, line)
            self.assertEqual(m.group("offset"), "+05:30", line)
            at = datetime.datetime.strptime(m.group("time"), "%Y-%m-%dT%H:%M:%S").replace(tzinfo=zone)
            self.assertGreaterEqual(at.timestamp(), int(started) - 1, line)
            self.assertLessEqual(at.timestamp(), ended + 1, line)
            texts.append(m.group("text"))
        self.assertEqual(texts[0], "gagfetch %s: %d requests" % (self.version(), len(labels)))
        pairs = self.labelled(texts[1:], labels if len(labels) > 1 else ())
        self.assertEqual(sorted(t for _, t in pairs), sorted(r.lines + r.stderr.splitlines()))
        from_stdout = list(pairs)
        for line in r.stderr.splitlines():
            from_stdout.remove(next(p for p in from_stdout if p[1] == line))
        self.assertEqual([t for _, t in from_stdout], r.lines)
        if len(labels) > 1:
            order = [labels.index(label) if label else -1 for label, _ in from_stdout]
            self.assertEqual(order, sorted(order), from_stdout)
            self.assertNotIn(-1, order, from_stdout)

    def test_log_file_gets_every_line_with_the_time(self):
        self.one_page(failing=True)
        log = os.path.join(self.tmp, "gagfetch.log")
        env = clean_env(TZ="XYZ-05:30")
        started = time.time()
        r = self.run_args(self.config(should_save=True), ["--log-file", log, "hot", "tag:cats"], env=env)
        ended = time.time()
        self.assertEqual(r.status, 3, r.describe())
        first = self.log_lines(log)
        self.assertIn("default:hot: Written good.jpg to root/9gag_hot",
                      [LOG_LINE.match(x).group("text") for x in first])
        self.assert_logged(first, r, started, ended, ["default:hot", "tag:cats:hot"])

        # A second run, quiet: its lines are appended, stdout's included.
        quiet_started = time.time()
        q = self.run_args(self.config(should_save=True), ["-q", "--log-file", log, "hot"], env=env)
        quiet_ended = time.time()
        self.assertEqual(q.status, 3, q.describe())
        self.assertEqual(q.stdout, "")
        both = self.log_lines(log)
        self.assertEqual(both[:len(first)], first)
        rest = [LOG_LINE.match(x).group("text") for x in both[len(first):]]
        self.assertIn(ALL_EXITED, rest)
        self.assertIn("HTTPError: 404 Not Found (%s)" % self.media("gone"), rest)
        for line in q.stderr.splitlines():
            self.assertIn(line, rest)
        for line in both[len(first):]:
            m = LOG_LINE.match(line)
            at = datetime.datetime.strptime(m.group("time"), "%Y-%m-%dT%H:%M:%S").replace(
                tzinfo=datetime.timezone(datetime.timedelta(hours=5, minutes=30)))
            self.assertGreaterEqual(at.timestamp(), int(quiet_started) - 1, line)
            self.assertLessEqual(at.timestamp(), quiet_ended + 1, line)

    def test_a_clean_quiet_run_can_be_read_back_from_its_log_file(self):
        self.one_page()
        log = os.path.join(self.tmp, "night.log")
        r = self.run_args(self.config(should_save=True), ["-q", "--log-file", log, "hot", "tag:cats"])
        self.assertEqual((r.status, r.stdout, r.stderr), (0, "", ""), r.describe())
        texts = [LOG_LINE.match(x).group("text") for x in self.log_lines(log)]
        self.assertEqual(texts[0], "gagfetch %s: 2 requests" % self.version())
        # The summaries and the total, though nothing failed.
        self.assertEqual([s[0] for s in summaries("\n".join(texts))], ["default:hot", "tag:cats:hot", "2 requests"])
        pairs = self.labelled(texts, ["default:hot", "tag:cats:hot"])
        self.assertIn(("default:hot", "Written good.jpg to root/9gag_hot"), pairs)
        self.assertIn(("tag:cats:hot", "Written good.jpg to root/ta_cats"), pairs)
        self.assertEqual([label for label, t in pairs if t == ALL_EXITED], ["default:hot", "tag:cats:hot"])

    def test_log_file_keeps_the_auth_key_masked(self):
        self.svc.comment_pages({"": comments_page([])})
        log = os.path.join(self.tmp, "comments.log")
        r = self.run_args(self.config(), ["--log-file", log, "post_comments:k1"],
                          env=clean_env(GAGFETCH_PHPSESSID="envphp"))
        self.assertEqual(r.status, 0, r.describe())
        with open(log, encoding="utf-8") as f:
            text = f.read()
        self.assertIn("&auth=********", text)
        for secret in ("secretkey123", "envphp", "sess1"):
            self.assertNotIn(secret, text)

    def test_a_log_file_that_cannot_be_written_ends_with_status_3(self):
        self.one_page()
        refused = 'gagfetch: error: cannot write the log file "/dev/full": No space left on device'
        for args in (["--log-file", "/dev/full"], ["-q", "--log-file", "/dev/full"]):
            with self.subTest(args=args):
                shutil.rmtree(self.root, ignore_errors=True)
                r = self.run_args(self.config(should_save=True), args)
                self.assertEqual(r.status, 3, r.describe())
                # Said once; the run itself went on to its end.
                self.assertEqual(r.stderr.splitlines().count(refused), 1, r.describe())
                self.assertTrue(os.path.isfile(os.path.join(self.media_folder("9gag_hot"), "good.jpg")))
                self.assertEqual(r.lines[-1:], [] if "-q" in args else [ALL_EXITED], r.describe())

    def test_a_log_file_that_cannot_be_opened_stops_the_run(self):
        self.svc.posts_pages(HOT, {"": posts_page([])})
        a_folder = os.path.join(self.tmp, "a_folder")
        os.makedirs(a_folder)
        for path in (os.path.join(self.tmp, "no", "such", "folder", "x.log"), a_folder):
            with self.subTest(path=path):
                r = self.run_args(self.config(), ["--log-file", path, "hot"], timeout=30)
                self.assertEqual(r.status, 1, r.describe())
                self.assertEqual(r.stdout, "")
                self.assertTrue(any(line.startswith("gagfetch: error: ") and path in line
                                    for line in r.stderr.splitlines()), r.describe())
                self.assertEqual(self.svc.requests, [])


# ---------------------------------------------------------------------------------------------
# One process per media folder, and stops between requests

class HeldMedia:
    """A medium whose answer waits until the test releases it: the process that downloads it
    holds its media folder meanwhile."""

    def __init__(self, test: E2ETestCase, path: str, data: bytes):
        self.gate = threading.Event()
        test.addCleanup(self.gate.set)
        self.path = path
        self.svc = test.svc

        def respond(req):
            self.gate.wait(60)
            return Response(200, data)
        test.svc.route("GET", path, respond)
        self.url = test.svc.url(path)

    def release(self):
        self.gate.set()

    def wait_for_request(self, process, timeout: float = 30):
        """Waits until `process` asks for the medium; fails at once when it has ended."""
        deadline = time.monotonic() + timeout
        while not self.svc.requests_to(self.path):
            if process.proc.poll() is not None:
                r = process.wait(5)
                raise AssertionError("gagfetch ended before asking for %s\n%s" % (self.path, r.describe()))
            if time.monotonic() > deadline:
                raise AssertionError("no request for %s after %ss" % (self.path, timeout))
            try:
                self.svc.wait_for_requests(self.path, 1, timeout=0.5)
            except AssertionError:
                pass


class FolderLockAndStopTest(ManyRequestsTestCase):
    def test_a_folder_in_use_by_another_process_is_not_run(self):
        held = HeldMedia(self, "/m/slow_700.jpg", b"slow body")
        self.svc.posts_pages(TAG_CATS, {"": posts_page([make_post("p1", {"image700": held.url})])})
        self.svc.posts_pages(HOT, {"": posts_page([])})
        config = self.config(should_save=True, gag_type="TAG", token="cats", read_timeout=90)
        first = self.start_app(config, env=clean_env())
        held.wait_for_request(first)
        in_use = "gagfetch: tag:cats:hot: %s is in use by another gagfetch (pid %d); not run" % (
            self.media_folder("ta_cats"), first.proc.pid)

        cases = [  # (arguments, status, lists the run asks for)
            (["tag:cats"], 3, []),
            (["TAG:cats:hot", "hot"], 3, [("GET", HOT)]),
            ([], 3, []),
            # Listing takes no lock.
            (["-o", "should_save=False", "tag:cats"], 0, [("GET", TAG_CATS)]),
        ]
        for args, status, lists in cases:
            with self.subTest(args=args):
                self.svc.clear_requests()
                r = self.run_args(config, args, timeout=60)
                self.assertEqual(r.status, status, r.describe())
                self.assertEqual(self.targets(), lists, r.describe())
                if status:
                    self.assertIn(in_use, r.stderr.splitlines(), r.describe())
                else:
                    self.assertNotIn("in use", r.stderr)
                if lists:
                    self.assertEqual(r.lines[-1], ALL_EXITED, r.describe())
                else:
                    self.assertEqual(r.stdout, "", r.describe())

        held.release()
        done = first.wait(60)
        self.assertEqual(done.status, 0, done.describe())
        self.assertIn("Written slow.jpg to root/ta_cats", done.lines)
        self.assertEqual(done.lines[-1], ALL_EXITED)
        # Once the first has ended, the folder is free.
        again = self.run_args(config, ["tag:cats"], timeout=60)
        self.assertEqual(again.status, 0, again.describe())
        self.assertNotIn("in use", again.stderr)

    def test_a_request_that_cannot_make_its_folder_stops_only_itself(self):
        self.serve_three()
        config = self.config(should_save=True)
        in_the_way = self.media_folder("ta_cats")
        with open(in_the_way, "w") as f:
            f.write("not a folder")
        report = "FileError: cannot open the folder %s: Not a directory" % in_the_way

        # Among others, the request is reported with its label and the next one runs.
        r = self.run_args(config, ["tag:cats", "hot"])
        self.assertEqual(r.status, 3, r.describe())
        self.assertIn("gagfetch: tag:cats:hot: " + report, r.stderr.splitlines(), r.describe())
        self.assertEqual(r.lines[0], report, r.describe())
        self.assertEqual(self.targets(), [("GET", HOT)], r.describe())
        self.assertIn("Written h1.jpg to root/9gag_hot", r.lines, r.describe())
        self.assertEqual(r.lines[-1], ALL_EXITED, r.describe())
        with open(in_the_way) as f:
            self.assertEqual(f.read(), "not a folder")

        # Alone, it ends the program as before, and says why on stderr too, quiet or not: cron
        # appends stdout to a file and mails only stderr.
        error = "gagfetch: error: cannot open the folder %s: Not a directory" % in_the_way
        for quiet in (False, True):
            with self.subTest(quiet=quiet):
                self.svc.clear_requests()
                r = self.run_args(config, (["-q"] if quiet else []) + ["tag:cats"])
                self.assertEqual(r.status, 1, r.describe())
                self.assertEqual(r.lines[:1], [] if quiet else [report], r.describe())
                self.assertEqual(r.stderr.splitlines().count(error), 1, r.describe())
                self.assertEqual(self.targets(), [], r.describe())

    def test_a_signal_stops_the_current_request_and_runs_no_further_one(self):
        self.svc.posts_pages(USER_POSTS_JO, {"": posts_page([])})
        self.svc.posts_pages(HOT, {"": posts_page([])})
        for sig in (signal.SIGINT, signal.SIGTERM):
            with self.subTest(signal=sig.name):
                shutil.rmtree(self.root, ignore_errors=True)
                self.svc.clear_requests()
                held = HeldMedia(self, "/m/held_700.jpg", b"held body")
                self.svc.posts_pages(TAG_CATS, {"": posts_page([make_post("p1", {"image700": held.url})], "n2"),
                                                "n2": posts_page([])})
                p = self.start_app(self.config(should_save=True, read_timeout=90),
                                   args=["tag:cats", "user_posts:jo", "hot"], env=clean_env())
                held.wait_for_request(p)
                p.proc.send_signal(sig)
                p.read_until(STOP, timeout=15)
                held.release()
                r = p.wait(60)
                self.assertEqual(r.status, 0, r.describe())
                self.assertIn("gagfetch: stopped by %s; not run: user_posts:jo, default:hot" % sig.name,
                              r.stderr.splitlines(), r.describe())
                # The current request stopped as a run alone does: what was being saved is saved.
                self.assertIn("Written held.jpg to root/ta_cats", r.lines)
                self.assertNotIn(ALL_EXITED, r.lines, r.describe())
                # Its second page may or may not have been asked for; no other list was.
                self.assertEqual({path for _, path in self.targets()}, {TAG_CATS}, r.describe())

    def test_a_signal_after_a_request_has_ended(self):
        for path in (TAG_CATS, USER_POSTS_JO, HOT):
            self.svc.posts_pages(path, {"": posts_page([])})
        labels = {TAG_CATS: "tag:cats:hot", USER_POSTS_JO: "user_posts:jo", HOT: "default:hot"}
        p = self.start_app(self.config(), args=["hot", "tag:cats", "user_posts:jo"], env=clean_env())
        p.read_until(ALL_EXITED, timeout=30)
        p.interrupt()
        r = p.wait(30)
        self.assertEqual(r.status, 0, r.describe())
        asked = [path for _, path in self.targets()]
        self.assertEqual(asked[0], HOT)
        # The third cannot have begun: it waits for the second and the pause after it.
        not_run = [labels[path] for path in (TAG_CATS, USER_POSTS_JO) if path not in asked]
        self.assertIn("user_posts:jo", not_run)
        self.assertIn("gagfetch: stopped by SIGINT; not run: " + ", ".join(not_run),
                      r.stderr.splitlines(), r.describe())


if __name__ == "__main__":
    unittest.main()

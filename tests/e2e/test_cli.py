"""The command line, the configuration file and the checks that end a run before it starts."""

import os
import subprocess
import unittest

from fake_service import posts_page
from harness import BIN, E2ETestCase, Raw, Result, base_config, config_text, run_gagfetch, write_config

HOT = "/v1/group-posts/type/hot"
KINDS = "POST_COMMENTS, USER_POSTS, USER_LIKES, USER_COMMENTS, USER_SAVED, TAG, INTEREST, DEFAULT"
OPTION_HELP = "Path of the config file (can be relative or absolute)"
# The version CMake's project() gives; set by the test runner.
VERSION = os.environ.get("GAGFETCH_VERSION")


def line_of(text, key):
    """The line number of the assignment of `key` in a configuration text."""
    for number, line in enumerate(text.splitlines(), 1):
        if line.startswith(key + " = "):
            return number
    raise AssertionError("no line for %s" % key)


def replace_line(text, key, new_line):
    """The text with the assignment of `key` (one line) replaced by `new_line`."""
    lines = text.splitlines()
    lines[line_of(text, key) - 1] = new_line
    return "\n".join(lines) + "\n"


class CommandLineTest(E2ETestCase):
    def setUp(self):
        super().setUp()
        # A real folder name: the program makes paths absolute against getcwd().
        self.tmp = os.path.realpath(self.tmp)

    def folder(self, *parts):
        path = os.path.join(self.tmp, *parts)
        os.makedirs(path, exist_ok=True)
        return path

    def help_text(self):
        r = run_gagfetch(None, args=["-h"])
        self.assertEqual(r.status, 0, r.describe())
        return r.stdout

    def test_help_lists_both_options_and_exits_0(self):
        for flag in ("-h", "--help"):
            with self.subTest(flag=flag):
                r = run_gagfetch(None, args=[flag], cwd=self.folder("empty"))
                self.assertEqual(r.status, 0, r.describe())
                self.assertEqual(r.other_stderr, "")
                self.assertTrue(r.lines[0].startswith("usage: gagfetch"), r.describe())
                self.assertIn("-c C", r.lines[0])
                self.assertIn("-h", r.lines[0])
                option_lines = [line.strip() for line in r.lines[1:] if line.strip().startswith("-")]
                self.assertTrue(any(line.startswith("-h, --help") for line in option_lines), r.describe())
                self.assertTrue(any(line.startswith("-c C") and line.endswith(OPTION_HELP)
                                    for line in option_lines), r.describe())
        self.assertEqual(self.svc.requests, [])

    def test_help_names_the_default_file_and_the_manual_page(self):
        help_text = self.help_text()
        self.assertIn("--version", help_text.splitlines()[0])
        self.assertIn("Without -c, gagfetch reads config.txt in the current folder.", help_text)
        self.assertIn("man gagfetch", help_text)

    @unittest.skipIf(VERSION is None, "GAGFETCH_VERSION is not set")
    def test_version_prints_name_and_version_and_exits_0(self):
        for args in (["--version"], ["-c", "nowhere.txt", "--version"]):
            with self.subTest(args=args):
                r = run_gagfetch(None, args=args, cwd=self.folder("empty"))
                self.assertEqual(r.status, 0, r.describe())
                self.assertEqual(r.stdout, "gagfetch %s\n" % VERSION)
                self.assertEqual(r.other_stderr, "")
        self.assertEqual(self.svc.requests, [])

    def test_command_line_errors_exit_2_with_usage_on_stderr(self):
        config = self.config()
        cases = [
            (["--bogus"], "--bogus"),
            (["-c", config, "extra"], "extra"),
            (["-x"], "-x"),
            (["-c"], "-c"),
            (["--version", "extra"], "extra"),
        ]
        for args, named in cases:
            with self.subTest(args=args):
                r = run_gagfetch(None, args=args, cwd=self.folder("empty"))
                self.assertEqual(r.status, 2, r.describe())
                self.assertEqual(r.stdout, "")
                err = r.stderr.splitlines()
                self.assertTrue(err[0].startswith("usage: gagfetch"), r.describe())
                self.assertTrue(err[-1].startswith("gagfetch: error: "), r.describe())
                self.assertIn(named, err[-1])
        self.assertEqual(self.svc.requests, [])

    def test_missing_default_config_prints_path_and_help_and_exits_1(self):
        cwd = self.folder("work")
        r = run_gagfetch(None, cwd=cwd)
        self.assertEqual(r.status, 1, r.describe())
        self.assertEqual(r.other_stderr, "")
        first, _, rest = r.stdout.partition("\n")
        self.assertEqual(first, 'Config path "%s/config.txt" does not exist, exiting!' % cwd)
        self.assertEqual(rest, self.help_text())

    def test_relative_config_path_is_resolved_against_the_current_folder(self):
        cwd = self.folder("a", "b")
        for value, expected in [
            ("../x.txt", os.path.join(self.tmp, "a", "x.txt")),
            ("./c//d/../y.txt", os.path.join(cwd, "c", "y.txt")),
            (os.path.join(self.tmp, "abs.txt"), os.path.join(self.tmp, "abs.txt")),
            ("~/z.txt", os.path.join(cwd, "~", "z.txt")),
        ]:
            with self.subTest(value=value):
                r = run_gagfetch(value, cwd=cwd)
                self.assertEqual(r.status, 1, r.describe())
                self.assertEqual(r.lines[0], 'Config path "%s" does not exist, exiting!' % expected)

    def test_relative_config_path_is_read(self):
        cwd = self.folder("a", "b")
        self.svc.posts_pages(HOT, {"": posts_page([])})
        write_config(os.path.join(self.tmp, "a", "x.txt"), **base_config(self.tmp, self.svc))
        r = run_gagfetch("../x.txt", cwd=cwd, timeout=30)
        self.assertEqual(r.status, 0, r.describe())
        self.assertEqual(r.lines[-1], "All threads exited.")
        self.assertEqual([q.target for q in self.svc.requests], [HOT + "?"])

    def test_last_config_option_counts(self):
        self.svc.posts_pages("/v1/tag-posts/tag/from_b/type/hot", {"": posts_page([])})
        a = self.config("a.txt", gag_type="TAG", token="from_a")
        b = self.config("b.txt", gag_type="TAG", token="from_b")
        r = run_gagfetch(a, args=["-c", b], cwd=self.folder("empty"), timeout=30)
        self.assertEqual(r.status, 0, r.describe())
        self.assertEqual([q.target for q in self.svc.requests],
                         ["/v1/tag-posts/tag/from_b/type/hot?"])
        self.assertNotIn("from_a", r.stdout)
        # And a first -c naming nothing does not matter either.
        r = run_gagfetch(os.path.join(self.tmp, "nothing.txt"), args=["-c", b], timeout=30)
        self.assertEqual(r.status, 0, r.describe())


class ConfigFileErrorTest(E2ETestCase):
    def assert_config_error(self, r, *named):
        self.assertNotEqual(r.status, 0, r.describe())
        self.assertEqual(r.stdout, "", r.describe())
        self.assertTrue(r.stderr.startswith("gagfetch: error: "), r.describe())
        self.assertEqual(len(r.stderr.splitlines()), 1, r.describe())
        for text in named:
            self.assertIn(text, r.stderr)
        self.assertEqual(self.svc.requests, [])

    def test_unreadable_line_names_file_and_line(self):
        good = config_text(base_config(self.tmp, self.svc))
        lines = good.splitlines()
        cases = [
            ("garbage", good + "this is not an assignment\n", len(lines) + 1),
            ("unterminated text", 'token = "jo\n' + good, 1),
            ("missing value", "# a comment\n\nsleeptime =\n" + good, 3),
            ("unknown word", good.replace("pause_find = False", "pause_find = Maybe"),
             lines.index("pause_find = False") + 1),
        ]
        for label, text, line in cases:
            with self.subTest(label):
                path = os.path.join(self.tmp, "broken.txt")
                with open(path, "w", encoding="utf-8") as f:
                    f.write(text)
                r = run_gagfetch(path, timeout=30)
                self.assert_config_error(r, "%s:%d:" % (path, line))

    def test_folder_as_config_file_is_a_read_error(self):
        folder = os.path.join(self.tmp, "a_folder")
        os.makedirs(folder)
        r = run_gagfetch(folder, timeout=30)
        self.assert_config_error(r, folder)

    def test_config_that_is_no_regular_file_is_refused_at_once(self):
        # A pipe would block the reading for ever and /dev/zero would fill the memory.
        fifo = os.path.join(self.tmp, "a_pipe")
        os.mkfifo(fifo)
        for path in (fifo, "/dev/zero"):
            with self.subTest(path=path):
                r = run_gagfetch(path, timeout=30)
                self.assertEqual(r.status, 1, r.describe())
                self.assert_config_error(r, "gagfetch: error: %s: not a regular file" % path)

    def test_missing_key_names_the_first_missing_in_record_order(self):
        for dropped, named, not_named in [
            (("sleeptime",), "missing key 'sleeptime'", None),
            (("token", "headers"), "missing key 'headers'", "token"),
            (("gag_subtype",), "missing key 'gag_subtype'", None),
        ]:
            with self.subTest(dropped=dropped):
                r = run_gagfetch(self.config(**{k: None for k in dropped}), timeout=30)
                self.assert_config_error(r, named)
                if not_named:
                    self.assertNotIn(not_named, r.stderr)

    def test_unknown_kind_or_subkind_name_fails_before_anything_runs(self):
        for overrides, bad in [
            ({"gag_type": "uposts"}, "uposts"),
            ({"gag_type": "user_posts"}, "user_posts"),
            ({"gag_type": "USER_POSTS", "gag_subtype": "hot"}, "hot"),
        ]:
            with self.subTest(**overrides):
                r = run_gagfetch(self.config(**overrides), timeout=30)
                self.assert_config_error(r, bad)

    def test_extra_names_are_ignored_and_the_last_assignment_counts(self):
        self.svc.posts_pages("/v1/tag-posts/tag/sec%23ond/type/hot", {"": posts_page([])})
        text = config_text(base_config(self.tmp, self.svc, gag_type="TAG", token="first",
                                       headers={}))
        text += 'not_a_key = "whatever"  # ignored\ntoken = "sec#ond"  # "#" in a text is kept\n'
        path = os.path.join(self.tmp, "twice.txt")
        with open(path, "w", encoding="utf-8") as f:
            f.write(text)
        r = run_gagfetch(path, timeout=30)
        self.assertEqual(r.status, 0, r.describe())
        self.assertEqual([q.target for q in self.svc.requests],
                         ["/v1/tag-posts/tag/sec%23ond/type/hot?"])
        self.assertEqual(r.lines[-3], "Done finding media URLs for tag/sec#ond!")


class ConfigHintTest(E2ETestCase):
    """The usual mistakes in a configuration file, each with what the user is told."""

    QUOTES = 'texts need quotes, e.g. token = "cats"'
    TRUTH = "use True or False"

    def write(self, text, name="config.txt"):
        path = os.path.join(self.tmp, name)
        with open(path, "w", encoding="utf-8") as f:
            f.write(text)
        return path

    def good_text(self, **overrides):
        return config_text(base_config(self.tmp, self.svc, **overrides))

    def test_values_it_cannot_read_end_the_run_with_a_hint(self):
        cases = [
            ("gag_type", "gag_type = TAG", "cannot read the value 'TAG' of 'gag_type'; " + self.QUOTES),
            ("token", "token = cats", "cannot read the value 'cats' of 'token'; " + self.QUOTES),
            ("should_save", "should_save = false",
             "cannot read the value 'false' of 'should_save'; " + self.TRUTH),
            ("should_save", "should_save = yes",
             "cannot read the value 'yes' of 'should_save'; " + self.TRUTH),
            ("root_folder", 'root_folder = "C:\\Users\\jo\\memes"',
             "truncated \\U escape; write the path with / or double the backslashes"),
            ("auth_key", "auth_key = s3cr3t", "cannot read the value of 'auth_key'; " + self.QUOTES),
            ("PHPSESSID", "PHPSESSID = s3cr3t", "cannot read the value of 'PHPSESSID'; " + self.QUOTES),
            ("session", "session = s3cr3t", "cannot read the value of 'session'; " + self.QUOTES),
            ("headers", 'headers = {"Cookie": s3cr3t}', "cannot read a value in 'headers'; " + self.QUOTES),
        ]
        for key, new_line, message in cases:
            with self.subTest(new_line):
                text = replace_line(self.good_text(headers={}), key, new_line)
                path = self.write(text)
                r = run_gagfetch(path, timeout=30)
                self.assertEqual(r.status, 1, r.describe())
                self.assertEqual(r.stdout, "")
                self.assertEqual(r.stderr, "gagfetch: error: %s:%d: %s\n"
                                 % (path, line_of(text, key), message))
                self.assertNotIn("s3cr3t", r.stderr)
                self.assertEqual(self.svc.requests, [])

    def test_a_token_that_names_no_request_is_refused_at_its_line(self):
        cases = [
            ("TAG", 'token = ".."', 'the token is ".."'),
            ("USER_POSTS", 'token = "."', 'the token is "."'),
            ("POST_COMMENTS", 'token = ""', "the token is empty"),
            ("INTEREST", 'token = "  "', "the token is blank"),
            ("TAG", 'token = "a:b"', 'the token holds ":"'),
            ("USER_LIKES", 'token = "jo\\n"', "the token holds a control character"),
        ]
        for kind, new_line, why in cases:
            with self.subTest(new_line, kind=kind):
                text = replace_line(self.good_text(gag_type=kind), "token", new_line)
                path = self.write(text)
                r = run_gagfetch(path, timeout=30)
                self.assertEqual(r.status, 1, r.describe())
                self.assertEqual(r.stdout, "")
                self.assertEqual(r.stderr, "gagfetch: error: %s:%d: 'token' cannot name a request: %s\n"
                                 % (path, line_of(text, "token"), why))
                self.assertEqual(self.svc.requests, [])

    def test_unknown_and_repeated_keys_are_warnings_and_the_run_goes_on(self):
        self.svc.posts_pages(HOT, {"": posts_page([])})
        self.svc.posts_pages("/v1/tag-posts/tag/second/type/hot", {"": posts_page([])})
        base = self.good_text()
        tagged = self.good_text(gag_type="TAG", token="first")
        cases = [
            ("misspelt key", base, "max_workers = 4",
             "unknown key 'max_workers' is ignored; did you mean 'max_save_workers'?", HOT),
            ("unknown key", base, "verbose = True", "unknown key 'verbose' is ignored", HOT),
            ("key given twice", tagged, 'token = "second"',
             "'token' is given again (also on line %d); the last one counts" % line_of(tagged, "token"),
             "/v1/tag-posts/tag/second/type/hot"),
        ]
        for label, text, added, warning, listed in cases:
            with self.subTest(label):
                self.svc.clear_requests()
                path = self.write(text + added + "\n")
                line = len(text.splitlines()) + 1
                r = run_gagfetch(path, timeout=30)
                self.assertEqual(r.status, 0, r.describe())
                self.assertEqual(r.other_stderr, "gagfetch: warning: %s:%d: %s\n" % (path, line, warning))
                self.assertEqual(r.lines[-1], "All threads exited.")
                self.assertEqual([q.target for q in self.svc.requests], [listed + "?"])

    def test_misspelt_key_in_place_of_a_required_one(self):
        text = replace_line(self.good_text(), "max_save_workers", "max_workers = 4")
        path = self.write(text)
        r = run_gagfetch(path, timeout=30)
        self.assertEqual(r.status, 1, r.describe())
        self.assertEqual(r.stdout, "")
        self.assertEqual(r.stderr.splitlines(), [
            "gagfetch: warning: %s:%d: unknown key 'max_workers' is ignored; "
            "did you mean 'max_save_workers'?" % (path, line_of(text, "max_workers")),
            "gagfetch: error: %s: missing key 'max_save_workers'" % path,
        ])
        self.assertEqual(self.svc.requests, [])

    def test_root_folder_under_unexpanded_home_gets_a_hint(self):
        text = self.good_text(should_save=True, root_folder="~/memes")
        path = self.write(text)
        r = run_gagfetch(path, cwd=self.tmp, timeout=30)
        # Nothing could be saved: the run fails, so that a scheduler hears of it.
        self.assertEqual(r.status, 3, r.describe())
        self.assertEqual(r.stdout, 'Root folder "~/memes" does not exist, cannot continue!\n')
        self.assertEqual(r.stderr, 'gagfetch: warning: %s:%d: "~" in root_folder is not expanded; '
                                   'write the whole path, such as "/home/jo/memes"\n'
                                   'gagfetch: error: root folder "~/memes" does not exist\n'
                                   % (path, line_of(text, "root_folder")))
        self.assertEqual(self.svc.requests, [])


def run_with(argv, stdin, stdout=subprocess.PIPE, pass_fds=(), timeout=30):
    """Runs the program with the given standard input and output; a bounded wait."""
    proc = subprocess.Popen(argv, stdin=stdin, stdout=stdout, stderr=subprocess.PIPE,
                            pass_fds=pass_fds, encoding="utf-8", errors="replace")
    try:
        out, err = proc.communicate(timeout=timeout)
    except subprocess.TimeoutExpired:
        proc.kill()
        out, err = proc.communicate(timeout=10)
        raise AssertionError("gagfetch still running after %ss\n%s" % (timeout, err)) from None
    return Result(proc.returncode, out or "", err)


class ConfigSourceTest(E2ETestCase):
    """Standard input and a pipe from the shell as the configuration; what stays refused."""

    def test_standard_input_and_pipes_are_read_like_a_file(self):
        self.svc.posts_pages(HOT, {"": posts_page([])})
        text = config_text(base_config(self.tmp, self.svc))
        for how in ("-", "/dev/stdin", "a pipe as <(...) gives"):
            with self.subTest(how=how):
                self.svc.clear_requests()
                if how.startswith("a pipe"):
                    read_end, write_end = os.pipe()
                    with os.fdopen(write_end, "w") as f:
                        f.write(text)
                    try:
                        r = run_with([BIN, "-c", "/dev/fd/%d" % read_end], subprocess.DEVNULL,
                                     pass_fds=(read_end,))
                    finally:
                        os.close(read_end)
                else:
                    r = run_gagfetch(how, stdin_text=text, timeout=30)
                # The run reads its configuration again: a pipe is not read twice.
                self.assertEqual(r.status, 0, r.describe())
                self.assertEqual(r.other_stderr, "")
                self.assertEqual(r.lines[-1], "All threads exited.")
                self.assertEqual([q.target for q in self.svc.requests], [HOT + "?"])

    def test_standard_input_names_itself_in_messages(self):
        r = run_gagfetch("-", stdin_text="# first\ntoken = jo\n", timeout=30)
        self.assertEqual(r.status, 1, r.describe())
        self.assertEqual(r.stderr, "gagfetch: error: <stdin>:2: cannot read the value 'jo' of 'token'; "
                                   'texts need quotes, e.g. token = "cats"\n')
        self.assertEqual(self.svc.requests, [])

    def test_other_special_files_stay_refused(self):
        cases = [
            (["-c", "-"], "/dev/zero", "<stdin>: not a regular file"),
            (["-c", "/dev/stdin"], "/dev/zero", "/dev/stdin: not a regular file"),
            (["-c", "-"], "/dev/null", "<stdin>: not a regular file"),
        ]
        for args, stdin_path, error in cases:
            with self.subTest(args=args, stdin=stdin_path):
                with open(stdin_path, "rb") as stdin:
                    r = run_with([BIN] + args, stdin)
                self.assertEqual(r.status, 1, r.describe())
                self.assertEqual(r.stdout, "")
                self.assertEqual(r.stderr, "gagfetch: error: %s\n" % error)
        r = run_gagfetch("-", stdin_text="#" * (16 * 1024 * 1024 + 1), timeout=60)
        self.assertEqual(r.status, 1, r.describe())
        self.assertEqual(r.stderr, "gagfetch: error: <stdin>: larger than 16 MiB, not a configuration file\n")
        self.assertEqual(self.svc.requests, [])

    def test_help_and_version_that_cannot_be_written_exit_1(self):
        for args in (["-h"], ["--help"], ["--version"]):
            with self.subTest(args=args):
                with open("/dev/full", "w") as full:
                    r = run_with([BIN] + args, subprocess.DEVNULL, stdout=full)
                self.assertEqual(r.status, 1, r.describe())
                self.assertEqual(r.stderr, "gagfetch: error: cannot write to standard output: "
                                           "No space left on device\n")


class ConfigBoundsTest(E2ETestCase):
    """Values the run cannot work with are refused at their line before anything starts."""

    def write(self, text):
        path = os.path.join(self.tmp, "config.txt")
        with open(path, "w", encoding="utf-8") as f:
            f.write(text)
        return path

    def test_values_out_of_bounds_name_their_line(self):
        workers = "'max_save_workers' must be a whole number from 1 to 256 when should_save is True"
        pause = "'sleeptime' must be a number from 0 to 86400 when should_save is True"
        cases = [
            ("max_save_workers", Raw("0"), workers),
            ("max_save_workers", Raw("257"), workers),
            ("sleeptime", Raw("-1"), pause),
            ("sleeptime", Raw("1e10"), pause),
            ("gag_type", "user_likes",
             'gag_type "user_likes" is not one of %s; did you mean USER_LIKES?' % KINDS),
            ("gag_subtype", "hot", 'gag_subtype "hot" is not one of HOT, FRESH, HOME, TOP, TRENDING; '
                                   "did you mean HOT?"),
            ("file_times", "mtime", 'file_times "mtime" is not one of download, post'),
            ("headers", Raw('{"X-Test": "s3cr3t\\r\\nX-Forged: 1"}'),
             "a header value in 'headers' holds a line break or a NUL character"),
        ]
        for key, value, message in cases:
            with self.subTest(key=key, value=value):
                text = config_text(base_config(self.tmp, self.svc, should_save=True, **{key: value}))
                path = self.write(text)
                r = run_gagfetch(path, timeout=30)
                self.assertEqual(r.status, 1, r.describe())
                self.assertEqual(r.stdout, "")
                self.assertEqual(r.stderr, "gagfetch: error: %s:%d: %s\n" % (path, line_of(text, key), message))
                self.assertNotIn("s3cr3t", r.stderr)
                self.assertEqual(self.svc.requests, [])

    def test_a_path_mangled_by_escapes_is_told_and_a_raw_text_is_not(self):
        self.svc.posts_pages(HOT, {"": posts_page([])})
        hint = 'write the path with / or as r"..."'
        cases = [
            ("root_folder", Raw('"C:\\new\\test"'),
             "root_folder holds a control character made by the escape \\n; " + hint),
            ("removed_folder_suffix", Raw('"gone\\tnow"'),
             "removed_folder_suffix holds a control character made by the escape \\t; " + hint),
            ("root_folder", Raw('r"C:\\new\\test"'), None),
        ]
        for key, value, warning in cases:
            with self.subTest(value=value):
                text = config_text(base_config(self.tmp, self.svc, **{key: value}))
                path = self.write(text)
                r = run_gagfetch(path, timeout=30)
                self.assertEqual(r.status, 0, r.describe())
                expected = "" if warning is None else "gagfetch: warning: %s:%d: %s\n" % (
                    path, line_of(text, key), warning)
                self.assertEqual(r.other_stderr, expected)
                self.assertEqual(r.lines[-1], "All threads exited.")


class RootFolderTest(E2ETestCase):
    def test_saving_without_root_folder_stops_with_message_and_status_3(self):
        root = os.path.join(self.tmp, "no", "such", "root")
        self.svc.posts_pages(HOT, {"": posts_page([])})
        r = self.run_app(self.config(should_save=True, root_folder=root), timeout=30)
        self.assertEqual(r.status, 3, r.describe())
        self.assertEqual(r.stdout, 'Root folder "%s" does not exist, cannot continue!\n' % root)
        self.assertEqual(r.other_stderr, 'gagfetch: error: root folder "%s" does not exist\n' % root)
        self.assertEqual(self.svc.requests, [])
        self.assertFalse(os.path.exists(os.path.join(self.tmp, "no")))

    def test_listing_without_root_folder_goes_ahead(self):
        root = os.path.join(self.tmp, "no", "such", "root")
        self.svc.posts_pages(HOT, {"": posts_page([])})
        r = self.run_app(self.config(should_save=False, root_folder=root), timeout=30)
        self.assertEqual(r.status, 0, r.describe())
        host = self.svc.host
        self.assertEqual(r.lines, [
            "Getting data from https://%s%s?" % (host, HOT),
            "Media urls found so far: 0",
            "Done finding media URLs for default/9gag_hot!",
            "",
            "All threads exited.",
        ])
        self.assertEqual([q.target for q in self.svc.requests], [HOT + "?"])
        self.assertFalse(os.path.exists(os.path.join(self.tmp, "no")))


if __name__ == "__main__":
    unittest.main()

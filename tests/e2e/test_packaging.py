"""What a new machine and `make install` rely on: the install rules and the uninstall script,
the manual page, and scripts/install-deps."""

import os
import re
import shutil
import subprocess
import tempfile
import unittest
from pathlib import Path

from harness import REPO

BUILD_DIR = os.environ.get("GAGFETCH_BUILD_DIR")
CMAKE = os.environ.get("GAGFETCH_CMAKE", "cmake")
VERSION = os.environ.get("GAGFETCH_VERSION")
INSTALLED = ["bin/gagfetch", "lib/systemd/user/gagfetch.service", "lib/systemd/user/gagfetch.timer",
             "share/doc/gagfetch/config.example.txt", "share/man/man1/gagfetch.1"]
MANUAL = REPO / "doc" / "gagfetch.1"
UNIT_DIR = "lib/systemd/user"


def files_under(folder):
    """Every file under `folder`, as sorted paths relative to it."""
    found = []
    for root, _, names in os.walk(folder):
        found += [os.path.relpath(os.path.join(root, n), folder) for n in names]
    return sorted(found)


def run(argv, **kw):
    return subprocess.run(argv, capture_output=True, text=True, timeout=120, **kw)


class TempFolderTest(unittest.TestCase):
    def setUp(self):
        super().setUp()
        self.tmp = tempfile.mkdtemp(prefix="gagfetch-packaging-")
        self.addCleanup(shutil.rmtree, self.tmp, True)


def read_unit(path):
    """A systemd unit file as {section: [(key, value), ...]}, every line accounted for: comments
    and blank lines are skipped, anything else that is no section or assignment fails."""
    sections = {}
    current = None
    for line in Path(path).read_text().splitlines():
        if not line.strip() or line.startswith("#"):
            continue
        if line.startswith("[") and line.endswith("]"):
            current = sections.setdefault(line[1:-1], [])
            continue
        key, sep, value = line.partition("=")
        assert current is not None and sep and key == key.strip(), "not a unit line: %r" % line
        current.append((key, value))
    return sections


def expected_units(exec_path):
    """What the installed units hold, the service's program named as `exec_path` (as written in
    the unit)."""
    service = {
        "Unit": [("Description", "Save the media of the gagfetch requests"), ("Documentation", "man:gagfetch(1)")],
        "Service": [
            ("Type", "oneshot"),
            ("ExecStartPre", "mkdir -p %h/.local/state/gagfetch"),
            ("ExecStart", exec_path + " -q -c %h/.config/gagfetch/config.txt -i %h/.config/gagfetch/requests.txt"
                          " --log-file %h/.local/state/gagfetch/gagfetch.log"),
        ],
    }
    timer = {
        "Unit": [("Description", "Run gagfetch once a day"), ("Documentation", "man:gagfetch(1)")],
        "Timer": [("OnCalendar", "daily"), ("Persistent", "true"), ("RandomizedDelaySec", "15min")],
        "Install": [("WantedBy", "timers.target")],
    }
    return service, timer


def render_manual(path):
    """The manual page at `path` as text, wide enough that no path is broken across lines."""
    env = dict(os.environ, LC_ALL="C.UTF-8", MANWIDTH="80", MANPAGER="cat", PAGER="cat")
    return run(["groff", "-ww", "-man", "-Tutf8", "-rLL=200n", str(path)], env=env)


@unittest.skipIf(BUILD_DIR is None or VERSION is None, "run through ctest")
class InstallTest(TempFolderTest):
    # The folder of the example configuration as the checkout's manual page names it.
    DEFAULT_DOCDIR = "/usr/local/share/doc/gagfetch"

    DEFAULT_UNITDIR = "/usr/local/lib/systemd/user"

    def test_install_puts_five_files_under_the_prefix_and_uninstall_removes_them(self):
        # The prefix, and the folder the installed manual page must then name in troff.
        for prefix_name, docdir_in_page in [
            ("/opt/gf", "/opt/gf/share/doc/gagfetch"),
            ("/opt/gag-fetch", "/opt/gag\\-fetch/share/doc/gagfetch"),
            ("/usr/local", self.DEFAULT_DOCDIR),
        ]:
            with self.subTest(prefix=prefix_name):
                unitdir_in_page = docdir_in_page.replace("share/doc/gagfetch", UNIT_DIR.replace("-", "\\-"))
                stage = os.path.join(self.tmp, "stage" + prefix_name.replace("/", "_"))
                r = run([CMAKE, "--install", BUILD_DIR, "--prefix", prefix_name], env=dict(os.environ, DESTDIR=stage))
                self.assertEqual(r.returncode, 0, r.stdout + r.stderr)
                self.assertEqual(files_under(stage), [os.path.join(prefix_name.lstrip("/"), f) for f in INSTALLED])
                prefix = Path(stage, prefix_name.lstrip("/"))
                page = prefix / "share/man/man1/gagfetch.1"
                self.assertEqual(page.read_text(), MANUAL.read_text().replace(self.DEFAULT_DOCDIR, docdir_in_page)
                                 .replace(self.DEFAULT_UNITDIR, unitdir_in_page))
                shown = render_manual(page)
                self.assertEqual((shown.returncode, shown.stderr), (0, ""))
                text = re.sub(".\b", "", shown.stdout)
                example = prefix_name + "/share/doc/gagfetch/config.example.txt"
                self.assertEqual(text.count(example), 2, text)  # under FILES and in EXAMPLES
                self.assertEqual(text.count(prefix_name + "/lib/systemd/user/"), 1, text)  # under FILES
                # The service names the program where it runs from, not where DESTDIR staged it.
                service, timer = expected_units(prefix_name + "/bin/gagfetch")
                self.assertEqual(read_unit(prefix / UNIT_DIR / "gagfetch.service"), service)
                self.assertEqual(read_unit(prefix / UNIT_DIR / "gagfetch.timer"), timer)
                if prefix_name != "/usr/local":
                    self.assertNotIn("/usr/local", text)
                self.assertEqual((prefix / "share/doc/gagfetch/config.example.txt").read_bytes(),
                                 (REPO / "config.example.txt").read_bytes())
                r = run([str(prefix / "bin" / "gagfetch"), "--version"])
                self.assertEqual((r.returncode, r.stdout), (0, "gagfetch %s\n" % VERSION))

                manifest = os.path.join(BUILD_DIR, "install_manifest.txt")
                r = run([CMAKE, "-DMANIFEST=" + manifest, "-P", str(REPO / "cmake" / "uninstall.cmake")],
                        env=dict(os.environ, DESTDIR=stage))
                self.assertEqual(r.returncode, 0, r.stdout + r.stderr)
                self.assertEqual(files_under(stage), [])
                self.assertFalse((prefix / "share" / "doc" / "gagfetch").exists())
                self.assertTrue((prefix / "share" / "man" / "man1").is_dir())  # shared folders stay


def unit_verifier():
    """How to run `systemd-analyze verify` on user units here, or why it cannot run: the
    command's environment, or a skip message."""
    if shutil.which("systemd-analyze") is None:
        return None, "systemd-analyze is not installed (Debian package systemd)"
    # A user manager needs a runtime folder of its own; none is needed to be running.
    runtime = tempfile.mkdtemp(prefix="gagfetch-runtime-")
    os.chmod(runtime, 0o700)
    env = dict(os.environ, XDG_RUNTIME_DIR=runtime, SYSTEMD_LOG_COLOR="0")
    probe = Path(runtime, "probe.service")
    probe.write_text("[Service]\nType=oneshot\nExecStart=%s\n" % shutil.which("true"))
    r = run(["systemd-analyze", "--user", "verify", "--man=no", str(probe)], env=env)
    probe.unlink()
    if r.returncode != 0 or r.stderr:
        shutil.rmtree(runtime, True)
        return None, "systemd-analyze --user verify cannot run here: " + (r.stderr.strip() or "status %d" % r.returncode)
    return env, runtime


@unittest.skipIf(BUILD_DIR is None or VERSION is None, "run through ctest")
class SystemdUnitsTest(TempFolderTest):
    """The installed user units, under a prefix that holds a blank and a "%", which systemd would
    read as a word break and a specifier if the unit did not quote and double them."""

    PREFIX_NAME = "pre fix%h"

    def install(self):
        prefix = Path(self.tmp, self.PREFIX_NAME)
        r = run([CMAKE, "--install", BUILD_DIR, "--prefix", str(prefix)], env={k: v for k, v in os.environ.items()
                                                                               if k != "DESTDIR"})
        self.assertEqual(r.returncode, 0, r.stdout + r.stderr)
        return prefix

    def test_units_hold_exactly_their_keys_and_name_the_installed_program(self):
        prefix = self.install()
        exec_path = '"' + str(prefix / "bin" / "gagfetch").replace("%", "%%") + '"'
        service, timer = expected_units(exec_path)
        self.assertEqual(read_unit(prefix / UNIT_DIR / "gagfetch.service"), service)
        self.assertEqual(read_unit(prefix / UNIT_DIR / "gagfetch.timer"), timer)
        for flag in ("-q", "-c", "-i", "--log-file"):
            self.assertIn("  " + flag + " ", run([str(prefix / "bin" / "gagfetch"), "-h"]).stdout)

    def test_systemd_accepts_the_units_and_finds_the_program(self):
        env, runtime = unit_verifier()
        if env is None:
            self.skipTest(runtime)
        self.addCleanup(shutil.rmtree, runtime, True)
        prefix = self.install()
        units = [str(prefix / UNIT_DIR / name) for name in ("gagfetch.service", "gagfetch.timer")]
        r = run(["systemd-analyze", "--user", "verify", "--man=no"] + units, env=env)
        self.assertEqual((r.returncode, r.stderr), (0, ""))
        # The same check sees a program that is not where the service says.
        os.rename(prefix / "bin" / "gagfetch", prefix / "bin" / "gagfetch.moved")
        r = run(["systemd-analyze", "--user", "verify", "--man=no"] + units, env=env)
        self.assertNotEqual(r.returncode, 0)
        self.assertIn("gagfetch.service: Command %s is not executable" % (prefix / "bin" / "gagfetch"), r.stderr)


class ManualPageTest(unittest.TestCase):
    SECTIONS = ("NAME", "SYNOPSIS", "DESCRIPTION", "OPTIONS", "CONFIGURATION FILE", "REQUEST KINDS",
                "THE REMOVED FOLDER", "FILES", "EXIT STATUS", "SIGNALS", "REPORT", "EXAMPLES")

    def render(self, argv):
        env = dict(os.environ, LC_ALL="C.UTF-8", MANWIDTH="80", MANPAGER="cat", PAGER="cat")
        return run(argv, env=env)

    def test_renders_without_warnings_and_has_every_section(self):
        r = self.render(["groff", "-ww", "-man", "-Tutf8", str(MANUAL)])
        self.assertEqual((r.returncode, r.stderr), (0, ""))
        text = re.sub(".\b", "", r.stdout)  # no bold by overstriking
        headings = [line for line in text.splitlines() if line and not line[0].isspace()]
        for section in self.SECTIONS:
            self.assertIn(section, headings)

    @unittest.skipIf(shutil.which("man") is None, "man is not installed")
    def test_man_finds_nothing_to_warn_about(self):
        r = self.render(["man", "--warnings", "-l", str(MANUAL)])
        self.assertEqual((r.returncode, r.stderr), (0, ""))
        self.assertIn("gagfetch", r.stdout)


class InstallDepsTest(TempFolderTest):
    """scripts/install-deps, against stand-ins for dpkg-query, apt-get, sudo and id."""

    SCRIPT = str(REPO / "scripts" / "install-deps")
    FAKES = {
        # Every package is installed but those named in FAKE_MISSING.
        "dpkg-query": 'for p in $FAKE_MISSING; do [ "$p" = "$3" ] && exit 1; done\n'
                      "printf 'install ok installed'\n",
        "apt-get": 'echo "apt-get $*" >> "$FAKE_LOG"\n',
        "sudo": 'echo sudo >> "$FAKE_LOG"\nexec "$@"\n',
        "id": 'echo "$FAKE_UID"\n',
    }

    def run_script(self, args, missing, uid=0, with_sudo=True):
        bin_dir = os.path.join(self.tmp, "bin-%d-%s" % (uid, with_sudo))
        os.makedirs(bin_dir, exist_ok=True)
        for name, body in self.FAKES.items():
            if name == "sudo" and not with_sudo:
                continue
            path = os.path.join(bin_dir, name)
            with open(path, "w") as f:
                f.write("#!/bin/sh\n" + body)
            os.chmod(path, 0o755)
        for tool in ("bash", "grep"):
            if not os.path.exists(os.path.join(bin_dir, tool)):
                os.symlink(shutil.which(tool), os.path.join(bin_dir, tool))
        log = os.path.join(self.tmp, "log")
        if os.path.exists(log):
            os.remove(log)
        env = {"PATH": bin_dir, "FAKE_MISSING": " ".join(missing), "FAKE_LOG": log, "FAKE_UID": str(uid)}
        r = run([shutil.which("bash"), self.SCRIPT] + args, env=env)
        calls = Path(log).read_text().splitlines() if os.path.exists(log) else []
        return r, calls

    def test_nothing_is_missing_on_this_machine(self):
        # `make test` has run the installer before the tests.
        r = run([self.SCRIPT, "--check"])
        self.assertEqual((r.returncode, r.stdout, r.stderr), (0, "", ""))

    def test_check_lists_what_is_missing_at_each_level_and_installs_nothing(self):
        missing = ["libcli11-dev", "groff-base", "nginx-light"]
        for args, listed in [
            (["--check", "--build"], ["libcli11-dev"]),
            (["--check"], ["libcli11-dev", "groff-base"]),
            (["--test", "--check"], ["libcli11-dev", "groff-base"]),
            (["--check", "--bench"], ["libcli11-dev", "groff-base", "nginx-light"]),
        ]:
            with self.subTest(args=args):
                r, calls = self.run_script(args, missing)
                self.assertEqual(r.returncode, 1, r.stderr)
                self.assertEqual(r.stdout.splitlines(), listed)
                self.assertEqual(calls, [])
        r, calls = self.run_script(["--check", "--build"], ["groff-base"])
        self.assertEqual((r.returncode, r.stdout, calls), (0, "", []))

    def test_installs_only_what_is_missing_as_root_or_through_sudo(self):
        install = "apt-get install -y -qq --no-install-recommends libcli11-dev groff-base"
        for uid, with_sudo, status, expected in [
            (0, True, 0, ["apt-get update -qq", install]),
            (1000, True, 0, ["sudo", "apt-get update -qq", "sudo", install]),
            (1000, False, 1, []),
        ]:
            with self.subTest(uid=uid, with_sudo=with_sudo):
                r, calls = self.run_script([], ["libcli11-dev", "groff-base"], uid, with_sudo)
                self.assertEqual(r.returncode, status, r.stderr)
                self.assertEqual(calls, expected)
                if status:
                    self.assertIn("libcli11-dev groff-base", r.stderr)
        r, calls = self.run_script(["--build"], [])
        self.assertEqual((r.returncode, r.stdout, calls), (0, "", []))

    def test_unknown_argument_is_refused(self):
        r, calls = self.run_script(["--everything"], [])
        self.assertEqual(r.returncode, 2)
        self.assertIn("usage: scripts/install-deps", r.stderr)
        self.assertEqual(calls, [])


if __name__ == "__main__":
    unittest.main()

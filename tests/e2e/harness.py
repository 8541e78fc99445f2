"""Running the gagfetch binary from the end-to-end tests.

write_config/base_config make configuration files, run_gagfetch runs the program to its end
with a bounded wait, start_gagfetch starts it for a dialogue over stdin/stdout, and
E2ETestCase gives every test a temporary folder and a started FakeService.
"""

from __future__ import annotations

import codecs
import os
import re
import select
import shutil
import signal
import subprocess
import tempfile
import threading
import time
import unittest
from dataclasses import dataclass
from pathlib import Path
from typing import Callable, Optional, Sequence, Union

from fake_service import FakeService

REPO = Path(__file__).resolve().parents[2]
BIN = os.environ.get("GAGFETCH_BIN", str(REPO / "build" / "gagfetch"))

# The keys of a configuration file, in the order the program reads them.
REQUIRED_KEYS = (
    "headers", "appId", "auth_key", "root_folder", "removed_folder_suffix", "should_save",
    "get_image_only", "get_image_with_video", "max_save_workers", "pause_find", "overwrite",
    "sleeptime", "PHPSESSID", "session", "token", "gag_type", "gag_subtype",
)
OPTIONAL_KEYS = ("site_host", "comment_host", "ca_file", "connect_timeout", "read_timeout", "retries",
                 "progress", "reuse_connections", "stop_after_saved", "write_metadata", "sync_files")


# ---------------------------------------------------------------------------------------------
# Configuration files

class Raw(str):
    """A value written into the configuration file verbatim (for malformed values)."""


def quote(text: str) -> str:
    return '"' + text.replace("\\", "\\\\").replace('"', '\\"') + '"'


def format_value(value) -> str:
    if isinstance(value, Raw):
        return str(value)
    if isinstance(value, bool):
        return "True" if value else "False"
    if isinstance(value, (int, float)):
        return repr(value)
    if isinstance(value, str):
        return quote(value)
    if isinstance(value, dict):
        if not value:
            return "{}"
        lines = ["{"]
        for name, v in value.items():
            lines.append("    %s: %s," % (quote(name), quote(v)))
        lines.append("}")
        return "\n".join(lines)
    raise TypeError("cannot write %r into a configuration file" % (value,))


def config_text(values: dict) -> str:
    """`name = value` lines in the order of `values`; a None value leaves the key out."""
    out = []
    for name, value in values.items():
        if value is None:
            continue
        out.append("%s = %s\n" % (name, format_value(value)))
    return "".join(out)


def write_config(path: Union[str, os.PathLike], **values) -> str:
    """Writes a configuration file; see config_text. Gives the path as text."""
    with open(path, "w", encoding="utf-8") as f:
        f.write(config_text(values))
    return str(path)


def base_config(tmpdir: Union[str, os.PathLike], svc: Optional[FakeService], **overrides) -> dict:
    """A complete configuration for a listing run against `svc`; overrides replace keys (None
    drops a key when written). The root folder <tmpdir>/root is created."""
    root = os.path.join(str(tmpdir), "root")
    os.makedirs(root, exist_ok=True)
    values = {
        "headers": {"User-Agent": "gagfetch-test"},
        "appId": "a_test_app",
        "auth_key": "secretkey123",
        "root_folder": root,
        "removed_folder_suffix": "removed",
        "should_save": False,
        "get_image_only": False,
        "get_image_with_video": False,
        "max_save_workers": 2,
        "pause_find": False,
        "overwrite": False,
        "sleeptime": 0,
        "PHPSESSID": "php1",
        "session": "sess1",
        "token": "jo",
        "gag_type": "DEFAULT",
        "gag_subtype": "HOT",
    }
    if svc is not None:
        values.update({
            "site_host": svc.host,
            "comment_host": svc.host,
            "ca_file": svc.ca_file,
            "connect_timeout": 5,
            "read_timeout": 3,
        })
    values.update(overrides)
    return values


# ---------------------------------------------------------------------------------------------
# Running the program

SUMMARY = re.compile(r"^gagfetch: (?:(?P<written>\d+) written \((?P<size>\d+\.\d) (?:KiB|MiB|GiB)\), "
                     r"(?P<skipped>\d+) skipped, (?P<failed>\d+) failed(?:, (?P<metadata>\d+) metadata files)?"
                     r"(?:, (?P<metadata_failed>\d+) metadata failed)?(?:, (?P<known>\d+) known from the archive)?"
                     r"(?:, (?P<pending_earlier>\d+) pending from earlier runs)?(?:, (?P<left_pending>\d+) left pending)?"
                     r"|(?P<found>\d+) found); "
                     r"(?P<pages>\d+) pages? in \d+\.\d s(?:; stopped by (?P<stopped_by>.+))?$")
LISTING_STOPPED = "gagfetch: listing stopped early: "
# The failed addresses that follow the summary.
FAILED_ADDRESS = re.compile(r"^gagfetch: (?:failed: |\.\.\. and \d+ more failures$)")


@dataclass
class Result:
    status: int
    stdout: str
    stderr: str

    @property
    def lines(self) -> list:
        return self.stdout.splitlines()

    @property
    def summary(self) -> Optional[str]:
        """The summary line the program writes on standard error at the end of a run."""
        for line in self.stderr.splitlines():
            if SUMMARY.match(line):
                return line
        return None

    @property
    def summary_counts(self) -> Optional[dict]:
        """written, skipped, failed, pages (and metadata, metadata_failed, known,
        pending_earlier, left_pending when shown) of the summary line."""
        m = SUMMARY.match(self.summary or "")
        if not m:
            return None
        return {k: int(v) for k, v in m.groupdict().items() if v is not None and k not in ("size", "stopped_by")}

    @property
    def other_stderr(self) -> str:
        """Standard error without the summary, its "listing stopped early" line and the list of
        failed addresses after it."""
        return "".join(line for line in self.stderr.splitlines(keepends=True)
                       if not SUMMARY.match(line.rstrip("\n")) and not line.startswith(LISTING_STOPPED)
                       and not FAILED_ADDRESS.match(line))

    def describe(self) -> str:
        return "status %s\n--- stdout ---\n%s\n--- stderr ---\n%s" % (
            self.status, self.stdout, self.stderr)


def _argv(config_path, args) -> list:
    argv = [BIN]
    if config_path is not None:
        argv += ["-c", str(config_path)]
    argv += [str(a) for a in (args or [])]
    return argv


def _check_binary() -> None:
    if not os.path.isfile(BIN) or not os.access(BIN, os.X_OK):
        raise AssertionError("gagfetch binary not found at %s (build it, or set GAGFETCH_BIN)"
                             % BIN)


def run_gagfetch(config_path, stdin_text: Optional[str] = None, timeout: float = 60,
                 cwd=None, args: Optional[Sequence] = None, env: Optional[dict] = None,
                 preexec_fn: Optional[Callable[[], None]] = None) -> Result:
    """Runs the program to its end: `-c config_path` (left out when None) and then `args`.

    stdin gets `stdin_text` and is then closed (empty when None). Fails the test when the
    program is still running after `timeout` seconds, after killing it. `preexec_fn` runs in
    the child before the program starts (to set a resource limit, say).
    """
    _check_binary()
    proc = subprocess.Popen(
        _argv(config_path, args), cwd=cwd, env=env, preexec_fn=preexec_fn,
        stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
        encoding="utf-8", errors="replace",
    )
    try:
        out, err = proc.communicate(stdin_text or "", timeout=timeout)
    except subprocess.TimeoutExpired:
        proc.kill()
        out, err = proc.communicate(timeout=10)
        raise AssertionError("gagfetch still running after %ss, killed\n--- stdout ---\n%s\n"
                             "--- stderr ---\n%s" % (timeout, out, err)) from None
    return Result(proc.returncode, out, err)


def wait_until(condition, timeout: float, what: str):
    """Polls `condition` until it gives something true; fails the test after `timeout`."""
    deadline = time.monotonic() + timeout
    while True:
        got = condition()
        if got:
            return got
        if time.monotonic() > deadline:
            raise AssertionError("waited %ss for %s" % (timeout, what))
        time.sleep(0.05)


def body_of(name: str, size: int = 3000) -> bytes:
    """Distinct media bytes of about `size`, with a NUL and a high byte in every repeat."""
    return (name.encode() + b"\x00\xff") * (size // (len(name) + 2) + 1)


def read_terminal(fd: int, proc: subprocess.Popen, timeout: float = 90) -> bytes:
    """Everything the child writes to the terminal whose master side is `fd`, until the child
    has ended and the terminal fallen silent, or `timeout` has passed."""
    data = b""
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        ready, _, _ = select.select([fd], [], [], 0.2)
        if ready:
            try:
                chunk = os.read(fd, 65536)
            except OSError:  # the terminal's other side has closed
                break
            if not chunk:
                break
            data += chunk
        elif proc.poll() is not None:
            break
    return data


class _StreamReader:
    """Collects one pipe of the child on a thread of its own."""

    def __init__(self, pipe):
        self._pipe = pipe
        self._decoder = codecs.getincrementaldecoder("utf-8")(errors="replace")
        self._cond = threading.Condition()
        self.text = ""
        self.eof = False
        self._thread = threading.Thread(target=self._run, daemon=True, name="gagfetch-pipe")
        self._thread.start()

    def _run(self):
        fd = self._pipe.fileno()
        try:
            while True:
                data = os.read(fd, 65536)
                with self._cond:
                    if not data:
                        self.text += self._decoder.decode(b"", final=True)
                        self.eof = True
                        self._cond.notify_all()
                        return
                    self.text += self._decoder.decode(data)
                    self._cond.notify_all()
        except OSError:
            with self._cond:
                self.eof = True
                self._cond.notify_all()

    def wait_for(self, predicate, timeout: float):
        """Calls predicate(text, eof) under the lock until it gives something not None."""
        deadline = time.monotonic() + timeout
        with self._cond:
            while True:
                got = predicate(self.text, self.eof)
                if got is not None:
                    return got
                left = deadline - time.monotonic()
                if left <= 0 or self.eof:
                    return None
                self._cond.wait(min(left, 0.5))

    def join(self, timeout: float) -> bool:
        """Waits for the end of the pipe; gives whether the reader has ended."""
        self._thread.join(timeout)
        return not self._thread.is_alive()


class GagProcess:
    """A running gagfetch with its stdin open. Every wait is bounded."""

    def __init__(self, argv: list, cwd=None, env: Optional[dict] = None,
                 preexec_fn: Optional[Callable[[], None]] = None):
        self.proc = subprocess.Popen(argv, cwd=cwd, env=env, preexec_fn=preexec_fn, stdin=subprocess.PIPE,
                                     stdout=subprocess.PIPE, stderr=subprocess.PIPE)
        self._out = _StreamReader(self.proc.stdout)
        self._err = _StreamReader(self.proc.stderr)
        self._pos = 0  # how much of stdout read_until/read_until_text have consumed

    @property
    def stdout(self) -> str:
        return self._out.text

    @property
    def stderr(self) -> str:
        return self._err.text

    def _fail(self, what: str, timeout: float):
        raise AssertionError("%s (after %ss, process %s)\n--- stdout ---\n%s\n--- stderr ---\n%s"
                             % (what, timeout, "running" if self.proc.poll() is None
                                else "ended with %s" % self.proc.returncode,
                                self.stdout, self.stderr))

    def read_until(self, line: Union[str, "re.Pattern"], timeout: float = 10) -> list:
        """Waits for a complete stdout line equal to `line` (or searched by a regex) after what
        was consumed so far. Gives the lines up to and including it.

        When the consumed part ends inside a line (after read_until_text took a prompt), the
        rest of that line counts as a line, and a text `line` also matches its end: the program's
        output then follows the prompt on the same console line."""
        start = self._pos

        def match(text, eof):
            pos = start
            mid_line = start > 0 and text[start - 1] != "\n"
            while True:
                end = text.find("\n", pos)
                if end == -1:
                    return None
                current = text[pos:end].rstrip("\r")
                if isinstance(line, re.Pattern):
                    ok = line.search(current) is not None
                else:
                    ok = current == line or (mid_line and current.endswith(line))
                if ok:
                    return end + 1
                pos = end + 1
                mid_line = False

        end = self._out.wait_for(match, timeout)
        if end is None:
            self._fail("no line %r on stdout" % (line,), timeout)
        lines = self._out.text[start:end].splitlines()
        self._pos = end
        return lines

    def read_until_text(self, text: str, timeout: float = 10) -> str:
        """Waits for `text` anywhere in stdout after what was consumed, also in a line not yet
        ended (a prompt). Gives the output up to and including it."""
        start = self._pos

        def match(out, eof):
            i = out.find(text, start)
            return None if i == -1 else i + len(text)

        end = self._out.wait_for(match, timeout)
        if end is None:
            self._fail("no text %r on stdout" % (text,), timeout)
        got = self._out.text[start:end]
        self._pos = end
        return got

    def send(self, text: str) -> None:
        self.proc.stdin.write(text.encode("utf-8"))
        self.proc.stdin.flush()

    def close_stdin(self) -> None:
        try:
            self.proc.stdin.close()
        except OSError:
            pass

    def interrupt(self) -> None:
        if self.proc.poll() is None:
            self.proc.send_signal(signal.SIGINT)

    def wait(self, timeout: float = 30) -> Result:
        """Waits for the end; kills the program and fails when it does not end in time."""
        try:
            self.proc.wait(timeout)
        except subprocess.TimeoutExpired:
            self.kill()
            self._fail("gagfetch did not end", timeout)
        self._finish_pipes()
        return Result(self.proc.returncode, self.stdout, self.stderr)

    def kill(self) -> None:
        if self.proc.poll() is None:
            self.proc.kill()
            try:
                self.proc.wait(10)
            except subprocess.TimeoutExpired:
                pass
        self._finish_pipes()

    def _finish_pipes(self) -> None:
        self.close_stdin()
        for reader, pipe in ((self._out, self.proc.stdout), (self._err, self.proc.stderr)):
            if reader.join(5):
                pipe.close()

    def __enter__(self) -> "GagProcess":
        return self

    def __exit__(self, *exc) -> None:
        self.kill()


def start_gagfetch(config_path, cwd=None, args: Optional[Sequence] = None,
                   env: Optional[dict] = None,
                   preexec_fn: Optional[Callable[[], None]] = None) -> GagProcess:
    """Starts the program (as run_gagfetch) with stdin, stdout and stderr as pipes."""
    _check_binary()
    return GagProcess(_argv(config_path, args), cwd=cwd, env=env, preexec_fn=preexec_fn)


# ---------------------------------------------------------------------------------------------
# Test case base

class E2ETestCase(unittest.TestCase):
    """Gives each test `self.tmp` (removed afterwards) and a started `self.svc`."""

    # The reuse_connections key of the configurations that config() writes: None leaves the
    # key out (the program's default); a subclass that runs a suite again with each saver
    # keeping its connections sets True.
    reuse_connections: Optional[bool] = None

    def setUp(self):
        super().setUp()
        self.tmp = tempfile.mkdtemp(prefix="gagfetch-e2e-")
        self.addCleanup(shutil.rmtree, self.tmp, True)
        self.svc = FakeService().start()
        self.addCleanup(self.svc.stop)
        self._procs: list = []
        self.addCleanup(self._kill_procs)

    def _kill_procs(self):
        for p in self._procs:
            p.kill()

    @property
    def root(self) -> str:
        return os.path.join(self.tmp, "root")

    def config(self, name: str = "config.txt", **overrides) -> str:
        """Writes base_config with `overrides` into the temp folder; gives its path."""
        overrides.setdefault("reuse_connections", self.reuse_connections)
        return write_config(os.path.join(self.tmp, name),
                            **base_config(self.tmp, self.svc, **overrides))

    def run_app(self, config_path=None, **kw) -> Result:
        return run_gagfetch(config_path if config_path is not None else self.config(), **kw)

    def start_app(self, config_path=None, **kw) -> GagProcess:
        p = start_gagfetch(config_path if config_path is not None else self.config(), **kw)
        self._procs.append(p)
        return p

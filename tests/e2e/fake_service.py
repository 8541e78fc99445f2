"""A fake of the 9gag service for the end-to-end tests.

One TLS server on 127.0.0.1 plays every host the program talks to: the posts list APIs of the
web site, the comment list API and the media hosts. Tests register canned responses by method
and path, run the real binary against it and then look at what was requested, in the order
and form in which it arrived on the wire.

Standard library only; the certificates are made with the `openssl` command.
"""

from __future__ import annotations

import atexit
import gzip as gzip_module
import http
import json
import os
import shutil
import socket
import ssl
import struct
import sys
import subprocess
import tempfile
import threading
import time
import urllib.parse
from dataclasses import dataclass
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer
from typing import Callable, Iterable, Optional, Union

__all__ = [
    "FakeService",
    "Feed",
    "RecordedRequest",
    "Response",
    "INVALID_JSON",
    "make_ca_and_cert",
    "make_other_ca_and_cert",
    "make_post",
    "posts_page",
    "make_comment",
    "comments_page",
]

INVALID_JSON = "not json{"

# Upper bounds that keep a misbehaving test from hanging the suite.
MAX_STALL_SECONDS = 60.0
MAX_DRIP_SECONDS = 20.0
TRICKLE_DELAY = 1.0
MAX_BODY_BYTES = 64 * 1024 * 1024
HANDLER_IDLE_TIMEOUT = 30.0

# ---------------------------------------------------------------------------------------------
# Certificates

_cert_lock = threading.Lock()
_cert_cache: Optional[tuple[str, str, str]] = None
_cert_tmpdir: Optional[str] = None

_CA_CONFIG = """\
[req]
distinguished_name = dn
prompt = no
x509_extensions = v3_ca

[dn]
CN = %s

[v3_ca]
basicConstraints = critical,CA:TRUE
keyUsage = critical,keyCertSign,cRLSign
subjectKeyIdentifier = hash
"""

_SERVER_CONFIG = """\
[req]
distinguished_name = dn
prompt = no

[dn]
CN = 127.0.0.1
"""

_SERVER_EXT = """\
[server]
basicConstraints = critical,CA:FALSE
keyUsage = critical,digitalSignature,keyEncipherment
extendedKeyUsage = serverAuth
subjectAltName = IP:127.0.0.1,DNS:localhost
subjectKeyIdentifier = hash
authorityKeyIdentifier = keyid,issuer
"""


def _openssl(*args: str, cwd: str) -> None:
    proc = subprocess.run(
        ["openssl", *args],
        cwd=cwd,
        stdin=subprocess.DEVNULL,
        stdout=subprocess.PIPE,
        stderr=subprocess.PIPE,
        timeout=60,
        env={**os.environ, "OPENSSL_CONF": os.devnull},
    )
    if proc.returncode != 0:
        raise RuntimeError(
            "openssl %s failed (%d): %s"
            % (" ".join(args), proc.returncode, proc.stderr.decode(errors="replace"))
        )


def _make_ca_and_cert_in(d: str, ca_name: str) -> tuple[str, str, str]:
    os.makedirs(d, exist_ok=True)
    with open(os.path.join(d, "ca.cnf"), "w") as f:
        f.write(_CA_CONFIG % ca_name)
    with open(os.path.join(d, "server.cnf"), "w") as f:
        f.write(_SERVER_CONFIG)
    with open(os.path.join(d, "server-ext.cnf"), "w") as f:
        f.write(_SERVER_EXT)
    ec = ["-algorithm", "EC", "-pkeyopt", "ec_paramgen_curve:prime256v1"]
    _openssl("genpkey", *ec, "-out", "ca-key.pem", cwd=d)
    _openssl("req", "-config", "ca.cnf", "-new", "-x509", "-key", "ca-key.pem",
             "-sha256", "-days", "3650", "-out", "ca.pem", cwd=d)
    _openssl("genpkey", *ec, "-out", "server-key.pem", cwd=d)
    _openssl("req", "-config", "server.cnf", "-new", "-key", "server-key.pem",
             "-out", "server.csr", cwd=d)
    _openssl("x509", "-req", "-in", "server.csr", "-CA", "ca.pem", "-CAkey", "ca-key.pem",
             "-CAcreateserial", "-days", "825", "-sha256", "-extfile", "server-ext.cnf",
             "-extensions", "server", "-out", "server.pem", cwd=d)
    return (
        os.path.join(d, "ca.pem"),
        os.path.join(d, "server.pem"),
        os.path.join(d, "server-key.pem"),
    )


def make_ca_and_cert(directory: Optional[str] = None) -> tuple[str, str, str]:
    """Makes a test CA and a server certificate for 127.0.0.1/localhost signed by it.

    Gives (ca_file, cert_file, key_file), all PEM. The first call of the process makes them
    (in `directory`, or in a temporary folder removed at exit); later calls give the same
    files again, whatever `directory` they name.
    """
    global _cert_cache, _cert_tmpdir
    with _cert_lock:
        if _cert_cache is not None and all(os.path.exists(p) for p in _cert_cache):
            return _cert_cache
        if directory is None:
            if _cert_tmpdir is None:
                _cert_tmpdir = tempfile.mkdtemp(prefix="gagfetch-certs-")
                atexit.register(shutil.rmtree, _cert_tmpdir, True)
            directory = _cert_tmpdir
        _cert_cache = _make_ca_and_cert_in(directory, "gagfetch test CA")
        return _cert_cache


def make_other_ca_and_cert(directory: str) -> tuple[str, str, str]:
    """A second, unrelated CA and a server certificate signed by it, made afresh in
    `directory`; for a FakeService(cert=...) that the test CA does not vouch for."""
    return _make_ca_and_cert_in(directory, "gagfetch other test CA")


# ---------------------------------------------------------------------------------------------
# Requests and responses

@dataclass
class RecordedRequest:
    """One request as it arrived. `headers` keeps names, values, order and duplicates."""

    method: str
    target: str  # the request target exactly as on the request line
    path: str  # the target without scheme, authority and query
    query: str  # the raw text after the first "?" ("" when there is none)
    headers: list  # [(name, value), ...] in the order received
    body: bytes
    time: float  # time.monotonic() when the request head had been read
    version: str = "HTTP/1.1"
    authority: Optional[str] = None  # host[:port] of an absolute-form target
    connection_id: int = 0  # which accepted connection carried the request
    has_query: bool = False  # whether the target holds a "?" at all
    dropped: bool = False  # the service closed the connection instead of answering

    def header(self, name: str, default: Optional[str] = None) -> Optional[str]:
        """The first value of header `name` (case-insensitive)."""
        lname = name.lower()
        for n, v in self.headers:
            if n.lower() == lname:
                return v
        return default

    def header_values(self, name: str) -> list:
        lname = name.lower()
        return [v for n, v in self.headers if n.lower() == lname]

    def header_names(self) -> list:
        return [n for n, _ in self.headers]

    def form(self) -> list:
        """The body as "&"-separated key=value pairs, NOT percent-decoded, in order."""
        return parse_form(self.body.decode("utf-8", errors="replace"))

    def form_dict(self) -> dict:
        return dict(self.form())

    def json(self):
        return json.loads(self.body)


def parse_form(text: str) -> list:
    pairs = []
    if text == "":
        return pairs
    for item in text.split("&"):
        key, sep, value = item.partition("=")
        pairs.append((key, value if sep else ""))
    return pairs


BodyType = Union[bytes, str, dict, list, None]


class Response:
    """A canned response.

    body: bytes as is; str as UTF-8; dict/list as JSON (Content-Type application/json).
    headers: extra (name, value) pairs, sent in order after the status line. A Content-Type or
      Content-Length given here replaces the one the server would add (so a test can declare a
      wrong length).
    gzip: compress the body and send Content-Encoding: gzip.
    fault: None, or one of
      "reset"        headers with the full length, `fault_arg` body bytes (default half), then
                     an abortive close (RST);
      "close_early"  the same with an ordinary close;
      "stall"        headers and `fault_arg` body bytes (default half), then nothing for the
                     service's `stall_seconds` (or this response's), then close;
      "drip"         the whole body in chunks of `fault_arg` bytes (default 16), `drip_delay`
                     seconds apart, the total time bounded;
      "no_response"  read the request, send nothing for `stall_seconds`, then close;
      "no_length"    no Content-Length: the body ends when the connection closes;
      "chunked"      Transfer-Encoding: chunked, chunks of `fault_arg` bytes (default 1024);
      "trickle"      headers with the full length, then one body byte every `drip_delay`
                     seconds (default TRICKLE_DELAY), so that the transfer never falls silent
                     for long; after MAX_STALL_SECONDS the connection is closed;
      "invalid_json" the body is replaced by text that is not JSON.
    delay: seconds to wait before anything is sent.
    after: bytes sent on the connection once the response is complete, in a write of their own
      and as if part of no response (a stray line break, a whole unasked-for response); the
      connection stays open.
    """

    FAULTS = ("reset", "close_early", "stall", "drip", "no_response", "no_length", "chunked",
              "invalid_json", "trickle")

    def __init__(self, status: int = 200, body: BodyType = b"", headers: Optional[Iterable] = None,
                 gzip: bool = False, fault: Optional[str] = None, fault_arg: Optional[int] = None,
                 delay: float = 0.0, stall_seconds: Optional[float] = None,
                 drip_delay: Optional[float] = None, reason: Optional[str] = None,
                 after: bytes = b""):
        if fault is not None and fault not in self.FAULTS:
            raise ValueError("unknown fault %r" % (fault,))
        self.status = status
        self.body = body
        self.headers = list(headers or [])
        self.gzip = gzip
        self.fault = fault
        self.fault_arg = fault_arg
        self.delay = delay
        self.stall_seconds = stall_seconds
        self.drip_delay = drip_delay
        self.reason = reason
        self.after = bytes(after)

    @classmethod
    def json(cls, obj, status: int = 200, **kw) -> "Response":
        return cls(status=status, body=obj, **kw)

    @classmethod
    def invalid_json(cls, status: int = 200, **kw) -> "Response":
        return cls(status=status, body=INVALID_JSON, **kw)

    def encoded(self) -> tuple[bytes, list]:
        """The body bytes as sent and the full header list."""
        body = self.body
        default_type = "application/octet-stream"
        if self.fault == "invalid_json":
            body = INVALID_JSON
        if body is None:
            data = b""
        elif isinstance(body, (dict, list)):
            data = json.dumps(body, ensure_ascii=False).encode("utf-8")
            default_type = "application/json"
        elif isinstance(body, str):
            data = body.encode("utf-8")
            default_type = "text/plain; charset=utf-8"
        else:
            data = bytes(body)
        headers = list(self.headers)
        names = {n.lower() for n, _ in headers}
        if self.gzip:
            data = gzip_module.compress(data)
            if "content-encoding" not in names:
                headers.append(("Content-Encoding", "gzip"))
        if "content-type" not in names:
            headers.insert(0, ("Content-Type", default_type))
        return data, headers

    def __repr__(self) -> str:
        return "Response(status=%r, fault=%r)" % (self.status, self.fault)


Responder = Union[Response, dict, list, str, bytes, Callable[[RecordedRequest], object]]


def _as_response(value) -> Response:
    if isinstance(value, Response):
        return value
    if isinstance(value, (dict, list, str, bytes)):
        return Response(200, value)
    raise TypeError("a responder gave %r, not a Response" % (value,))


def _split_target(target: str) -> tuple[str, str, Optional[str], bool]:
    """(path, query, authority, has_query) of a request target, origin or absolute form."""
    authority = None
    rest = target
    lower = target.lower()
    for scheme in ("https://", "http://"):
        if lower.startswith(scheme):
            after = target[len(scheme):]
            cut = len(after)
            for ch in "/?#":
                i = after.find(ch)
                if i != -1:
                    cut = min(cut, i)
            authority = after[:cut]
            rest = after[cut:]
            if not rest.startswith("/"):
                rest = "/" + rest
            break
    path, sep, query = rest.partition("?")
    return path, query, authority, bool(sep)


# ---------------------------------------------------------------------------------------------
# The server

class _Handler(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"
    server_version = "FakeGag/1.0"
    sys_version = ""
    timeout = HANDLER_IDLE_TIMEOUT
    # Bigger than anything the program sends; headers beyond http.server's own limit of 100
    # are refused by it with 431.
    server: "_TLSServer"

    def log_message(self, format, *args):  # noqa: A002 - http.server's signature
        pass

    def handle(self):
        svc = self.server.service
        try:
            self.request.do_handshake()
        except (ssl.SSLError, OSError) as e:
            svc._note_tls_error(e)
            self.close_connection = True
            return
        try:
            super().handle()
        except (OSError, ValueError):  # resets, timeouts, TLS errors, aborted writers
            self.close_connection = True

    # -- kept connections (HTTP/1.1 keep-alive is on unless a response closes)

    def handle_one_request(self):
        # Clients here send one request at a time and wait for its answer, so nothing of the
        # next request is buffered in the reader when this runs.
        policy = self.server.service._kept_close
        if policy is not None and self._answered:
            how, when = policy
            if when == "answer":
                self._close_kept(how)
                return
            self._drop_with = how
        super().handle_one_request()

    def _close_kept(self, how: str):
        self.close_connection = True
        if how == "reset":
            self._abort()
        elif how == "close_notify":
            try:
                # Sends the alert without waiting for the client's own, which never comes from
                # an idle client.
                self.request.settimeout(0)
                self.request.unwrap()
            except (ssl.SSLError, OSError, ValueError):
                pass
        # "fin": the server's ordinary close after the handler, a plain TCP close.

    def _dispatch(self):
        svc = self.server.service
        raw = self.raw_requestline.decode("iso-8859-1").rstrip("\r\n")
        parts = raw.split()
        target = parts[1] if len(parts) >= 2 else ""
        version = parts[2] if len(parts) >= 3 else "HTTP/0.9"
        head_time = time.monotonic()
        body = self._read_body()
        if body is None:
            return
        path, query, authority, has_query = _split_target(target)
        req = RecordedRequest(
            method=self.command, target=target, path=path, query=query,
            headers=[(n, v) for n, v in self.headers._headers], body=body, time=head_time,
            version=version, authority=authority, connection_id=self._conn_id,
            has_query=has_query, dropped=self._drop_with is not None,
        )
        svc._record(req)
        if self._drop_with is not None:
            self._close_kept(self._drop_with)
            return
        self._answered += 1
        try:
            response = svc._respond(req)
        except Exception as e:  # a broken responder is a test bug: answer 500 and keep it
            svc._note_error(e)
            response = Response(500, {"error": "responder failed: %r" % (e,)})
        self._send(response, req)

    do_GET = do_POST = do_PUT = do_DELETE = do_HEAD = do_PATCH = do_OPTIONS = _dispatch

    def _read_body(self) -> Optional[bytes]:
        te = (self.headers.get("Transfer-Encoding") or "").lower()
        if "chunked" in te:
            chunks = []
            total = 0
            for _ in range(100000):
                line = self.rfile.readline(1024)
                if not line:
                    return None
                size = int(line.split(b";")[0].strip() or b"0", 16)
                if size == 0:
                    for _ in range(100):  # trailers up to the blank line
                        t = self.rfile.readline(8192)
                        if t in (b"\r\n", b"\n", b""):
                            break
                    break
                total += size
                if total > MAX_BODY_BYTES:
                    self.close_connection = True
                    return None
                chunks.append(self.rfile.read(size))
                self.rfile.readline(16)
            return b"".join(chunks)
        length = self.headers.get("Content-Length")
        if length is None:
            return b""
        try:
            n = int(length)
        except ValueError:
            self.close_connection = True
            return None
        if n < 0 or n > MAX_BODY_BYTES:
            self.close_connection = True
            return None
        data = self.rfile.read(n)
        if len(data) != n:
            self.close_connection = True
            return None
        return data

    # -- sending

    def _send(self, response: Response, req: RecordedRequest):
        svc = self.server.service
        stop = svc._stop_event
        if response.delay and stop.wait(min(response.delay, MAX_STALL_SECONDS)):
            self.close_connection = True
            return
        fault = response.fault
        stall_seconds = min(
            response.stall_seconds if response.stall_seconds is not None else svc.stall_seconds,
            MAX_STALL_SECONDS)

        if fault == "no_response":
            self.close_connection = True
            stop.wait(stall_seconds)
            return

        data, headers = response.encoded()
        if req.method == "HEAD":
            payload = b""
        else:
            payload = data
        names = {n.lower() for n, _ in headers}
        closing = self.close_connection or fault in ("reset", "close_early", "stall", "no_length",
                                                     "trickle")
        if fault == "chunked":
            headers.append(("Transfer-Encoding", "chunked"))
        elif fault != "no_length" and "content-length" not in names:
            headers.append(("Content-Length", str(len(data))))
        if closing and "connection" not in names:
            headers.append(("Connection", "close"))
        if closing:
            self.close_connection = True

        reason = response.reason
        if reason is None:
            try:
                reason = http.HTTPStatus(response.status).phrase
            except ValueError:
                reason = "Unknown"
        head = ["HTTP/1.1 %d %s\r\n" % (response.status, reason)]
        head += ["%s: %s\r\n" % (n, v) for n, v in headers]
        head.append("\r\n")
        out = self.wfile
        prefix = svc._kept_prefix
        if prefix and self._answered > 1:
            out.write(prefix)
        out.write("".join(head).encode("iso-8859-1"))

        if fault in ("reset", "close_early", "stall"):
            n = response.fault_arg if response.fault_arg is not None else len(payload) // 2
            out.write(payload[:max(0, n)])
            if fault == "stall":
                stop.wait(stall_seconds)
            elif fault == "reset":
                stop.wait(0.1)  # let the client take in what was sent before the reset
                self._abort()
            return
        if fault == "drip":
            chunk = max(1, response.fault_arg or 16)
            delay = response.drip_delay if response.drip_delay is not None else svc.drip_delay
            pieces = max(1, -(-len(payload) // chunk))
            if delay > 0 and pieces * delay > MAX_DRIP_SECONDS:
                pieces = max(1, int(MAX_DRIP_SECONDS / delay))
                chunk = -(-len(payload) // pieces)
            for i in range(0, len(payload), chunk):
                if i and stop.wait(delay):
                    self.close_connection = True
                    return
                out.write(payload[i:i + chunk])
            return
        if fault == "trickle":
            delay = response.drip_delay if response.drip_delay is not None else TRICKLE_DELAY
            deadline = time.monotonic() + MAX_STALL_SECONDS
            for i in range(len(payload)):
                if i and (stop.wait(delay) or time.monotonic() > deadline):
                    return
                out.write(payload[i:i + 1])
            return
        if fault == "chunked":
            size = max(1, response.fault_arg or 1024)
            for i in range(0, len(payload), size):
                piece = payload[i:i + size]
                out.write(b"%x\r\n%s\r\n" % (len(piece), piece))
            out.write(b"0\r\n\r\n")
            return
        out.write(payload)
        if response.after:
            out.write(response.after)

    def _abort(self):
        """Closes the connection with RST instead of FIN."""
        self.close_connection = True
        conn = self.connection
        try:
            conn.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
        except OSError:
            pass
        # The makefile() objects hold references to the socket; drop them so close() is real.
        for f in (self.rfile, self.wfile):
            try:
                f.close()
            except OSError:
                pass
        try:
            conn.close()
        except OSError:
            pass

    def setup(self):
        super().setup()
        self._conn_id = self.server.service._conn_opened(self.connection)
        self._answered = 0  # requests answered on this connection
        self._drop_with = None  # how to close instead of answering the request being read

    def finish(self):
        try:
            super().finish()
        except OSError:
            pass
        finally:
            self.server.service._conn_closed(self._conn_id)


class _TLSServer(ThreadingHTTPServer):
    daemon_threads = True
    block_on_close = False
    allow_reuse_address = True
    request_queue_size = 64

    def __init__(self, service: "FakeService", context: ssl.SSLContext):
        self.service = service
        self.ssl_context = context
        self._handler_threads: set = set()
        self._threads_lock = threading.Lock()
        super().__init__(("127.0.0.1", 0), _Handler)

    def get_request(self):
        sock, addr = self.socket.accept()
        # The handshake is done on the handler's thread, so a slow client cannot hold up accept.
        return self.ssl_context.wrap_socket(sock, server_side=True,
                                            do_handshake_on_connect=False), addr

    def process_request(self, request, client_address):
        t = threading.Thread(target=self._run_request, args=(request, client_address),
                             daemon=True, name="fake-service-conn")
        with self._threads_lock:
            self._handler_threads.add(t)
        t.start()

    def _run_request(self, request, client_address):
        try:
            self.process_request_thread(request, client_address)
        finally:
            with self._threads_lock:
                self._handler_threads.discard(threading.current_thread())

    def handle_error(self, request, client_address):
        self.service._note_error(sys.exc_info()[1])

    def live_threads(self) -> list:
        with self._threads_lock:
            return list(self._handler_threads)


class Feed:
    """The posts list of FakeService.feed; see there."""

    PREFIX = "after="

    def __init__(self, service: "FakeService", path: str, posts: list, page_size: int):
        if page_size < 1:
            raise ValueError("page_size must be at least 1")
        self.service = service
        self.path = path
        self.posts = posts
        self.page_size = page_size
        # query -> Response (or a list of them, used up one per request; the page itself
        # answers once the list is empty): a failed page, for instance.
        self.faults: dict = {}
        # query -> post id: the page that `query` gives names the page after that post as its
        # next page, whatever follows it (see loop_back).
        self.next_after: dict = {}
        self._lock = threading.Lock()

    @classmethod
    def cursor_after(cls, post_id: str) -> str:
        """The query that asks for the page after post `post_id`, as the program sends it."""
        return cls.PREFIX + post_id

    def page_of(self, query: str) -> Optional[dict]:
        """The page that `query` gives now, or None for a query that names no post."""
        posts = list(self.posts)
        if query == "":
            start = 0
        elif query.startswith(self.PREFIX):
            wanted = urllib.parse.unquote(query[len(self.PREFIX):])
            ids = [str(p.get("id")) for p in posts]
            if wanted not in ids:
                return None
            start = ids.index(wanted) + 1
        else:
            return None
        page = posts[start:start + self.page_size]
        cursor = None
        if start + self.page_size < len(posts) and page:
            cursor = urllib.parse.quote(self.PREFIX + str(page[-1].get("id")), safe="")
        if query in self.next_after:
            cursor = urllib.parse.quote(self.PREFIX + self.next_after[query], safe="")
        return posts_page(page, cursor)

    def add_at_top(self, posts: list) -> None:
        """New posts at the top of the list, in the order given, as the service shows posts
        that arrived since the last look. Cursors stay good: they name posts."""
        with self._lock:
            self.posts[:0] = list(posts)

    def remove(self, post_id: str) -> dict:
        """Deletes post `post_id` from the list, as a post deleted on the service: the query
        "after=<post_id>" (a cursor handed out earlier) answers 404 from now on. Gives the post."""
        with self._lock:
            for i, post in enumerate(self.posts):
                if str(post.get("id")) == post_id:
                    return self.posts.pop(i)
        raise KeyError("no post %r in the list" % (post_id,))

    def loop_back(self, query: str, post_id: str) -> None:
        """The page that `query` gives carries, as its nextCursor, the cursor of the page after
        post `post_id` (a page listed before, for a service that sends a client round in a
        loop), instead of its own."""
        with self._lock:
            self.next_after[query] = post_id

    def respond(self, req: RecordedRequest) -> Response:
        with self._lock:
            fault = self.faults.get(req.query)
            if isinstance(fault, list):
                fault = fault.pop(0) if fault else None
            if fault is not None:
                return _as_response(fault)
            page = self.page_of(req.query)
        if page is None:
            return Response(404, {"error": "unknown cursor", "cursor": req.query})
        return Response.json(page)

    def queries(self) -> list:
        """The queries of the requests to this list so far, in order of arrival."""
        return [r.query for r in self.service.requests_to(self.path)]


class FakeService:
    """The fake service. Use as a context manager, or call start() and stop()."""

    def __init__(self, stall_seconds: float = 30.0, drip_delay: float = 0.05,
                 cert: Optional[tuple] = None):
        """`cert`: (ca_file, cert_file, key_file) to serve with instead of the test CA's."""
        self.stall_seconds = stall_seconds
        self.drip_delay = drip_delay
        self.requests: list = []
        self.errors: list = []  # exceptions raised by responders or the server itself
        self.tls_errors: list = []  # failed handshakes (e.g. a client that rejects the cert)
        self.connections_accepted = 0
        self.connections_open = 0
        self.max_connections_open = 0
        self._kept_close: Optional[tuple] = None  # (how, when) of close_kept_connections
        self._kept_prefix = b""  # of prefix_kept_answers
        self._routes: dict = {}
        self._lock = threading.Lock()
        self._cond = threading.Condition(self._lock)
        self._stop_event = threading.Event()
        self._open_socks: dict = {}
        self._server: Optional[_TLSServer] = None
        self._thread: Optional[threading.Thread] = None
        self.ca_file, self.cert_file, self.key_file = cert or make_ca_and_cert()
        self.port = 0
        self.host = ""
        self.base = ""

    # -- lifecycle

    def start(self) -> "FakeService":
        if self._server is not None:
            return self
        ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        ctx.load_cert_chain(self.cert_file, self.key_file)
        ctx.set_alpn_protocols(["http/1.1"])
        self._stop_event.clear()
        self._server = _TLSServer(self, ctx)
        self.port = self._server.server_address[1]
        self.host = "127.0.0.1:%d" % self.port
        self.base = "https://" + self.host
        self._thread = threading.Thread(target=self._server.serve_forever,
                                        kwargs={"poll_interval": 0.05}, daemon=True,
                                        name="fake-service")
        self._thread.start()
        return self

    def stop(self, timeout: float = 5.0) -> None:
        """Stops serving, wakes stalled handlers and drops open connections; bounded in time."""
        server = self._server
        if server is None:
            return
        self._stop_event.set()
        server.shutdown()
        server.server_close()
        with self._lock:
            socks = list(self._open_socks.values())
        for s in socks:
            try:
                # The plain socket's shutdown: no TLS alert, just wake any blocked read.
                socket.socket.shutdown(s, socket.SHUT_RDWR)
            except OSError:
                pass
        deadline = time.monotonic() + timeout
        for t in server.live_threads():
            t.join(max(0.0, deadline - time.monotonic()))
        if self._thread is not None:
            self._thread.join(max(0.0, deadline - time.monotonic()))
        self._server = None
        self._thread = None

    def __enter__(self) -> "FakeService":
        return self.start()

    def __exit__(self, *exc) -> None:
        self.stop()

    # -- registration

    def route(self, method: str, path: str, responder: Responder) -> None:
        """Answers `method` `path` (no query) with a Response, or with what callable(req)
        gives; a dict, list, str or bytes in either place is sent with status 200."""
        with self._lock:
            self._routes[(method.upper(), path)] = responder

    CLOSE_HOW = ("fin", "close_notify", "reset")
    CLOSE_WHEN = ("answer", "request")

    def close_kept_connections(self, how: str = "fin", when: str = "answer") -> None:
        """From now on no connection serves more than one request, though no response says
        "Connection: close": what a client that keeps connections meets when the server has
        closed one of them while it was idle.

        when: "answer"   the connection is closed right after its first answer;
              "request"  it is closed when the next request has arrived on it, which is recorded
                         (dropped=True) but never answered: the client's request crossed the
                         server's close.
        how:  "fin"          a plain TCP close, no TLS alert;
              "close_notify" a TLS close alert, then the TCP close;
              "reset"        an abortive close (RST); only with "request", since a reset right
                             after the answer can destroy the answer in the client's buffers.
        """
        if how not in self.CLOSE_HOW or when not in self.CLOSE_WHEN or (how, when) == ("reset", "answer"):
            raise ValueError("unsupported close %r/%r" % (how, when))
        with self._lock:
            self._kept_close = (how, when)

    def prefix_kept_answers(self, data: bytes) -> None:
        """From now on every answer on a connection after its first is preceded by `data` (a
        stray line break, say): what a client reads there when the server sent bytes after an
        earlier answer that reached the client only once its next request was out. The first
        answer of a connection stays clean."""
        with self._lock:
            self._kept_prefix = bytes(data)

    def unroute(self, method: str, path: str) -> None:
        with self._lock:
            self._routes.pop((method.upper(), path), None)

    def posts_pages(self, path: str, pages: dict) -> None:
        """A posts list endpoint, GET and POST alike: `pages` maps the raw query (the cursor
        exactly as received; "" for the first page) to a Response or a dict sent as JSON."""
        pages = dict(pages)

        def respond(req: RecordedRequest) -> Response:
            if req.query in pages:
                return _as_response(pages[req.query])
            return Response(404, {"error": "unknown cursor", "cursor": req.query})

        self.route("GET", path, respond)
        self.route("POST", path, respond)

    def feed(self, path: str, posts: list, page_size: int) -> "Feed":
        """A posts list endpoint (GET and POST alike) whose cursors name a post, as the real
        service's do, so that they stay good while new posts arrive at the top.

        `posts` is kept, not copied: the test may insert posts at its front (or anywhere)
        between requests. The first page (empty query) gives the first `page_size` posts; the
        query "after=<id>" gives the `page_size` posts that follow post <id>. A page with posts
        after it carries nextCursor "after%3D<id>" (percent-encoded, as the service sends it),
        <id> being its last post's; the last page has none. A query naming no post of the list
        gets 404. Gives the Feed, whose `faults` answer chosen queries differently; its
        add_at_top, remove and loop_back change the list as the real service does."""
        feed = Feed(self, path, posts, page_size)
        self.route("GET", path, feed.respond)
        self.route("POST", path, feed.respond)
        return feed

    def comment_pages(self, pages: dict, path: str = "/v2/comment-list.json") -> None:
        """The comment list endpoint (POST): `pages` maps the raw value of the form field
        `next` ("" when the body has none) to a Response or a dict sent as JSON."""
        pages = dict(pages)

        def respond(req: RecordedRequest) -> Response:
            form = dict(req.form())
            key = form.get("next", "")
            if key in pages:
                return _as_response(pages[key])
            return Response(404, {"error": "unknown next", "next": key})

        self.route("POST", path, respond)

    def add_media(self, path: str, data: bytes, status: int = 200,
                  headers: Optional[Iterable] = None, failures: int = 0,
                  failure: Optional[Response] = None, **fault) -> str:
        """Serves GET `path` with `data`; `fault`, `fault_arg`, `gzip`, `delay`... as for
        Response. Gives the media address.

        failures: the first `failures` requests of `path` get `failure` instead (default a
          503), the later ones `data`: a medium that the service fails to serve for a while
          and then serves again. Adding `path` again starts afresh."""
        hdrs = [("Content-Type", "application/octet-stream")] + list(headers or [])
        served = Response(status, bytes(data), headers=hdrs, **fault)
        if failures <= 0:
            self.route("GET", path, served)
        else:
            failed = failure if failure is not None else Response(503, {"error": "try later"})
            left = [failures]
            lock = threading.Lock()

            def respond(req: RecordedRequest) -> Response:
                with lock:
                    if left[0] > 0:
                        left[0] -= 1
                        return failed
                return served

            self.route("GET", path, respond)
        return self.media_url(path)

    def media_url(self, path: str) -> str:
        if not path.startswith("/"):
            path = "/" + path
        return self.base + path

    url = media_url

    # -- what arrived

    def requests_to(self, path: str, method: Optional[str] = None) -> list:
        with self._lock:
            return [r for r in self.requests
                    if r.path == path and (method is None or r.method == method.upper())]

    def wait_for_requests(self, path: Optional[str], count: int, timeout: float = 10.0) -> list:
        """Waits until `count` requests to `path` (any path when None) have arrived."""
        deadline = time.monotonic() + timeout
        with self._cond:
            while True:
                got = [r for r in self.requests if path is None or r.path == path]
                if len(got) >= count:
                    return got
                left = deadline - time.monotonic()
                if left <= 0:
                    raise AssertionError("waited %.1fs for %d requests to %s, got %d: %r"
                                         % (timeout, count, path, len(got),
                                            [r.target for r in self.requests]))
                self._cond.wait(min(left, 0.5))

    def clear_requests(self) -> None:
        with self._lock:
            self.requests.clear()

    # -- called by the handlers

    def _respond(self, req: RecordedRequest) -> Response:
        with self._lock:
            responder = self._routes.get((req.method, req.path))
        if responder is None:
            return Response(404, {"error": "no route", "method": req.method, "path": req.path})
        if callable(responder):
            return _as_response(responder(req))
        return _as_response(responder)

    def _record(self, req: RecordedRequest) -> None:
        with self._cond:
            self.requests.append(req)
            self._cond.notify_all()

    def _conn_opened(self, sock) -> int:
        with self._lock:
            self.connections_accepted += 1
            self.connections_open += 1
            self.max_connections_open = max(self.max_connections_open, self.connections_open)
            cid = self.connections_accepted
            self._open_socks[cid] = sock
            return cid

    def _conn_closed(self, cid: int) -> None:
        with self._lock:
            if self._open_socks.pop(cid, None) is not None:
                self.connections_open -= 1

    def _note_error(self, e) -> None:
        with self._lock:
            self.errors.append(e)

    def _note_tls_error(self, e) -> None:
        with self._lock:
            self.tls_errors.append(e)


# ---------------------------------------------------------------------------------------------
# Builders for the service's JSON documents


def make_post(post_id: str, media: dict) -> dict:
    """A post of a posts list; `media` maps media names ("image700", "image460sv") to URLs
    (or to a full entry dict), in the order given."""
    images = {}
    for name, value in media.items():
        images[name] = value if isinstance(value, dict) else {"url": value}
    return {"id": post_id, "images": images}


def posts_page(posts: list, next_cursor: Optional[str] = None) -> dict:
    """A posts list page; `next_cursor` is sent as given (percent-encode it yourself)."""
    data = {"posts": list(posts)}
    if next_cursor is not None:
        data["nextCursor"] = next_cursor
    return {"meta": {"status": "Success"}, "data": data}


def make_comment(*media: dict) -> dict:
    """A comment; each argument maps form names ("image", "imageXLarge", "video") to URLs
    (or to full entries) for one medium."""
    out = []
    for m in media:
        # A text becomes {"url": text}; anything else (an entry, a number, null) goes as is.
        out.append({"imageMetaByType": {k: ({"url": v} if isinstance(v, str) else v)
                                        for k, v in m.items()}})
    return {"media": out}


def comments_page(comments: list, next_text: Optional[str] = None) -> dict:
    payload = {"comments": list(comments)}
    if next_text is not None:
        payload["next"] = next_text
    return {"status": "OK", "payload": payload}

"""A small HTTP proxy for the end-to-end tests: it takes CONNECT requests only, as a client
tunnelling HTTPS through it sends them, records their targets, and relays the bytes both ways.

With `credentials` ("user:password") it wants them as Basic Proxy-Authorization and answers
407 otherwise; the targets in `refuse` get 403 instead of a tunnel.
"""

from __future__ import annotations

import base64
import select
import socket
import threading
from typing import Iterable, Optional


class ConnectProxy:
    def __init__(self, credentials: Optional[str] = None, refuse: Iterable[str] = ()):
        self.credentials = credentials
        self.refuse = set(refuse)
        self.targets: list = []          # "host:port" of every CONNECT, in order
        self.authorizations: list = []   # its Proxy-Authorization header, or None
        self._lock = threading.Lock()
        self._socks: list = []
        self._threads: list = []
        self._listener: Optional[socket.socket] = None
        self.port = 0

    def start(self) -> "ConnectProxy":
        self._listener = socket.socket()
        self._listener.bind(("127.0.0.1", 0))
        self._listener.listen(32)
        self.port = self._listener.getsockname()[1]
        self._spawn(self._accept_loop)
        return self

    def url(self, scheme: str = "http") -> str:
        user = self.credentials + "@" if self.credentials else ""
        return "%s://%s127.0.0.1:%d" % (scheme, user, self.port)

    def seen(self) -> list:
        with self._lock:
            return list(self.targets)

    def stop(self) -> None:
        if self._listener is not None:
            try:
                self._listener.shutdown(socket.SHUT_RDWR)
            except OSError:
                pass
            self._listener.close()
        with self._lock:
            socks = list(self._socks)
        for s in socks:
            try:
                s.close()
            except OSError:
                pass
        for t in self._threads:
            t.join(5)

    # -- inside

    def _spawn(self, target, *args) -> None:
        t = threading.Thread(target=target, args=args, daemon=True, name="connect-proxy")
        self._threads.append(t)
        t.start()

    def _keep(self, s: socket.socket) -> None:
        with self._lock:
            self._socks.append(s)

    def _accept_loop(self) -> None:
        while True:
            try:
                client, _ = self._listener.accept()
            except OSError:
                return
            self._keep(client)
            self._spawn(self._serve, client)

    def _serve(self, client: socket.socket) -> None:
        try:
            head = b""
            while b"\r\n\r\n" not in head:
                chunk = client.recv(4096)
                if not chunk:
                    return
                head += chunk
                if len(head) > 65536:
                    return
            head, rest = head.split(b"\r\n\r\n", 1)
            lines = head.decode("latin-1").split("\r\n")
            method, target, _ = lines[0].split(" ", 2)
            auth = None
            for line in lines[1:]:
                name, _, value = line.partition(":")
                if name.strip().lower() == "proxy-authorization":
                    auth = value.strip()
            with self._lock:
                self.targets.append(target)
                self.authorizations.append(auth)
            if method != "CONNECT":
                client.sendall(b"HTTP/1.1 405 Method Not Allowed\r\nContent-Length: 0\r\n\r\n")
                return
            if self.credentials is not None:
                wanted = "Basic " + base64.b64encode(self.credentials.encode()).decode()
                if auth != wanted:
                    client.sendall(b"HTTP/1.1 407 Proxy Authentication Required\r\n"
                                   b"Proxy-Authenticate: Basic realm=\"test\"\r\nContent-Length: 0\r\n\r\n")
                    return
            if target in self.refuse:
                client.sendall(b"HTTP/1.1 403 Forbidden\r\nContent-Length: 0\r\n\r\n")
                return
            host, _, port = target.rpartition(":")
            upstream = socket.create_connection((host.strip("[]"), int(port)), timeout=10)
            upstream.settimeout(None)
            self._keep(upstream)
            client.sendall(b"HTTP/1.1 200 Connection established\r\n\r\n")
            if rest:
                upstream.sendall(rest)
            self._relay(client, upstream)
        except (OSError, ValueError):
            pass
        finally:
            try:
                client.close()
            except OSError:
                pass

    @staticmethod
    def _relay(a: socket.socket, b: socket.socket) -> None:
        peers = {a: b, b: a}
        try:
            while True:
                ready, _, _ = select.select(list(peers), [], [], 30)
                if not ready:
                    return
                for s in ready:
                    data = s.recv(262144)
                    if not data:
                        return
                    peers[s].sendall(data)
        except OSError:
            pass
        finally:
            b.close()

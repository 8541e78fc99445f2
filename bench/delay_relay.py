#!/usr/bin/env python3
"""A TCP relay that adds a fixed one-way delay, for benchmarks of a distant server on loopback
(this kernel has no netem).

Every connection accepted on 127.0.0.1:LISTEN gets a connection of its own to TARGET. Each
chunk read on one side is written to the other `delay` later, in order; chunks keep flowing
while earlier ones wait, so the delay adds latency without limiting throughput. An end of the
stream and a close travel the same way, a reset as a reset.

The TCP handshake between a client and the relay is over at once on loopback, while on a real
link the client can send its first byte only a round trip after it began to connect. So the
first bytes towards the target also wait for that round trip: a chunk from the client is
delivered at max(read time, accept time + 2 × delay) + delay. A new connection then costs what
it costs on a link with this delay: one round trip for TCP, then TLS and the request on top.

Usage: delay_relay.py --listen PORT --target HOST:PORT --delay-ms D
Prints "ready" on standard output once it listens; SIGTERM or SIGINT ends it.
"""

import argparse
import asyncio
import collections
import signal
import sys

EOF = object()  # end of the stream: half-close the other side
CLOSE = object()  # the connection ended: close the other side
RESET = object()  # the connection was reset: reset the other side


class Direction:
    """What one side has read, on its way to the other side's transport."""

    def __init__(self, loop, delay: float, not_before: float = 0.0):
        self.loop = loop
        self.delay = delay
        self.not_before = not_before  # no delivery before this loop time (the TCP handshake)
        self.queue = collections.deque()  # (due, chunk or marker)
        self.timer = None
        self.out = None  # the transport written to; None until connected
        self.done = False

    def push(self, item) -> None:
        if self.done:
            return
        due = max(self.loop.time(), self.not_before) + self.delay
        self.queue.append((due, item))
        if self.timer is None:  # else the pending timer comes first and takes this one too
            self.flush()

    def connected(self, transport) -> None:
        self.out = transport
        self.flush()

    def flush(self) -> None:
        if self.out is None or self.done:
            return
        if self.timer is not None:
            self.timer.cancel()
            self.timer = None
        now = self.loop.time()
        while self.queue and self.queue[0][0] <= now:
            if not self.deliver(self.queue.popleft()[1]):
                self.drop()
                return
        if self.queue:
            self.timer = self.loop.call_at(self.queue[0][0], self.flush)

    def deliver(self, item) -> bool:
        """Hands one chunk or marker to the other side; gives False once that side is done."""
        out = self.out
        if out.is_closing():
            return False
        if item is CLOSE:
            out.close()  # after what is buffered
            return False
        if item is RESET:
            out.abort()
            return False
        if item is EOF:
            try:
                out.write_eof()
            except OSError:  # the other side is already gone
                out.abort()
                return False
            return True
        out.write(item)
        return True

    def drop(self) -> None:
        """The side written to is gone."""
        self.done = True
        self.queue.clear()
        if self.timer is not None:
            self.timer.cancel()
            self.timer = None


class Side(asyncio.Protocol):
    """One end of a relayed connection: what it reads goes into `forward`, and it is written to
    by `backward`."""

    def __init__(self, forward: Direction, backward: Direction):
        self.forward = forward
        self.backward = backward
        self.peer = None  # the other Side
        self.transport = None

    def connection_made(self, transport):
        self.transport = transport
        self.backward.connected(transport)

    def data_received(self, data):
        self.forward.push(data)

    def eof_received(self):
        self.forward.push(EOF)
        return True  # keep writing the other direction

    def connection_lost(self, exc):
        self.backward.drop()
        self.forward.push(CLOSE if exc is None else RESET)

    # Flow control: a side that cannot take more stops the other side's reading.
    def pause_writing(self):
        if self.peer is not None and self.peer.transport is not None:
            self.peer.transport.pause_reading()

    def resume_writing(self):
        if self.peer is not None and self.peer.transport is not None:
            self.peer.transport.resume_reading()


async def serve(listen: int, target_host: str, target_port: int, delay: float) -> None:
    loop = asyncio.get_running_loop()

    def accepted():
        now = loop.time()
        up = Direction(loop, delay, not_before=now + 2 * delay)
        down = Direction(loop, delay)
        client = Side(forward=up, backward=down)

        async def connect():
            try:
                _, server = await loop.create_connection(lambda: Side(forward=down, backward=up),
                                                         target_host, target_port)
            except OSError:
                down.push(RESET)
                return
            server.peer, client.peer = client, server

        loop.create_task(connect())
        return client

    server = await loop.create_server(accepted, "127.0.0.1", listen, reuse_address=True,
                                      backlog=1024)
    stop = asyncio.Event()
    for sig in (signal.SIGTERM, signal.SIGINT):
        loop.add_signal_handler(sig, stop.set)
    print("ready", flush=True)
    async with server:
        await stop.wait()


def main() -> int:
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--listen", type=int, required=True)
    ap.add_argument("--target", required=True, help="HOST:PORT")
    ap.add_argument("--delay-ms", type=float, required=True)
    args = ap.parse_args()
    host, _, port = args.target.rpartition(":")
    asyncio.run(serve(args.listen, host, int(port), args.delay_ms / 1000.0))
    return 0


if __name__ == "__main__":
    sys.exit(main())

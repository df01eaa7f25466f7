"""A slow stand-in for Discord's users endpoint, for the benchmark's landing burst.

    slow_discord.py [--delay=1.0] [--processes=4] [--seconds=600]

Serves plain HTTP/1.1 on 127.0.0.1 at a free port and prints "listening port=P" once it takes
connections. Every GET /api/v10/users/ID is answered DELAY seconds after its head arrived, with
status 200 and a small profile of ID as JSON; any other request gets 404 at once. Connections
are kept alive and may carry one request after another.

Each of PROCESSES processes runs one asyncio event loop on a listening socket of its own, all
bound to the one port (SO_REUSEPORT), so the kernel spreads the connections evenly and no single
Python loop becomes the bottleneck of a burst. A waiting lookup is one timer entry, not a thread,
so thousands of lookups can wait at the same moment and each is still answered DELAY seconds
after it came. The program stops after SECONDS, or on SIGTERM or SIGINT, and prints
    served=N most_waiting=M
(lookups answered by all processes, and the most that were waiting at once) before it exits.
"""
import asyncio
import json
import multiprocessing
import os
import signal
import socket
import sys
import time

USERS_PATH = b"/api/v10/users/"
# More than the bench's largest burst; the kernel caps it at net.core.somaxconn.
BACKLOG = 16384
# A request head longer than this is no client of ours: the connection is closed.
MAX_HEAD_BYTES = 64 * 1024
# How long the first process waits for the others to go when it stops.
STOP_SECONDS = 10


class Counters:
    """The lookups served, waiting now, and most waiting at once, over all processes."""

    SERVED, WAITING, MOST_WAITING = range(3)

    def __init__(self):
        self.lock = multiprocessing.Lock()
        self.values = multiprocessing.RawArray("q", 3)

    def arrived(self):
        with self.lock:
            self.values[self.WAITING] += 1
            self.values[self.MOST_WAITING] = max(self.values[self.MOST_WAITING],
                                                 self.values[self.WAITING])

    def left(self, answered):
        with self.lock:
            self.values[self.WAITING] -= 1
            self.values[self.SERVED] += 1 if answered else 0

    def report(self):
        with self.lock:
            return (f"served={self.values[self.SERVED]} "
                    f"most_waiting={self.values[self.MOST_WAITING]}")


def json_answer(status_line, body):
    return (b"HTTP/1.1 " + status_line + b"\r\nContent-Type: application/json\r\n"
            b"Content-Length: " + str(len(body)).encode() + b"\r\n\r\n" + body)


def profile_answer(discord_id):
    return json_answer(b"200 OK", json.dumps({
        "id": discord_id,
        "username": "member " + discord_id[-6:],
        "avatar": "a" * 32,
        "discriminator": "0",
        "public_flags": 0,
    }, separators=(",", ":")).encode())


NOT_FOUND = json_answer(b"404 Not Found", b'{"message":"404: Not Found","code":0}')


class Lookup(asyncio.Protocol):
    """One client connection: its requests are answered in the order they came."""

    def __init__(self, loop, delay, counters):
        self.loop = loop
        self.delay = delay
        self.counters = counters
        self.transport = None
        self.buffer = b""
        # Bytes of a request body still to skip.
        self.skip = 0
        # An answer is due; requests that arrive meanwhile wait in buffer.
        self.busy = False

    def connection_made(self, transport):
        self.transport = transport

    def data_received(self, data):
        self.buffer += data
        self.next_request()

    def connection_lost(self, exc):
        self.transport = None

    def next_request(self):
        if self.busy or self.transport is None:
            return
        if self.skip:
            dropped = min(self.skip, len(self.buffer))
            self.buffer = self.buffer[dropped:]
            self.skip -= dropped
            if self.skip:
                return
        end = self.buffer.find(b"\r\n\r\n")
        if end < 0:
            if len(self.buffer) > MAX_HEAD_BYTES:
                self.transport.close()
            return
        head, self.buffer = self.buffer[:end], self.buffer[end + 4:]
        lines = head.split(b"\r\n")
        parts = lines[0].split(b" ")
        for line in lines[1:]:
            name, _, value = line.partition(b":")
            if name.strip().lower() == b"content-length" and value.strip().isdigit():
                self.skip = int(value.strip())
        if len(parts) != 3 or not parts[1].startswith(USERS_PATH):
            self.transport.write(NOT_FOUND)
            self.next_request()
            return
        discord_id = parts[1][len(USERS_PATH):].split(b"?", 1)[0].decode("ascii", "replace")
        self.busy = True
        self.counters.arrived()
        self.loop.call_later(self.delay, self.answer, discord_id)

    def answer(self, discord_id):
        self.busy = False
        self.counters.left(answered=self.transport is not None)
        if self.transport is None:
            return
        self.transport.write(profile_answer(discord_id))
        self.next_request()


def listeners(count):
    """count listening sockets on one free loopback port."""
    sockets = []
    port = 0
    for _ in range(count):
        listener = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        listener.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEPORT, 1)
        listener.bind(("127.0.0.1", port))
        listener.listen(BACKLOG)
        port = listener.getsockname()[1]
        sockets.append(listener)
    return sockets, port


async def serve(listener, delay, seconds, counters):
    """Serves listener until seconds have passed or SIGTERM or SIGINT arrives."""
    loop = asyncio.get_running_loop()
    server = await loop.create_server(lambda: Lookup(loop, delay, counters), sock=listener,
                                      backlog=BACKLOG)
    stop = asyncio.Event()
    for signum in (signal.SIGTERM, signal.SIGINT):
        loop.add_signal_handler(signum, stop.set)
    try:
        await asyncio.wait_for(stop.wait(), seconds)
    except asyncio.TimeoutError:
        pass
    server.close()


def stop_children(children):
    for child in children:
        os.kill(child, signal.SIGTERM)
    deadline = time.monotonic() + STOP_SECONDS
    for child in children:
        while os.waitpid(child, os.WNOHANG) == (0, 0):
            if time.monotonic() > deadline:
                os.kill(child, signal.SIGKILL)
                os.waitpid(child, 0)
                break
            time.sleep(0.05)


def run(delay, processes, seconds):
    sockets, port = listeners(processes)
    counters = Counters()
    children = []
    for index in range(1, processes):
        child = os.fork()
        if child == 0:
            for other, listener in enumerate(sockets):
                if other != index:
                    listener.close()
            try:
                asyncio.run(serve(sockets[index], delay, seconds, counters))
            finally:
                os._exit(0)
        children.append(child)
    for listener in sockets[1:]:
        listener.close()
    print(f"listening port={port}", flush=True)
    try:
        asyncio.run(serve(sockets[0], delay, seconds, counters))
    finally:
        stop_children(children)
    print(counters.report(), flush=True)


def main(argv):
    options = {"delay": "1.0", "processes": "4", "seconds": "600"}
    for argument in argv[1:]:
        name, equals, value = argument.partition("=")
        if not name.startswith("--") or not equals or name[2:] not in options:
            print(__doc__, file=sys.stderr)
            return 2
        options[name[2:]] = value
    run(float(options["delay"]), max(1, int(options["processes"])), float(options["seconds"]))
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))

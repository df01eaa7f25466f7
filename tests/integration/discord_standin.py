"""A local stand-in for Discord's REST API users endpoint, for the integration tests.

It serves plain HTTP on 127.0.0.1 at a free port, from a thread of its own, records every
request it receives (method, path, headers, User-Agent, when it came), and answers
GET /api/v10/users/{id} as the test programmed that ID:

    discord = DiscordStandIn()
    discord.start()
    discord.set_user("123456789012345678", 200, {"id": "42", "username": "Nelly"})
    ... point the service at discord.url ...
    discord.requests[0].headers["Authorization"]
    discord.stop()

An ID that was not programmed gets Discord's own answer for an unknown user (404 with an error
object). Besides answers, an ID can be set to hang (no answer for a bounded number of seconds),
to close the connection without any answer, to break its body off part-way, to send its body
gzip-compressed, to answer only after a delay, or to answer as Discord does when it rate limits
the bot (429 with Retry-After), or as it does when it refuses the bot's token (401 or 403). The
headers of a rate limit bucket come from rate_limit_headers(). asked(ID) counts the requests
received for an ID, most_at_once(ID) the most of them under way at the same time. A client that
hangs up in the middle of a body is no error here. Every wait ends when stop() is called, so a
test never hangs on the stand-in.

profile() builds a users endpoint answer as Discord sends one today: a username, a display name
("global_name", or None), the discriminator "0" of a migrated account or the four-digit tag of a
legacy one, and an avatar hash ("a_..." for an animated one) or None.

The stand-in is Discord's CDN as well (point DISCORD_CDN_URL at url too): it serves
/embed/avatars/N.png (N from 0 to 5) as a PNG of DEFAULT_AVATAR_SIDE pixels, a colour for each N,
and /avatars/ID/HASH.png, and .gif for an animated HASH, at the "size" asked for (128 when none),
the GIF in two frames. A size that is not a power of two from 16 to 4096 gets 400, as on the CDN.
"""

import gzip
import json
import socket
import struct
import threading
import time
import urllib.parse
import zlib
from dataclasses import dataclass, field
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

USERS_PATH = "/api/v10/users/"
# The longest a programmed hang may last, so that a broken test still ends.
MAX_HANG_SECONDS = 60.0
UNKNOWN_USER = {"message": "Unknown User", "code": 10013}
DEFAULT_AVATAR_SIDE = 64
# Discord's default avatars by number: blurple, grey, green, orange, red, pink.
DEFAULT_AVATAR_COLOURS = [(88, 101, 242), (117, 126, 138), (59, 165, 93), (250, 166, 26),
                          (237, 66, 69), (235, 69, 158)]
CDN_SIZES = {2 ** power for power in range(4, 13)}


def profile(discord_id, username, global_name=None, discriminator="0", avatar=None):
    """A users endpoint answer for a member, with the fields Discord gives every user."""
    return {"id": discord_id, "username": username, "global_name": global_name,
            "discriminator": discriminator, "avatar": avatar, "public_flags": 0}


def png(side, rgb):
    """A square PNG of one colour."""
    def part(kind, data):
        return (struct.pack(">I", len(data)) + kind + data +
                struct.pack(">I", zlib.crc32(kind + data) & 0xFFFFFFFF))
    rows = b"".join(b"\x00" + bytes(rgb) * side for _ in range(side))
    return (b"\x89PNG\r\n\x1a\n" + part(b"IHDR", struct.pack(">IIBBBBB", side, side, 8, 2, 0, 0, 0))
            + part(b"IDAT", zlib.compress(rows)) + part(b"IEND", b""))


def animated_gif(side, colours):
    """A square GIF that shows each colour in turn for a fifth of a second, looping."""
    palette = b"".join(bytes(rgb) for rgb in colours) + bytes(3 * (4 - len(colours)))
    frames = b""
    for index in range(len(colours)):
        # LZW codes of 3 bits without compression: a clear code (4) before every two pixels
        # keeps the decoder's table, and so the code width, from growing; 5 ends the frame.
        codes = []
        for pixel in range(side * side):
            if pixel % 2 == 0:
                codes.append(4)
            codes.append(index)
        codes.append(5)
        bits = sum(code << (3 * position) for position, code in enumerate(codes))
        data = bits.to_bytes((3 * len(codes) + 7) // 8, "little")
        blocks = b"".join(bytes([len(data[i:i + 255])]) + data[i:i + 255]
                          for i in range(0, len(data), 255))
        frames += (b"\x21\xf9\x04\x00" + struct.pack("<H", 20) + b"\x00\x00"
                   + b"\x2c" + struct.pack("<HHHH", 0, 0, side, side) + b"\x00"
                   + b"\x02" + blocks + b"\x00")
    return (b"GIF89a" + struct.pack("<HH", side, side) + b"\xf1\x00\x00" + palette
            + b"\x21\xff\x0bNETSCAPE2.0\x03\x01\x00\x00\x00" + frames + b"\x3b")


def cdn_answer(path):
    """(status, content type, body) for path on Discord's CDN, or None for other paths."""
    target, _, query = path.partition("?")
    parts = target.split("/")[1:]
    if parts[:2] == ["embed", "avatars"] and len(parts) == 3:
        number = parts[2].removesuffix(".png")
        if parts[2].endswith(".png") and number.isdigit() and int(number) < 6:
            return 200, "image/png", png(DEFAULT_AVATAR_SIDE,
                                         DEFAULT_AVATAR_COLOURS[int(number)])
        return 404, "text/plain", b"Not found"
    if parts[:1] != ["avatars"]:
        return None
    sizes = urllib.parse.parse_qs(query).get("size", ["128"])
    if len(sizes) != 1 or not sizes[0].isdigit() or int(sizes[0]) not in CDN_SIZES:
        return 400, "text/plain", b"Bad size"
    side = int(sizes[0])
    image_hash, _, kind = parts[-1].rpartition(".")
    if len(parts) != 3 or not image_hash:
        return 404, "text/plain", b"Not found"
    colour = tuple(zlib.crc32(image_hash.encode()).to_bytes(4, "big")[:3])
    if kind == "png":
        return 200, "image/png", png(side, colour)
    if kind == "gif" and image_hash.startswith("a_"):
        return 200, "image/gif", animated_gif(side, [colour, (255, 255, 255)])
    return 415, "text/plain", b"Unsupported format"
# Discord's answers to a bot whose token it refuses.
REFUSED_TOKEN = {401: {"message": "401: Unauthorized", "code": 0},
                 403: {"message": "Missing Access", "code": 50001}}


@dataclass
class Request:
    """One request as the stand-in received it."""

    method: str
    path: str  # the request target as sent, still percent-encoded
    headers: dict  # header name -> value, names as sent; a repeated name keeps its last value
    discord_id: str = None  # the users endpoint's ID, percent-decoded; None for other paths
    user_agent: str = None  # the User-Agent header, None without one
    received_at: float = 0.0  # time.monotonic() when the head had been read


@dataclass
class _Programme:
    status: int = 404
    body: bytes = json.dumps(UNKNOWN_USER).encode()
    headers: dict = field(default_factory=lambda: {"Content-Type": "application/json"})
    hang_seconds: float = 0.0
    delay_seconds: float = 0.0
    close_without_answer: bool = False
    truncate_at: int = None


def rate_limit_headers(remaining, reset_after, limit=5):
    """The headers with which Discord describes a route's rate limit bucket: remaining requests
    of limit, reset in reset_after seconds."""
    return {"Content-Type": "application/json", "X-RateLimit-Limit": str(limit),
            "X-RateLimit-Remaining": str(remaining),
            "X-RateLimit-Reset": "%.3f" % (time.time() + reset_after),
            "X-RateLimit-Reset-After": "%.3f" % reset_after, "X-RateLimit-Bucket": "users"}


def _as_bytes(body):
    if isinstance(body, bytes):
        return body
    if isinstance(body, str):
        return body.encode()
    return json.dumps(body).encode()


class DiscordStandIn:
    """Discord's users endpoint on a loopback port, programmed per Discord ID."""

    def __init__(self):
        self._lock = threading.Lock()
        self._programmes = {}
        self._requests = []
        # Requests under way and the most ever under way at once, by Discord ID.
        self._under_way = {}
        self._most_at_once = {}
        self._stopping = threading.Event()
        self._server = None
        self._thread = None

    # Life cycle.

    def start(self):
        standin = self
        self._stopping.clear()

        class Handler(BaseHTTPRequestHandler):
            protocol_version = "HTTP/1.1"

            def handle(self):
                try:
                    super().handle()
                except OSError:
                    # The client hung up, for example at its own limit of body bytes.
                    pass

            def do_GET(self):
                standin._handle(self)

            do_POST = do_PUT = do_PATCH = do_DELETE = do_HEAD = do_GET

            def log_message(self, format, *args):
                pass

        self._server = ThreadingHTTPServer(("127.0.0.1", 0), Handler)
        self._server.daemon_threads = True
        self._thread = threading.Thread(target=self._server.serve_forever,
                                        kwargs={"poll_interval": 0.05}, daemon=True)
        self._thread.start()
        return self

    def stop(self):
        self._stopping.set()
        if self._server is not None:
            self._server.shutdown()
            self._server.server_close()
            self._thread.join(timeout=10)
            self._server = None

    def __enter__(self):
        return self.start()

    def __exit__(self, *exc):
        self.stop()

    @property
    def url(self):
        """The API base, "http://127.0.0.1:PORT", to which "/api/v10/users/ID" is appended."""
        host, port = self._server.server_address[:2]
        return f"http://{host}:{port}"

    # Programming.

    def set_user(self, discord_id, status=200, body=b"", headers=None, truncate_at=None,
                 compressed=False, delay=0.0):
        """Answers discord_id with status, body (bytes, text, or a value sent as JSON) and
        headers (default: Content-Type application/json). With truncate_at, the answer declares
        the whole body's length but sends only its first truncate_at bytes, then closes. With
        compressed, the body is sent gzip-compressed, with "Content-Encoding: gzip". With delay,
        the answer comes that many seconds (at most MAX_HANG_SECONDS) after the request."""
        body = _as_bytes(body)
        programme = _Programme(status=status, body=body, truncate_at=truncate_at,
                               delay_seconds=min(float(delay), MAX_HANG_SECONDS))
        if headers is not None:
            programme.headers = dict(headers)
        if compressed:
            programme.body = gzip.compress(body, compresslevel=9)
            programme.headers["Content-Encoding"] = "gzip"
        self._program(discord_id, programme)

    def set_rate_limited(self, discord_id, retry_after):
        """Answers discord_id as Discord answers a bot over its rate limit: 429, the header
        Retry-After and the body's "retry_after" both saying retry_after seconds."""
        self.set_user(discord_id, 429,
                      {"message": "You are being rate limited.", "retry_after": retry_after,
                       "global": False},
                      headers={"Content-Type": "application/json",
                               "Retry-After": str(retry_after)})

    def set_refused(self, discord_id, status):
        """Answers discord_id as Discord answers a bot whose token it refuses: status 401 (a
        token that was reset) or 403, with Discord's error object."""
        self.set_user(discord_id, status, REFUSED_TOKEN[status])

    def set_hang(self, discord_id, seconds):
        """Sends nothing for discord_id for seconds (at most MAX_HANG_SECONDS), then closes."""
        self._program(discord_id, _Programme(hang_seconds=min(float(seconds), MAX_HANG_SECONDS)))

    def set_close(self, discord_id):
        """Closes the connection for discord_id without any answer."""
        self._program(discord_id, _Programme(close_without_answer=True))

    def _program(self, discord_id, programme):
        with self._lock:
            self._programmes[discord_id] = programme

    # What was received.

    @property
    def requests(self):
        """The requests received so far, oldest first (a copy)."""
        with self._lock:
            return list(self._requests)

    def asked(self, discord_id):
        """How many requests for discord_id's profile were received so far."""
        with self._lock:
            return sum(1 for request in self._requests if request.discord_id == discord_id)

    def most_at_once(self, discord_id):
        """The most requests for discord_id's profile that were under way at the same time."""
        with self._lock:
            return self._most_at_once.get(discord_id, 0)

    def clear_requests(self):
        with self._lock:
            self._requests.clear()

    # Serving.

    def _handle(self, handler):
        path = handler.path
        discord_id = None
        if path.startswith(USERS_PATH):
            raw_id = path[len(USERS_PATH):].split("?", 1)[0]
            discord_id = urllib.parse.unquote(raw_id, errors="surrogateescape")
        request = Request(method=handler.command, path=path,
                          headers={name: value for name, value in handler.headers.items()},
                          discord_id=discord_id, user_agent=handler.headers.get("User-Agent"),
                          received_at=time.monotonic())
        with self._lock:
            self._requests.append(request)
        image = None if discord_id is not None else cdn_answer(path)
        if image is not None:
            status, content_type, body = image
            handler.send_response(status)
            handler.send_header("Content-Type", content_type)
            handler.send_header("Content-Length", str(len(body)))
            handler.end_headers()
            if handler.command != "HEAD":
                handler.wfile.write(body)
            return
        with self._lock:
            programme = self._programmes.get(discord_id, _Programme())
            under_way = self._under_way.get(discord_id, 0) + 1
            self._under_way[discord_id] = under_way
            self._most_at_once[discord_id] = max(self._most_at_once.get(discord_id, 0), under_way)
        try:
            self._answer(handler, programme)
        finally:
            with self._lock:
                self._under_way[discord_id] -= 1

    def _answer(self, handler, programme):
        if programme.hang_seconds > 0:
            self._stopping.wait(programme.hang_seconds)
            self._close(handler)
            return
        if programme.close_without_answer:
            self._close(handler)
            return
        if programme.delay_seconds > 0:
            self._stopping.wait(programme.delay_seconds)

        body = programme.body
        handler.send_response(programme.status)
        for name, value in programme.headers.items():
            handler.send_header(name, value)
        handler.send_header("Content-Length", str(len(body)))
        if programme.truncate_at is not None:
            handler.send_header("Connection", "close")
        handler.end_headers()
        if handler.command != "HEAD":
            handler.wfile.write(body if programme.truncate_at is None
                                else body[:programme.truncate_at])
        handler.wfile.flush()
        if programme.truncate_at is not None:
            self._close(handler)

    @staticmethod
    def _close(handler):
        handler.close_connection = True
        try:
            handler.connection.shutdown(socket.SHUT_RDWR)
        except OSError:
            pass

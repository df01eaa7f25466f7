"""Soak: mixed traffic on every route of the real binary for a stretch of time, at a fixed number of
concurrent keep-alive connections, with every answer checked.

    /usr/bin/python3 bench/soak.py --binary build/bench/service/friendlink --duration 600

It starts a private MariaDB server, the Discord and Steam Community stand-ins (each in a process of
its own, so that they do not compete with the load for one interpreter lock) and the service, seeds
the tables, then runs the load from several worker processes, each holding its share of the
connections on threads of its own. Every thread keeps one keep-alive connection and loops over
weighted actions:

- the token route for new Discord IDs, for IDs with a stored token, from a caller that is not
  local (401) and with IDs of the wrong length;
- the landing page for stored tokens (page and cookie) and for unknown ones (400);
- /discover (303 to the provider);
- whole sign-ins, as a browser makes them: a token, the landing page, /discover, the provider's
  answer, then the callback with the token cookie: 201 with the page for a new link, 201 "Account
  link updated" for an existing one, 400 for a token that is not on file; replays of used
  assertions (400, not verified); forged senders (400); a cancelled sign-in (200, a short
  text);
- the users API with lists of 1 to 100 records, malformed bodies (400, the reader's error as JSON)
  and empty lists;
- router answers: 404 for paths no route takes, 301 to the clean path.

Each request's status, and the parts of its answer that matter, are checked against what that very
request must get. Sign-ins are capped at a rate (every accepted one logs a dump of the whole nonce
store, which grows with the rate). The service's resident memory is read after a warm-up of a tenth
of the duration, at the middle and at the end; it must not grow by the limit or more. That the load
is real is measured from both sides: the connections the service holds (from /proc/net/tcp), its
CPU time and its connections to MariaDB (with MariaDB's own counters), and the client's mean
number of requests in flight.

run() returns a Report; its failures() list is empty when every expectation held. As a program it
prints the report and exits 1 when anything failed. Every loop is bounded in count and time; all
traffic goes to 127.0.0.1; only the processes started here are ever stopped, by their own ids.
"""

import argparse
import collections
import ctypes
import email.utils
import html
import http.client
import json
import multiprocessing
import os
import random
import re
import resource
import signal
import socketserver
import statistics
import sys
import threading
import time
import urllib.parse

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests",
                                "integration"))

from discord_standin import DiscordStandIn  # noqa: E402
from harness import MariaDB, Service, die_with_parent, free_port, socket_inodes  # noqa: E402
from steam_provider import SteamProvider  # noqa: E402

DEFAULT_DURATION = 600
DEFAULT_CONNECTIONS = 256
DEFAULT_PROCESSES = 8
DEFAULT_SIGN_INS_PER_SECOND = 20
DEFAULT_MEMORY_GROWTH_LIMIT = 0.10
WARM_UP_SHARE = 0.10

# The one Steam account every sign-in proves, and its friend code.
STEAM_ID = "76561197960265729"
FRIEND_CODE = "AJJJS-ABAA"
NS = "http://specs.openid.net/auth/2.0"
LOCAL_HOST = "localhost:8383"
CDN_URL = "https://cdn.soak.test"
SITE_URL = "https://site.soak.test"
PLACEHOLDER = SITE_URL + "/assets/empty-avatar.png"
TOKEN_ALPHABET = "0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz-"
TOKEN_LENGTH = 22
TOKEN_BODY = re.compile(rb'^"([0-9A-Za-z-]{22})"\n$')
COOKIE = re.compile(r"^token=([^;]*); Expires=(\w{3}, \d\d \w{3} \d{4} \d\d:\d\d:\d\d GMT)"
                    r"; HttpOnly; SameSite=Lax$")
RFC3339_SECONDS = re.compile(r"^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\dZ$")
LOG_PREFIX = re.compile(r"^\d{4}/\d\d/\d\d \d\d:\d\d:\d\d ")
FRESH = {"id": 0, "created_at": "", "discord_id": "", "friend_code": ""}
NOT_FOUND_BODY = b"404 page not found\n"
# Where the linked page sends the member to see the Steam account signed in with.
STEAM_PROFILE = "https://steamcommunity.com/profiles/" + STEAM_ID
PLAIN = "text/plain; charset=utf-8"
JSON = "application/json"
HTML = "text/html; charset=utf-8"

# Seeded rows: Discord IDs with a token that is never used up, and Discord IDs with a link.
SEEDED_TOKENS = 2000
SEEDED_LINKS = 2000

# Bounds of every wait and loop.
REQUEST_TIMEOUT_SECONDS = 60
READY_SECONDS = 120
RESULT_SECONDS = 180
STAND_IN_SECONDS = 30
MAX_ACTIONS_PER_THREAD = 50_000_000
# Time a thread may still take, after the stop, to finish the action it is in.
STOP_GRACE_SECONDS = 2 * REQUEST_TIMEOUT_SECONDS
# Samples of each kind of problem kept for the report.
SAMPLES_KEPT = 10

# Actions and their weights; a sign-in that the rate cap refuses, or a replay with nothing to
# replay yet, is replaced by another pick.
WEIGHTS = {
    "token_new": 8,
    "token_reused": 20,
    "token_not_local": 2,
    "token_refused_id": 2,
    "landing_stored": 10,
    "landing_unknown": 5,
    "discover": 5,
    "sign_in": 6,
    "callback_replay": 3,
    "callback_forged": 4,
    "callback_cancelled": 1,
    "users_lookup": 10,
    "users_malformed": 4,
    "users_empty": 1,
    "router_404": 6,
    "router_301": 6,
}

# Row labels of the report: the route, then the case.
TOKEN_NEW = ("/api/v1/token/{discord}", "new ID")
TOKEN_STORED = ("/api/v1/token/{discord}", "stored token")
TOKEN_NOT_LOCAL = ("/api/v1/token/{discord}", "caller not local")
TOKEN_REFUSED_ID = ("/api/v1/token/{discord}", "not a Discord ID")
PAGE_STORED = ("/{token}", "stored token")
PAGE_UNKNOWN = ("/{token}", "unknown token")
DISCOVER = ("/discover", "redirect")
CALLBACK_NEW_LINK = ("/openidcallback", "new link")
CALLBACK_UPDATED = ("/openidcallback", "link updated")
CALLBACK_NOT_ON_FILE = ("/openidcallback", "token not on file")
CALLBACK_REPLAY = ("/openidcallback", "replay")
CALLBACK_FORGED = ("/openidcallback", "forged sender")
CALLBACK_CANCELLED = ("/openidcallback", "cancelled")
USERS_LOOKUP = ("/api/v1/users", "1-100 records")
USERS_MALFORMED = ("/api/v1/users", "malformed body")
USERS_EMPTY = ("/api/v1/users", "empty list")
ROUTER_404 = ("router", "no route (404)")
ROUTER_301 = ("router", "unclean path (301)")
LABELS = [
    TOKEN_NEW,
    TOKEN_STORED,
    TOKEN_NOT_LOCAL,
    TOKEN_REFUSED_ID,
    PAGE_STORED,
    PAGE_UNKNOWN,
    DISCOVER,
    CALLBACK_NEW_LINK,
    CALLBACK_UPDATED,
    CALLBACK_NOT_ON_FILE,
    CALLBACK_REPLAY,
    CALLBACK_FORGED,
    CALLBACK_CANCELLED,
    USERS_LOOKUP,
    USERS_MALFORMED,
    USERS_EMPTY,
    ROUTER_404,
    ROUTER_301,
]

MALFORMED_BODIES = [
    b"",
    b"{",
    b"[",
    b'{"discord_id": "123456789012345678"}',
    b'"text"',
    b"42",
    b"[1]",
    b'[{"discord_id": 5}]',
    b'[{"id": "1"}]',
    b'[{"id": 1.5}]',
    b"[] []",
    b'[{"discord_id": "1"}] x',
    b"[{\"discord_id\": \"\\x\"}]",
]

def raise_file_limit():
    """Raises the soft limit of open files to the hard one; the service inherits it."""
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    if soft != hard:
        resource.setrlimit(resource.RLIMIT_NOFILE, (hard, hard))
    return resource.getrlimit(resource.RLIMIT_NOFILE)[0]


# --- The stand-ins, each in a process of its own ---------------------------------------------

def _wide_backlog():
    # Every lookup of the service opens a connection of its own; the stand-ins' servers listen with
    # Python's default backlog of 5, which drops connections under this load.
    socketserver.TCPServer.request_queue_size = 1024


def _serve_discord(control, users, lifetime):
    die_with_parent()
    signal.signal(signal.SIGINT, signal.SIG_IGN)
    _wide_backlog()
    discord = DiscordStandIn().start()
    try:
        for discord_id, username, avatar in users:
            discord.set_user(discord_id, 200,
                             {"id": discord_id, "username": username, "avatar": avatar})
        control.send(discord.url)
        _hold(control, lifetime, discord.clear_requests)
    finally:
        discord.stop()


def _serve_steam(control, lifetime):
    die_with_parent()
    signal.signal(signal.SIGINT, signal.SIG_IGN)
    _wide_backlog()
    steam = SteamProvider(steam_id=STEAM_ID).start()
    try:
        control.send({"provider_url": steam.provider_url, "op_endpoint": steam.op_endpoint,
                      "identity_prefix": steam.identity_prefix, "port": steam.port})
        _hold(control, lifetime, steam.clear_requests)
    finally:
        steam.stop()


def _hold(control, lifetime, forget):
    """Serves until told to stop or lifetime ends, dropping the recorded requests every second
    (nothing reads them here, and they would grow without bound)."""
    deadline = time.monotonic() + lifetime
    while time.monotonic() < deadline:
        forget()
        if control.poll(1.0):
            break


class StandIn:
    """A stand-in running in a child process; stop() ends it."""

    def __init__(self, context, target, *args):
        self._control, child_end = context.Pipe()
        self.process = context.Process(target=target, args=(child_end, *args), daemon=True)
        self.process.start()
        child_end.close()
        if not self._control.poll(STAND_IN_SECONDS):
            self.stop()
            raise RuntimeError("a stand-in did not start")
        self.info = self._control.recv()

    def stop(self):
        try:
            self._control.send("stop")
        except OSError:
            pass
        _join(self.process, STAND_IN_SECONDS)


def _join(process, seconds):
    """Waits for one of our child processes; kills it by its id if it lingers."""
    process.join(seconds)
    if process.is_alive():
        os.kill(process.pid, signal.SIGKILL)
        process.join(seconds)


# --- What the load knows ---------------------------------------------------------------------

class Plan:
    """Everything a worker needs, fixed before the workers are forked."""

    def __init__(self, service, domain, steam, seeded_tokens, seeded_links, duration,
                 sign_ins_per_second, processes, seed, actions):
        self.host = service.host
        self.port = service.port
        self.domain = domain
        self.return_to = "http://%s/openidcallback" % domain
        self.op_endpoint = steam["op_endpoint"]
        self.identity_prefix = steam["identity_prefix"]
        self.steam_port = steam["port"]
        self.seeded_tokens = seeded_tokens  # [(discord_id, token, username or None, avatar)]
        self.stored = {token for _, token, _, _ in seeded_tokens}
        self.seeded_links = seeded_links  # {discord_id: expected record}
        self.link_ids = list(seeded_links)
        self.duration = duration
        self.sign_ins_per_second = sign_ins_per_second
        self.processes = processes
        self.seed = seed
        self.actions = actions


class Answer:
    def __init__(self, response, body):
        self.status = response.status
        self.headers = response.headers
        self.body = body
        self.received = time.time()

    def header(self, name):
        return self.headers.get(name)


class Stats:
    """Counts of one thread, merged per worker and then over all workers."""

    def __init__(self):
        self.statuses = collections.Counter()  # (label, status) -> count
        self.problems = collections.Counter()  # (kind, label) -> count
        self.samples = collections.defaultdict(list)  # (kind, label) -> [text]
        self.closed = collections.Counter()  # label -> answers that ended the connection
        self.provider = collections.Counter()  # status of the provider stand-in's answers
        self.requests = 0
        self.busy_seconds = 0.0
        self.connections_opened = 0

    def problem(self, kind, label, text):
        self.problems[(kind, label)] += 1
        if len(self.samples[(kind, label)]) < SAMPLES_KEPT:
            self.samples[(kind, label)].append(text)

    def merge(self, other):
        self.statuses.update(other.statuses)
        self.problems.update(other.problems)
        for key, texts in other.samples.items():
            room = SAMPLES_KEPT - len(self.samples[key])
            self.samples[key].extend(texts[:max(room, 0)])
        self.closed.update(other.closed)
        self.provider.update(other.provider)
        self.requests += other.requests
        self.busy_seconds += other.busy_seconds
        self.connections_opened += other.connections_opened


class CountingConnection(http.client.HTTPConnection):
    """An HTTP connection that counts how often it had to connect."""

    opened = 0

    def connect(self):
        super().connect()
        self.opened += 1


class SignInBudget:
    """The rate cap of one worker's sign-ins: a bucket refilled at rate per second."""

    def __init__(self, rate):
        self._rate = rate
        self._capacity = max(1.0, rate)
        self._level = self._capacity
        self._last = time.monotonic()
        self._lock = threading.Lock()

    def take(self):
        with self._lock:
            now = time.monotonic()
            self._level = min(self._capacity, self._level + (now - self._last) * self._rate)
            self._last = now
            if self._level >= 1.0:
                self._level -= 1.0
                return True
            return False


def _target_of(url):
    parts = urllib.parse.urlsplit(url)
    return parts.path + ("?" + parts.query if parts.query else "")


class Loader:
    """One connection's load: a loop of weighted actions, each checking every answer."""

    def __init__(self, plan, worker, thread, budget, counters, slot):
        self.plan = plan
        self.worker = worker
        self.thread = thread
        self.budget = budget
        self.counters = counters
        self.slot = slot
        self.random = random.Random("%s/%d/%d" % (plan.seed, worker, thread))
        self.stats = Stats()
        self.connection = CountingConnection(plan.host, plan.port,
                                             timeout=REQUEST_TIMEOUT_SECONDS)
        self.provider = http.client.HTTPConnection("127.0.0.1", plan.steam_port,
                                                   timeout=REQUEST_TIMEOUT_SECONDS)
        self.next_id = 0
        self.own_tokens = collections.deque(maxlen=64)  # (discord_id, token), never used up
        self.linked = collections.deque(maxlen=64)  # Discord IDs this thread linked
        self.used_assertions = collections.deque(maxlen=16)  # callback targets already accepted
        names = [name for name in WEIGHTS if name in plan.actions]
        self.choices = names
        self.weights = [WEIGHTS[name] for name in names]
        # What a refused sign-in or a replay without anything to replay becomes.
        self.fallback = [name for name in names if name not in ("sign_in", "callback_replay")]
        if not self.fallback:
            self.fallback = ["discover"] if "sign_in" in names else ["callback_forged"]
        self.fallback_weights = [WEIGHTS[name] for name in self.fallback]

    # Running.

    def connect(self):
        try:
            self.connection.connect()
        except OSError as error:
            self.stats.problem("transport error", ("client", "connect"), repr(error))
            self.connection.close()

    def run(self, stop, deadline):
        for _ in range(MAX_ACTIONS_PER_THREAD):
            if stop.is_set() or time.monotonic() > deadline:
                break
            name = self.random.choices(self.choices, self.weights)[0]
            if ((name == "sign_in" and not self.budget.take())
                    or (name == "callback_replay" and not self.used_assertions)):
                name = self.random.choices(self.fallback, self.fallback_weights)[0]
            getattr(self, name)()
        self.connection.close()
        self.provider.close()
        self.stats.connections_opened = self.connection.opened

    def fresh_id(self, kind):
        """An 18-digit Discord ID that no other thread and no earlier request used."""
        self.next_id += 1
        return "%d%02d%03d%012d" % (kind, self.worker, self.thread, self.next_id)

    def send(self, label, method, target, headers=None, body=None):
        """One request on the thread's connection; None after a transport error."""
        started = time.monotonic()
        try:
            self.connection.request(method, target, body=body, headers=headers or {})
            response = self.connection.getresponse()
            data = response.read()
        except (OSError, http.client.HTTPException) as error:
            self.stats.busy_seconds += time.monotonic() - started
            self.stats.requests += 1
            self.stats.problem("transport error", label,
                               "%s %s: %r" % (method, target[:80], error))
            self.counters[2 * self.slot + 1] += 1
            self.counters[2 * self.slot] += 1
            self.connection.close()
            return None
        self.stats.busy_seconds += time.monotonic() - started
        self.stats.requests += 1
        self.counters[2 * self.slot] += 1
        self.stats.statuses[(label, response.status)] += 1
        if response.will_close:
            self.stats.closed[label] += 1
            self.connection.close()
        return Answer(response, data)

    def expect(self, label, answer, status, body=None, body_match=None, contains=(),
               headers=None, no_cookie=False):
        """Checks answer; records what is wrong. True when it is what the request must get."""
        if answer is None:
            return False
        if answer.status != status:
            self.fail("unexpected status", label, "expected %d, got %d: %r" % (
                status, answer.status, answer.body[:160]))
            return False
        wrong = []
        if body is not None and answer.body != body:
            wrong.append("body %r, expected %r" % (answer.body[:160], body[:160]))
        if body_match is not None and not body_match.match(answer.body):
            wrong.append("body %r does not match %s" % (answer.body[:160], body_match.pattern))
        text = None
        for part in contains:
            if text is None:
                text = html.unescape(answer.body.decode("utf-8", "replace"))
            if part not in text:
                wrong.append("body lacks %r" % part)
        for name, value in (headers or {}).items():
            if answer.header(name) != value:
                wrong.append("%s %r, expected %r" % (name, answer.header(name), value))
        if no_cookie and answer.header("Set-Cookie") is not None:
            wrong.append("Set-Cookie %r on an answer without a page" % answer.header("Set-Cookie"))
        if wrong:
            self.fail("unexpected answer", label, "; ".join(wrong))
            return False
        return True

    def fail(self, kind, label, text):
        self.stats.problem(kind, label, text)
        self.counters[2 * self.slot + 1] += 1

    def method(self, *methods):
        return self.random.choice(methods)

    # The token route.

    def issue(self, label, discord_id):
        """Asks for discord_id's token; gives it, or None when the answer was wrong."""
        answer = self.send(label, self.method("GET", "POST"), "/api/v1/token/" + discord_id,
                           {"Host": LOCAL_HOST})
        if not self.expect(label, answer, 200, body_match=TOKEN_BODY, headers={
                "Content-Type": JSON}):
            return None
        return TOKEN_BODY.match(answer.body).group(1).decode()

    def token_new(self):
        label = TOKEN_NEW
        discord_id = self.fresh_id(2)
        token = self.issue(label, discord_id)
        if token is None:
            return
        self.own_tokens.append((discord_id, token))
        # Asked again at once, the ID gets the same token.
        answer = self.send(TOKEN_STORED, "GET", "/api/v1/token/" + discord_id,
                           {"Host": LOCAL_HOST})
        self.expect(TOKEN_STORED, answer, 200, body=b'"%s"\n' % token.encode())

    def token_reused(self):
        discord_id, token, _, _ = self.random.choice(self.plan.seeded_tokens)
        answer = self.send(TOKEN_STORED, self.method("GET", "POST", "PUT", "DELETE"),
                           "/api/v1/token/" + discord_id, {"Host": LOCAL_HOST})
        self.expect(TOKEN_STORED, answer, 200, body=b'"%s"\n' % token.encode())

    def token_not_local(self):
        discord_id, _, _, _ = self.random.choice(self.plan.seeded_tokens)
        host = self.random.choice(["127.0.0.1:%d" % self.plan.port, "LOCALHOST:8383",
                                   "localhost", "127.0.0.1:8383", "localhost:8384"])
        answer = self.send(TOKEN_NOT_LOCAL, "GET", "/api/v1/token/" + discord_id, {"Host": host})
        self.expect(TOKEN_NOT_LOCAL, answer, 401, body=b"Unauthorized")

    def token_refused_id(self):
        discord_id = self.fresh_id(2)
        discord_id = self.random.choice([discord_id[:16], discord_id + "999", "0" + discord_id[1:]])
        answer = self.send(TOKEN_REFUSED_ID, "GET", "/api/v1/token/" + discord_id,
                           {"Host": LOCAL_HOST})
        self.expect(TOKEN_REFUSED_ID, answer, 400, body=b"Bad request")

    # The landing page.

    def view(self, label, token, username=None, avatar_url=PLACEHOLDER):
        """Opens the landing page of a stored token and checks page and cookie."""
        answer = self.send(label, self.method("GET", "POST"), "/" + token)
        contains = [avatar_url] + ([username] if username else [])
        if not self.expect(label, answer, 200, contains=contains, headers={"Content-Type": HTML}):
            return False
        cookie = COOKIE.match(answer.header("Set-Cookie") or "")
        if cookie is None or cookie.group(1) != token:
            self.fail("unexpected answer", label,
                      "Set-Cookie %r for token %r" % (answer.header("Set-Cookie"), token))
            return False
        expires = email.utils.parsedate_to_datetime(cookie.group(2)).timestamp()
        # An hour after the view, which came before the answer arrived.
        if not answer.received + 3600 - REQUEST_TIMEOUT_SECONDS <= expires <= (
                answer.received + 3600 + 2):
            self.fail("unexpected answer", label, "cookie expires %s, answer at %s" % (
                cookie.group(2), email.utils.formatdate(answer.received, usegmt=True)))
            return False
        return True

    def landing_stored(self):
        if self.own_tokens and self.random.random() < 0.3:
            _, token = self.random.choice(self.own_tokens)
            self.view(PAGE_STORED, token)
            return
        discord_id, token, username, avatar = self.random.choice(self.plan.seeded_tokens)
        if username is None:
            self.view(PAGE_STORED, token)
        else:
            self.view(PAGE_STORED, token, username,
                      "%s/avatars/%s/%s.png?size=128" % (CDN_URL, discord_id, avatar))

    def landing_unknown(self):
        _, token, _, _ = self.random.choice(self.plan.seeded_tokens)
        swapped = token.swapcase()
        unknown = "".join(self.random.choice(TOKEN_ALPHABET) for _ in range(TOKEN_LENGTH))
        path = self.random.choice(["/" + unknown, "/" + swapped])
        answer = self.send(PAGE_UNKNOWN, self.method("GET", "POST"), path)
        self.expect(PAGE_UNKNOWN, answer, 400, contains=["This link does not work"],
                    headers={"Content-Type": HTML}, no_cookie=True)

    # The Steam sign-in.

    def discover_location(self):
        """Asks /discover for the provider's sign-in address; None when the answer was wrong."""
        label = DISCOVER
        answer = self.send(label, "GET", "/discover")
        if not self.expect(label, answer, 303):
            return None
        location = answer.header("Location") or ""
        wanted = "openid.return_to=" + urllib.parse.quote(self.plan.return_to, safe="")
        if not location.startswith(self.plan.op_endpoint + "?") or wanted not in location:
            self.fail("unexpected answer", label, "Location %r" % location)
            return None
        return location

    def discover(self):
        self.discover_location()

    def provider_answer(self, location):
        """What the provider stand-in sends the browser back with: the callback target."""
        try:
            self.provider.request("GET", _target_of(location))
            response = self.provider.getresponse()
            response.read()
        except (OSError, http.client.HTTPException) as error:
            self.stats.problem("transport error", ("Steam stand-in", "sign-in"), repr(error))
            self.counters[2 * self.slot + 1] += 1
            self.provider.close()
            return None
        self.stats.provider[response.status] += 1
        back = response.getheader("Location") or ""
        if response.status != 302 or not back.startswith(self.plan.return_to + "?"):
            self.fail("unexpected answer", ("Steam stand-in", "sign-in"),
                      "%d, Location %r" % (response.status, back))
            return None
        return _target_of(back)

    def sign_in(self):
        """A whole sign-in: a new link, an update of this thread's link, or a token not on file."""
        update = bool(self.linked) and self.random.random() < 0.35
        not_on_file = not update and self.random.random() < 0.1
        discord_id = self.random.choice(self.linked) if update else self.fresh_id(3)
        token = self.issue(TOKEN_NEW, discord_id)
        if token is None or not self.view(PAGE_STORED, token):
            return
        location = self.discover_location()
        if location is None:
            return
        target = self.provider_answer(location)
        if target is None:
            return
        cookie = "token=" + (token[::-1] + "~" if not_on_file else token)
        if not_on_file:
            label = CALLBACK_NOT_ON_FILE
            answer = self.send(label, "GET", target, {"Cookie": cookie})
            accepted = self.expect(label, answer, 400, contains=["This link does not work"])
        elif update:
            label = CALLBACK_UPDATED
            answer = self.send(label, "GET", target, {"Cookie": cookie})
            accepted = self.expect(label, answer, 201, contains=["Steam account link updated"],
                                   headers={"Content-Type": HTML})
        else:
            label = CALLBACK_NEW_LINK
            answer = self.send(label, "GET", target, {"Cookie": cookie})
            accepted = self.expect(label, answer, 201, contains=[STEAM_PROFILE],
                                   headers={"Content-Type": HTML})
            if accepted:
                self.linked.append(discord_id)
        # A callback whose token is not on file is refused before Steam confirms its assertion,
        # which stays unused.
        if answer is not None and not not_on_file:
            self.used_assertions.append(target)

    def callback_replay(self):
        target = self.random.choice(self.used_assertions)
        # A token that is not on file: were the replay accepted, the answer would be 400.
        answer = self.send(CALLBACK_REPLAY, "GET", target, {"Cookie": "token=replay~~"})
        self.expect(CALLBACK_REPLAY, answer, 400, contains=["The sign-in could not be verified"])

    def callback_forged(self):
        steam_id = STEAM_ID
        claimed = self.plan.identity_prefix + steam_id
        endpoint = self.plan.op_endpoint
        forgery = self.random.randrange(5)
        if forgery == 0:
            endpoint = "http://127.0.0.1:9/openid/login"
        elif forgery == 1:
            claimed = "http://127.0.0.2:%d/openid/id/%s" % (self.plan.steam_port, steam_id)
        elif forgery == 2:
            claimed += self.random.choice(["x", "/", " ", "#f", "?a=1"])
        elif forgery == 3:
            claimed = self.plan.identity_prefix + "9223372036854775808"
        else:
            claimed = self.plan.identity_prefix.upper() + steam_id
        query = [
            ("openid.ns", NS), ("openid.mode", "id_res"), ("openid.op_endpoint", endpoint),
            ("openid.claimed_id", claimed), ("openid.identity", claimed),
            ("openid.return_to", self.plan.return_to),
            ("openid.response_nonce", time.strftime("%Y-%m-%dT%H:%M:%SZ", time.gmtime())
             + "%06d" % self.random.randrange(10**6)),
            ("openid.assoc_handle", "{HMAC-SHA256}{forged}"),
            ("openid.signed", "op_endpoint,claimed_id,identity,return_to,response_nonce,"
             "assoc_handle"),
            ("openid.sig", "Zm9yZ2Vk"),
        ]
        target = "/openidcallback?" + urllib.parse.urlencode(query)
        answer = self.send(CALLBACK_FORGED, "GET", target, {"Cookie": "token=forged~~"})
        self.expect(CALLBACK_FORGED, answer, 400, contains=["This sign-in cannot be used"])

    def callback_cancelled(self):
        target = "/openidcallback?" + urllib.parse.urlencode(
            [("openid.ns", NS), ("openid.mode", "cancel")])
        answer = self.send(CALLBACK_CANCELLED, "GET", target)
        self.expect(CALLBACK_CANCELLED, answer, 200, contains=["Sign-in cancelled"])

    # The users API.

    def users_lookup(self):
        label = USERS_LOOKUP
        count = self.random.randint(1, 100)
        elements, expected = [], []
        for _ in range(count):
            pick = self.random.random()
            if pick < 0.6:
                discord_id = self.random.choice(self.plan.link_ids)
                key = self.random.choice(["discord_id", "DISCORD_ID", "Discord_Id"])
                elements.append({key: discord_id, "id": self.random.randrange(100),
                                 "friend_code": "", "extra": [1, {"x": None}]})
                expected.append(self.plan.seeded_links[discord_id])
            elif pick < 0.75 and self.linked:
                discord_id = self.random.choice(self.linked)
                elements.append({"discord_id": discord_id})
                expected.append(("linked", discord_id))
            elif pick < 0.97:
                elements.append({"discord_id": self.fresh_id(4)})
                expected.append(FRESH)
            else:
                elements.append(self.random.choice([None, {}]))
                expected.append(FRESH)
        answer = self.send(label, self.method("POST", "PUT"), "/api/v1/users",
                           {"Content-Type": "application/json"}, json.dumps(elements).encode())
        if not self.expect(label, answer, 200, headers={"Content-Type": JSON}):
            return
        try:
            records = json.loads(answer.body)
        except ValueError as error:
            self.fail("unexpected answer", label, "not JSON: %s: %r" % (error, answer.body[:160]))
            return
        if not isinstance(records, list) or len(records) != count:
            self.fail("unexpected answer", label, "%d records asked, answer %r" % (
                count, answer.body[:160]))
            return
        for index, (record, wanted) in enumerate(zip(records, expected)):
            if isinstance(wanted, tuple):
                good = (isinstance(record, dict) and record.get("discord_id") == wanted[1]
                        and record.get("friend_code") == FRIEND_CODE
                        and isinstance(record.get("id"), int) and record["id"] > 0
                        and RFC3339_SECONDS.match(str(record.get("created_at"))) is not None
                        and list(record) == list(FRESH))
            else:
                good = record == wanted and list(record) == list(FRESH)
            if not good:
                self.fail("unexpected answer", label, "element %d: %r, expected %r" % (
                    index, record, wanted))
                return

    def users_malformed(self):
        label = USERS_MALFORMED
        body = self.random.choice(MALFORMED_BODIES)
        answer = self.send(label, "POST", "/api/v1/users", {"Content-Type": "application/json"},
                           body)
        if self.expect(label, answer, 400, headers={"Content-Type": JSON,
                                                    "X-Content-Type-Options": "nosniff"}):
            try:
                error = json.loads(answer.body)["error"] if answer.body.endswith(b"\n") else ""
            except (ValueError, KeyError, TypeError):
                error = ""
            if not error:
                self.fail("unexpected answer", label, "body %r for %r" % (answer.body, body))

    def users_empty(self):
        body = self.random.choice([b"[]", b"null", b" [ ] ", b"\nnull\n"])
        answer = self.send(USERS_EMPTY, "POST", "/api/v1/users", None, body)
        self.expect(USERS_EMPTY, answer, 200, body=b"null\n")

    # Router answers.

    def router_404(self):
        label = ROUTER_404
        discord_id, _, _, _ = self.random.choice(self.plan.seeded_tokens)
        path = self.random.choice(["/a/b", "/api/v1/token/" + discord_id + "/x", "/discover/",
                                   "/api/v1/users/", "/api/v1/token/", "/openidcallback/",
                                   "/x/y/z?q=1"])
        method = self.random.choice(["GET", "POST", "HEAD"])
        answer = self.send(label, method, path)
        # Programs calling the API get the plain reply, browsers elsewhere a page.
        if path.startswith("/api/"):
            self.expect(label, answer, 404, body=b"" if method == "HEAD" else NOT_FOUND_BODY,
                        headers={"Content-Type": PLAIN, "X-Content-Type-Options": "nosniff"})
        else:
            self.expect(label, answer, 404, contains=[] if method == "HEAD" else ["Page not found"],
                        headers={"Content-Type": HTML})

    def router_301(self):
        label = ROUTER_301
        discord_id, _, _, _ = self.random.choice(self.plan.seeded_tokens)
        path, location = self.random.choice([
            ("//discover", "/discover"),
            ("/a/../discover?x=1", "/discover?x=1"),
            ("/./api/v1/users", "/api/v1/users"),
            ("/api//v1/token/" + discord_id, "/api/v1/token/" + discord_id),
            ("/x/..", "/"),
            ("/a/b/../../c/", "/c/"),
            ("/api/v1/users/.?a=b&c=d", "/api/v1/users?a=b&c=d"),
        ])
        answer = self.send(label, self.method("GET", "POST"), path)
        self.expect(label, answer, 301, body=b"", headers={"Location": location})


def _worker_main(plan, worker, threads, first_slot, counters, go, stop, results):
    die_with_parent()
    signal.signal(signal.SIGINT, signal.SIG_IGN)
    budget = SignInBudget(plan.sign_ins_per_second / plan.processes)
    local_go, local_stop = threading.Event(), threading.Event()
    loaders = [Loader(plan, worker, thread, budget, counters, first_slot + thread)
               for thread in range(threads)]
    connected = threading.Semaphore(0)

    def body(loader):
        loader.connect()
        connected.release()
        if local_go.wait(READY_SECONDS):
            loader.run(local_stop, time.monotonic() + plan.duration + STOP_GRACE_SECONDS)

    running = [threading.Thread(target=body, args=(loader,), daemon=True) for loader in loaders]
    for thread in running:
        thread.start()
    deadline = time.monotonic() + READY_SECONDS
    for _ in running:
        connected.acquire(timeout=max(0.0, deadline - time.monotonic()))
    results.send("ready")
    if go.wait(READY_SECONDS):
        local_go.set()
        stop.wait(plan.duration + STOP_GRACE_SECONDS)
    local_stop.set()
    local_go.set()
    end = time.monotonic() + STOP_GRACE_SECONDS
    for thread in running:
        thread.join(max(0.0, end - time.monotonic()))
    total = Stats()
    for loader, thread in zip(loaders, running):
        if thread.is_alive():
            total.problem("transport error", ("worker", "thread"),
                          "a thread did not finish its action in time")
        total.merge(loader.stats)
    results.send(total)


# --- Watching the service --------------------------------------------------------------------

def memory_and_threads(pid):
    """The resident size in KiB and the number of threads of process pid, from one reading."""
    fields = {}
    with open("/proc/%d/status" % pid) as status:
        for line in status:
            name, _, value = line.partition(":")
            if name in ("VmRSS", "Threads"):
                fields[name] = int(value.split()[0])
    return fields.get("VmRSS", 0), fields.get("Threads", 0)


def cpu_seconds(pid):
    with open("/proc/%d/stat" % pid) as stat:
        fields = stat.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")


def established(pid, local_port=None, remote_port=None):
    """The established TCP connections of process pid whose local end is local_port, or whose
    remote end is remote_port: the connections the service accepted and still holds, or those it
    holds to the database."""
    sockets = socket_inodes(pid)
    # The kernel writes the table in pieces while sockets come and go, so that a line can appear
    # twice in one read; each socket is counted once.
    found = set()
    for table in ("/proc/net/tcp", "/proc/net/tcp6"):
        with open(table) as f:
            for line in f.readlines()[1:]:
                fields = line.split()
                if fields[3] != "01" or fields[9] not in sockets:
                    continue
                if (int(fields[1].rsplit(":", 1)[1], 16) == local_port
                        or int(fields[2].rsplit(":", 1)[1], 16) == remote_port):
                    found.add(fields[9])
    return len(found)


def summarise_log(path, kinds_kept=12):
    """The service log's lines grouped by kind (digits folded, cut after 70 characters): the
    total size, then (kind, lines, bytes) for the kinds with the most lines, then the number of
    kinds."""
    lines, sizes = collections.Counter(), collections.Counter()
    total = 0
    with open(path, "rb") as log:
        for raw in log:
            total += len(raw)
            line = LOG_PREFIX.sub("", raw.decode("utf-8", "replace").rstrip("\n"), count=1)
            kind = re.sub(r"\d+", "N", line[:70])
            lines[kind] += 1
            sizes[kind] += len(raw)
    return total, [(kind, count, sizes[kind]) for kind, count in lines.most_common(kinds_kept)], \
        len(lines)


# --- The run ---------------------------------------------------------------------------------

class Report:
    def __init__(self):
        self.settings = {}
        self.stats = Stats()
        self.seconds = 0.0
        self.rate_after_warm_up = 0.0
        self.rss = {}  # "warm-up", "middle", "end" -> (seconds since the start, KiB)
        self.rss_peak = 0
        self.rss_series = []  # (seconds since the start, KiB), once a second
        self.connections = []  # established connections sampled once a second
        self.database_connections = []  # the service's connections to MariaDB, the same way
        self.database_status = {}  # MariaDB's counters of connections at the end
        self.threads_peak = 0
        self.cpu_cores = 0.0
        self.service_exit = None
        self.log_size = 0
        self.log_kinds = []
        self.log_kind_count = 0
        self.memory_growth_limit = DEFAULT_MEMORY_GROWTH_LIMIT
        self.memory_checked = True
        self.notes = []

    @property
    def growth(self):
        if "warm-up" not in self.rss or "end" not in self.rss or not self.rss["warm-up"][1]:
            return None
        return self.rss["end"][1] / self.rss["warm-up"][1] - 1

    def problems(self, kind):
        return {label: count for (k, label), count in self.stats.problems.items() if k == kind}

    def failures(self):
        failures = []
        for kind, text in (("unexpected status", "%d requests with an unexpected status"),
                           ("unexpected answer", "%d requests with an unexpected answer"),
                           ("transport error", "%d transport errors")):
            total = sum(self.problems(kind).values())
            if total:
                failures.append(text % total)
        if self.service_exit is not None:
            failures.append("the service ended with status %s" % self.service_exit)
        wanted = self.settings.get("connections", 0)
        if not self.connections or statistics.median(self.connections) < wanted:
            failures.append("the service held %s connections (median), not %d" % (
                statistics.median(self.connections) if self.connections else 0, wanted))
        if self.stats.requests == 0:
            failures.append("no requests were made")
        if self.memory_checked:
            if self.growth is None:
                failures.append("resident memory was not measured")
            elif self.growth >= self.memory_growth_limit:
                failures.append("resident memory grew by %.1f %% (limit %.0f %%)" % (
                    100 * self.growth, 100 * self.memory_growth_limit))
        return failures

    def text(self):
        lines = []
        s = self.settings
        lines.append("friendlink soak: %d s, %d connections (%d processes), sign-ins capped at "
                     "%s/s, binary %s" % (s["duration"], s["connections"], s["processes"],
                                          s["sign_ins_per_second"], s["binary"]))
        if s["actions"] != set(WEIGHTS):
            lines.append("actions: " + ", ".join(sorted(s["actions"])))
        lines.append("")
        statuses = sorted({status for _, status in self.stats.statuses})
        head = "%-25s %-20s" % ("route", "case") + "".join("%9d" % st for st in statuses)
        lines.append(head + "%10s" % "total")
        lines.append("-" * len(head) + "-" * 10)
        for label in LABELS:
            row = [self.stats.statuses.get((label, st), 0) for st in statuses]
            lines.append("%-25s %-20s" % label + "".join(
                "%9s" % (n if n else ".") for n in row) + "%10d" % sum(row))
        totals = [sum(n for (_, st), n in self.stats.statuses.items() if st == status)
                  for status in statuses]
        lines.append("%-46s" % "all routes" + "".join("%9d" % n for n in totals)
                     + "%10d" % sum(totals))
        lines.append("")
        lines.append("requests: %d in %.1f s = %.0f req/s (%.0f req/s after the warm-up)" % (
            self.stats.requests, self.seconds, self.stats.requests / max(self.seconds, 1e-9),
            self.rate_after_warm_up))
        connections = self.connections or [0]
        lines.append("load: connections held by the service min %d / median %d / max %d; "
                     "connections opened by the client %d; mean requests in flight %.1f" % (
                         min(connections), statistics.median(connections), max(connections),
                         self.stats.connections_opened,
                         self.stats.busy_seconds / max(self.seconds, 1e-9)))
        database = self.database_connections or [0]
        lines.append("service: %.2f CPU cores on average, %d threads at most; Steam stand-in "
                     "answers %s" % (self.cpu_cores, self.threads_peak, dict(self.stats.provider)))
        status = self.database_status
        lines.append("MariaDB: the service held median %d / max %d connections (sampled); at "
                     "most %s in use at once, limit %s; %s opened in all; %s refused as too "
                     "many" % (statistics.median(database), max(database),
                               status.get("Max_used_connections", "?"),
                               self.settings.get("max_connections", "?"),
                               status.get("Connections", "?"),
                               status.get("Connection_errors_max_connections", "?")))
        closed = dict(self.stats.closed)
        lines.append("answers that closed the connection: %s" % (closed or "none"))
        for kind in ("unexpected status", "unexpected answer", "transport error"):
            found = self.problems(kind)
            plural = {"unexpected status": "unexpected statuses"}.get(kind, kind + "s")
            lines.append("%s: %s" % (plural, sum(found.values()) if found else "none"))
            for label, count in sorted(found.items(), key=lambda item: -item[1]):
                lines.append("  %s %s: %d" % (label[0], label[1], count))
                for sample in self.stats.samples[(kind, label)]:
                    lines.append("    " + sample)
        memory = ", ".join("%s (%.0f s) %.1f MiB" % (name, at, kib / 1024)
                           for name, (at, kib) in self.rss.items())
        growth = "n/a" if self.growth is None else "%+.1f %%" % (100 * self.growth)
        lines.append("VmRSS: %s; peak %.1f MiB; growth from warm-up to end %s (limit %s)" % (
            memory, self.rss_peak / 1024, growth,
            "%.0f %%" % (100 * self.memory_growth_limit) if self.memory_checked else
            "not checked"))
        duration = self.settings["duration"]
        tenths = [next((kib for at, kib in self.rss_series if at >= n * duration / 10 - 1),
                       None) for n in range(1, 11)]
        lines.append("VmRSS by tenth of the run (MiB): " + " ".join(
            "%.1f" % (kib / 1024) for kib in tenths if kib is not None))
        lines.append("service log: %.1f MiB, %d kinds of line; most common:" % (
            self.log_size / 2**20, self.log_kind_count))
        for kind, count, size in self.log_kinds:
            lines.append("  %9d lines %8.1f MiB  %s" % (count, size / 2**20, kind))
        for note in self.notes:
            lines.append("note: " + note)
        failures = self.failures()
        lines.append("result: " + ("PASS" if not failures else "FAIL: " + "; ".join(failures)))
        return "\n".join(lines)


def _seed(db, rng):
    """Stores the tokens and links the load relies on; gives them with what each must show."""
    tokens, used = [], set()
    while len(tokens) < SEEDED_TOKENS:
        token = "".join(rng.choice(TOKEN_ALPHABET) for _ in range(TOKEN_LENGTH))
        if token in used or token.swapcase() in used or token.swapcase() == token:
            continue
        used.add(token)
        discord_id = "1%017d" % len(tokens)
        # Every other ID is known to Discord; the rest get Discord's unknown-user answer.
        named = len(tokens) % 2 == 0
        tokens.append((discord_id, token, "soaker%d" % len(tokens) if named else None,
                       "a%x" % len(tokens)))
    def letters(count):
        return "".join(rng.choice("ABCDEFGHJKLMNPQRSTUVWXYZ23456789") for _ in range(count))

    links = [("5%017d" % n, letters(5) + "-" + letters(4)) for n in range(SEEDED_LINKS)]
    connection = db.connect()
    try:
        with connection.cursor() as cursor:
            cursor.executemany("INSERT INTO tokens(discord_id, token) VALUES (%s, %s)",
                               [(discord_id, token) for discord_id, token, _, _ in tokens])
            cursor.executemany("INSERT INTO users(discord_id, friend_code) VALUES (%s, %s)", links)
            cursor.execute("SELECT id, created_at, discord_id, friend_code FROM users")
            rows = cursor.fetchall()
    finally:
        connection.close()
    expected = {discord_id: {"id": row_id, "created_at": created.strftime("%Y-%m-%dT%H:%M:%SZ"),
                             "discord_id": discord_id, "friend_code": friend_code}
                for row_id, created, discord_id, friend_code in rows}
    return tokens, expected


def run(binary, duration=DEFAULT_DURATION, connections=DEFAULT_CONNECTIONS,
        processes=DEFAULT_PROCESSES, sign_ins_per_second=DEFAULT_SIGN_INS_PER_SECOND,
        memory_growth_limit=DEFAULT_MEMORY_GROWTH_LIMIT, check_memory=True, seed=None,
        actions=None, progress=sys.stderr):
    """Runs the soak and gives its Report. actions, a subset of WEIGHTS' names, restricts the
    mix (to find which traffic a finding comes from); by default every action runs."""
    processes = max(1, min(processes, connections))
    actions = set(actions or WEIGHTS)
    unknown = actions - set(WEIGHTS)
    if unknown:
        raise ValueError("unknown actions: " + ", ".join(sorted(unknown)))
    report = Report()
    report.memory_growth_limit = memory_growth_limit
    report.memory_checked = check_memory
    seed = seed if seed is not None else random.randrange(10**9)
    report.settings = {"duration": duration, "connections": connections, "processes": processes,
                       "sign_ins_per_second": sign_ins_per_second, "binary": binary, "seed": seed,
                       "actions": actions}
    report.notes.append("seed %d; open-file limit %d" % (seed, raise_file_limit()))
    context = multiprocessing.get_context("fork")
    lifetime = duration + READY_SECONDS + RESULT_SECONDS + 2 * STOP_GRACE_SECONDS
    db = discord = steam = service = None
    workers = []
    stop, go = context.Event(), context.Event()
    try:
        say(progress, "starting MariaDB, the stand-ins and the service")
        db = MariaDB().start()
        tokens, links = _seed(db, random.Random(seed))
        report.settings["max_connections"] = db.query("SELECT @@max_connections")[0][0]
        named = [(discord_id, username, avatar) for discord_id, _, username, avatar in tokens
                 if username is not None]
        discord = StandIn(context, _serve_discord, named, lifetime)
        steam = StandIn(context, _serve_steam, lifetime)
        domain = "127.0.0.1:%d" % free_port()
        # The soak measures the event loops, not Discord's limits: the service's budget of
        # lookups a second would answer part of the landing pages 503, so it is off.
        service = Service({**db.config(), "DOMAIN": domain, "PORT": domain,
                           "DISCORD_TOKEN": "soak-bot-token", "DISCORD_API_URL": discord.info,
                           "DISCORD_LOOKUPS_PER_SECOND": "0",
                           "DISCORD_CDN_URL": CDN_URL, "SITE_URL": SITE_URL,
                           "STEAM_OPENID_URL": steam.info["provider_url"],
                           "STEAM_OP_ENDPOINT": steam.info["op_endpoint"]}, binary=binary).start()
        if service.exit_code is not None:
            raise RuntimeError("the service did not start:\n" + service.log()[-4000:])
        pid = service.process.pid
        plan = Plan(service, domain, steam.info, tokens, links, duration, sign_ins_per_second,
                    processes, seed, actions)

        counters = context.RawArray(ctypes.c_longlong, 2 * connections)
        slot = 0
        for worker in range(processes):
            threads = connections // processes + (1 if worker < connections % processes else 0)
            receiver, sender = context.Pipe(duplex=False)
            process = context.Process(target=_worker_main, daemon=True, args=(
                plan, worker, threads, slot, counters, go, stop, sender))
            process.start()
            sender.close()
            workers.append((process, receiver))
            slot += threads
        for process, receiver in workers:
            if not receiver.poll(READY_SECONDS) or receiver.recv() != "ready":
                raise RuntimeError("a load worker did not get ready")

        say(progress, "load: %d connections from %d processes for %d s; service pid %d" % (
            connections, processes, duration, pid))
        go.set()
        started = time.monotonic()
        cpu_start = cpu_seconds(pid)
        marks = [("warm-up", WARM_UP_SHARE * duration), ("middle", duration / 2),
                 ("end", duration)]
        warm_requests = warm_at = None
        next_progress = started + max(5.0, duration / 20)
        for _ in range(int(duration) + 10):
            now = time.monotonic()
            elapsed = now - started
            if service.exit_code is not None:
                break
            if elapsed >= 1.0:
                report.connections.append(established(pid, local_port=plan.port))
                report.database_connections.append(established(pid, remote_port=db.port))
            kib, threads = memory_and_threads(pid)
            report.threads_peak = max(report.threads_peak, threads)
            report.rss_series.append((elapsed, kib))
            report.rss_peak = max(report.rss_peak, kib)
            while marks and elapsed >= marks[0][1] - 0.5:
                name, _ = marks.pop(0)
                report.rss[name] = (elapsed, kib)
                if name == "warm-up":
                    warm_requests, warm_at = sum(counters[0::2]), now
                if name == "end":
                    report.rate_after_warm_up = (
                        (sum(counters[0::2]) - warm_requests) / (now - warm_at)
                        if warm_at and now > warm_at else 0.0)
            if not marks:
                break
            if now >= next_progress:
                next_progress += max(5.0, duration / 20)
                say(progress, "%4.0f s: %d requests, %d problems, VmRSS %.1f MiB, %d connections"
                    % (elapsed, sum(counters[0::2]), sum(counters[1::2]), kib / 1024,
                       report.connections[-1] if report.connections else 0))
            time.sleep(max(0.0, min(1.0, started + marks[0][1] - 0.5 - time.monotonic())))
        report.seconds = time.monotonic() - started
        if service.exit_code is None:
            report.cpu_cores = (cpu_seconds(pid) - cpu_start) / report.seconds
            report.rss_peak = max(report.rss_peak, memory_and_threads(pid)[0])
        stop.set()
        for process, receiver in workers:
            if receiver.poll(RESULT_SECONDS):
                report.stats.merge(receiver.recv())
            else:
                report.stats.problem("transport error", ("worker", "process"),
                                     "a load worker sent no results")
        report.service_exit = service.exit_code
        report.database_status = dict(db.query(
            "SHOW GLOBAL STATUS WHERE Variable_name IN ('Connections', 'Max_used_connections', "
            "'Connection_errors_max_connections')"))
    finally:
        # A worker still waiting for the start sees the stop at once.
        stop.set()
        go.set()
        for process, _ in workers:
            _join(process, STOP_GRACE_SECONDS)
        if service is not None:
            service.stop()
            if os.path.exists(service.log_path):
                report.log_size, report.log_kinds, report.log_kind_count = summarise_log(
                    service.log_path)
            service.close()
        for stand_in in (steam, discord):
            if stand_in is not None:
                stand_in.stop()
        if db is not None:
            db.close()
    return report


def say(stream, text):
    if stream is not None:
        print("soak: " + text, file=stream, flush=True)


def main(argv=None):
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--binary", required=True, help="the friendlink binary")
    parser.add_argument("--duration", type=float, default=DEFAULT_DURATION, help="seconds")
    parser.add_argument("--connections", type=int, default=DEFAULT_CONNECTIONS)
    parser.add_argument("--processes", type=int, default=DEFAULT_PROCESSES,
                        help="load worker processes sharing the connections")
    parser.add_argument("--sign-ins-per-second", type=float,
                        default=DEFAULT_SIGN_INS_PER_SECOND)
    parser.add_argument("--memory-growth-limit", type=float,
                        default=DEFAULT_MEMORY_GROWTH_LIMIT,
                        help="largest relative growth of VmRSS from warm-up to end")
    parser.add_argument("--no-memory-check", action="store_true",
                        help="report the memory without holding it to the limit")
    parser.add_argument("--seed", type=int, default=None)
    parser.add_argument("--actions", default=",".join(WEIGHTS),
                        help="comma-separated subset of the mix: " + ", ".join(WEIGHTS))
    arguments = parser.parse_args(argv)
    report = run(os.path.abspath(arguments.binary), arguments.duration, arguments.connections,
                 arguments.processes, arguments.sign_ins_per_second,
                 arguments.memory_growth_limit, check_memory=not arguments.no_memory_check,
                 seed=arguments.seed,
                 actions=arguments.actions.split(","))
    print(report.text())
    return 1 if report.failures() else 0


if __name__ == "__main__":
    sys.exit(main())

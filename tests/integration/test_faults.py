"""Faults around the real binary: the database server crashing or shut down and coming back
while requests flow, the database server hanging, Discord hanging, Steam's provider gone during a
callback, an oversized request head, and a thousand connections that stall half-way through their
requests.

One MariaDB server, one Discord stand-in, one Steam Community stand-in and one service serve the
whole module (the hanging database meets a service of its own with a short time limit); every
test works on Discord IDs of its own.
"""

import collections
import concurrent.futures
import http.client
import json
import re
import resource
import socket
import sys
import threading
import time
import unittest
import urllib.parse

from discord_standin import DiscordStandIn
from harness import (TOKEN_BODY, MariaDB, Numbers, Service, close_all, free_port, log_entries,
                     snapshot, socket_inodes)
from member_page import DATABASE_OUTAGE, NOT_FOUND, STEAM_UNREACHABLE, heading
from steam_provider import SteamProvider

LOCAL_HOST = {"Host": "localhost:8383"}
# The entry that counts the lines of one kind the service held back beyond ten a second.
HELD_BACK = re.compile(r"^Log: (\d+) more lines? like ")
FRESH = {"id": 0, "created_at": "", "discord_id": "", "friend_code": ""}
# The answer to a request the database failed: plain text, or JSON from the users API.
OUTAGE = b"The database is unavailable; please try again in a few seconds."
OUTAGE_JSON = {"error": OUTAGE.decode()}
# Elements of each users-API request of the flow: three statements' worth, so that the outage
# can come between the statements of one request.
FLOW_USERS_ELEMENTS = 2001
# Above the HTTP client's limit of 10 seconds for one exchange with Discord.
LANDING_WAIT_SECONDS = 15
# How long a request that must not be held up by the fault may take at most.
PROMPT_SECONDS = 5
# Bounds of the waits for a state, and of the request loops.
STATE_WAIT_SECONDS = 60
FLOW_SECONDS = 180
FLOW_REQUESTS_PER_THREAD = 3000
STALLED_CONNECTIONS = 1000
# File descriptors the test process and the service (which inherits the limit) need at least.
FILE_LIMIT = 4096
# The database time limit of the service that meets a stopped database server, the health check's
# own limit, and how much later than its limit an answer may come.
DATABASE_TIMEOUT_SECONDS = 4
HEALTH_LIMIT_SECONDS = 2
LATENESS_SECONDS = 1
# Requests of each kind sent at once to the stopped server: together more than the pool's 64
# connections, so that some wait for a connection.
STOPPED_REQUESTS_PER_KIND = 20
# Elements of each users-API request then: ten statements' worth.
STOPPED_USERS_ELEMENTS = 10000

db = None
discord = None
steam = None
service = None
DOMAIN = None


def raise_file_limit():
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    wanted = FILE_LIMIT if hard == resource.RLIM_INFINITY else min(FILE_LIMIT, hard)
    if soft != resource.RLIM_INFINITY and soft < wanted:
        resource.setrlimit(resource.RLIMIT_NOFILE, (wanted, hard))


def setUpModule():
    global db, discord, steam, service, DOMAIN
    # Before the service starts, so that it inherits the limit.
    raise_file_limit()
    db = MariaDB().start()
    discord = DiscordStandIn().start()
    steam = SteamProvider().start()
    DOMAIN = "127.0.0.1:%d" % free_port()
    service = Service({**db.config(), "DOMAIN": DOMAIN, "PORT": DOMAIN,
                       "DISCORD_TOKEN": "fault-bot-token", "DISCORD_API_URL": discord.url,
                       "STEAM_OPENID_URL": steam.provider_url,
                       "STEAM_OP_ENDPOINT": steam.op_endpoint}).start_serving()


def tearDownModule():
    close_all(service, steam, discord, db)


numbers = Numbers()


def issue_token(discord_id):
    return service.issue_token(discord_id)


def lines_logged(offset):
    """How many lines the service logged after offset, the ones it held back included."""
    return sum(int(held.group(1)) if (held := HELD_BACK.match(entry)) else 1
               for entry in log_entries(service, offset))


def wait_until(condition, what, seconds=STATE_WAIT_SECONDS):
    deadline = time.monotonic() + seconds
    while not condition():
        if time.monotonic() > deadline:
            raise AssertionError("gave up waiting: " + what)
        time.sleep(0.05)


def service_sockets():
    return len(socket_inodes(service.process.pid))


# One answer of the flow, with the moments its request started and ended.
Answer = collections.namedtuple("Answer",
                                "kind discord_id status retry_after body started ended")


class RequestFlow:
    """Threads that send token-route, users-API and delete-route requests in turn until stopped,
    and keep every answer. The users API is asked for linked_discord_id FLOW_USERS_ELEMENTS times;
    the other routes for Discord IDs never used before, so the delete route finds no link."""

    KINDS = ("token", "users", "delete")

    def __init__(self, linked_discord_id, threads=6):
        self.linked = linked_discord_id
        self._users_body = json.dumps([{"discord_id": linked_discord_id}] *
                                      FLOW_USERS_ELEMENTS).encode()
        self._lock = threading.Lock()
        self._answers = []
        self._stop = threading.Event()
        self._threads = [threading.Thread(target=self._run, args=(number,), daemon=True)
                         for number in range(threads)]

    def start(self):
        for thread in self._threads:
            thread.start()

    def stop(self):
        self._stop.set()
        for thread in self._threads:
            thread.join(60)

    def answers(self):
        with self._lock:
            return list(self._answers)

    def _send(self, kind, discord_id):
        if kind == "token":
            return service.request("GET", "/api/v1/token/" + discord_id, LOCAL_HOST)
        if kind == "users":
            return service.request("POST", "/api/v1/users", body=self._users_body)
        return service.request("DELETE", "/api/v1/links/" + discord_id, LOCAL_HOST)

    def _run(self, first):
        deadline = time.monotonic() + FLOW_SECONDS
        for number in range(first, first + FLOW_REQUESTS_PER_THREAD):
            if self._stop.is_set() or time.monotonic() > deadline:
                return
            kind = self.KINDS[number % len(self.KINDS)]
            discord_id = self.linked if kind == "users" else numbers.discord_id(6)
            started = time.monotonic()
            try:
                status, headers, body = self._send(kind, discord_id)
                retry_after = headers.get("Retry-After")
            except (OSError, http.client.HTTPException) as failure:
                status, retry_after, body = None, None, repr(failure).encode()
            with self._lock:
                self._answers.append(Answer(kind, discord_id, status, retry_after, body, started,
                                            time.monotonic()))
            time.sleep(0.005)


class DatabaseOutageTest(unittest.TestCase):
    def test_requests_flow_through_a_database_outage(self):
        # (what, how the server goes away until it is started again)
        for name, end_server in [("crash", db.kill), ("shutdown", db.stop)]:
            with self.subTest(name):
                self.flow_through(end_server)

    def flow_through(self, end_server):
        """While requests of every kind flow, the server goes away by end_server and is started
        again: every answer is right or the outage answer, never an empty or refused one."""
        linked = numbers.discord_id(6)
        db.execute("INSERT INTO users(discord_id, friend_code) VALUES (%s, 'AJJJS-ABAA')",
                   (linked,))
        [(row_id, created_at)] = db.query("SELECT id, created_at FROM users WHERE discord_id = %s",
                                          (linked,))
        record = {"id": row_id, "created_at": created_at.strftime("%Y-%m-%dT%H:%M:%SZ"),
                  "discord_id": linked, "friend_code": "AJJJS-ABAA"}

        def right(answer):
            if answer.kind == "token":
                return answer.status == 200 and TOKEN_BODY.match(answer.body) is not None
            if answer.kind == "users":
                return answer.status == 200 and answer.body.endswith(b"\n") and \
                    json.loads(answer.body) == [record] * FLOW_USERS_ELEMENTS
            return (answer.status, answer.body) == (200, b"false\n")

        def outage(answer):
            if (answer.status, answer.retry_after) != (503, "5"):
                return False
            if answer.kind == "users":
                return json.loads(answer.body) == OUTAGE_JSON
            return answer.body == OUTAGE

        def count(test, since=0.0):
            """For each kind, the answers to requests started at since or later that pass test."""
            return [sum(1 for answer in flow.answers()
                        if answer.kind == kind and answer.started >= since and test(answer))
                    for kind in RequestFlow.KINDS]

        offset = len(service.log())
        pid = service.process.pid
        flow = RequestFlow(linked)
        flow.start()
        try:
            wait_until(lambda: min(count(right)) >= 5, "answers before the outage")
            stopped = time.monotonic()
            end_server()
            wait_until(lambda: min(count(outage, stopped)) >= 3,
                       "answers while the server is down")
            self.assertIsNone(service.exit_code)
            db.start()
            back = time.monotonic()
            wait_until(lambda: min(count(right, back)) >= 5, "answers after the restart")
        finally:
            flow.stop()

        self.assertIsNone(service.exit_code, service.log()[offset:])
        self.assertEqual(service.process.pid, pid)
        answers = flow.answers()
        for answer in answers:
            with self.subTest(kind=answer.kind, status=answer.status, body=answer.body[:80],
                              started=answer.started):
                self.assertTrue(right(answer) or outage(answer))
                # Before the outage and once the server is back, every request is served fully.
                if answer.ended < stopped or answer.started >= back:
                    self.assertTrue(right(answer))

        # One log line per outage answer, written or counted.
        expected_entries = sum(1 for answer in answers if outage(answer))
        wait_until(lambda: lines_logged(offset) >= expected_entries, "the log entries")
        self.assertEqual(lines_logged(offset), expected_entries)
        # Every token that was answered is stored; none was reported issued and then lost.
        for answer in answers:
            if answer.kind == "token" and answer.status == 200:
                stored = db.query("SELECT token FROM tokens WHERE discord_id = %s",
                                  (answer.discord_id,))
                self.assertEqual(stored, [(json.loads(answer.body),)], answer.discord_id)

        # The service recovered by itself: a new token is stored, the link is read.
        token = issue_token(numbers.discord_id(6))
        self.assertEqual(len(db.query("SELECT 1 FROM tokens WHERE token = %s", (token,))), 1)
        status, _, body = service.request("POST", "/api/v1/users",
                                          body=json.dumps([{"discord_id": linked}]).encode())
        self.assertEqual((status, json.loads(body)), (200, [record]))

    def test_restart_without_traffic_goes_unnoticed(self):
        # Simultaneous requests leave several connections idle in the pool; the restart kills
        # them all, and the next requests must still be served on the first try.
        warm = [threading.Thread(target=issue_token, args=(numbers.discord_id(6),))
                for _ in range(8)]
        for thread in warm:
            thread.start()
        for thread in warm:
            thread.join(60)
        db.kill()
        db.start()
        offset = len(service.log())
        for _ in range(4):
            issue_token(numbers.discord_id(6))
            status, _, body = service.request("POST", "/api/v1/users", body=b"[null]")
            self.assertEqual((status, json.loads(body)), (200, [FRESH]))
        # Only the empty Discord ID's missing row is logged, once per lookup.
        self.assertEqual(log_entries(service, offset), ["sql: no rows in result set\n"] * 4)


class DatabaseHangsTest(unittest.TestCase):
    """A database server that hangs (its process stopped, not dead) meets a service of its own
    whose DATABASE_TIMEOUT is short."""

    @classmethod
    def setUpClass(cls):
        domain = "127.0.0.1:%d" % free_port()
        cls.limited = Service({**db.config(), "DOMAIN": domain, "PORT": domain,
                               "DISCORD_TOKEN": "fault-bot-token", "DISCORD_API_URL": discord.url,
                               "DATABASE_TIMEOUT": "%ds" % DATABASE_TIMEOUT_SECONDS}
                              ).start_serving()

    @classmethod
    def tearDownClass(cls):
        close_all(cls.limited)

    def timed(self, method, path, headers=None, body=None):
        """(status, body, seconds) of one request to the limited service."""
        started = time.monotonic()
        status, _, answer = self.limited.request(method, path, headers, body,
                                                 timeout=3 * DATABASE_TIMEOUT_SECONDS + 30)
        return status, answer, time.monotonic() - started

    def test_requests_end_at_the_time_limit_and_the_service_recovers(self):
        linked = numbers.discord_id(6)
        db.execute("INSERT INTO users(discord_id, friend_code) VALUES (%s, 'AJJJS-ABAA')",
                   (linked,))
        member = numbers.discord_id(6)
        discord.set_user(member, 200, {"id": member, "username": "Stopped"})
        token = self.limited.issue_token(member)
        elements = [linked] + [numbers.discord_id(6) for _ in range(STOPPED_USERS_ELEMENTS - 1)]
        users_body = json.dumps([{"discord_id": discord_id} for discord_id in elements]).encode()

        def answered(expected_status, expected_body):
            return lambda status, body: (status, body) == (expected_status, expected_body)

        def outage(status, body):
            return (status, body) == (503, OUTAGE)

        def outage_json(status, body):
            return status == 503 and json.loads(body) == OUTAGE_JSON

        # (name, request, the answer expected while the server is stopped, its time limit)
        kinds = [
            ("token route", lambda: self.timed("GET", "/api/v1/token/" + numbers.discord_id(6),
                                               LOCAL_HOST),
             outage, DATABASE_TIMEOUT_SECONDS),
            ("landing page", lambda: self.timed("GET", "/" + token),
             lambda status, body: (status, heading(body)) == (503, DATABASE_OUTAGE),
             DATABASE_TIMEOUT_SECONDS),
            ("users API", lambda: self.timed("POST", "/api/v1/users", body=users_body),
             outage_json, DATABASE_TIMEOUT_SECONDS),
            ("health check", lambda: self.timed("GET", "/healthz"),
             answered(503, b"database unavailable\n"), HEALTH_LIMIT_SECONDS),
        ]
        pid = self.limited.process.pid
        # Connections kept by the pool, some with the statements prepared: the stopped server
        # then meets both kept and new connections.
        with concurrent.futures.ThreadPoolExecutor(len(kinds) * 4) as pool:
            warm = [pool.submit(send) for _, send, _, _ in kinds * 4]
            self.assertTrue(all(future.result()[0] == 200 for future in warm))

        offset = len(self.limited.log())
        self.addCleanup(db.resume)
        db.pause()
        with concurrent.futures.ThreadPoolExecutor(len(kinds) * STOPPED_REQUESTS_PER_KIND) as pool:
            sent = [(kind, pool.submit(kind[1]))
                    for kind in kinds for _ in range(STOPPED_REQUESTS_PER_KIND)]
            answers = [(kind, future.result()) for kind, future in sent]
        db.resume()

        slowest = {}
        for (name, _, good, limit), (status, body, seconds) in answers:
            slowest[name] = max(slowest.get(name, 0), seconds)
            with self.subTest(name, status=status, body=body[:80], seconds=seconds):
                self.assertTrue(good(status, body))
                self.assertLess(seconds, limit + LATENESS_SECONDS)
        print("slowest answers while the database was stopped: " +
              ", ".join("%s %.2f s" % item for item in slowest.items()), file=sys.stderr)
        self.assertIn("database operation timed out after %ds" % DATABASE_TIMEOUT_SECONDS,
                      "\n".join(self.limited.messages(offset)))

        # The service recovers by itself, without a restart.
        wait_until(lambda: self.timed("GET", "/api/v1/token/" + numbers.discord_id(6),
                                      LOCAL_HOST)[0] == 200, "the token route to answer again")
        status, body, _ = self.timed("GET", "/" + token)
        self.assertEqual(status, 200, body)
        status, body, _ = self.timed("POST", "/api/v1/users",
                                     body=json.dumps([{"discord_id": linked}]).encode())
        self.assertEqual((status, json.loads(body)[0]["friend_code"]), (200, "AJJJS-ABAA"))
        self.assertEqual(self.limited.process.pid, pid)
        self.assertIsNone(self.limited.exit_code)

    def test_start_up_gives_up_at_the_time_limit(self):
        starting = Service({**db.config(), "DOMAIN": "localhost:8383",
                            "DATABASE_TIMEOUT": "%ds" % DATABASE_TIMEOUT_SECONDS})
        self.addCleanup(starting.close)
        self.addCleanup(db.resume)
        db.pause()
        started = time.monotonic()
        starting.start()
        code = starting.wait(DATABASE_TIMEOUT_SECONDS + STATE_WAIT_SECONDS)
        seconds = time.monotonic() - started
        db.resume()
        self.assertEqual(code, 1)
        self.assertLess(seconds, DATABASE_TIMEOUT_SECONDS + LATENESS_SECONDS)
        self.assertEqual(starting.messages(),
                         ["database operation timed out after %ds" % DATABASE_TIMEOUT_SECONDS])


class DiscordHangsTest(unittest.TestCase):
    def test_landing_page_gives_up_while_other_routes_answer(self):
        hanging = [numbers.discord_id(6) for _ in range(2)]
        tokens = [issue_token(discord_id) for discord_id in hanging]
        for discord_id in hanging:
            discord.set_hang(discord_id, 3 * LANDING_WAIT_SECONDS)
        offset = len(service.log())
        results = {}

        def view(token):
            started = time.monotonic()
            try:
                results[token] = service.request("GET", "/" + token,
                                                 timeout=LANDING_WAIT_SECONDS) + (
                    time.monotonic() - started,)
            except (OSError, http.client.HTTPException) as failure:
                results[token] = failure

        views = [threading.Thread(target=view, args=(token,), daemon=True) for token in tokens]
        for thread in views:
            thread.start()
        wait_until(lambda: {r.discord_id for r in discord.requests} >= set(hanging),
                   "Discord to be asked", PROMPT_SECONDS * 2)

        # While both pages wait for Discord, the other routes answer at once.
        others = [
            ("token route", lambda: service.request(
                "GET", "/api/v1/token/" + numbers.discord_id(6), LOCAL_HOST,
                timeout=PROMPT_SECONDS),
             lambda status, body: status == 200 and TOKEN_BODY.match(body)),
            ("users API", lambda: service.request(
                "POST", "/api/v1/users", body=b"[]", timeout=PROMPT_SECONDS),
             lambda status, body: (status, body) == (200, b"null\n")),
            ("not found", lambda: service.request("GET", "/a/b", timeout=PROMPT_SECONDS),
             lambda status, body: (status, heading(body)) == (404, NOT_FOUND)),
        ]
        for name, send, good in others:
            with self.subTest(name):
                status, _, body = send()
                self.assertTrue(good(status, body), (status, body))
        self.assertTrue(all(thread.is_alive() for thread in views),
                        "a landing page was answered before Discord's time limit")

        for thread in views:
            thread.join(LANDING_WAIT_SECONDS + PROMPT_SECONDS)
        for token in tokens:
            with self.subTest(token=token):
                result = results.get(token)
                self.assertIsInstance(result, tuple, result)
                status, headers, _, seconds = result
                self.assertEqual(status, 502)
                self.assertIsNone(headers.get("Set-Cookie"))
                self.assertLess(seconds, LANDING_WAIT_SECONDS)
        failures = [e for e in log_entries(service, offset)
                    if e.startswith('Error on response from Discord: "')]
        self.assertEqual(len(failures), len(tokens), log_entries(service, offset))
        self.assertIsNone(service.exit_code)


class ProviderDownTest(unittest.TestCase):
    def test_callback_while_the_provider_is_gone(self):
        discord_id = numbers.discord_id(6)
        token = issue_token(discord_id)
        assertion = steam.assertion_url("http://%s/openidcallback" % DOMAIN,
                                        "http://%s/" % DOMAIN)
        steam.stop()
        parts = urllib.parse.urlsplit(assertion)
        before = snapshot(db)
        offset = len(service.log())
        status, headers, body = service.request("GET", "/openidcallback?" + parts.query,
                                                {"Cookie": "token=" + token})
        self.assertEqual((status, heading(body)), (502, STEAM_UNREACHABLE))
        self.assertIsNone(headers.get("Set-Cookie"))
        verifying = [e for e in log_entries(service, offset) if e.startswith("Error verifying: ")]
        self.assertEqual(len(verifying), 1, log_entries(service, offset))
        self.assertRegex(verifying[0], r'^Error verifying: ".+"\n$')
        self.assertEqual(snapshot(db), before)
        self.assertEqual(db.query("SELECT token FROM tokens WHERE discord_id = %s", (discord_id,)),
                         [(token,)])
        self.assertEqual(db.query("SELECT 1 FROM users WHERE discord_id = %s", (discord_id,)), [])


def send_head(head):
    """Sends head on a connection of its own; gives the status answered, or None when the
    connection was closed or reset without an answer."""
    with socket.create_connection((service.host, service.port), timeout=30) as connection:
        try:
            connection.sendall(head)
            connection.shutdown(socket.SHUT_WR)
        except OSError:
            pass
        try:
            response = http.client.HTTPResponse(connection)
            response.begin()
            response.read()
            return response.status
        except (OSError, http.client.HTTPException):
            return None


class OversizedHeadTest(unittest.TestCase):
    def test_head_over_one_mebibyte_is_refused(self):
        mebibyte = 1 << 20
        cases = [
            ("one long field", b"GET /a/b HTTP/1.1\r\nHost: x\r\nX-Long: " +
             b"a" * (mebibyte + 1024) + b"\r\n\r\n", (431, None)),
            ("many fields", b"GET /a/b HTTP/1.1\r\nHost: x\r\n" +
             b"".join(b"X-Field-%d: %s\r\n" % (i, b"b" * 6000) for i in range(200)) + b"\r\n",
             (431, None)),
            ("long target", b"GET /" + b"c" * (mebibyte + 1024) + b" HTTP/1.1\r\nHost: x\r\n\r\n",
             (431, None)),
            ("head under the limit", b"GET /a/b HTTP/1.1\r\nHost: x\r\n" +
             b"".join(b"X-Field-%d: %s\r\n" % (i, b"d" * 6000) for i in range(150)) +
             b"Connection: close\r\n\r\n", (404,)),
        ]
        for name, head, expected in cases:
            with self.subTest(name):
                self.assertIn(send_head(head), expected)
                status, _, body = service.request("GET", "/a/b", timeout=PROMPT_SECONDS)
                self.assertEqual((status, heading(body)), (404, NOT_FOUND))
        self.assertIsNone(service.exit_code)


class StalledConnectionsTest(unittest.TestCase):
    def test_new_requests_are_served_beside_stalled_ones(self):
        partial_requests = [
            b"GET /api/v1/tok",
            b"GET /api/v1/token/" + b"7" * 18 + b" HTTP/1.1\r\nHost: localhost:8383\r\nX-A: ",
            b"POST /api/v1/users HTTP/1.1\r\nHost: x\r\nContent-Length: 100\r\n\r\n[{\"disc",
        ]
        # The sockets open before, by inode: a connection of an earlier test that the service
        # closes meanwhile must not count against the stalled ones.
        sockets_before = socket_inodes(service.process.pid)
        stalled = []

        def close_stalled():
            for connection in stalled:
                connection.close()
            stalled.clear()

        self.addCleanup(close_stalled)

        def served():
            discord_id = numbers.discord_id(6)
            status, _, body = service.request("GET", "/api/v1/token/" + discord_id, LOCAL_HOST,
                                              timeout=PROMPT_SECONDS)
            self.assertEqual(status, 200)
            self.assertRegex(body, TOKEN_BODY)
            status, _, body = service.request(
                "POST", "/api/v1/users", body=json.dumps([{"discord_id": discord_id}]).encode(),
                timeout=PROMPT_SECONDS)
            self.assertEqual((status, json.loads(body)), (200, [FRESH]))

        for number in range(STALLED_CONNECTIONS):
            connection = socket.create_connection((service.host, service.port), timeout=30)
            stalled.append(connection)
            connection.sendall(partial_requests[number % len(partial_requests)])
            if number % 250 == 249:
                served()
        # The service holds every stalled connection open, waiting in it.
        wait_until(lambda: len(socket_inodes(service.process.pid) - sockets_before) >=
                   STALLED_CONNECTIONS, "every stalled connection accepted")
        for _ in range(10):
            served()
        self.assertIsNone(service.exit_code)

        close_stalled()
        # The service lets go of the connections the clients closed.
        wait_until(lambda: service_sockets() <= len(sockets_before) + 10, "the connections to end")
        served()


if __name__ == "__main__":
    unittest.main()

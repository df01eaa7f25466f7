"""The log of the real binary as an attacker meets it: a flood of unknown tokens, written at most
ten times a second and counted beyond; a standard error that nobody reads, which must not hold up
any answer; and the last words of a start that fails, written before the process ends although
standard error is full at first. And as an operator reads it: the line at shutdown, a run in the
JSON form, and the request log, which names routes, never link tokens.

One MariaDB server serves the whole module; each test runs a service of its own, its standard
output and error on a pipe that the test reads when it chooses.
"""

import concurrent.futures
import datetime
import itertools
import json
import os
import re
import select
import signal
import socket
import subprocess
import time
import unittest

from harness import MariaDB, Numbers, Service, close_all, free_port
from member_page import LINK_UNKNOWN, REJECTED, heading

# The service's limit of log lines of one kind in a second.
LINES_PER_SECOND = 10
# Floods anyone can send: (name, path of the request numbered %d, the answer's status and page,
# how the line each logs begins).
FLOODS = [
    ("unknown tokens", "/Un%06d", 400, LINK_UNKNOWN, "sql: no rows in result set"),
    ("callbacks from another provider",
     "/openidcallback?openid.mode=id_res&openid.op_endpoint=https://evil.example/%d", 400,
     REJECTED, "Rejected sign-in callback: "),
]
LOG_PREFIX = r"\d{4}/\d\d/\d\d \d\d:\d\d:\d\d "


def written_lines(start):
    """The log lines, as written, of a flood whose lines begin with start."""
    return re.compile("(?m)" + LOG_PREFIX + re.escape(start) + ".*$")


def held_back_lines(start):
    """The log lines that count the lines held back of a flood whose lines begin with start, with
    the count as a group."""
    return re.compile("(?m)" + LOG_PREFIX + r'Log: (\d+) more lines? like "' + re.escape(start)
                      + r'.*" in the last second$')


LOG_WAIT_SECONDS = 10
# Bounds of the flood, and of the wait for one answer.
FLOOD_REQUESTS = 2000
FLOOD_THREADS = 8
ANSWER_SECONDS = 30
# How long a failing start is left with a full standard error before the test reads it.
HELD_SECONDS = 0.3
# The longest a stopped service may take to end.
STOP_SECONDS = 10
PREFIX = r"\d{4}/\d\d/\d\d \d\d:\d\d:\d\d "
RFC_3339_UTC = re.compile(r"\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}Z")

db = None


def setUpModule():
    global db
    db = MariaDB().start()


def tearDownModule():
    close_all(db)


def fill(path):
    """Fills the pipe at path (a FIFO or /proc/self/fd/N), through an opening of its own that does
    not wait, so that the next write to it waits until it is read."""
    filler = os.open(path, os.O_WRONLY | os.O_NONBLOCK)
    try:
        while True:
            os.write(filler, b"#" * 4096)
    except BlockingIOError:
        pass
    finally:
        os.close(filler)


def read_to_end(fd):
    """What comes from the pipe fd until its writers have closed it (then fd is closed), or until
    nothing has come for ANSWER_SECONDS."""
    read = b""
    try:
        while select.select([fd], [], [], ANSWER_SECONDS)[0]:
            chunk = os.read(fd, 65536)
            if not chunk:
                break
            read += chunk
    finally:
        os.close(fd)
    return read


class PipedService(Service):
    """The service with its standard output and error on a FIFO in place of its log file, which
    the test reads only when it calls log()."""

    def __init__(self, config):
        super().__init__(config)
        os.mkfifo(self.log_path)
        self._reader = os.open(self.log_path, os.O_RDONLY | os.O_NONBLOCK)
        self._read = b""

    def fill(self):
        fill(self.log_path)

    def log(self):
        """All read from the pipe so far, after reading what is in it now."""
        try:
            while chunk := os.read(self._reader, 65536):
                self._read += chunk
        except BlockingIOError:
            pass
        return self._read.decode("utf-8", errors="replace")

    def close(self):
        super().close()
        os.close(self._reader)


class FloodTest(unittest.TestCase):
    def flood(self, service, path, status, page):
        """Sends FLOOD_REQUESTS requests for path, numbered, with /healthz in between, from
        FLOOD_THREADS threads; each must be answered with status and page."""
        def ask(number):
            if number % 10 == 0:
                self.assertEqual(service.request("GET", "/healthz", timeout=ANSWER_SECONDS)[::2],
                                 (200, b"ok\n"))
            answer, _, body = service.request("GET", path % number, timeout=ANSWER_SECONDS)
            self.assertEqual((answer, heading(body)), (status, page))

        with concurrent.futures.ThreadPoolExecutor(FLOOD_THREADS) as pool:
            list(pool.map(ask, range(FLOOD_REQUESTS)))

    def test_floods_are_logged_ten_times_a_second_and_counted_beyond(self):
        for (name, path, status, page, start), full in itertools.product(FLOODS, (False, True)):
            with self.subTest(name, stderr_full=full):
                service = PipedService({**db.config(), "DOMAIN": "localhost:8383"})
                self.addCleanup(service.close)
                service.start_serving()
                if full:
                    # Nothing the service logs can be written until the test reads.
                    service.fill()
                self.flood(service, path, status, page)

                deadline = time.monotonic() + LOG_WAIT_SECONDS
                while True:
                    text = service.log()
                    written = len(written_lines(start).findall(text))
                    held_back = [int(count) for count in held_back_lines(start).findall(text)]
                    if written + sum(held_back) >= FLOOD_REQUESTS or time.monotonic() > deadline:
                        break
                    time.sleep(0.05)
                # Every line was written or counted, and no more than ten in each second that
                # held lines back, or in the last one.
                self.assertEqual(written + sum(held_back), FLOOD_REQUESTS, text[-2000:])
                self.assertGreater(len(held_back), 0)
                self.assertLessEqual(written, LINES_PER_SECOND * (len(held_back) + 1))
                self.assertNotIn("lines dropped", text)


class FailingStartTest(unittest.TestCase):
    def test_last_words_are_written_before_the_process_ends(self):
        good = {**db.config(), "DOMAIN": "localhost:8383"}
        cases = [
            # (name, keys of config.yaml, file removed, exit status, expected log lines)
            ("listener fails", {**good, "PORT": "127.0.0.1:65536"}, None, 1,
             [r"\d{4}/\d\d/\d\d \d\d:\d\d:\d\d Database connection established",
              r"\d{4}/\d\d/\d\d \d\d:\d\d:\d\d listen tcp 127\.0\.0\.1:65536: invalid port"]),
            ("template missing", good, "index.html", 2, [r".*index\.html.*"]),
        ]
        for name, config, removed, status, lines in cases:
            with self.subTest(name):
                service = Service(config)
                self.addCleanup(service.close)
                if removed:
                    os.remove(os.path.join(service.folder, removed))
                read_end, write_end = os.pipe()
                fill("/proc/self/fd/%d" % write_end)
                process = subprocess.Popen([service.binary], cwd=service.folder,
                                           stdin=subprocess.DEVNULL, stdout=write_end,
                                           stderr=write_end, env=service.env)
                os.close(write_end)
                self.addCleanup(process.kill)
                # The process writes nothing until its first write is read, and must not end
                # before that.
                time.sleep(HELD_SECONDS)
                written = read_to_end(read_end)
                self.assertEqual(process.wait(ANSWER_SECONDS), status)
                text = written.decode("utf-8", errors="replace").lstrip("#")
                self.assertRegex(text, "^" + "\n".join(lines) + "\n$")


numbers = Numbers()


def unreachable_discord():
    """A DISCORD_API_URL where nothing listens, so that every lookup fails at once."""
    return "http://127.0.0.1:%d" % free_port()


def stopped(service, signal_number):
    """Sends signal_number to the service (ours) and gives its exit status once it has ended."""
    service.process.send_signal(signal_number)
    return service.wait(STOP_SECONDS)


class ShutdownTest(unittest.TestCase):
    def test_a_stop_signal_logs_one_line_and_ends_with_status_0(self):
        for signal_number, line in [(signal.SIGTERM, "Shutting down on SIGTERM"),
                                    (signal.SIGINT, "Shutting down on SIGINT")]:
            with self.subTest(line):
                service = Service({**db.config(), "DOMAIN": "localhost:8383"})
                self.addCleanup(service.close)
                service.start_serving()
                # A connection left open does not hold the end up.
                with socket.create_connection((service.host, service.port), timeout=5):
                    self.assertEqual(service.request("GET", "/healthz")[0], 200)
                    self.assertEqual(stopped(service, signal_number), 0)
                lines = service.log().splitlines()
                self.assertRegex(lines[-1], "^" + PREFIX + line + "$")
                self.assertEqual(len(re.findall("Shutting down", service.log())), 1)


class JSONLogTest(unittest.TestCase):
    def test_every_line_of_a_run_is_one_object_with_its_fields(self):
        # Local time five hours behind UTC, which the entries' times must not follow.
        service = Service({**db.config(), "DOMAIN": "localhost:8383", "LOG_FORMAT": "json",
                           "LOG_REQUESTS": "true", "DISCORD_API_URL": unreachable_discord()},
                          env={"TZ": "XXX+5"})
        self.addCleanup(service.close)
        service.start_serving()
        discord_id = numbers.discord_id(7)
        token = service.issue_token(discord_id)
        self.assertEqual(service.request("GET", "/Un" + "x" * 20)[0], 400)
        self.assertEqual(service.request("GET", "/" + token)[0], 502)
        self.assertEqual(stopped(service, signal.SIGTERM), 0)

        entries = []
        for line in service.log().splitlines():
            entry = json.loads(line)
            self.assertIsInstance(entry, dict, line)
            written = entry.pop("time")
            self.assertRegex(written, RFC_3339_UTC)
            at = datetime.datetime.strptime(written, "%Y-%m-%dT%H:%M:%S.%fZ").replace(
                tzinfo=datetime.timezone.utc)
            now = datetime.datetime.now(datetime.timezone.utc)
            self.assertLess(abs((now - at).total_seconds()), 60, written)
            entries.append(entry)
        duration = re.compile(r"^\d+$")
        for entry in entries:
            if "duration_us" in entry:
                self.assertRegex(str(entry.pop("duration_us")), duration)

        def request(route, status):
            line = r"^Request: GET %s %d \d+\.\d{3}ms 127\.0\.0\.1$" % (re.escape(route), status)
            return {"level": "info", "msg": re.compile(line), "method": "GET", "route": route,
                    "status": status, "remote_address": "127.0.0.1"}

        no_row = "sql: no rows in result set"
        expected = [
            {"level": "info", "msg": "Database connection established"},
            {"level": "info", "msg": re.compile(r"^friendlink \S+.* serving ")},
            request("/api/v1/token/{discord}", 200),
            {"level": "warn", "msg": no_row, "route": "/{token}", "status": 400,
             "error": no_row},
            request("/{token}", 400),
            {"level": "error", "msg": re.compile(r'^Error on response from Discord: ".+"$'),
             "error": re.compile(r"^Couldn't connect to server")},
            request("/{token}", 502),
            {"level": "info", "msg": "Shutting down on SIGTERM"},
        ]
        self.assertEqual(len(entries), len(expected), entries)
        for entry, want in zip(entries, expected):
            with self.subTest(msg=entry["msg"]):
                self.assertEqual(entry.keys(), want.keys())
                for name, value in want.items():
                    if isinstance(value, re.Pattern):
                        self.assertRegex(entry[name], value)
                    else:
                        self.assertEqual(entry[name], value)
        # The error's text stands in the message quoted and in its field as it is.
        failure = entries[5]
        self.assertIn(json.dumps(failure["error"]), failure["msg"])


class RequestLogTest(unittest.TestCase):
    def test_each_request_is_logged_by_its_route_never_its_token(self):
        service = Service({**db.config(), "DOMAIN": "localhost:8383", "LOG_REQUESTS": "true",
                           "DISCORD_API_URL": unreachable_discord()})
        self.addCleanup(service.close)
        service.start_serving()
        token = service.issue_token(numbers.discord_id(8))
        offset = len(service.log())
        cases = [
            # (target, status, the route logged)
            ("/" + token, 502, "/{token}"),
            ("/" + token + "?x=1", 502, "/{token}"),
            ("/healthz", 200, "/healthz"),
            # No route takes these: the path, which may be a link mistyped, is not logged.
            ("/" + token + "/", 404, "-"),
            ("//" + token, 301, "-"),
        ]
        for target, status, _ in cases:
            self.assertEqual(service.request("GET", target)[0], status, target)
        deadline = time.monotonic() + LOG_WAIT_SECONDS
        while len(re.findall("Request: ", service.log()[offset:])) < len(cases):
            self.assertLess(time.monotonic(), deadline, service.log()[offset:])
            time.sleep(0.05)

        requests = [line for line in service.log()[offset:].splitlines() if "Request: " in line]
        self.assertEqual(len(requests), len(cases), requests)
        for line, (target, status, route) in zip(requests, cases):
            with self.subTest(target=target):
                self.assertRegex(line, r"^%sRequest: GET %s %d \d+\.\d{3}ms 127\.0\.0\.1$"
                                 % (PREFIX, re.escape(route), status))
        self.assertNotIn(token, service.log())

    def test_without_the_key_no_request_is_logged(self):
        service = Service({**db.config(), "DOMAIN": "localhost:8383"})
        self.addCleanup(service.close)
        service.start_serving()
        self.assertEqual(service.request("GET", "/healthz")[0], 200)
        self.assertEqual(stopped(service, signal.SIGTERM), 0)
        self.assertNotIn("Request: ", service.log())


if __name__ == "__main__":
    unittest.main()

"""The log of the real binary as an attacker meets it: a flood of unknown tokens, written at most
ten times a second and counted beyond; a standard error that nobody reads, which must not hold up
any answer; and the last words of a start that fails, written before the process ends although
standard error is full at first.

One MariaDB server serves the whole module; each test runs a service of its own, its standard
output and error on a pipe that the test reads when it chooses.
"""

import concurrent.futures
import os
import re
import select
import subprocess
import time
import unittest

from harness import MariaDB, Service, close_all
from member_page import LINK_UNKNOWN, heading

# The service's limit of log lines of one kind in a second.
LINES_PER_SECOND = 10
NO_ROWS = "sql: no rows in result set"
WRITTEN = re.compile(r"\d{4}/\d\d/\d\d \d\d:\d\d:\d\d sql: no rows in result set\n")
HELD_BACK = re.compile(r"\d{4}/\d\d/\d\d \d\d:\d\d:\d\d Log: (\d+) more lines? like "
                       r'"sql: no rows in result set" in the last second\n')
LOG_WAIT_SECONDS = 10
# Bounds of the flood, and of the wait for one answer.
FLOOD_REQUESTS = 2000
FLOOD_THREADS = 8
ANSWER_SECONDS = 30
# How long a failing start is left with a full standard error before the test reads it.
HELD_SECONDS = 0.3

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
    def flood(self, service):
        """Sends FLOOD_REQUESTS requests for unknown tokens, with /healthz in between, from
        FLOOD_THREADS threads; each must be answered."""
        def ask(number):
            if number % 10 == 0:
                self.assertEqual(service.request("GET", "/healthz", timeout=ANSWER_SECONDS)[::2],
                                 (200, b"ok\n"))
            status, _, body = service.request("GET", "/Un%06d" % number, timeout=ANSWER_SECONDS)
            self.assertEqual((status, heading(body)), (400, LINK_UNKNOWN))

        with concurrent.futures.ThreadPoolExecutor(FLOOD_THREADS) as pool:
            list(pool.map(ask, range(FLOOD_REQUESTS)))

    def test_unknown_tokens_are_logged_ten_times_a_second_and_counted_beyond(self):
        for full in (False, True):
            with self.subTest(stderr_full=full):
                service = PipedService({**db.config(), "DOMAIN": "localhost:8383"})
                self.addCleanup(service.close)
                service.start_serving()
                if full:
                    # Nothing the service logs can be written until the test reads.
                    service.fill()
                self.flood(service)

                deadline = time.monotonic() + LOG_WAIT_SECONDS
                while True:
                    text = service.log()
                    written = len(WRITTEN.findall(text))
                    held_back = [int(count) for count in HELD_BACK.findall(text)]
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


if __name__ == "__main__":
    unittest.main()

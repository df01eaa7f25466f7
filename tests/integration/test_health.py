"""The health check, /healthz, against the real binary and a private MariaDB server that the tests
kill, restart, stop and continue."""

import os
import signal
import time
import unittest

from harness import MariaDB, Service

UP = (200, b"ok\n")
DOWN = (503, b"database unavailable\n")
# The check gives up on the database after 2 seconds; a stopped one must be reported well
# before a client's own patience ends.
STOPPED_ANSWER_SECONDS = 10

db = None
service = None


def setUpModule():
    global db, service
    db = MariaDB().start()
    service = Service(db.config()).start()


def tearDownModule():
    service.close()
    db.close()


def check(method="GET", headers=None):
    status, _, body = service.request(method, "/healthz", headers, timeout=30)
    return status, body


def connections_made():
    """How many connections the database server has accepted so far, this query's own included."""
    [(_, count)] = db.query("SHOW GLOBAL STATUS LIKE 'Connections'")
    return int(count)


def wait_until_stopped(pid, seconds=10):
    """Returns once every thread of process pid has stopped: kill() only asks for the stop."""
    give_up = time.monotonic() + seconds
    while time.monotonic() < give_up:
        states = []
        for task in os.listdir("/proc/%d/task" % pid):
            with open("/proc/%d/task/%s/stat" % (pid, task)) as f:
                states.append(f.read().rsplit(")", 1)[1].split()[0])
        if all(state in ("T", "t") for state in states):
            return
        time.sleep(0.005)


def pool_a_connection():
    """Has the service run a lookup, which leaves its connection in the pool."""
    status, _, _ = service.request("POST", "/api/v1/users", body=b'[{"discord_id": "1"}]')
    if status != 200:
        raise AssertionError("users API answered %d" % status)


class HealthTest(unittest.TestCase):
    def test_database_up(self):
        cases = [
            # (method, headers): any method, and no caller check.
            ("GET", None),
            ("POST", None),
            ("DELETE", {"Host": "evil.example"}),
            ("GET", {"Host": "localhost:8383"}),
        ]
        pool_a_connection()
        before_log = service.log()
        before_connections = connections_made()
        for method, headers in cases:
            with self.subTest(method=method, headers=headers):
                status, headers_seen, body = service.request(method, "/healthz", headers)
                self.assertEqual((status, body), UP)
                self.assertEqual(headers_seen["Content-Type"], "text/plain; charset=utf-8")
        self.assertEqual(service.request("HEAD", "/healthz")[::2], (200, b""))
        for _ in range(20):
            self.assertEqual(check(), UP)
        # The pooled connection answers the checks; none is opened for them.
        self.assertEqual(connections_made(), before_connections + 1)
        self.assertEqual(service.log(), before_log)

    def test_database_killed_and_back(self):
        before_log = service.log()
        db.kill()
        try:
            for _ in range(3):
                self.assertEqual(check(), DOWN)
        finally:
            db.start()
        # The connection the dead server left behind is replaced at once.
        self.assertEqual(check(), UP)
        self.assertEqual(check(), UP)
        self.assertEqual(service.log(), before_log)

    def test_database_stopped_and_continued(self):
        pool_a_connection()
        before_log = service.log()
        os.kill(db.process.pid, signal.SIGSTOP)
        wait_until_stopped(db.process.pid)
        try:
            # The first check waits on the pooled connection, the second on one it opens.
            for attempt in ["pooled connection", "new connection"]:
                with self.subTest(attempt):
                    started = time.monotonic()
                    self.assertEqual(check(), DOWN)
                    self.assertLess(time.monotonic() - started, STOPPED_ANSWER_SECONDS)
        finally:
            os.kill(db.process.pid, signal.SIGCONT)
        self.assertEqual(check(), UP)
        self.assertEqual(service.log(), before_log)


if __name__ == "__main__":
    unittest.main()

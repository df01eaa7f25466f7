"""The budget for what all connections together make the real binary hold, set to a few MiB:
connections whose unfinished heads or bodies would take more are answered 503 and closed, while
the others, and new small requests, are still answered.

One MariaDB server and one service serve the whole module."""

import select
import socket
import time
import unittest

from harness import MariaDB, Service

MIB = 1 << 20
BUDGET = 4 * MIB
# Connections that each hold one unfinished request of about a MiB at once: more than the budget
# can take.
CONNECTIONS = 10
IO_SECONDS = 30
FIRST_ALONE_SECONDS = 1
UNAVAILABLE = b"HTTP/1.1 503 Service Unavailable\r\n"

db = None
service = None


def setUpModule():
    global db, service
    db = MariaDB().start()
    service = Service({**db.config(), "DOMAIN": "localhost:8383",
                       "REQUEST_BUFFER_LIMIT": "4MiB"}).start()


def tearDownModule():
    service.close()
    db.close()


def head_case(size):
    """A head of about size bytes, without its blank line, and what completes it."""
    return (b"GET /healthz HTTP/1.1\r\nHost: x\r\nX-Fill: " + b"a" * size, b"\r\n\r\n")


def declared_body_case(size):
    """A users API request declaring a body of size bytes (an empty list padded with spaces),
    all sent but its last byte, and that byte."""
    return (b"POST /api/v1/users HTTP/1.1\r\nHost: x\r\nContent-Length: %d\r\n\r\n[" % size +
            b" " * (size - 2), b"]")


def chunked_body_case(size):
    """The same body in one chunk of a chunked request, and what completes it."""
    return (b"POST /api/v1/users HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n" +
            b"%x\r\n[" % size + b" " * (size - 2), b"]\r\n0\r\n\r\n")


def send_all(connection, data):
    """Sends data unless the service ends the connection meanwhile, as it does after a 503."""
    try:
        connection.sendall(data)
    except OSError:
        pass


def read_answer(connection):
    """Everything the service sends until it closes the connection or, once an answer's head has
    come, for a moment longer; the bytes read, and whether the connection was closed."""
    received = b""
    give_up = time.monotonic() + IO_SECONDS
    while time.monotonic() < give_up:
        wait = 0.5 if b"\r\n\r\n" in received else give_up - time.monotonic()
        readable, _, _ = select.select([connection], [], [], max(wait, 0))
        if not readable:
            return received, False
        try:
            chunk = connection.recv(65536)
        except OSError:
            return received, True
        if not chunk:
            return received, True
        received += chunk
    return received, False


def answered(connection):
    """Whether the service has sent something on connection, or closed it."""
    readable, _, _ = select.select([connection], [], [], 0)
    return bool(readable)


class RequestBudgetTest(unittest.TestCase):
    def probe(self):
        """New small requests are answered while the budget is taken."""
        status, _, body = service.request("GET", "/healthz", timeout=IO_SECONDS)
        self.assertEqual((status, body), (200, b"ok\n"))
        status, _, body = service.request("POST", "/api/v1/users", body=b"[]",
                                          timeout=IO_SECONDS)
        self.assertEqual((status, body), (200, b"null\n"))

    def test_requests_past_the_budget_are_refused_and_closed(self):
        size = 900 * 1024
        cases = [
            ("unfinished heads", head_case(size), b"HTTP/1.1 200 OK\r\n"),
            ("bodies of a declared length", declared_body_case(size + MIB // 2),
             b"HTTP/1.1 200 OK\r\n"),
            ("chunked bodies", chunked_body_case(size + MIB // 2), b"HTTP/1.1 200 OK\r\n"),
        ]
        for name, (start, rest), served in cases:
            with self.subTest(name):
                connections = []
                self.addCleanup(lambda held=connections: [c.close() for c in held])
                for index in range(CONNECTIONS):
                    connection = socket.create_connection((service.host, service.port),
                                                          timeout=IO_SECONDS)
                    connections.append(connection)
                    send_all(connection, start)
                    if index == 0:
                        # The first request is read whole before others compete for the budget:
                        # requests that arrive together may all be refused, none getting enough.
                        time.sleep(FIRST_ALONE_SECONDS)
                # Each held request takes at least its size from the budget: the others wait for
                # an answer, which comes once the service has read as much of them as it can.
                most_held = BUDGET // size
                give_up = time.monotonic() + IO_SECONDS
                while (sum(answered(c) for c in connections) < CONNECTIONS - most_held and
                       time.monotonic() < give_up):
                    time.sleep(0.05)
                self.probe()

                outcomes = []
                for connection in connections:
                    if not answered(connection):
                        send_all(connection, rest)
                    outcomes.append(read_answer(connection))
                refused = [(answer, closed) for answer, closed in outcomes
                           if answer.startswith(UNAVAILABLE)]
                held = [answer for answer, _ in outcomes if answer.startswith(served)]
                self.assertEqual(len(refused) + len(held), CONNECTIONS, outcomes)
                self.assertGreaterEqual(len(refused), CONNECTIONS - most_held)
                self.assertGreaterEqual(len(held), 1)
                for answer, closed in refused:
                    self.assertIn(b"\r\nConnection: close\r\n", answer)
                    self.assertTrue(answer.endswith(b"\r\n\r\nService Unavailable\n"), answer)
                    self.assertTrue(closed)
                for connection in connections:
                    connection.close()
        self.probe()
        self.assertIsNone(service.exit_code)


if __name__ == "__main__":
    unittest.main()

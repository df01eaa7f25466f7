"""Request framing against the real binary, as an attacker from outside would send it: chunk
extensions and trailer fields without end, on routes that read the body and on routes whose body
the service drops; trailers within the limits; empty lines before a request; Transfer-Encoding
with parameters; chunked bodies with bare line feeds.

One MariaDB server and one service serve the whole module.
"""

import http.client
import socket
import unittest

from harness import MariaDB, Service, close_all

# A route whose handler reads the body, and two whose body the service drops after the handler.
ROUTES = ["/api/v1/users", "/healthz", "/Unkn0wnT"]
LOOKUP = b'[{"discord_id": "1"}]'
# What an attacker offers, and the most a refused connection may take of it: the limit is 1 MiB
# of head and metadata; the rest is what the sockets' buffers hold.
OFFERED_BYTES = 256 << 20
MOST_TAKEN_BYTES = 32 << 20
PIECE = b"a" * (64 << 10)
# Far below the service's 60 seconds without progress: a body left waiting is a failure here.
ANSWER_SECONDS = 10

db = None
service = None


def setUpModule():
    global db, service
    db = MariaDB().start()
    service = Service(db.config()).start_serving()


def tearDownModule():
    close_all(service, db)


def connect():
    connection = socket.create_connection((service.host, service.port), timeout=ANSWER_SECONDS)
    connection.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
    return connection


def chunked(route, body, headers=b""):
    return (b"POST %s HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n%s\r\n%s"
            % (route.encode(), headers, body))


def read_answer(connection):
    """The next answer on connection: (status, headers, body)."""
    response = http.client.HTTPResponse(connection)
    response.begin()
    return response.status, response.headers, response.read()


def closed(connection):
    """Whether the service has ended the connection, after its last answer was read."""
    try:
        return connection.recv(1) == b""
    except ConnectionResetError:
        return True


def waiting(connection):
    """Whether nothing has arrived from the service yet."""
    connection.setblocking(False)
    try:
        connection.recv(1, socket.MSG_PEEK)
        return False
    except BlockingIOError:
        return True
    except ConnectionResetError:
        return False
    finally:
        connection.settimeout(ANSWER_SECONDS)


class MetadataWithoutEndTest(unittest.TestCase):
    def test_refused_before_much_is_taken(self):
        # (name, start of the body, status)
        rows = [("extension", b"2;", 400),
                ("trailer field", b"2\r\nok\r\n0\r\nX-Trailer: ", 431)]
        for route in ROUTES:
            for name, start, status in rows:
                with self.subTest(route=route, metadata=name):
                    with connect() as connection:
                        connection.sendall(chunked(route, start))
                        sent = 0
                        try:
                            while sent < OFFERED_BYTES and waiting(connection):
                                connection.sendall(PIECE)
                                sent += len(PIECE)
                        except (BrokenPipeError, ConnectionResetError):
                            pass
                        self.assertLess(sent, MOST_TAKEN_BYTES)
                        answer_status, headers, _ = read_answer(connection)
                        self.assertEqual(answer_status, status)
                        self.assertEqual(headers["Connection"], "close")
                        self.assertTrue(closed(connection))
        self.assertIsNone(service.exit_code)


class FramingTest(unittest.TestCase):
    def exchange(self, data):
        """Sends data on a connection of its own; gives the first answer and whether the service
        closed the connection after it."""
        with connect() as connection:
            connection.sendall(data)
            status, _, body = read_answer(connection)
            if status in (400, 431):
                return status, body, closed(connection)
            # A kept connection still serves the next request.
            connection.sendall(b"GET /healthz HTTP/1.1\r\nHost: x\r\n\r\n")
            return status, body, read_answer(connection)[0] != 200

    def test_table(self):
        extension = b";" + b"e" * 1000
        trailer = b"X-Trailer: " + b"t" * 1000 + b"\r\n"
        # (name, request, status)
        rows = [
            ("lookup with an extension and a trailer field within the limits",
             chunked("/api/v1/users", b"%x%s\r\n%s\r\n0\r\n%s\r\n" % (len(LOOKUP), extension,
                                                                      LOOKUP, trailer)), 200),
            ("health check with an extension and a trailer field within the limits",
             chunked("/healthz", b"2%s\r\nok\r\n0\r\n%s\r\n" % (extension, trailer)), 200),
            ("empty lines before the request",
             b"\r\n\n\r\nGET /healthz HTTP/1.1\r\nHost: x\r\n\r\n", 200),
            ("five empty lines before the request",
             b"\r\n\r\n\n\n\r\nGET /healthz HTTP/1.1\r\nHost: x\r\n\r\n", 400),
            ("chunked with a parameter",
             chunked("/api/v1/users", b"0\r\n\r\n").replace(b"chunked", b"chunked;q=1"), 400),
            ("chunked with a stray semicolon",
             chunked("/api/v1/users", b"0\r\n\r\n").replace(b"chunked", b"chunked ;"), 400),
        ]
        for route in ROUTES:
            rows.append(("bare line feeds on %s" % route,
                         chunked(route, b"%x\n%s\n0\n\n" % (len(LOOKUP), LOOKUP)), 400))
        for name, request, status in rows:
            with self.subTest(name):
                answer_status, body, ended = self.exchange(request)
                self.assertEqual(answer_status, status, body)
                self.assertEqual(ended, status != 200)
        self.assertIsNone(service.exit_code)


if __name__ == "__main__":
    unittest.main()

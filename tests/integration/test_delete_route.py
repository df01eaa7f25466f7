"""The delete route, DELETE /api/v1/links/{discord}, against the real binary and a private MariaDB
server."""

import unittest

from harness import MariaDB, Service

HOST = {"Host": "localhost:8383"}
CODE = "AJJJS-ABAA"
# A member whose rows no request of this module may touch.
BYSTANDER = "999999999999999999"

db = None
service = None


def setUpModule():
    global db, service
    db = MariaDB().start()
    service = Service({**db.config(), "DOMAIN": "localhost:8383"}).start()


def tearDownModule():
    service.close()
    db.close()


def store(discord_id, link=True, token=None):
    if link:
        db.execute("INSERT INTO users(discord_id, friend_code) VALUES (%s, %s)", (discord_id, CODE))
    if token:
        db.execute("INSERT INTO tokens(discord_id, token) VALUES (%s, %s)", (discord_id, token))


def rows_of(discord_id):
    """The friend codes and the tokens stored for discord_id."""
    codes = db.query("SELECT friend_code FROM users WHERE discord_id = %s", (discord_id,))
    tokens = db.query("SELECT token FROM tokens WHERE discord_id = %s", (discord_id,))
    return [code for (code,) in codes], [token for (token,) in tokens]


def delete(discord_id, method="DELETE", headers=HOST, server=None):
    return (server or service).request(method, "/api/v1/links/" + discord_id, headers)


class DeleteRouteTest(unittest.TestCase):
    def setUp(self):
        db.execute("DELETE FROM tokens")
        db.execute("DELETE FROM users")
        store(BYSTANDER, token="Bystand1")

    def tearDown(self):
        self.assertEqual(rows_of(BYSTANDER), ([CODE], ["Bystand1"]))

    def test_deletes_the_link_and_its_token(self):
        cases = [
            # (what, a link stored, a token stored, answer, a log line)
            ("link and token", True, "Tok3n-Ab", b"true\n", True),
            ("link only", True, None, b"true\n", True),
            ("token only", False, "Tok3n-Cd", b"false\n", False),
            ("neither", False, None, b"false\n", False),
        ]
        for number, (name, link, token, answer, logged) in enumerate(cases):
            with self.subTest(name):
                discord_id = "12345678901234567%d" % number
                store(discord_id, link, token)
                offset = len(service.log())
                status, headers, body = delete(discord_id)
                self.assertEqual((status, body), (200, answer))
                self.assertEqual(headers["Content-Type"], "text/plain; charset=utf-8")
                self.assertEqual(rows_of(discord_id), ([], []))
                expected = ["Link deleted for " + discord_id] if logged else []
                self.assertEqual(service.messages(offset), expected)
                # Deleting again finds nothing.
                self.assertEqual(delete(discord_id)[::2], (200, b"false\n"))

    def test_accepts_every_length_of_discord_id(self):
        for discord_id in ["10000000000000000", "1234567890123456789", "18446744073709551615"]:
            with self.subTest(discord_id):
                store(discord_id)
                self.assertEqual(delete(discord_id)[::2], (200, b"true\n"))
                self.assertEqual(rows_of(discord_id), ([], []))

    def test_refusals(self):
        victim = "223456789012345678"
        cases = [
            # (what, method, headers, path segment, status, body); the caller is checked first,
            # then the method, then the Discord ID.
            ("Host in capitals", "DELETE", {"Host": "LOCALHOST:8383"}, victim, 401,
             b"Unauthorized"),
            ("Host without the port", "DELETE", {"Host": "localhost"}, victim, 401,
             b"Unauthorized"),
            ("Host naming the loopback address", "DELETE", {"Host": "127.0.0.1:8383"}, victim,
             401, b"Unauthorized"),
            ("another host and method", "GET", {"Host": "evil.example"}, victim, 401,
             b"Unauthorized"),
            ("another host and a bad ID", "DELETE", {"Host": "evil.example"}, "x", 401,
             b"Unauthorized"),
            ("GET", "GET", HOST, victim, 405, b"Method not allowed"),
            ("POST", "POST", HOST, victim, 405, b"Method not allowed"),
            ("PUT", "PUT", HOST, victim, 405, b"Method not allowed"),
            ("HEAD", "HEAD", HOST, victim, 405, b""),
            ("OPTIONS", "OPTIONS", HOST, victim, 405, b"Method not allowed"),
            ("lower-case delete", "delete", HOST, victim, 405, b"Method not allowed"),
            ("GET with a bad ID", "GET", HOST, "x", 405, b"Method not allowed"),
            ("16 digits", "DELETE", HOST, victim[:16], 400, b"Bad request"),
            ("21 digits", "DELETE", HOST, victim + "123", 400, b"Bad request"),
            ("2^64", "DELETE", HOST, "18446744073709551616", 400, b"Bad request"),
            ("leading zero", "DELETE", HOST, "0" + victim[1:], 400, b"Bad request"),
            ("SQL", "DELETE", HOST, "%27%20OR%20%271%27%3D%271", 400, b"Bad request"),
            ("18 bytes with CR LF", "DELETE", HOST, "%0D%0A" + victim[:16], 400,
             b"Bad request"),
        ]
        store(victim, token="Victim-1")
        for name, method, headers, segment, status, body in cases:
            with self.subTest(name):
                offset = len(service.log())
                answer_status, answer_headers, answer_body = delete(segment, method, headers)
                self.assertEqual((answer_status, answer_body), (status, body))
                if status == 405:
                    self.assertEqual(answer_headers.get_all("Allow"), ["DELETE"])
                else:
                    self.assertIsNone(answer_headers["Allow"])
                self.assertEqual(rows_of(victim), ([CODE], ["Victim-1"]))
                self.assertEqual(service.messages(offset), [])

    def test_host_names_localhost_with_the_bots_port_or_the_listen_port(self):
        cases = [
            # (Host value, status, body)
            ("localhost:8383", 200, b"true\n"),
            ("localhost:%d" % service.port, 200, b"true\n"),
            ("localhost:%d" % (service.port + 1), 401, b"Unauthorized"),
            ("LOCALHOST:%d" % service.port, 401, b"Unauthorized"),
            ("127.0.0.1:%d" % service.port, 401, b"Unauthorized"),
        ]
        for number, (host, status, body) in enumerate(cases):
            with self.subTest(host):
                discord_id = "42345678901234567%d" % number
                store(discord_id)
                self.assertEqual(delete(discord_id, headers={"Host": host})[::2], (status, body))
                self.assertEqual(rows_of(discord_id), ([] if status == 200 else [CODE], []))

    def test_paths_the_router_answers(self):
        for target in ["/api/v1/links/", "/api/v1/links/123456789012345678/x"]:
            with self.subTest(target):
                self.assertEqual(service.request("DELETE", target, HOST)[0], 404)


class DatabaseDownTest(unittest.TestCase):
    def test_failure_is_logged_and_answered_503(self):
        own_db = MariaDB().start()
        self.addCleanup(own_db.close)
        own = Service({**own_db.config(), "DOMAIN": "localhost:8383"}).start()
        self.addCleanup(own.close)
        own_db.execute("INSERT INTO users(discord_id, friend_code) VALUES (%s, %s)",
                       ("323456789012345678", CODE))
        own_db.kill()
        offset = len(own.log())
        status, headers, body = delete("323456789012345678", server=own)
        self.assertEqual((status, body),
                         (503, b"The database is unavailable; please try again in a few seconds."))
        self.assertEqual(headers["Retry-After"], "5")
        [message] = own.messages(offset)
        self.assertRegex(message, r'^"Can\'t connect to server on .*"$')

        own_db.start()
        self.assertEqual(delete("323456789012345678", server=own)[::2], (200, b"true\n"))


if __name__ == "__main__":
    unittest.main()

"""The API key: with API_KEY set, the bot's routes and the users API serve only requests that
carry it as "Authorization: Bearer <key>", against the real binary and a private MariaDB server.
"""

import http.client
import json
import os
import unittest

from harness import TOKEN_BODY, MariaDB, Numbers, Service

KEY = "Zq8-vN3_xK.p~4/W+tA="
HOST = "localhost:8383"
CODE = "AJJJS-ABAA"

# (what, the Authorization headers sent, whether they carry the key)
AUTHORIZATIONS = [
    ("no header", [], False),
    ("another key of the same length", ["Bearer " + "x" * len(KEY)], False),
    ("the key and one byte more", ["Bearer " + KEY + "x"], False),
    ("the key less its last byte", ["Bearer " + KEY[:-1]], False),
    ("the key in capitals", ["Bearer " + KEY.upper()], False),
    ("another scheme", ["Basic " + KEY], False),
    ("the key without a scheme", [KEY], False),
    ("the key twice", ["Bearer " + KEY, "Bearer " + KEY], False),
    ("the key", ["Bearer " + KEY], True),
    ("the scheme in small letters, two spaces", ["bearer  " + KEY], True),
]

db = None
keyed = None
numbers = Numbers()


def setUpModule():
    global db, keyed
    db = MariaDB().start()
    keyed = Service({**db.config(), "DOMAIN": HOST, "API_KEY": KEY}).start()


def tearDownModule():
    keyed.close()
    db.close()


def send(service, method, path, authorizations, host=HOST, body=None):
    """One request with each of authorizations as an Authorization header of its own; returns
    (status, headers, body)."""
    connection = http.client.HTTPConnection(service.host, service.port, timeout=30)
    try:
        connection.putrequest(method, path, skip_host=True)
        connection.putheader("Host", host)
        for value in authorizations:
            connection.putheader("Authorization", value)
        if body is not None:
            connection.putheader("Content-Length", str(len(body)))
        connection.endheaders(body)
        response = connection.getresponse()
        return response.status, response.headers, response.read()
    finally:
        connection.close()


def tokens_of(discord_id):
    return [t for (t,) in db.query("SELECT token FROM tokens WHERE discord_id = %s", (discord_id,))]


def links_of(discord_id):
    return [c for (c,) in db.query("SELECT friend_code FROM users WHERE discord_id = %s",
                                   (discord_id,))]


def add_link(discord_id):
    db.execute("INSERT INTO users(discord_id, friend_code) VALUES (%s, %s)", (discord_id, CODE))


class APIKeyTest(unittest.TestCase):
    def assertRefused(self, answer):
        status, headers, body = answer
        self.assertEqual((status, body), (401, b"Unauthorized"))
        self.assertEqual(headers["WWW-Authenticate"], "Bearer")

    def tearDown(self):
        self.assertNotIn(KEY[:-1], keyed.log())

    def test_token_route(self):
        for what, authorizations, carries in AUTHORIZATIONS:
            with self.subTest(what):
                discord_id = numbers.discord_id(1)
                answer = send(keyed, "GET", "/api/v1/token/" + discord_id, authorizations)
                if carries:
                    self.assertEqual(answer[0], 200)
                    self.assertRegex(answer[2], TOKEN_BODY)
                    self.assertEqual(tokens_of(discord_id), [json.loads(answer[2])])
                else:
                    self.assertRefused(answer)
                    self.assertEqual(tokens_of(discord_id), [])

    def test_delete_route(self):
        for what, authorizations, carries in AUTHORIZATIONS:
            with self.subTest(what):
                discord_id = numbers.discord_id(2)
                add_link(discord_id)
                answer = send(keyed, "DELETE", "/api/v1/links/" + discord_id, authorizations)
                if carries:
                    self.assertEqual(answer[0::2], (200, b"true\n"))
                    self.assertEqual(links_of(discord_id), [])
                else:
                    self.assertRefused(answer)
                    self.assertEqual(links_of(discord_id), [CODE])

    def test_users_api(self):
        discord_id = numbers.discord_id(3)
        add_link(discord_id)
        listed = json.dumps([{"discord_id": discord_id}]).encode()
        for what, authorizations, carries in AUTHORIZATIONS:
            with self.subTest(what):
                offset = len(keyed.log())
                answer = send(keyed, "POST", "/api/v1/users", authorizations, body=listed)
                # A body that is no list shows whether it was read: the reader's error is logged.
                unread = send(keyed, "POST", "/api/v1/users", authorizations, body=b"[no list")
                if carries:
                    self.assertEqual(answer[0], 200)
                    [record] = json.loads(answer[2])
                    self.assertEqual(record["friend_code"], CODE)
                    self.assertEqual(unread[0], 400)
                    self.assertEqual(len(keyed.messages(offset)), 1)
                else:
                    self.assertRefused(answer)
                    self.assertRefused(unread)
                    self.assertEqual(keyed.messages(offset), [])

    def test_caller_check_comes_first(self):
        # The key does not stand in for the bot's host: the caller check answers, without a
        # challenge, as a key would not help.
        for method, path in [("GET", "/api/v1/token/"), ("DELETE", "/api/v1/links/")]:
            with self.subTest(path):
                discord_id = numbers.discord_id(4)
                add_link(discord_id)
                status, headers, body = send(keyed, method, path + discord_id, ["Bearer " + KEY],
                                             host="localhost")
                self.assertEqual((status, body), (401, b"Unauthorized"))
                self.assertIsNone(headers["WWW-Authenticate"])
                self.assertEqual((tokens_of(discord_id), links_of(discord_id)), ([], [CODE]))


class WithoutKeyTest(unittest.TestCase):
    def test_authorization_is_not_looked_at(self):
        plain = Service({**db.config(), "DOMAIN": HOST}).start()
        self.addCleanup(plain.close)
        discord_id = numbers.discord_id(5)
        add_link(discord_id)
        for authorizations in [[], ["Bearer wrong"], ["Basic dXNlcjpwYXNz"]]:
            with self.subTest(authorizations):
                status, _, body = send(plain, "GET", "/api/v1/token/" + discord_id,
                                       authorizations)
                self.assertEqual(status, 200)
                self.assertRegex(body, TOKEN_BODY)
                status, _, body = send(plain, "POST", "/api/v1/users", authorizations,
                                       body=json.dumps([{"discord_id": discord_id}]).encode())
                self.assertEqual((status, json.loads(body)[0]["friend_code"]), (200, CODE))
        status, _, body = send(plain, "DELETE", "/api/v1/links/" + discord_id, ["Bearer wrong"])
        self.assertEqual((status, body), (200, b"true\n"))


class RandomSourceDownTest(unittest.TestCase):
    """With a getrandom(2) that always fails, preloaded: the token is drawn only once the key
    has been checked."""

    def test_key_is_checked_before_the_draw(self):
        # A sanitizer build wants its runtime first among the loaded libraries; the shim may
        # come before it.
        sanitizer_options = os.environ.get("ASAN_OPTIONS", "") + ":verify_asan_link_order=0"
        failing = Service({**db.config(), "DOMAIN": HOST, "API_KEY": KEY},
                          env={"LD_PRELOAD": os.environ["FRIENDLINK_FAILING_GETRANDOM"],
                               "ASAN_OPTIONS": sanitizer_options}).start()
        self.addCleanup(failing.close)
        discord_id = numbers.discord_id(6)
        cases = [
            (["Bearer wrong"], 401, b"Unauthorized"),
            (["Bearer " + KEY], 500, b"Could not draw a token; please try again."),
        ]
        for authorizations, status, body in cases:
            with self.subTest(authorizations):
                answer = send(failing, "GET", "/api/v1/token/" + discord_id, authorizations)
                self.assertEqual((answer[0], answer[2]), (status, body))


if __name__ == "__main__":
    unittest.main()

"""The token route against the real binary and a private MariaDB server."""

import json
import os
import shutil
import subprocess
import threading
import unittest

from harness import (TOKEN_BODY, MariaDB, Service, close_all, content_type_by_curl, free_port,
                     read_as_a_bot)

HOST = {"Host": "localhost:8383"}
# The answer to a request the database failed.
OUTAGE = b"The database is unavailable; please try again in a few seconds."
# How many first calls for one Discord ID arrive at once, and how often that is tried.
SIMULTANEOUS_CALLS = 10
SIMULTANEOUS_ROUNDS = 5

db = None
service = None
limited = None


def setUpModule():
    global db, service, limited
    try:
        db = MariaDB().start()
        service = Service({**db.config(), "DOMAIN": "localhost:8383"}).start()
        limited = Service({**db.config(), "DOMAIN": "localhost:8383",
                           "TOKEN_LIFETIME": "1h"}).start()
    except Exception:
        tearDownModule()
        raise


def tearDownModule():
    close_all(limited, service, db)


def token_rows(discord_id):
    return [row[0] for row in db.query("SELECT token FROM tokens WHERE discord_id = %s",
                                       (discord_id,))]


# Discord IDs as the path segment is sent, and the ID the service takes it for, or None when the
# service must refuse it.
DISCORD_IDS = [
    ("17 digits, the smallest", "10000000000000000", "10000000000000000"),
    ("18 digits", "123456789012345678", "123456789012345678"),
    ("19 digits", "1234567890123456789", "1234567890123456789"),
    ("20 digits, 2^64 - 1", "18446744073709551615", "18446744073709551615"),
    ("percent-encoded digits", "%31" * 18, "1" * 18),
    ("16 digits", "1234567890123456", None),
    ("21 digits", "123456789012345678901", None),
    ("2^64", "18446744073709551616", None),
    ("leading zero", "012345678901234567", None),
    ("plus sign", "+12345678901234567", None),
    ("minus sign", "-12345678901234567", None),
    ("leading space", "%2012345678901234567", None),
    ("trailing space", "12345678901234567%20", None),
    ("18 bytes with CR LF", "%0D%0A" + "1" * 16, None),
    ("18 letters", "a" * 18, None),
    ("Arabic-Indic digits, 18 bytes", "%D9%A1" * 9, None),
]


class TokenRouteTest(unittest.TestCase):
    def setUp(self):
        db.execute("DELETE FROM tokens")

    def test_caller_must_name_the_bot_host_exactly(self):
        discord_id = "1" * 18
        # The port the service listens on, which a bot's HTTP library sends, passes like 8383.
        listening = "localhost:%d" % service.port
        cases = [
            # (request target, headers, expected status)
            ("/api/v1/token/" + discord_id, {"Host": "LOCALHOST:8383"}, 401),
            ("/api/v1/token/" + discord_id, {"Host": "localhost"}, 401),
            ("/api/v1/token/" + discord_id, {"Host": "127.0.0.1:8383"}, 401),
            ("/api/v1/token/" + discord_id, {"Host": "localhost:8384"}, 401),
            ("/api/v1/token/" + discord_id, {"Host": "localhost:%d" % (service.port + 1)}, 401),
            ("/api/v1/token/" + discord_id, {"Host": "LOCALHOST:%d" % service.port}, 401),
            ("/api/v1/token/" + discord_id, {"Host": "127.0.0.1:%d" % service.port}, 401),
            ("/api/v1/token/" + discord_id, {"Host": "localhost:0%d" % service.port}, 401),
            # An absolute-form target names the host, whatever the header says.
            ("http://localhost:8383/api/v1/token/" + discord_id, {"Host": "evil.example"}, 200),
            ("http://%s/api/v1/token/%s" % (listening, discord_id), {"Host": "evil.example"},
             200),
            ("http://evil.example/api/v1/token/" + discord_id, HOST, 401),
            ("/api/v1/token/" + discord_id, HOST, 200),
            ("/api/v1/token/" + discord_id, {"Host": listening}, 200),
        ]
        for target, headers, expected in cases:
            with self.subTest(target=target, headers=headers):
                status, response_headers, body = service.request("GET", target, headers)
                self.assertEqual(status, expected)
                if expected == 401:
                    self.assertEqual(response_headers["Content-Type"], "text/plain; charset=utf-8")
                    self.assertEqual(body, b"Unauthorized")
                else:
                    self.assertEqual(response_headers["Content-Type"], "application/json")

    def test_discord_id_rule(self):
        for name, segment, taken_as in DISCORD_IDS:
            with self.subTest(name):
                offset = len(service.log())
                status, headers, body = service.request("GET", "/api/v1/token/" + segment, HOST)
                if taken_as is None:
                    self.assertEqual((status, body), (400, b"Bad request"))
                    self.assertEqual(headers["Content-Type"], "text/plain; charset=utf-8")
                else:
                    self.assertEqual(status, 200)
                    self.assertEqual(headers["Content-Type"], "application/json")
                    self.assertRegex(body, TOKEN_BODY)
                    self.assertEqual(token_rows(taken_as), [json.loads(body)])
                self.assertEqual(service.messages(offset), [])
        stored = {row[0] for row in db.query("SELECT discord_id FROM tokens")}
        self.assertEqual(stored, {taken_as for _, _, taken_as in DISCORD_IDS if taken_as})

    def test_a_token_drawn_or_stored_before_is_given(self):
        cases = [
            # (what, the token stored before or None for none, whether it is given back)
            ("none stored", None, False),
            ("one of 22 characters", "Ab3-Y9zQxW7v0p0123456-", True),
            ("one of 8 characters, drawn before tokens grew", "Ab3-Y9zQ", True),
            # A row without a token counts as none: the new token takes its place.
            ("an empty one", "", False),
        ]
        for number, (name, stored, kept) in enumerate(cases):
            with self.subTest(name):
                discord_id = "52345678901234567%d" % number
                if stored is not None:
                    db.execute("INSERT INTO tokens(discord_id, token) VALUES (%s, %s)",
                               (discord_id, stored))
                status, _, body = service.request("GET", "/api/v1/token/" + discord_id, HOST)
                self.assertEqual(status, 200)
                if kept:
                    self.assertEqual(body, b'"%s"\n' % stored.encode())
                else:
                    self.assertRegex(body, TOKEN_BODY)
                self.assertEqual(token_rows(discord_id), [json.loads(body)])

    def test_first_calls_at_once_get_one_token(self):
        for name, target in [("without a lifetime", service), ("with a lifetime", limited)]:
            for round_number in range(SIMULTANEOUS_ROUNDS):
                with self.subTest(name, round=round_number):
                    discord_id = "6234567890123456%02d" % round_number
                    db.execute("DELETE FROM tokens WHERE discord_id = %s", (discord_id,))
                    offset = len(target.log())
                    start = threading.Barrier(SIMULTANEOUS_CALLS, timeout=30)
                    answers = [None] * SIMULTANEOUS_CALLS

                    def call(index, target=target, discord_id=discord_id, start=start,
                             answers=answers):
                        start.wait()
                        status, _, body = target.request("GET", "/api/v1/token/" + discord_id,
                                                         HOST)
                        answers[index] = (status, body)

                    callers = [threading.Thread(target=call, args=(index,))
                               for index in range(SIMULTANEOUS_CALLS)]
                    for caller in callers:
                        caller.start()
                    for caller in callers:
                        caller.join(60)
                    self.assertEqual({status for status, _ in answers}, {200}, answers)
                    self.assertEqual(len({body for _, body in answers}), 1, answers)
                    self.assertRegex(answers[0][1], TOKEN_BODY)
                    self.assertEqual(token_rows(discord_id), [json.loads(answers[0][1])])
                    self.assertEqual(target.messages(offset), [])

    def test_failed_statement_is_logged_quoted_and_answered_503(self):
        discord_id = "323456789012345678"
        db.execute("ALTER TABLE tokens ADD CONSTRAINT refuses_one CHECK (discord_id <> %s)",
                   (discord_id,))
        self.addCleanup(db.execute, "ALTER TABLE tokens DROP CONSTRAINT refuses_one")
        offset = len(service.log())
        status, headers, body = service.request("GET", "/api/v1/token/" + discord_id, HOST)
        self.assertEqual((status, headers["Retry-After"], body), (503, "5", OUTAGE))
        self.assertEqual(service.messages(offset), [
            '"Error 4025: CONSTRAINT `refuses_one` failed for `%s`.`tokens`"' % db.DATABASE])

    def test_token_is_reused_until_deleted(self):
        discord_id = "123456789012345678"
        _, _, first = service.request("GET", "/api/v1/token/" + discord_id, HOST)
        self.assertRegex(first, TOKEN_BODY)
        for method in ["GET", "POST", "PUT", "DELETE"]:
            status, _, again = service.request(method, "/api/v1/token/" + discord_id, HOST)
            self.assertEqual((status, again), (200, first), method)
        self.assertEqual(token_rows(discord_id), [json.loads(first)])

        db.execute("DELETE FROM tokens WHERE discord_id = %s", (discord_id,))
        _, _, fresh = service.request("GET", "/api/v1/token/" + discord_id, HOST)
        self.assertRegex(fresh, TOKEN_BODY)
        self.assertEqual(token_rows(discord_id), [json.loads(fresh)])

    def test_a_bot_reads_the_token_as_json(self):
        discord_id = "523456789012345678"
        url = "http://127.0.0.1:%d/api/v1/token/%s" % (service.port, discord_id)
        status, token = read_as_a_bot("GET", url, headers=HOST)
        self.assertEqual(status, 200)
        self.assertEqual(token_rows(discord_id), [token])
        # Asked again, by any method, it is the same token, still labelled as JSON.
        self.assertEqual(read_as_a_bot("POST", url, headers=HOST), (200, token))
        self.assertEqual(content_type_by_curl("GET", url, headers=HOST), "application/json")

    def test_paths_the_router_answers(self):
        for target in ["/api/v1/token/", "/api/v1/token/" + "1" * 18 + "/x"]:
            with self.subTest(target):
                status, _, _ = service.request("GET", target, HOST)
                self.assertEqual(status, 404)

    def test_pooled_connection_killed_by_the_server_is_replaced(self):
        discord_id = "223456789012345678"
        service.request("GET", "/api/v1/token/" + discord_id, HOST)
        sessions = db.query("SELECT id FROM information_schema.processlist WHERE user = %s",
                            (db.USER,))
        self.assertTrue(sessions)
        for (session,) in sessions:
            db.execute("KILL %d" % session)
        before = service.log()
        status, _, body = service.request("GET", "/api/v1/token/" + discord_id, HOST)
        self.assertEqual(status, 200)
        self.assertRegex(body, TOKEN_BODY)
        self.assertEqual(service.log(), before)


class DatabaseDownTest(unittest.TestCase):
    def test_outage_is_logged_and_answered_503_until_the_database_is_back(self):
        own_db = MariaDB().start()
        self.addCleanup(own_db.close)
        # Without a lifetime the lookup fails first, with one the statement that stores.
        services = {}
        for name, extra in [("without a lifetime", {}),
                            ("with a lifetime", {"TOKEN_LIFETIME": "1h"})]:
            services[name] = Service({**own_db.config(), "DOMAIN": "localhost:8383", **extra})
            self.addCleanup(services[name].close)
            services[name].start_serving()
        own_db.kill()
        for name, own in services.items():
            with self.subTest(name):
                offset = len(own.log())
                status, headers, body = own.request("GET", "/api/v1/token/" + "3" * 18, HOST)
                self.assertEqual((status, body), (503, OUTAGE))
                self.assertEqual(headers["Retry-After"], "5")
                self.assertEqual(headers["Content-Type"], "text/plain; charset=utf-8")
                [message] = own.messages(offset)
                self.assertRegex(message, r'^"Can\'t connect to server on .*"$')

        own_db.start()
        for name, own in services.items():
            with self.subTest(name):
                status, _, body = own.request("GET", "/api/v1/token/" + "3" * 18, HOST)
                self.assertEqual(status, 200)
                self.assertRegex(body, TOKEN_BODY)


class RandomSourceDownTest(unittest.TestCase):
    """The service with a getrandom(2) that always fails, preloaded: no token can be drawn."""

    def test_local_callers_get_500(self):
        # A sanitizer build wants its runtime first among the loaded libraries; the preloaded
        # shim comes before it, which is harmless for a library that only replaces getrandom.
        sanitizer_options = os.environ.get("ASAN_OPTIONS", "") + ":verify_asan_link_order=0"
        failing = Service({**db.config(), "DOMAIN": "localhost:8383"},
                          env={"LD_PRELOAD": os.environ["FRIENDLINK_FAILING_GETRANDOM"],
                               "ASAN_OPTIONS": sanitizer_options}).start()
        self.addCleanup(failing.close)
        self.assertIsNone(failing.exit_code, failing.log())
        cases = [
            # (what, Discord ID, headers, expected status, expected body)
            ("a Discord ID", "423456789012345678", HOST, 500,
             b"Could not draw a token; please try again."),
            # The draw comes before the Discord ID is looked at.
            ("a refused ID", "0" * 18, HOST, 500, b"Could not draw a token; please try again."),
            ("a caller not local", "423456789012345678", {"Host": "localhost"}, 401,
             b"Unauthorized"),
        ]
        for name, discord_id, headers, status, body in cases:
            with self.subTest(name):
                offset = len(failing.log())
                answer = failing.request("GET", "/api/v1/token/" + discord_id, headers)
                self.assertEqual((answer[0], answer[2]), (status, body))
                self.assertEqual(answer[1]["Content-Type"], "text/plain; charset=utf-8")
                self.assertEqual(failing.messages(offset), [])
        self.assertEqual(token_rows("423456789012345678") + token_rows("0" * 18), [])


def can_make_namespaces():
    return os.geteuid() == 0 and shutil.which("ip") is not None


@unittest.skipUnless(can_make_namespaces(), "needs root and iproute2 for a network namespace")
class RemoteCallerTest(unittest.TestCase):
    """A caller on another host, in a network namespace made for this test, is refused by the bot's
    routes even when it sends the bot's Host value."""

    def setUp(self):
        suffix = os.getpid() % 10000
        subnet = os.getpid() % 250
        self.namespace = "flns%d" % suffix
        self.host_address = "198.18.%d.1" % subnet
        self.guest_address = "198.18.%d.2" % subnet
        outside, inside = "flh%d" % suffix, "flg%d" % suffix
        commands = [
            ["ip", "netns", "add", self.namespace],
            ["ip", "link", "add", outside, "type", "veth", "peer", "name", inside],
            ["ip", "link", "set", inside, "netns", self.namespace],
            ["ip", "addr", "add", self.host_address + "/30", "dev", outside],
            ["ip", "link", "set", outside, "up"],
            ["ip", "-n", self.namespace, "addr", "add", self.guest_address + "/30", "dev", inside],
            ["ip", "-n", self.namespace, "link", "set", inside, "up"],
        ]
        self.addCleanup(subprocess.run, ["ip", "netns", "del", self.namespace],
                        stderr=subprocess.DEVNULL)
        for command in commands:
            subprocess.run(command, check=True, timeout=30)

    def test_non_loopback_caller_gets_401(self):
        port = free_port()
        remote = Service({**db.config(), "PORT": "%s:%d" % (self.host_address, port)})
        self.addCleanup(remote.close)
        remote.start()
        db.execute("INSERT INTO users(discord_id, friend_code) VALUES (%s, 'AJJJS-ABAA')",
                   ("4" * 18,))
        self.addCleanup(db.execute, "DELETE FROM users WHERE discord_id = %s", ("4" * 18,))
        client = (
            "import http.client, sys\n"
            "for method, path in [('GET', '/api/v1/token/'), ('DELETE', '/api/v1/links/')]:\n"
            "    c = http.client.HTTPConnection(sys.argv[1], int(sys.argv[2]), timeout=10)\n"
            "    c.request(method, path + '4' * 18, headers={'Host': 'localhost:8383'})\n"
            "    r = c.getresponse(); print(r.status, r.read().decode())\n")
        answer = ""
        for _ in range(50):
            result = subprocess.run(
                ["ip", "netns", "exec", self.namespace, "/usr/bin/python3", "-c", client,
                 self.host_address, str(port)], capture_output=True, text=True, timeout=30)
            answer = result.stdout.strip()
            if answer:
                break
        self.assertEqual(answer.splitlines(), ["401 Unauthorized", "401 Unauthorized"])
        self.assertEqual(token_rows("4" * 18), [])
        self.assertEqual(db.query("SELECT discord_id FROM users WHERE discord_id = %s",
                                  ("4" * 18,)), [("4" * 18,)])


if __name__ == "__main__":
    unittest.main()

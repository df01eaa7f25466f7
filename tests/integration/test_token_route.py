"""The token route against the real binary and a private MariaDB server."""

import os
import shutil
import subprocess
import unittest

from harness import TOKEN_BODY, MariaDB, Service, free_port

HOST = {"Host": "localhost:8383"}

db = None
service = None


def setUpModule():
    global db, service
    db = MariaDB().start()
    service = Service({**db.config(), "DOMAIN": "localhost:8383"}).start()


def tearDownModule():
    service.close()
    db.close()


def token_rows(discord_id):
    return [row[0] for row in db.query("SELECT token FROM tokens WHERE discord_id = %s",
                                       (discord_id,))]


class TokenRouteTest(unittest.TestCase):
    def setUp(self):
        db.execute("DELETE FROM tokens")

    def test_caller_must_name_the_bot_host_exactly(self):
        discord_id = "1" * 18
        cases = [
            # (request target, headers, expected status)
            ("/api/v1/token/" + discord_id, {"Host": "LOCALHOST:8383"}, 401),
            ("/api/v1/token/" + discord_id, {"Host": "localhost"}, 401),
            ("/api/v1/token/" + discord_id, {"Host": "127.0.0.1:8383"}, 401),
            ("/api/v1/token/" + discord_id, {"Host": "localhost:8384"}, 401),
            # An absolute-form target names the host, whatever the header says.
            ("http://localhost:8383/api/v1/token/" + discord_id, {"Host": "evil.example"}, 200),
            ("http://evil.example/api/v1/token/" + discord_id, HOST, 401),
            ("/api/v1/token/" + discord_id, HOST, 200),
        ]
        for target, headers, expected in cases:
            with self.subTest(target=target, headers=headers):
                status, response_headers, body = service.request("GET", target, headers)
                self.assertEqual(status, expected)
                self.assertEqual(response_headers["Content-Type"], "text/plain; charset=utf-8")
                if expected == 401:
                    self.assertEqual(body, b"Unauthorized")

    def test_discord_id_must_be_18_bytes(self):
        cases = [("1" * 17, False), ("1" * 19, False), ("a" * 18, True), ("%20" * 18, True)]
        for discord_id, accepted in cases:
            with self.subTest(discord_id):
                status, _, body = service.request("GET", "/api/v1/token/" + discord_id, HOST)
                self.assertEqual(status, 200)
                if accepted:
                    self.assertRegex(body, TOKEN_BODY)
                else:
                    self.assertEqual(body, b"Bad request")
        self.assertEqual(token_rows("1" * 17) + token_rows("1" * 19), [])
        self.assertEqual(len(token_rows(" " * 18)), 1)

    def test_token_is_reused_until_deleted(self):
        discord_id = "123456789012345678"
        _, _, first = service.request("GET", "/api/v1/token/" + discord_id, HOST)
        self.assertRegex(first, TOKEN_BODY)
        for method in ["GET", "POST", "PUT", "DELETE"]:
            status, _, again = service.request(method, "/api/v1/token/" + discord_id, HOST)
            self.assertEqual((status, again), (200, first), method)
        self.assertEqual(token_rows(discord_id), [first[1:9].decode()])

        db.execute("DELETE FROM tokens WHERE discord_id = %s", (discord_id,))
        _, _, fresh = service.request("GET", "/api/v1/token/" + discord_id, HOST)
        self.assertRegex(fresh, TOKEN_BODY)
        self.assertEqual(token_rows(discord_id), [fresh[1:9].decode()])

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
    def test_insert_failure_is_logged_and_answered_400(self):
        own_db = MariaDB().start()
        self.addCleanup(own_db.close)
        own = Service({**own_db.config(), "DOMAIN": "localhost:8383"}).start()
        self.addCleanup(own.close)
        own_db.kill()
        before = own.log().count("\n")
        status, _, body = own.request("GET", "/api/v1/token/" + "3" * 18, HOST)
        self.assertEqual((status, body), (400, b"Bad request"))
        self.assertEqual(own.log().count("\n"), before + 1)

        own_db.start()
        status, _, body = own.request("GET", "/api/v1/token/" + "3" * 18, HOST)
        self.assertEqual(status, 200)
        self.assertRegex(body, TOKEN_BODY)


def can_make_namespaces():
    return os.geteuid() == 0 and shutil.which("ip") is not None


@unittest.skipUnless(can_make_namespaces(), "needs root and iproute2 for a network namespace")
class RemoteCallerTest(unittest.TestCase):
    """A caller on another host, in a network namespace made for this test, is refused even when
    it sends the bot's Host value."""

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
        client = (
            "import http.client, sys\n"
            "c = http.client.HTTPConnection(sys.argv[1], int(sys.argv[2]), timeout=10)\n"
            "c.request('GET', '/api/v1/token/' + '4' * 18, headers={'Host': 'localhost:8383'})\n"
            "r = c.getresponse(); print(r.status, r.read().decode())\n")
        answer = ""
        for _ in range(50):
            result = subprocess.run(
                ["ip", "netns", "exec", self.namespace, "/usr/bin/python3", "-c", client,
                 self.host_address, str(port)], capture_output=True, text=True, timeout=30)
            answer = result.stdout.strip()
            if answer:
                break
        self.assertEqual(answer, "401 Unauthorized")
        self.assertEqual(token_rows("4" * 18), [])


if __name__ == "__main__":
    unittest.main()

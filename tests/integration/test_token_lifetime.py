"""Link tokens that expire (TOKEN_LIFETIME) against the real binary, a private MariaDB server and
local stand-ins for Discord and Steam Community: the token route, the landing page and the sign-in
callback with a lifetime and without one, start-up with a malformed lifetime, and db/schema.sql
applied twice and over tables made before tokens had an issue time.

Tokens are aged by storing them with an old created_at, by the database's clock; one test lets a
lifetime of three seconds run out for real. The services share one database and every test works on
Discord IDs of its own.
"""

import json
import os
import subprocess
import time
import unittest
import urllib.parse

from discord_standin import DiscordStandIn
from harness import SOURCE_DIR, MariaDB, Numbers, Service, close_all, free_port, store_token
from member_page import LINK_EXPIRED, LINK_UNKNOWN, heading
from steam_provider import SteamProvider

HOST = {"Host": "localhost:8383"}
HOUR = 3600
STEAM_ID = "76561197960265729"  # account ID 1: AJJJS-ABAA
# How long the test of a real lifetime of three seconds waits for it to run out.
EXPIRY_WAIT_SECONDS = 15
SCHEMA_SECONDS = 60

db = None
discord = None
steam = None
limited = None
unlimited = None


def start_service(**keys):
    """A service on a free port of its own, which is also its DOMAIN, with the stand-ins."""
    domain = "127.0.0.1:%d" % free_port()
    service = Service({**db.config(), "DOMAIN": domain, "PORT": domain,
                       "DISCORD_TOKEN": "bot-token", "DISCORD_API_URL": discord.url,
                       "STEAM_OPENID_URL": steam.provider_url,
                       "STEAM_OP_ENDPOINT": steam.op_endpoint, **keys}).start_serving()
    service.domain = domain
    return service


def setUpModule():
    global db, discord, steam, limited, unlimited
    try:
        db = MariaDB().start()
        discord = DiscordStandIn().start()
        steam = SteamProvider(steam_id=STEAM_ID).start()
        limited = start_service(TOKEN_LIFETIME="1h")
        unlimited = start_service()
    except Exception:
        tearDownModule()
        raise


def tearDownModule():
    close_all(limited, unlimited, steam, discord, db)


numbers = Numbers()


def new_member():
    """A Discord ID never used before, with a profile at the Discord stand-in."""
    discord_id = numbers.discord_id(6)
    discord.set_user(discord_id, 200, {"id": discord_id, "username": "Member"})
    return discord_id


def new_token():
    return "T%07d" % numbers.next()


def member_with_token(age_seconds):
    """A new member, and a token stored for them as issued age_seconds ago."""
    discord_id = new_member()
    token = new_token()
    store_token(db, discord_id, token, age_seconds)
    return discord_id, token


def tokens_of(discord_id):
    """The tokens stored for discord_id, and whether each was issued in the last minute."""
    return db.query("SELECT token, created_at > UTC_TIMESTAMP(6) - INTERVAL 1 MINUTE FROM tokens "
                    "WHERE discord_id = %s", (discord_id,))


def links_of(discord_id):
    return [row[0] for row in db.query(
        "SELECT friend_code FROM users WHERE discord_id = %s", (discord_id,))]


def issue(service, discord_id):
    status, _, body = service.request("GET", "/api/v1/token/" + discord_id, HOST)
    return status, body


def open_page(service, token):
    return service.request("GET", "/" + token)


def sign_in(service, token):
    """Comes back from Steam Community with a valid assertion and token in the cookie."""
    return_to = "http://%s/openidcallback" % service.domain
    url = steam.assertion_url(return_to, "http://%s/" % service.domain)
    parts = urllib.parse.urlsplit(url)
    return service.request("GET", parts.path + "?" + parts.query,
                           headers={"Cookie": "token=" + token})


class PageTestCase(unittest.TestCase):
    def assert_page_opens(self, service, token):
        status, headers, body = open_page(service, token)
        self.assertEqual(status, 200, body)
        self.assertTrue(headers["Set-Cookie"].startswith("token=%s; " % token))
        return body


class TokenRouteTest(PageTestCase):
    def test_a_token_is_reused_while_current_and_replaced_once_expired(self):
        cases = [
            # (name, age in seconds of the stored token or None for none, whether it is kept)
            ("none stored", None, False),
            ("just issued", 0, True),
            ("ten seconds short of the lifetime", HOUR - 10, True),
            ("ten seconds past the lifetime", HOUR + 10, False),
            ("a year old", 366 * 24 * HOUR, False),
        ]
        for name, age, kept in cases:
            with self.subTest(name):
                discord_id = new_member()
                old = new_token()
                if age is not None:
                    store_token(db, discord_id, old, age)
                status, body = issue(limited, discord_id)
                self.assertEqual(status, 200, body)
                token = json.loads(body)
                self.assertEqual(body, b'"%s"\n' % token.encode())
                self.assertEqual(token == old, kept)
                # A replaced token's lifetime starts afresh, a kept one's does not.
                issued_now = not kept or age < 60
                self.assertEqual(tokens_of(discord_id), [(token, int(issued_now))])
                # Asked again, the route gives the same token.
                self.assertEqual(issue(limited, discord_id), (200, body))
                self.assertEqual(len(tokens_of(discord_id)), 1)

    def test_a_replaced_token_no_longer_opens_the_page(self):
        discord_id, old = member_with_token(2 * HOUR)
        self.assertEqual(open_page(limited, old)[0], 410)
        _, body = issue(limited, discord_id)
        fresh = json.loads(body)
        self.assertNotEqual(fresh, old)
        offset = len(limited.log())
        status, headers, body = open_page(limited, old)
        self.assertEqual((status, heading(body)), (400, LINK_UNKNOWN))
        self.assertIsNone(headers.get("Set-Cookie"))
        self.assertEqual(limited.messages(offset), ["sql: no rows in result set"])
        self.assert_page_opens(limited, fresh)


class LandingPageTest(PageTestCase):
    def test_an_expired_token_gets_410_without_cookie_or_discord(self):
        discord_id, token = member_with_token(HOUR + 10)
        offset = len(limited.log())
        for method in ["GET", "POST"]:
            with self.subTest(method):
                status, headers, body = limited.request(method, "/" + token)
                self.assertEqual((status, heading(body)), (410, LINK_EXPIRED))
                self.assertEqual(headers["Content-Type"], "text/html; charset=utf-8")
                self.assertIsNone(headers.get("Set-Cookie"))
        self.assertEqual(discord.asked(discord_id), 0)
        self.assertEqual(limited.messages(offset), [])
        # Opening it changes nothing in the store.
        self.assertEqual(tokens_of(discord_id), [(token, 0)])

    def test_a_current_token_opens_the_page(self):
        _, token = member_with_token(HOUR - 10)
        self.assertIn(b"Member", self.assert_page_opens(limited, token))


class SignInTest(unittest.TestCase):
    def test_an_expired_token_is_not_on_file(self):
        discord_id, token = member_with_token(HOUR + 10)
        offset = len(limited.log())
        status, _, body = sign_in(limited, token)
        self.assertEqual((status, heading(body)), (400, LINK_UNKNOWN))
        self.assertEqual(links_of(discord_id), [])
        # The expired token stays until the bot's next request replaces it.
        self.assertEqual(tokens_of(discord_id), [(token, 0)])
        self.assertIn("sql: no rows in result set", limited.messages(offset))

    def test_a_current_token_links_and_is_used_up(self):
        discord_id, token = member_with_token(HOUR - 10)
        status, _, body = sign_in(limited, token)
        self.assertEqual(status, 201, body)
        self.assertEqual(links_of(discord_id), ["AJJJS-ABAA"])
        self.assertEqual(tokens_of(discord_id), [])


class WithoutLifetimeTest(PageTestCase):
    def test_an_old_token_is_reused_opens_the_page_and_links(self):
        discord_id, token = member_with_token(366 * 24 * HOUR)
        self.assertEqual(issue(unlimited, discord_id), (200, b'"%s"\n' % token.encode()))
        self.assert_page_opens(unlimited, token)
        status, _, body = sign_in(unlimited, token)
        self.assertEqual(status, 201, body)
        self.assertEqual(links_of(discord_id), ["AJJJS-ABAA"])


class RealLifetimeTest(PageTestCase):
    def test_a_token_of_a_three_second_lifetime_runs_out(self):
        service = start_service(TOKEN_LIFETIME="3s")
        self.addCleanup(service.close)
        discord_id = new_member()
        _, body = issue(service, discord_id)
        first = json.loads(body)
        self.assert_page_opens(service, first)

        deadline = time.monotonic() + EXPIRY_WAIT_SECONDS
        status = 200
        while status == 200 and time.monotonic() < deadline:
            time.sleep(0.2)
            status, _, _ = open_page(service, first)
        self.assertEqual(status, 410)

        _, body = issue(service, discord_id)
        second = json.loads(body)
        self.assertNotEqual(second, first)
        self.assert_page_opens(service, second)


class StartUpTest(PageTestCase):
    def test_a_malformed_or_negative_lifetime_ends_start_up(self):
        cases = [
            ("-5m", 'config: TOKEN_LIFETIME: negative duration "-5m"'),
            ("30", 'config: TOKEN_LIFETIME: missing unit in duration "30"'),
            ("2 days", 'config: TOKEN_LIFETIME: unknown unit " days" in duration "2 days"'),
            ("soon", 'config: TOKEN_LIFETIME: invalid duration "soon"'),
        ]
        for value, message in cases:
            with self.subTest(value):
                service = Service({**db.config(), "DOMAIN": "localhost:8383",
                                   "TOKEN_LIFETIME": value})
                self.addCleanup(service.close)
                service.start()
                self.assertEqual(service.wait(30), 1, service.log())
                self.assertEqual(service.messages(), [message])

    def test_zero_means_no_limit(self):
        service = start_service(TOKEN_LIFETIME="0")
        self.addCleanup(service.close)
        discord_id, token = member_with_token(366 * 24 * HOUR)
        self.assertEqual(issue(service, discord_id), (200, b'"%s"\n' % token.encode()))
        self.assert_page_opens(service, token)


# The table of tokens as it was before it had an issue time, with two rows.
OLD_TOKENS = """
CREATE TABLE tokens (
  discord_id VARCHAR(32) NOT NULL,
  token VARCHAR(16) CHARACTER SET utf8mb4 COLLATE utf8mb4_bin NOT NULL,
  UNIQUE KEY tokens_discord_id (discord_id),
  UNIQUE KEY tokens_token (token)
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4 COLLATE=utf8mb4_general_ci;
INSERT INTO tokens VALUES ('111111111111111111', 'Kept0001'), ('222222222222222222', 'Kept0002');
"""
# The table as it was while tokens had 8 characters, with an issue time, and two rows issued at
# 2024-01-02 03:04:05.
NARROW_TOKENS = """
CREATE TABLE tokens (
  discord_id VARCHAR(32) NOT NULL,
  token VARCHAR(16) CHARACTER SET utf8mb4 COLLATE utf8mb4_bin NOT NULL,
  created_at DATETIME(6) NOT NULL DEFAULT (UTC_TIMESTAMP(6)),
  UNIQUE KEY tokens_discord_id (discord_id),
  UNIQUE KEY tokens_token (token)
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4 COLLATE=utf8mb4_general_ci;
INSERT INTO tokens VALUES ('111111111111111111', 'Kept0001', '2024-01-02 03:04:05'),
                          ('222222222222222222', 'Kept0002', '2024-01-02 03:04:05');
"""


class SchemaTest(unittest.TestCase):
    """db/schema.sql applied with the database's own command-line client, as the run command
    applies it, into databases of their own."""

    def database(self):
        name = "schema_%d" % numbers.next()
        db.execute("CREATE DATABASE " + name, database=None)
        self.addCleanup(db.execute, "DROP DATABASE " + name, database=None)
        return name

    def client(self, database, sql):
        result = subprocess.run(
            ["/usr/bin/mariadb", "--no-defaults", "-S", db.socket, "-uroot", database],
            input=sql.encode(), capture_output=True, timeout=SCHEMA_SECONDS)
        self.assertEqual(result.returncode, 0, result.stderr.decode())

    def apply_schema(self, database):
        with open(os.path.join(SOURCE_DIR, "db", "schema.sql"), encoding="utf-8") as f:
            self.client(database, f.read())

    def tables(self, database):
        return [db.query("SHOW CREATE TABLE %s.%s" % (database, table))[0][1]
                for table in ("tokens", "users")]

    def test_applied_twice_it_changes_nothing_the_second_time(self):
        database = self.database()
        self.apply_schema(database)
        made = self.tables(database)
        self.assertIn("`created_at` datetime(6) NOT NULL", made[0])
        self.client(database, "INSERT INTO tokens(discord_id, token) VALUES "
                              "('111111111111111111', 'Kept0001')")
        stored = db.query("SELECT * FROM %s.tokens" % database)
        self.apply_schema(database)
        self.assertEqual(self.tables(database), made)
        self.assertEqual(db.query("SELECT * FROM %s.tokens" % database), stored)

    def test_an_older_table_is_brought_up_to_date_and_keeps_its_rows(self):
        fresh = self.database()
        self.apply_schema(fresh)
        cases = [
            # (what, the older table, whether its rows take the moment of the upgrade as their
            # issue rather than keep their own)
            ("before tokens had an issue time", OLD_TOKENS, True),
            ("while tokens had 8 characters", NARROW_TOKENS, False),
        ]
        for name, older, issued_at_upgrade in cases:
            with self.subTest(name):
                database = self.database()
                self.client(database, older)
                self.apply_schema(database)
                self.assertEqual(self.tables(database), self.tables(fresh))
                rows = db.query(
                    "SELECT discord_id, token, IF(created_at > UTC_TIMESTAMP(6) - INTERVAL 1 MINUTE"
                    " AND created_at <= UTC_TIMESTAMP(6), 'upgrade', created_at) FROM %s.tokens "
                    "ORDER BY discord_id" % database)
                issued = "upgrade" if issued_at_upgrade else "2024-01-02 03:04:05.000000"
                self.assertEqual(rows, [("111111111111111111", "Kept0001", issued),
                                        ("222222222222222222", "Kept0002", issued)])
                # A token as the service now draws them fits.
                self.client(database, "INSERT INTO tokens(discord_id, token) VALUES "
                                      "('333333333333333333', 'Ab3-Y9zQxW7v0p0123456-')")
                self.assertEqual(db.query("SELECT token FROM %s.tokens WHERE discord_id = "
                                          "'333333333333333333'" % database),
                                 [("Ab3-Y9zQxW7v0p0123456-",)])


if __name__ == "__main__":
    unittest.main()

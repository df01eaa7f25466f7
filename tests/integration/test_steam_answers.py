"""Steam Community as the service meets it from outside, against the real binary: answers too
large or too slow, a discovery that names another endpoint, the provider's discovery kept between
members' clicks, and the callback's own checks, which all come before any request to Steam.

One MariaDB server, one Steam Community stand-in and one service serve the module; the tests of
"/discover" start a service each, since a service keeps the provider it discovered.
"""

import base64
import os
import re
import time
import unittest
import urllib.parse

from harness import MariaDB, Numbers, Service, close_all, free_port, log_after, snapshot
from member_page import NO_LINK_OPEN, NOT_VERIFIED, STEAM_UNREACHABLE, heading
from steam_provider import (GZIP_BOMB, HUGE, OTHER_ENDPOINT, SLOW_REDIRECTS, SteamProvider)

NS = "http://specs.openid.net/auth/2.0"
STEAM_ID = "76561197960265729"
# The service's time limit for all requests of one discovery or verification, and what a loaded
# host may add to it; a limit per request would take twice as long.
TIME_LIMIT_SECONDS = 10
SLACK_SECONDS = 4
CUT_OFF = "answer body longer than 1048576 bytes"

db = None
steam = None
service = None
DOMAIN = None
RETURN_TO = None


def setUpModule():
    global db, steam, service, DOMAIN, RETURN_TO
    try:
        db = MariaDB().start()
        steam = SteamProvider(steam_id=STEAM_ID).start()
        DOMAIN = "127.0.0.1:%d" % free_port()
        RETURN_TO = "http://%s/openidcallback" % DOMAIN
        service = new_service(DOMAIN)
    except Exception:
        tearDownModule()
        raise


def tearDownModule():
    close_all(service, steam, db)


def new_service(domain=None):
    """A service of its own, which has discovered nothing yet."""
    domain = domain or "127.0.0.1:%d" % free_port()
    return Service({**db.config(), "DOMAIN": domain, "PORT": domain,
                    "DISCORD_TOKEN": "bot-token", "STEAM_OPENID_URL": steam.provider_url,
                    "STEAM_OP_ENDPOINT": steam.op_endpoint}).start_serving()


numbers = Numbers()


def callback_target(pairs):
    return "/openidcallback?" + urllib.parse.urlencode(pairs)


def callback(target, token=None):
    headers = {"Cookie": "token=" + token} if token is not None else {}
    return service.request("GET", target, headers=headers)


def signed_assertion():
    """A positive assertion that the stand-in signed for this service, as pairs."""
    url = steam.assertion_url(RETURN_TO, "http://%s/" % DOMAIN)
    return urllib.parse.parse_qsl(urllib.parse.urlsplit(url).query, keep_blank_values=True)


def nonce_at(seconds_from_now):
    moment = time.gmtime(time.time() + seconds_from_now)
    return time.strftime("%Y-%m-%dT%H:%M:%SZ", moment) + base64.b32encode(os.urandom(5)).decode()


def made_up_assertion(nonce=None, return_to=None):
    """An assertion of the form Steam sends, every field signed as it must be, with a signature
    that nobody made."""
    claimed_id = steam.claimed_id(STEAM_ID)
    return [
        ("openid.ns", NS), ("openid.mode", "id_res"), ("openid.op_endpoint", steam.op_endpoint),
        ("openid.claimed_id", claimed_id), ("openid.identity", claimed_id),
        ("openid.return_to", return_to or RETURN_TO),
        ("openid.response_nonce", nonce or nonce_at(0)), ("openid.assoc_handle", "1234567890"),
        ("openid.signed",
         "signed,op_endpoint,claimed_id,identity,return_to,response_nonce,assoc_handle"),
        ("openid.sig", base64.b64encode(os.urandom(20)).decode()),
    ]


def used_assertion():
    """A signed assertion that has already linked a member."""
    pairs = signed_assertion()
    status, _, body = callback(callback_target(pairs), service.issue_token(numbers.discord_id(5)))
    if status != 201:
        raise AssertionError("the first use answered %d %r" % (status, body))
    return pairs


class BoundedAnswerTest(unittest.TestCase):
    """Steam's answers are read up to 1 MiB after decompression, and all requests of one
    discovery or verification end within one time limit."""

    def test_oversized_and_slow_answers_are_answered_502_within_the_limit(self):
        timed_out = r"time limit of 10000 ms reached|Timeout was reached"
        cases = [
            # (case, route, part, failure, what the log says)
            ("discovery, huge body", "/discover", "identifier", HUGE, CUT_OFF),
            ("discovery, gzip bomb", "/discover", "identifier", GZIP_BOMB, CUT_OFF),
            ("discovery, slow redirects", "/discover", "identifier", SLOW_REDIRECTS, timed_out),
            ("verification, huge body", "/openidcallback", "verification", HUGE, CUT_OFF),
            ("verification, gzip bomb", "/openidcallback", "verification", GZIP_BOMB, CUT_OFF),
            ("identity discovery, gzip bomb", "/openidcallback", "identity", GZIP_BOMB,
             "Could not verify the claimed ID"),
            ("identity discovery, slow redirects", "/openidcallback", "identity",
             SLOW_REDIRECTS, "Could not verify the claimed ID"),
        ]
        for name, route, part, failure, message in cases:
            with self.subTest(name):
                target = new_service() if route == "/discover" else service
                request_target = route
                headers = {}
                if route == "/openidcallback":
                    request_target = callback_target(signed_assertion())
                    headers = {"Cookie": "token=" + service.issue_token(numbers.discord_id(4))}
                before = snapshot(db, "id, discord_id, friend_code")
                offset = len(target.log())
                steam.failures = {part: failure}
                try:
                    started = time.monotonic()
                    status, answer_headers, body = target.request("GET", request_target, headers)
                    elapsed = time.monotonic() - started
                    line = ("Error creating redirect URL: " if route == "/discover"
                            else "Error verifying: ")
                    pattern = re.escape(line) + '"(%s)' % message
                    written = log_after(target, offset, re.compile(pattern))
                finally:
                    steam.failures = {}
                    if target is not service:
                        target.close()
                self.assertEqual((status, heading(body)), (502, STEAM_UNREACHABLE))
                self.assertIsNone(answer_headers.get("Location"))
                self.assertLess(elapsed, TIME_LIMIT_SECONDS + SLACK_SECONDS)
                self.assertRegex(written, pattern)
                self.assertEqual(snapshot(db, "id, discord_id, friend_code"), before)


class ProviderDiscoveryTest(unittest.TestCase):
    def test_clicks_within_ten_minutes_discover_once(self):
        fresh = new_service()
        try:
            steam.clear_requests()
            locations = set()
            for _ in range(50):
                status, headers, _ = fresh.request("GET", "/discover")
                self.assertEqual(status, 303)
                locations.add(headers.get("Location"))
            self.assertEqual(len(locations), 1, locations)
            self.assertTrue(locations.pop().startswith(steam.op_endpoint + "?"))
            self.assertEqual([(r.method, r.path) for r in steam.requests()], [("GET", "/openid")])
        finally:
            fresh.close()

    def test_discovery_naming_another_endpoint_sends_no_one_there(self):
        fresh = new_service()
        try:
            offset = len(fresh.log())
            steam.failures = {"identifier": OTHER_ENDPOINT}
            try:
                status, headers, body = fresh.request("GET", "/discover")
            finally:
                steam.failures = {}
            self.assertEqual((status, heading(body)), (502, STEAM_UNREACHABLE))
            self.assertIsNone(headers.get("Location"))
            self.assertIn('Error creating redirect URL: "discovery named another OP endpoint: '
                          '\\"%s\\""\n' % steam.other_endpoint,
                          log_after(fresh, offset, "another OP endpoint"))
            # Not kept: once Steam names its own endpoint again, members are sent there.
            status, headers, _ = fresh.request("GET", "/discover")
            self.assertEqual(status, 303)
            self.assertTrue(headers.get("Location").startswith(steam.op_endpoint + "?"))
        finally:
            fresh.close()


class LocalChecksTest(unittest.TestCase):
    """What the service can check itself, it checks before it asks Steam anything."""

    def test_callbacks_refused_here_make_no_request(self):
        other_path = "http://%s/elsewhere" % DOMAIN
        cases = [
            # (case, query pairs, whether a token on file is sent, answer, log pattern)
            ("made up, no cookie", made_up_assertion, False, (400, NO_LINK_OPEN),
             r"Sign-in callback without a token cookie"),
            ("signed by Steam, no cookie", signed_assertion, False, (400, NO_LINK_OPEN),
             r"Sign-in callback without a token cookie"),
            ("made up, nonce too old", lambda: made_up_assertion(nonce_at(-120)), True,
             (400, NOT_VERIFIED), r'Error verifying: "Nonce too old: \d+\.\d\ds"'),
            ("made up, nonce from the future", lambda: made_up_assertion(nonce_at(600)), True,
             (400, NOT_VERIFIED), r'Error verifying: "Nonce from the future: \d+\.\d\ds"'),
            ("made up, nonce of the year 2999",
             lambda: made_up_assertion("2999-01-01T00:00:00Zfar"), True, (400, NOT_VERIFIED),
             r'Error verifying: "Nonce from the future: \d+\.\d\ds"'),
            ("made up, return_to elsewhere", lambda: made_up_assertion(return_to=other_path),
             True, (400, NOT_VERIFIED),
             r"Error verifying: \"Scheme, host or path don't match in return_to URL\""),
            ("signed by Steam, replayed", used_assertion, True, (400, NOT_VERIFIED),
             r'Error verifying: "Nonce already used"'),
        ]
        for name, build, with_token, answer, pattern in cases:
            with self.subTest(name):
                token = service.issue_token(numbers.discord_id(6)) if with_token else None
                target = callback_target(build())
                before = snapshot(db, "id, discord_id, friend_code")
                offset = len(service.log())
                steam.clear_requests()
                status, headers, body = callback(target, token)
                self.assertEqual((status, heading(body)), answer)
                self.assertIsNone(headers.get("Set-Cookie"))
                self.assertRegex(log_after(service, offset, re.compile(pattern)), pattern)
                self.assertEqual(steam.requests(), [])
                self.assertEqual(snapshot(db, "id, discord_id, friend_code"), before)

    def test_fifty_made_up_callbacks_without_a_cookie_cost_steam_nothing(self):
        steam.clear_requests()
        for _ in range(50):
            status, _, body = callback(callback_target(made_up_assertion()))
            self.assertEqual((status, heading(body)), (400, NO_LINK_OPEN))
        self.assertEqual(steam.requests(), [])

    def test_a_made_up_assertion_with_a_token_is_refused_by_steam(self):
        """The one kind of callback that must reach Steam: only Steam can tell its signature."""
        token = service.issue_token(numbers.discord_id(6))
        before = snapshot(db, "id, discord_id, friend_code")
        offset = len(service.log())
        steam.clear_requests()
        status, _, body = callback(callback_target(made_up_assertion()), token)
        self.assertEqual((status, heading(body)), (400, NOT_VERIFIED))
        self.assertIn('Error verifying: "Could not verify assertion with provider"',
                      log_after(service, offset, "Could not verify"))
        self.assertEqual([(r.method, r.path) for r in steam.requests()],
                         [("POST", "/openid/login")])
        self.assertEqual(snapshot(db, "id, discord_id, friend_code"), before)


class NonceUseTest(unittest.TestCase):
    def test_an_assertion_steam_could_not_confirm_stays_usable(self):
        """A nonce is used up only by a confirmed sign-in: a failure on Steam's side, or a
        callback someone made with a copy of the assertion before Steam confirmed it, leaves it
        for the member's own."""
        for part in ["verification", "identity"]:
            with self.subTest(part):
                discord_id = numbers.discord_id(7)
                token = service.issue_token(discord_id)
                target = callback_target(signed_assertion())
                steam.failures = {part: 503}
                try:
                    status, _, body = callback(target, token)
                finally:
                    steam.failures = {}
                self.assertEqual((status, heading(body)), (502, STEAM_UNREACHABLE))
                status, _, body = callback(target, token)
                self.assertEqual(status, 201, body)
                codes = db.query("SELECT friend_code FROM users WHERE discord_id = %s",
                                 (discord_id,))
                self.assertEqual([row[0] for row in codes], ["AJJJS-ABAA"])


if __name__ == "__main__":
    unittest.main()

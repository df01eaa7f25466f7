"""Steam Community as the service meets it from outside, against the real binary: answers too
large or too slow.

One MariaDB server, one Steam Community stand-in and one service serve the module; the tests of
"/discover" start a service each.
"""

import re
import time
import unittest
import urllib.parse

from harness import MariaDB, Numbers, Service, close_all, free_port
from steam_provider import GZIP_BOMB, HUGE, SLOW_REDIRECTS, SteamProvider

STEAM_ID = "76561197960265729"
UNREACHABLE = b"Steam Community could not be reached; please try again later."
LOG_WAIT_SECONDS = 10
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


def log_after(target, offset, pattern):
    """The log of target written after offset, once pattern matches it (or the wait is over)."""
    deadline = time.monotonic() + LOG_WAIT_SECONDS
    while True:
        written = target.log()[offset:]
        if re.search(pattern, written) or time.monotonic() > deadline:
            return written
        time.sleep(0.05)


def snapshot():
    return (db.query("SELECT discord_id, token FROM tokens ORDER BY discord_id, token"),
            db.query("SELECT id, discord_id, friend_code FROM users ORDER BY id"))


def callback_target(pairs):
    return "/openidcallback?" + urllib.parse.urlencode(pairs)


def signed_assertion():
    """A positive assertion that the stand-in signed for this service, as pairs."""
    url = steam.assertion_url(RETURN_TO, "http://%s/" % DOMAIN)
    return urllib.parse.parse_qsl(urllib.parse.urlsplit(url).query, keep_blank_values=True)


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
                before = snapshot()
                offset = len(target.log())
                steam.failures = {part: failure}
                try:
                    started = time.monotonic()
                    status, answer_headers, body = target.request("GET", request_target, headers)
                    elapsed = time.monotonic() - started
                    line = ("Error creating redirect URL: " if route == "/discover"
                            else "Error verifying: ")
                    pattern = re.escape(line) + '"(%s)' % message
                    written = log_after(target, offset, pattern)
                finally:
                    steam.failures = {}
                    if target is not service:
                        target.close()
                self.assertEqual((status, body), (502, UNREACHABLE))
                self.assertIsNone(answer_headers.get("Location"))
                self.assertLess(elapsed, TIME_LIMIT_SECONDS + SLACK_SECONDS)
                self.assertRegex(written, pattern)
                self.assertEqual(snapshot(), before)


if __name__ == "__main__":
    unittest.main()

"""The landing page "/{token}" against the real binary, a private MariaDB server and a local
stand-in for Discord's users endpoint."""

import calendar
import email.utils
import html.parser
import re
import time
import unittest

from discord_standin import DiscordStandIn, UNKNOWN_USER
from harness import MariaDB, Service, free_port

BOT_TOKEN = "MTIz.Nd-_x~Y/+="
CDN_URL = "https://cdn.example.test"
SITE_URL = "https://site.example.test"
PLACEHOLDER = SITE_URL + "/assets/empty-avatar.png"
TOKEN = "Ab3-Y9zQ"
DISCORD_ID = "123456789012345678"

COOKIE = re.compile(r"^token=(?P<token>[^;]*); Expires=(?P<date>"
                    r"(Mon|Tue|Wed|Thu|Fri|Sat|Sun), \d\d "
                    r"(Jan|Feb|Mar|Apr|May|Jun|Jul|Aug|Sep|Oct|Nov|Dec) \d{4} "
                    r"\d\d:\d\d:\d\d GMT)$")
LOG_ENTRY = re.compile(r"^\d{4}/\d\d/\d\d \d\d:\d\d:\d\d ", re.MULTILINE)

db = None
discord = None
service = None


def setUpModule():
    global db, discord, service
    db = MariaDB().start()
    discord = DiscordStandIn().start()
    # Steam's provider points at a closed port, so that "/discover" never leaves the host.
    service = Service({**db.config(), "DOMAIN": "localhost:8383", "DISCORD_TOKEN": BOT_TOKEN,
                       "DISCORD_API_URL": discord.url, "DISCORD_CDN_URL": CDN_URL,
                       "SITE_URL": SITE_URL,
                       "STEAM_OPENID_URL": "http://127.0.0.1:%d/openid" % free_port()}).start()


def tearDownModule():
    service.close()
    discord.stop()
    db.close()


class Page(html.parser.HTMLParser):
    """What the landing page shows: the avatar's address and the texts of the name paragraph."""

    def __init__(self, text):
        super().__init__(convert_charrefs=True)
        self.avatar_sources = []
        self.names = []
        self.unknown_names = []
        self._in_name = None
        self.feed(text)
        self.close()

    def handle_starttag(self, tag, attrs):
        attributes = dict(attrs)
        classes = (attributes.get("class") or "").split()
        if tag == "img" and "avatar" in classes:
            self.avatar_sources.append(attributes.get("src"))
        if tag == "p" and "name" in classes:
            self._in_name = self.unknown_names if "unknown" in classes else self.names
            self._in_name.append("")

    def handle_endtag(self, tag):
        if tag == "p":
            self._in_name = None

    def handle_data(self, data):
        if self._in_name is not None:
            self._in_name[-1] += data


def store_token(token, discord_id):
    db.execute("INSERT INTO tokens(discord_id, token) VALUES (%s, %s)", (discord_id, token))


class Log:
    """The service log entries written after the moment it was made."""

    def __init__(self):
        self._start = len(service.log())

    def entries(self):
        """The new entries, each without its date and time prefix."""
        text = service.log()[self._start:]
        starts = [match.start() for match in LOG_ENTRY.finditer(text)]
        return [LOG_ENTRY.sub("", text[begin:end], count=1)
                for begin, end in zip(starts, starts[1:] + [len(text)])]


class LandingPageTest(unittest.TestCase):
    def setUp(self):
        db.execute("DELETE FROM tokens")
        discord.clear_requests()

    def view(self, token=TOKEN, method="GET", body=None):
        """Opens /token and returns (status, headers, body, the moments before and after)."""
        before = time.time()
        status, headers, page = service.request(method, "/" + token, body=body)
        after = time.time()
        return status, headers, page, before, after

    def assertCookie(self, headers, token, before, after):
        """The answer carries exactly one Set-Cookie for token, expiring 3600 s after the view."""
        cookies = headers.get_all("Set-Cookie") or []
        self.assertEqual(len(cookies), 1, cookies)
        match = COOKIE.match(cookies[0])
        self.assertIsNotNone(match, cookies[0])
        self.assertEqual(match["token"], token)
        expires = calendar.timegm(email.utils.parsedate(match["date"]))
        # The date is written in whole seconds; its day name must fit the date.
        self.assertEqual(email.utils.formatdate(expires, usegmt=True), match["date"])
        self.assertGreaterEqual(expires, int(before) + 3600 - 1)
        self.assertLessEqual(expires, int(after) + 3600 + 1)

    def assertPage(self, page, name, avatar):
        """page is the landing view showing name (None: the empty-name state) and avatar."""
        shown = Page(page.decode("utf-8"))
        self.assertEqual(shown.avatar_sources, [avatar])
        if name is None:
            self.assertEqual(shown.names, [])
            self.assertEqual(len(shown.unknown_names), 1)
        else:
            self.assertEqual(shown.names, [name])
            self.assertEqual(shown.unknown_names, [])
        self.assertIn(b'href="/discover"', page)

    def test_stored_token_gives_page_with_name_avatar_and_cookie(self):
        store_token(TOKEN, DISCORD_ID)
        discord.set_user(DISCORD_ID, 200, {"id": "42", "username": "Nelly", "avatar": "abc",
                                           "discriminator": "0001", "public_flags": 64})
        log = Log()
        status, headers, page, before, after = self.view()
        self.assertEqual(status, 200)
        self.assertEqual(headers["Content-Type"], "text/html; charset=utf-8")
        self.assertCookie(headers, TOKEN, before, after)
        self.assertPage(page, "Nelly", CDN_URL + "/avatars/42/abc.png?size=100")
        self.assertIn(b'src="https://cdn.example.test/avatars/42/abc.png?size=100"', page)
        self.assertEqual(log.entries(), [])

    def test_token_not_on_file_is_refused(self):
        store_token(TOKEN, DISCORD_ID)
        for target in ["/", "/" + TOKEN.swapcase(), "/" + TOKEN.lower(), "/Zz9-Y9zQ"]:
            with self.subTest(target):
                log = Log()
                status, headers, body = service.request("GET", target)
                self.assertEqual((status, body), (400, b"Bad request"))
                self.assertEqual(headers["Content-Type"], "text/plain; charset=utf-8")
                self.assertIsNone(headers.get("Set-Cookie"))
                self.assertEqual(log.entries(), ["sql: no rows in result set\n"])
        self.assertEqual(discord.requests, [])

    def test_discord_answers_shape_the_page(self):
        profile = {"id": "42", "username": "Nelly", "avatar": "abc"}
        cdn_avatar = CDN_URL + "/avatars/42/abc.png?size=100"
        cases = [
            # (case, status, body, name shown or None for none, avatar address)
            ("unknown user", 404, UNKNOWN_USER, None, PLACEHOLDER),
            ("profile sent with 500", 500, profile, "Nelly", cdn_avatar),
            ("rate limited", 429, {"message": "You are being rate limited.", "retry_after": 1.5,
                                   "global": False}, None, PLACEHOLDER),
            ("not JSON", 502, "<html><body>Bad gateway</body></html>", None, PLACEHOLDER),
            ("empty body", 200, b"", None, PLACEHOLDER),
            ("JSON array", 200, [profile], None, PLACEHOLDER),
            ("two JSON values", 200, '{"username": "Nelly"} {}', None, PLACEHOLDER),
            ("avatar null", 200, {"id": "42", "username": "Nelly", "avatar": None}, "Nelly",
             PLACEHOLDER),
            ("avatar missing", 200, {"id": "42", "username": "Nelly"}, "Nelly", PLACEHOLDER),
            ("avatar empty", 200, {"id": "42", "username": "Nelly", "avatar": ""}, "Nelly",
             PLACEHOLDER),
            ("no id", 200, {"username": "Nelly", "avatar": "abc"}, "Nelly",
             CDN_URL + "/avatars//abc.png?size=100"),
            ("wrong kinds skipped", 200,
             {"id": "42", "accent_color": 5, "public_flags": 1.5, "banner": ["x"],
              "discriminator": None, "username": "Nelly", "avatar_decoration": {"a": 1},
              "avatar": "abc", "banner_color": True}, "Nelly", cdn_avatar),
            ("public_flags as text", 200, {**profile, "public_flags": "64"}, "Nelly", cdn_avatar),
            ("numeric name and id", 200, {"id": 42, "username": 7, "avatar": "abc"}, None,
             CDN_URL + "/avatars//abc.png?size=100"),
            ("keys in other letter case", 200, {"ID": "42", "UserName": "Nelly", "AVATAR": "abc"},
             "Nelly", cdn_avatar),
            ("escaped strings", 200, '{"id":"4\\u0032","username":"N\\u00e9lly","avatar":"a\\/b"}',
             "N\u00e9lly", CDN_URL + "/avatars/42/a/b.png?size=100"),
        ]
        store_token(TOKEN, DISCORD_ID)
        for case, status, body, name, avatar in cases:
            with self.subTest(case):
                discord.set_user(DISCORD_ID, status, body)
                log = Log()
                answer_status, headers, page, before, after = self.view()
                self.assertEqual(answer_status, 200)
                self.assertCookie(headers, TOKEN, before, after)
                self.assertPage(page, name, avatar)
                self.assertEqual(log.entries(), [])

    def test_discord_is_asked_with_get_and_the_bot_credentials(self):
        store_token(TOKEN, DISCORD_ID)
        discord.set_user(DISCORD_ID, 200, {"id": "42", "username": "Nelly"})
        self.view()
        requests = discord.requests
        self.assertEqual(len(requests), 1)
        self.assertEqual(requests[0].method, "GET")
        self.assertEqual(requests[0].path, "/api/v9/users/" + DISCORD_ID)
        authorization = [value for name, value in requests[0].headers.items()
                         if name.lower() == "authorization"]
        self.assertEqual(authorization, ["Bot " + BOT_TOKEN])

    def test_discord_unreachable_gives_502_without_cookie(self):
        store_token(TOKEN, DISCORD_ID)
        discord.set_close(DISCORD_ID)
        closed = Service({**db.config(), "DOMAIN": "localhost:8383", "DISCORD_TOKEN": BOT_TOKEN,
                          "DISCORD_API_URL": "http://127.0.0.1:%d" % free_port()}).start()
        self.addCleanup(closed.close)
        for name, target in [("connection closed", service), ("port closed", closed)]:
            with self.subTest(name):
                start = len(target.log())
                status, headers, body = target.request("GET", "/" + TOKEN)
                self.assertEqual(status, 502)
                self.assertIsNone(headers.get("Set-Cookie"))
                self.assertNotIn(b"<html", body)
                new = target.log()[start:]
                self.assertRegex(new, r"^\d{4}/\d\d/\d\d \d\d:\d\d:\d\d Error on response\.\n"
                                      r"\[ERROR\] - \S[^\n]*\n$")

    def test_body_broken_off_is_logged_and_decoded_as_nothing(self):
        store_token(TOKEN, DISCORD_ID)
        discord.set_user(DISCORD_ID, 200, {"id": "42", "username": "Nelly", "avatar": "abc"},
                         truncate_at=20)
        log = Log()
        status, headers, page, before, after = self.view()
        self.assertEqual(status, 200)
        self.assertCookie(headers, TOKEN, before, after)
        self.assertPage(page, None, PLACEHOLDER)
        entries = log.entries()
        self.assertEqual(len(entries), 1, entries)
        self.assertRegex(entries[0], r"^Error while reading the response bytes: \S[^\n]*\n$")

    def test_name_and_avatar_are_escaped_for_their_places(self):
        name = "<script>alert(\"x\" & 'y')</script>"
        avatar = "a\"b' onerror=\"alert(1)\"<>&"
        store_token(TOKEN, DISCORD_ID)
        discord.set_user(DISCORD_ID, 200, {"id": "42", "username": name, "avatar": avatar})
        status, _, page, _, _ = self.view()
        self.assertEqual(status, 200)
        self.assertNotIn(b"<script", page)
        self.assertNotIn(b"alert(\"x\"", page)
        self.assertNotIn(b"onerror=\"", page)
        self.assertNotIn(b"'y'", page)
        self.assertIn(b'<p class="name">&lt;script&gt;alert(&quot;x&quot; &amp; &#39;y&#39;)'
                      b'&lt;/script&gt;</p>', page)
        self.assertIn(b'src="https://cdn.example.test/avatars/42/a&quot;b&#39; '
                      b'onerror=&quot;alert(1)&quot;&lt;&gt;&amp;.png?size=100"', page)
        # The browser's reading of the page gives back exactly the values the service was given.
        self.assertPage(page, name, CDN_URL + "/avatars/42/" + avatar + ".png?size=100")

    def test_any_method_is_handled_like_get(self):
        store_token(TOKEN, DISCORD_ID)
        discord.set_user(DISCORD_ID, 200, {"id": "42", "username": "Nelly", "avatar": "abc"})
        for method, body in [("POST", b"token=other"), ("PUT", b""), ("DELETE", None)]:
            with self.subTest(method):
                discord.clear_requests()
                status, headers, page, before, after = self.view(method=method, body=body)
                self.assertEqual(status, 200)
                self.assertEqual(headers["Content-Type"], "text/html; charset=utf-8")
                self.assertCookie(headers, TOKEN, before, after)
                self.assertPage(page, "Nelly", CDN_URL + "/avatars/42/abc.png?size=100")
                self.assertEqual([r.method for r in discord.requests], ["GET"])

    def test_same_link_opened_twice_gives_two_cookies_and_keeps_the_token(self):
        store_token(TOKEN, DISCORD_ID)
        discord.set_user(DISCORD_ID, 200, {"id": "42", "username": "Nelly"})
        for _ in range(2):
            status, headers, page, before, after = self.view()
            self.assertEqual(status, 200)
            self.assertCookie(headers, TOKEN, before, after)
            self.assertPage(page, "Nelly", PLACEHOLDER)
        self.assertEqual(len(discord.requests), 2)
        self.assertEqual(db.query("SELECT discord_id, token FROM tokens"), [(DISCORD_ID, TOKEN)])

    def test_token_named_like_a_route_never_reaches_the_page(self):
        store_token("discover", DISCORD_ID)
        log = Log()
        _, headers, body = service.request("GET", "/discover")
        self.assertNotIn(b"<html", body)
        self.assertIsNone(headers.get("Set-Cookie"))
        self.assertEqual(discord.requests, [])
        # The sign-in route took it, and its provider is unreachable here.
        entries = log.entries()
        self.assertEqual(len(entries), 1, entries)
        self.assertTrue(entries[0].startswith("Error creating redirect URL: "), entries)


if __name__ == "__main__":
    unittest.main()

"""The landing page "/{token}" against the real binary, a private MariaDB server and a local
stand-in for Discord's users endpoint.

The service keeps the profiles Discord answered for a minute, so every test works on Discord IDs
of its own.
"""

import calendar
import concurrent.futures
import email.utils
import json
import re
import time
import unittest

from discord_standin import REFUSED_TOKEN, DiscordStandIn, UNKNOWN_USER, rate_limit_headers
from harness import Log, MariaDB, Numbers, Service, build_version, free_port, store_token
from member_page import (DISCORD_BUSY, DISCORD_UNREACHABLE, LINK_UNKNOWN, NOT_FOUND,
                         STEAM_UNREACHABLE, Page, heading)

BOT_TOKEN = "MTIz.Nd-_x~Y/+="
CDN_URL = "https://cdn.example.test"
SITE_URL = "https://site.example.test"
PLACEHOLDER = SITE_URL + "/assets/empty-avatar.png"
TOKEN = "Ab3-Y9zQ"
DISCORD_ID = "123456789012345678"
PROFILE = {"id": "42", "username": "Nelly", "avatar": "abc"}
CDN_AVATAR = CDN_URL + "/avatars/42/abc.png?size=128"
MEBIBYTE = 1 << 20
# The pause Discord asks for in the rate limit test; short, so that the test waits little.
RETRY_AFTER_SECONDS = 2
CUT_OFF = 'Error while reading the response bytes: "answer body longer than 1048576 bytes"\n'
# Views of one member sent at the same moment.
VIEWS_AT_ONCE = 20
# The budget of lookups a second in the test of the budget, and the members viewed at once there.
BUDGET = 2
BUDGET_MEMBERS = 15
# The longest a view waits for its turn under the budget.
MOST_BUDGET_WAIT_SECONDS = 5

COOKIE = re.compile(r"^token=(?P<token>[^;]*); Expires=(?P<date>"
                    r"(Mon|Tue|Wed|Thu|Fri|Sat|Sun), \d\d "
                    r"(Jan|Feb|Mar|Apr|May|Jun|Jul|Aug|Sep|Oct|Nov|Dec) \d{4} "
                    r"\d\d:\d\d:\d\d GMT)(?P<attributes>.*)$")
# What follows the expiry: Secure only where the site is served over https.
PLAIN_ATTRIBUTES = "; HttpOnly; SameSite=Lax"
HTTPS_ATTRIBUTES = "; Secure; HttpOnly; SameSite=Lax"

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


numbers = Numbers()


def wait_until(moment):
    """Sleeps until time.monotonic() reaches moment."""
    time.sleep(max(0.0, moment - time.monotonic()))


def new_link():
    """(token, Discord ID) of a token stored for a Discord ID that no other test uses."""
    token = "Tk%06d" % numbers.next()
    discord_id = numbers.discord_id(1)
    store_token(db, discord_id, token)
    return token, discord_id


class LandingPageTest(unittest.TestCase):
    def setUp(self):
        db.execute("DELETE FROM tokens")
        discord.clear_requests()

    def view(self, token, method="GET", body=None):
        """Opens /token and returns (status, headers, body, the moments before and after)."""
        before = time.time()
        status, headers, page = service.request(method, "/" + token, body=body)
        after = time.time()
        return status, headers, page, before, after

    def assertCookie(self, headers, token, before, after, attributes=PLAIN_ATTRIBUTES):
        """The answer carries exactly one Set-Cookie for token, expiring 3600 s after the view,
        with attributes after the expiry."""
        cookies = headers.get_all("Set-Cookie") or []
        self.assertEqual(len(cookies), 1, cookies)
        match = COOKIE.match(cookies[0])
        self.assertIsNotNone(match, cookies[0])
        self.assertEqual(match["token"], token)
        self.assertEqual(match["attributes"], attributes)
        expires = calendar.timegm(email.utils.parsedate(match["date"]))
        # The date is written in whole seconds; its day name must fit the date.
        self.assertEqual(email.utils.formatdate(expires, usegmt=True), match["date"])
        self.assertGreaterEqual(expires, int(before) + 3600 - 1)
        self.assertLessEqual(expires, int(after) + 3600 + 1)

    def assertPage(self, page, name, avatar):
        """page is the landing view showing name (None: the empty-name state) and avatar; an
        avatar from the CDN comes with its variant for high-density screens."""
        shown = Page(page.decode("utf-8"))
        self.assertEqual(shown.avatar_sources, [avatar])
        high_density = (avatar.replace("?size=128", "?size=256") + " 2x"
                        if avatar.startswith(CDN_URL) else None)
        self.assertEqual(shown.avatar_srcsets, [high_density])
        if name is None:
            self.assertEqual(shown.names, [])
            self.assertEqual(len(shown.unknown_names), 1)
        else:
            self.assertEqual(shown.names, [name])
            self.assertEqual(shown.unknown_names, [])
        self.assertIn(b'href="/discover"', page)

    def test_stored_token_gives_page_with_name_avatar_and_cookie(self):
        token, discord_id = new_link()
        discord.set_user(discord_id, 200, {"id": "42", "username": "Nelly", "avatar": "abc",
                                           "discriminator": "0001", "public_flags": 64})
        log = Log(service)
        status, headers, page, before, after = self.view(token)
        self.assertEqual(status, 200)
        self.assertEqual(headers["Content-Type"], "text/html; charset=utf-8")
        self.assertCookie(headers, token, before, after)
        self.assertPage(page, "Nelly", CDN_AVATAR)
        self.assertIn(b'src="https://cdn.example.test/avatars/42/abc.png?size=128" '
                      b'srcset="https://cdn.example.test/avatars/42/abc.png?size=256 2x"', page)
        self.assertEqual(log.entries(), [])

    def test_cookie_is_secure_where_the_public_url_is_https(self):
        cases = [
            # (PUBLIC_URL, or None for none; what follows the cookie's expiry). Each request
            # claims, by the header a proxy would add, the scheme the site does not use.
            (None, PLAIN_ATTRIBUTES),
            ("http://link.example:8080", PLAIN_ATTRIBUTES),
            ("https://link.example", HTTPS_ATTRIBUTES),
            ("HTTPS://link.example:8443/", HTTPS_ATTRIBUTES),
        ]
        for public_url, attributes in cases:
            claimed = "http" if attributes == HTTPS_ATTRIBUTES else "https"
            with self.subTest(public_url):
                config = {**db.config(), "DOMAIN": "localhost:8383", "DISCORD_TOKEN": BOT_TOKEN,
                          "DISCORD_API_URL": discord.url, "DISCORD_CDN_URL": CDN_URL,
                          "SITE_URL": SITE_URL}
                if public_url is not None:
                    config["PUBLIC_URL"] = public_url
                target = Service(config).start()
                self.addCleanup(target.close)
                self.assertIsNone(target.exit_code, target.log())
                token, discord_id = new_link()
                discord.set_user(discord_id, 200, PROFILE)
                before = time.time()
                status, headers, page = target.request(
                    "GET", "/" + token, headers={"X-Forwarded-Proto": claimed})
                self.assertEqual(status, 200)
                self.assertCookie(headers, token, before, time.time(), attributes)

    def test_token_not_on_file_is_refused(self):
        store_token(db, DISCORD_ID, TOKEN)
        for target in ["/" + TOKEN.swapcase(), "/" + TOKEN.lower(), "/Zz9-Y9zQ"]:
            with self.subTest(target):
                log = Log(service)
                status, headers, body = service.request("GET", target)
                self.assertEqual((status, heading(body)), (400, LINK_UNKNOWN))
                self.assertEqual(headers["Content-Type"], "text/html; charset=utf-8")
                self.assertIsNone(headers.get("Set-Cookie"))
                self.assertEqual(log.entries(), ["sql: no rows in result set\n"])
        self.assertEqual(discord.requests, [])

    def test_only_a_link_tokens_form_reaches_the_page(self):
        new_form = "Ab3-Y9zQxW7v0p%08d" % numbers.next()
        cases = [
            # (what, the token stored, the path opened, status)
            ("22 characters", new_form, new_form, 200),
            ("8 characters, drawn before tokens grew", "Tk%06d" % numbers.next(), None, 200),
            ("22 characters, not on file", None, "Zz9-Y9zQxW7v0p%08d" % numbers.next(), 400),
            # Any other form is not a link: answered 404, with nothing looked up or logged.
            ("9 characters", "Tk%07d" % numbers.next(), None, 404),
            ("21 characters", new_form[:-1], None, 404),
            ("23 characters", new_form + "x", None, 404),
            ("a character outside the alphabet", None, new_form[:-1] + "_", 404),
            ("a file name", None, "favicon.ico", 404),
        ]
        for name, stored, path, status in cases:
            with self.subTest(name):
                discord_id = numbers.discord_id(2)
                if stored is not None:
                    store_token(db, discord_id, stored)
                    discord.set_user(discord_id, 200, PROFILE)
                log = Log(service)
                answer_status, headers, body, before, after = self.view(path or stored)
                self.assertEqual(answer_status, status, body)
                if status == 200:
                    self.assertCookie(headers, stored, before, after)
                    self.assertPage(body, "Nelly", CDN_AVATAR)
                    self.assertEqual(log.entries(), [])
                elif status == 400:
                    self.assertEqual(heading(body), LINK_UNKNOWN)
                    self.assertEqual(log.entries(), ["sql: no rows in result set\n"])
                else:
                    self.assertEqual(heading(body), NOT_FOUND)
                    self.assertIsNone(headers.get("Set-Cookie"))
                    self.assertEqual(log.entries(), [])

    def test_discord_answers_shape_the_page(self):
        profile = PROFILE
        cdn_avatar = CDN_AVATAR
        cases = [
            # (case, status, body, name shown or None for none, avatar address)
            ("unknown user", 404, UNKNOWN_USER, None, PLACEHOLDER),
            ("profile sent with 500", 500, profile, "Nelly", cdn_avatar),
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
             CDN_URL + "/avatars//abc.png?size=128"),
            ("wrong kinds skipped", 200,
             {"id": "42", "accent_color": 5, "public_flags": 1.5, "banner": ["x"],
              "discriminator": None, "username": "Nelly", "avatar_decoration": {"a": 1},
              "avatar": "abc", "banner_color": True}, "Nelly", cdn_avatar),
            ("public_flags as text", 200, {**profile, "public_flags": "64"}, "Nelly", cdn_avatar),
            ("numeric name and id", 200, {"id": 42, "username": 7, "avatar": "abc"}, None,
             CDN_URL + "/avatars//abc.png?size=128"),
            ("keys in other letter case", 200, {"ID": "42", "UserName": "Nelly", "AVATAR": "abc"},
             "Nelly", cdn_avatar),
            ("escaped strings", 200, '{"id":"4\\u0032","username":"N\\u00e9lly","avatar":"a\\/b"}',
             "N\u00e9lly", CDN_URL + "/avatars/42/a%2Fb.png?size=128"),
        ]
        for case, status, body, name, avatar in cases:
            with self.subTest(case):
                token, discord_id = new_link()
                discord.set_user(discord_id, status, body)
                log = Log(service)
                answer_status, headers, page, before, after = self.view(token)
                self.assertEqual(answer_status, 200)
                self.assertCookie(headers, token, before, after)
                self.assertPage(page, name, avatar)
                self.assertEqual(log.entries(), [])

    def test_discord_is_asked_with_get_and_the_bot_credentials(self):
        token, discord_id = new_link()
        discord.set_user(discord_id, 200, {"id": "42", "username": "Nelly"})
        self.view(token)
        requests = discord.requests
        self.assertEqual(len(requests), 1)
        self.assertEqual(requests[0].method, "GET")
        self.assertEqual(requests[0].path, "/api/v10/users/" + discord_id)
        authorization = [value for name, value in requests[0].headers.items()
                         if name.lower() == "authorization"]
        self.assertEqual(authorization, ["Bot " + BOT_TOKEN])
        # The form Discord asks of bots, naming the site (http:// and DOMAIN, as PUBLIC_URL is
        # not set) and the version --version prints.
        self.assertEqual(requests[0].user_agent,
                         "DiscordBot (http://localhost:8383, %s)" % build_version())

    def test_discord_unreachable_gives_502_without_cookie(self):
        token, discord_id = new_link()
        discord.set_close(discord_id)
        closed = Service({**db.config(), "DOMAIN": "localhost:8383", "DISCORD_TOKEN": BOT_TOKEN,
                          "DISCORD_API_URL": "http://127.0.0.1:%d" % free_port()}).start()
        self.addCleanup(closed.close)
        for name, target in [("connection closed", service), ("port closed", closed)]:
            with self.subTest(name):
                start = len(target.log())
                status, headers, body = target.request("GET", "/" + token)
                self.assertEqual((status, heading(body)), (502, DISCORD_UNREACHABLE))
                self.assertIsNone(headers.get("Set-Cookie"))
                new = target.log()[start:]
                # One line, the client's error quoted in it.
                self.assertRegex(new, r'^\d{4}/\d\d/\d\d \d\d:\d\d:\d\d Error on response from '
                                      r'Discord: "[^"\n][^\n]*"\n$')
        # A failure is not kept: once Discord answers, the same link gives the page. (The closed
        # connection may have been one kept from an earlier lookup, which the client then tries
        # once more on a new one, so the failed view may have asked twice.)
        discord.set_user(discord_id, 200, PROFILE)
        asked = discord.asked(discord_id)
        status, headers, page, before, after = self.view(token)
        self.assertEqual(status, 200)
        self.assertCookie(headers, token, before, after)
        self.assertPage(page, "Nelly", CDN_AVATAR)
        self.assertEqual(discord.asked(discord_id), asked + 1)

    def test_body_broken_off_is_logged_and_decoded_as_nothing(self):
        token, discord_id = new_link()
        discord.set_user(discord_id, 200, PROFILE, truncate_at=20)
        log = Log(service)
        status, headers, page, before, after = self.view(token)
        self.assertEqual(status, 200)
        self.assertCookie(headers, token, before, after)
        self.assertPage(page, None, PLACEHOLDER)
        entries = log.entries()
        self.assertEqual(len(entries), 1, entries)
        self.assertRegex(entries[0], r'^Error while reading the response bytes: "[^"\n][^\n]*"\n$')

    def test_name_and_avatar_are_escaped_for_their_places(self):
        name = "<script>alert(\"x\" & 'y')</script>"
        avatar = "a\"b' onerror=\"alert(1)\"<>&, x 2x"
        token, discord_id = new_link()
        discord.set_user(discord_id, 200, {"id": "42", "username": name, "global_name": name,
                                           "avatar": avatar})
        status, _, page, _, _ = self.view(token)
        self.assertEqual(status, 200)
        self.assertNotIn(b"<script", page)
        self.assertNotIn(b"alert(\"x\"", page)
        self.assertNotIn(b"onerror=\"", page)
        self.assertNotIn(b"'y'", page)
        escaped = b"&lt;script&gt;alert(&quot;x&quot; &amp; &#39;y&#39;)&lt;/script&gt;"
        self.assertIn(b'<p class="name">' + escaped + b"</p>", page)
        self.assertIn(b'<p class="handle">@' + escaped + b"</p>", page)
        # The hash is one path segment of one URL, in src and in the srcset list alike.
        image = CDN_URL + "/avatars/42/a%22b%27%20onerror%3D%22alert%281%29%22%3C%3E%26%2C%20x%202x"
        self.assertIn(b'src="%s.png?size=128" srcset="%s.png?size=256 2x"'
                      % (image.encode(), image.encode()), page)
        # The browser's reading of the page gives back exactly the values the service was given.
        self.assertPage(page, name, image + ".png?size=128")
        self.assertEqual(Page(page.decode()).handles, ["@" + name])

    def test_any_method_is_handled_like_get(self):
        for method, body in [("POST", b"token=other"), ("PUT", b""), ("DELETE", None)]:
            with self.subTest(method):
                token, discord_id = new_link()
                discord.set_user(discord_id, 200, PROFILE)
                discord.clear_requests()
                status, headers, page, before, after = self.view(token, method=method, body=body)
                self.assertEqual(status, 200)
                self.assertEqual(headers["Content-Type"], "text/html; charset=utf-8")
                self.assertCookie(headers, token, before, after)
                self.assertPage(page, "Nelly", CDN_AVATAR)
                self.assertEqual([r.method for r in discord.requests], ["GET"])

    def test_same_link_opened_twice_gives_two_cookies_and_keeps_the_token(self):
        # Within a minute, a profile or Discord's word that there is none is asked for once;
        # an answer from a failing Discord is asked for again.
        cases = [
            # (case, status, body, name shown or None for none, avatar, requests to Discord)
            ("profile", 200, PROFILE, "Nelly", CDN_AVATAR, 1),
            ("unknown user", 404, UNKNOWN_USER, None, PLACEHOLDER, 1),
            ("profile sent with 500", 500, PROFILE, "Nelly", CDN_AVATAR, 2),
        ]
        for case, discord_status, body, name, avatar, asked in cases:
            with self.subTest(case):
                token, discord_id = new_link()
                discord.set_user(discord_id, discord_status, body)
                for _ in range(2):
                    status, headers, page, before, after = self.view(token)
                    self.assertEqual(status, 200)
                    self.assertCookie(headers, token, before, after)
                    self.assertPage(page, name, avatar)
                self.assertEqual(discord.asked(discord_id), asked)
                self.assertEqual(db.query("SELECT discord_id, token FROM tokens WHERE token = %s",
                                          (token,)), [(discord_id, token)])

    def test_rate_limit_answers_busy_without_asking_discord_until_retry_after(self):
        cases = [
            # (case, how Discord answers the first member, whether that view shows the page).
            # A 429 is Discord's refusal; an answer that spends the bucket still brings the
            # profile, and pauses the lookups before Discord refuses any.
            ("429", lambda discord_id: discord.set_rate_limited(discord_id, RETRY_AFTER_SECONDS),
             False),
            ("bucket spent", lambda discord_id: discord.set_user(
                discord_id, 200, PROFILE, headers=rate_limit_headers(0, RETRY_AFTER_SECONDS)),
             True),
        ]
        for case, program, shown in cases:
            with self.subTest(case):
                self.check_pause_until_retry_after(program, shown)

    def check_pause_until_retry_after(self, program, shown):
        cached_token, cached_id = new_link()
        discord.set_user(cached_id, 200, PROFILE)
        self.assertEqual(self.view(cached_token)[0], 200)
        limited_token, limited_id = new_link()
        other_token, other_id = new_link()
        program(limited_id)
        discord.set_user(other_id, 200, PROFILE)
        log = Log(service)

        status, headers, body, before, after = self.view(limited_token)
        limited_at = time.monotonic()
        # Even when a check below fails, the tests after this one find the pause over.
        self.addCleanup(wait_until, limited_at + RETRY_AFTER_SECONDS + 0.2)
        if shown:
            self.assertEqual(status, 200)
            self.assertCookie(headers, limited_token, before, after)
            self.assertPage(body, "Nelly", CDN_AVATAR)
        else:
            self.assertEqual((status, heading(body)), (503, DISCORD_BUSY))
            self.assertEqual(headers["Content-Type"], "text/html; charset=utf-8")
            self.assertIsNone(headers.get("Set-Cookie"))
        self.assertEqual(log.entries(),
                         ["Discord rate limit reached; pausing lookups for %.2fs\n"
                          % RETRY_AFTER_SECONDS])

        # During the pause, only a member whose profile is kept gets the page.
        discord.set_user(limited_id, 200, PROFILE)
        for token in [other_token] + ([] if shown else [limited_token]):
            status, headers, body = service.request("GET", "/" + token)
            self.assertEqual((status, heading(body)), (503, DISCORD_BUSY))
            self.assertIsNone(headers.get("Set-Cookie"))
        for token in [cached_token] + ([limited_token] if shown else []):
            status, headers, page, before, after = self.view(token)
            self.assertEqual(status, 200)
            self.assertCookie(headers, token, before, after)
            self.assertPage(page, "Nelly", CDN_AVATAR)
        self.assertLess(time.monotonic() - limited_at, RETRY_AFTER_SECONDS,
                        "too slow to view the pages within the pause")
        self.assertEqual((discord.asked(limited_id), discord.asked(other_id),
                          discord.asked(cached_id)), (1, 0, 1))

        wait_until(limited_at + RETRY_AFTER_SECONDS + 0.2)
        for token, discord_id in [(limited_token, limited_id), (other_token, other_id)]:
            status, headers, page, before, after = self.view(token)
            self.assertEqual(status, 200)
            self.assertCookie(headers, token, before, after)
            self.assertPage(page, "Nelly", CDN_AVATAR)
        self.assertEqual((discord.asked(limited_id), discord.asked(other_id)),
                         (1 if shown else 2, 1))
        # One entry when the pause began, none for the members refused during it.
        self.assertEqual(len(log.entries()), 1, log.entries())

    def test_views_of_one_member_at_once_ask_discord_once(self):
        # Discord answers after a second, so that all views are under way together; an answer
        # with status 500 is not kept, so that only views sharing the request ask nothing.
        cases = [
            # (case, Discord's status)
            ("profile", 200),
            ("profile sent with 500", 500),
        ]
        for case, discord_status in cases:
            with self.subTest(case):
                token, discord_id = new_link()
                discord.set_user(discord_id, discord_status, PROFILE, delay=1.0)
                with concurrent.futures.ThreadPoolExecutor(VIEWS_AT_ONCE) as views:
                    answers = list(views.map(lambda _: self.view(token), range(VIEWS_AT_ONCE)))
                for status, headers, page, before, after in answers:
                    self.assertEqual(status, 200)
                    self.assertCookie(headers, token, before, after)
                    self.assertPage(page, "Nelly", CDN_AVATAR)
                self.assertEqual((discord.asked(discord_id), discord.most_at_once(discord_id)),
                                 (1, 1))

    def test_answers_past_a_mebibyte_are_cut_off_there(self):
        # Read whole, each body would show the name; cut off at 1 MiB it is no JSON at all.
        def padded(size):
            return json.dumps({"id": "42", "padding": "x" * size, "username": "Nelly",
                               "avatar": "abc"})
        cases = [
            # (case, body, sent compressed)
            ("plain body of 4 MiB", padded(4 * MEBIBYTE), False),
            ("gzip body inflating to 64 MiB", padded(64 * MEBIBYTE), True),
        ]
        for case, body, compressed in cases:
            with self.subTest(case):
                token, discord_id = new_link()
                discord.set_user(discord_id, 200, body, compressed=compressed)
                log = Log(service)
                status, headers, page, before, after = self.view(token)
                self.assertEqual(status, 200)
                self.assertCookie(headers, token, before, after)
                self.assertPage(page, None, PLACEHOLDER)
                self.assertEqual(log.entries(), [CUT_OFF])
        self.assertIsNone(service.exit_code)

    def test_token_named_like_a_route_never_reaches_the_page(self):
        store_token(db, DISCORD_ID, "discover")
        log = Log(service)
        status, headers, body = service.request("GET", "/discover")
        self.assertEqual((status, heading(body)), (502, STEAM_UNREACHABLE))
        self.assertIsNone(headers.get("Set-Cookie"))
        self.assertEqual(discord.requests, [])
        # The sign-in route took it, and its provider is unreachable here.
        entries = log.entries()
        self.assertEqual(len(entries), 1, entries)
        self.assertTrue(entries[0].startswith("Error creating redirect URL: "), entries)



class OwnServiceTest(unittest.TestCase):
    """Cases that change how the service treats every lookup for a while, each on a service of its
    own."""

    assertCookie = LandingPageTest.assertCookie
    assertPage = LandingPageTest.assertPage

    def own_service(self, **settings):
        target = Service({**db.config(), "DOMAIN": "localhost:8383", "DISCORD_TOKEN": BOT_TOKEN,
                          "DISCORD_API_URL": discord.url, "DISCORD_CDN_URL": CDN_URL,
                          "SITE_URL": SITE_URL, **settings}).start()
        self.addCleanup(target.close)
        self.assertIsNone(target.exit_code, target.log())
        return target

    def test_refused_token_pauses_lookups_and_is_logged_once(self):
        # Discord is asked again only a minute later, beyond this test; within it, no request
        # after the refusal reaches Discord.
        for refused_status in [401, 403]:
            with self.subTest(refused_status):
                target = self.own_service()
                cached_token, cached_id = new_link()
                discord.set_user(cached_id, 200, PROFILE)
                self.assertEqual(target.request("GET", "/" + cached_token)[0], 200)
                refused_token, refused_id = new_link()
                other_token, other_id = new_link()
                discord.set_refused(refused_id, refused_status)
                discord.set_user(other_id, 200, PROFILE)
                offset = len(target.log())

                status, headers, body = target.request("GET", "/" + refused_token)
                self.assertEqual((status, heading(body)), (503, DISCORD_BUSY))
                self.assertIsNone(headers.get("Set-Cookie"))
                discord.set_user(refused_id, 200, PROFILE)
                for token in [refused_token, other_token, refused_token]:
                    status, headers, body = target.request("GET", "/" + token)
                    self.assertEqual((status, heading(body)), (503, DISCORD_BUSY))
                    self.assertIsNone(headers.get("Set-Cookie"))
                # A member whose profile is kept still gets the page.
                before = time.time()
                status, headers, page = target.request("GET", "/" + cached_token)
                self.assertEqual(status, 200)
                self.assertCookie(headers, cached_token, before, time.time())
                self.assertPage(page, "Nelly", CDN_AVATAR)

                self.assertEqual((discord.asked(refused_id), discord.asked(other_id),
                                  discord.asked(cached_id)), (1, 0, 1))
                self.assertEqual(target.messages(offset), [
                    "Discord refused the bot token: status %d, %s"
                    % (refused_status, json.dumps(REFUSED_TOKEN[refused_status]["message"]))])

    def test_lookups_over_the_budget_wait_their_turn_then_get_503(self):
        target = self.own_service(DISCORD_LOOKUPS_PER_SECOND=str(BUDGET))
        links = [new_link() for _ in range(BUDGET_MEMBERS)]
        for _, discord_id in links:
            discord.set_user(discord_id, 200, PROFILE)

        def view(token):
            asked = time.monotonic()
            status, headers, body = target.request("GET", "/" + token)
            return status, headers, body, time.monotonic() - asked

        with concurrent.futures.ThreadPoolExecutor(BUDGET_MEMBERS) as views:
            answers = list(views.map(view, [token for token, _ in links]))
        # Two go at once and two more each second after, the last pair five seconds on; the turn
        # of the rest would lie further ahead.
        shown = [answer for answer in answers if answer[0] == 200]
        busy = [answer for answer in answers if answer[0] != 200]
        turns = MOST_BUDGET_WAIT_SECONDS + 1
        self.assertEqual(len(shown), BUDGET * turns, [answer[0] for answer in answers])
        for status, headers, body, _ in busy:
            self.assertEqual((status, heading(body)), (503, DISCORD_BUSY))
            self.assertIsNone(headers.get("Set-Cookie"))
        for status, headers, page, _ in shown:
            self.assertPage(page, "Nelly", CDN_AVATAR)
            self.assertIsNotNone(headers.get("Set-Cookie"))
        waits = sorted(answer[3] for answer in shown)
        self.assertGreater(waits[-1], MOST_BUDGET_WAIT_SECONDS - 1)
        self.assertLess(waits[BUDGET - 1], 1)

        # Discord got no more than the budget in any one second (less a little, for the way
        # from the service to the stand-in).
        arrivals = sorted(request.received_at for request in discord.requests
                          if request.discord_id in {discord_id for _, discord_id in links})
        self.assertEqual(len(arrivals), len(shown))
        for first, later in zip(arrivals, arrivals[BUDGET:]):
            self.assertGreater(later - first, 0.8, arrivals)


if __name__ == "__main__":
    unittest.main()

"""The member's pages as headless Chromium shows them, served by the real binary: every failure a
browser can meet on "/", "/{token}", "/discover" and "/openidcallback" answers the status of its
case with a page in the landing page's look, under the community's name (SITE_NAME, escaped),
that says what happened and what to do next, and sets no cookie; the root explains the site, an
unknown path gets a 404 page while the API keeps its plain one, and a link that replaced an
earlier one gets the linked page saying so. With MariaDB stopped, the landing page and the
callback answer 503 with Retry-After, write nothing, and serve again once it is back.

Screenshots of every case go to FRIENDLINK_ARTIFACTS as page-CASE.png.
"""

import os
import re
import tempfile
import time
import unittest
import urllib.parse

from selenium.webdriver.common.by import By

from browser import require_chromium, start_chromium
from discord_standin import DiscordStandIn, profile
from harness import MariaDB, Numbers, Service, close_all, free_port, log_entries, snapshot
from member_page import (CANCELLED, DATABASE_OUTAGE, DISCORD_BUSY, DISCORD_UNREACHABLE, HOME,
                         LINK_EXPIRED, LINK_UNKNOWN, NEXT_STEPS, NO_LINK_OPEN, NOT_FOUND,
                         NOT_VERIFIED, REJECTED, STEAM_UNREACHABLE, heading, read_notice)
from steam_provider import SteamProvider

# Markup and quotes in the community's name, which the pages must show as text.
SITE_NAME = 'Tea & <Biscuits> "Club"'
ESCAPED_SITE_NAME = b"Tea &amp; &lt;Biscuits&gt; &quot;Club&quot;"
UPDATED = "Steam account link updated"
# The properties that make the landing page's look, of the card and of the page around it.
LOOK = {"main": ["background-color", "border-top-left-radius", "max-width", "padding-top",
                 "box-shadow", "font-family"],
        "body": ["background-color", "color", "font-family"]}
# Bounds of the wait for the service to serve again once the database is back.
RECOVERY_SECONDS = 60
DATABASE_TIMEOUT = "2s"

db = None
discord = None
steam = None
numbers = Numbers()


def setUpModule():
    global db, discord, steam
    require_chromium()
    db = MariaDB().start()
    discord = DiscordStandIn().start()
    steam = SteamProvider().start()


def tearDownModule():
    close_all(steam, discord, db)


def artifacts_folder():
    folder = os.environ.get("FRIENDLINK_ARTIFACTS") or os.path.join(
        tempfile.gettempdir(), "friendlink-artifacts")
    os.makedirs(folder, exist_ok=True)
    return folder


def start_site(database, **settings):
    """A service on a port of its own, reached by browsers at http://127.0.0.1:PORT, under
    SITE_NAME, with Discord, its CDN and Steam Community at the stand-ins."""
    domain = "127.0.0.1:%d" % free_port()
    return Service({**database.config(), "DOMAIN": domain, "PORT": domain,
                    "DISCORD_TOKEN": "bot-token", "DISCORD_API_URL": discord.url,
                    "DISCORD_CDN_URL": discord.url, "STEAM_OPENID_URL": steam.provider_url,
                    "STEAM_OP_ENDPOINT": steam.op_endpoint, "SITE_NAME": SITE_NAME,
                    "DATABASE_TIMEOUT": DATABASE_TIMEOUT, **settings}).start_serving()


def origin(service):
    return "http://127.0.0.1:%d" % service.port


def new_member(service):
    """A new member whose profile Discord answers, and the token the bot got for them."""
    discord_id = numbers.discord_id(4)
    discord.set_user(discord_id, 200, profile(discord_id, "member", "Member"))
    return discord_id, service.issue_token(discord_id)


def assertion(service):
    """A fresh assertion from the Steam stand-in for service's callback, as a target."""
    url = steam.assertion_url(origin(service) + "/openidcallback", origin(service) + "/")
    parts = urllib.parse.urlsplit(url)
    return parts.path + "?" + parts.query


def sign_in(service, target, token):
    status, _, body = service.request("GET", target, {"Cookie": "token=" + token})
    if status != 201:
        raise AssertionError("sign-in answered %d %r" % (status, heading(body)))


class PageChecks:
    """What every test here checks of a page in the browser; a unittest.TestCase mixes it in."""

    def landing_look(self, driver, service):
        """The look of service's landing page, as LOOK names it."""
        _, token = new_member(service)
        driver.get(origin(service) + "/" + token)
        self.assertEqual(driver.find_element(By.TAG_NAME, "h1").text, "Link your Steam account")
        self.assertEqual(driver.find_element(By.CSS_SELECTOR, "header.site-name").text, SITE_NAME)
        self.assertEqual(driver.title, "Link your Steam account · " + SITE_NAME)
        self.assertTrue(driver.save_screenshot(os.path.join(artifacts_folder(),
                                                            "page-landing-under-site-name.png")))
        look = self.look(driver)
        driver.delete_all_cookies()
        return look

    @staticmethod
    def look(driver):
        return {(tag, name): driver.find_element(By.TAG_NAME, tag).value_of_css_property(name)
                for tag, names in LOOK.items() for name in names}

    def open(self, driver, service, target, cookie=None):
        """Opens target of service in driver with no cookie but the token cookie given; gives
        the status the browser got and the cookies it holds afterwards."""
        driver.delete_all_cookies()
        if cookie is not None:
            # A cookie is set on a page of its site: the root, which sets none.
            driver.get(origin(service) + "/")
            driver.add_cookie({"name": "token", "value": cookie})
        driver.get(origin(service) + target)
        status = driver.execute_script(
            "return performance.getEntriesByType('navigation')[0].responseStatus")
        cookies = {c["name"]: c["value"] for c in driver.get_cookies()}
        return status, cookies

    def assertNotice(self, driver, look, page_heading, case):
        """The browser shows the notice page_heading in the landing page's look, under the site
        name, with its next step; its screenshot is saved for case."""
        self.assertEqual(driver.execute_script("return document.contentType"), "text/html")
        self.assertEqual(driver.title, page_heading + " · " + SITE_NAME)
        # The name as its characters, not as markup.
        site = driver.find_element(By.CSS_SELECTOR, "header.site-name")
        self.assertEqual(site.text, SITE_NAME)
        self.assertTrue(site.is_displayed())
        self.assertEqual(driver.find_element(By.TAG_NAME, "h1").text, page_heading)
        next_step = driver.find_element(By.CSS_SELECTOR, "p.next-step")
        self.assertTrue(next_step.is_displayed())
        self.assertIn(NEXT_STEPS[page_heading], next_step.text)
        self.assertEqual(self.look(driver), look)
        self.assertNotIn("monospace", driver.find_element(By.TAG_NAME, "p").value_of_css_property(
            "font-family"))
        shot = "page-%s.png" % re.sub(r"\W+", "-", case).strip("-").lower()
        self.assertTrue(driver.save_screenshot(os.path.join(artifacts_folder(), shot)))


class MemberPagesTest(PageChecks, unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.service = start_site(db, TOKEN_LIFETIME="1h")
        # Discord refuses this one's bot token and its Steam Community is not there.
        cls.stalled = start_site(db, STEAM_OPENID_URL="http://127.0.0.1:%d/openid" % free_port())

    @classmethod
    def tearDownClass(cls):
        close_all(cls.stalled, cls.service)

    # What each case opens: (target, the token cookie or None), made when the case runs.

    def unknown_link(self):
        return "/Unkn0wn-%014d" % numbers.next(), None

    def used_link(self):
        _, token = new_member(self.service)
        sign_in(self.service, assertion(self.service), token)
        return "/" + token, None

    def expired_link(self):
        discord_id = numbers.discord_id(4)
        token = "Exp1r3d-%014d" % numbers.next()
        db.execute("INSERT INTO tokens(discord_id, token, created_at) "
                   "VALUES (%s, %s, UTC_TIMESTAMP(6) - INTERVAL 2 HOUR)", (discord_id, token))
        return "/" + token, None

    def discord_unreachable(self):
        discord_id, token = new_member(self.service)
        discord.set_close(discord_id)
        return "/" + token, None

    def discord_busy(self):
        # One refused lookup pauses them all for a minute, on this service alone.
        refused, token = new_member(self.stalled)
        discord.set_refused(refused, 401)
        self.assertEqual(self.stalled.request("GET", "/" + token)[0], 503)
        _, token = new_member(self.stalled)
        return "/" + token, None

    def not_verified(self):
        # An assertion that signed someone in already: its nonce is used.
        target = assertion(self.service)
        sign_in(self.service, target, new_member(self.service)[1])
        return target, new_member(self.service)[1]

    def no_link_open(self):
        return assertion(self.service), None

    def test_every_failure_is_a_page_with_the_next_step(self):
        cancel = "/openidcallback?" + urllib.parse.urlencode(
            [("openid.ns", "http://specs.openid.net/auth/2.0"), ("openid.mode", "cancel")])
        rejected = "/openidcallback?" + urllib.parse.urlencode(
            [("openid.op_endpoint", "http://evil.example/openid/login")])
        service, stalled = self.service, self.stalled
        cases = [
            # (case, service, what it opens, status, the page's heading)
            ("home", service, lambda: ("/", None), 200, HOME),
            ("page not found", service, lambda: ("/no/such/page", None), 404, NOT_FOUND),
            ("unknown link", service, self.unknown_link, 400, LINK_UNKNOWN),
            ("used link", service, self.used_link, 400, LINK_UNKNOWN),
            ("expired link", service, self.expired_link, 410, LINK_EXPIRED),
            ("Discord unreachable", service, self.discord_unreachable, 502, DISCORD_UNREACHABLE),
            ("Discord busy", stalled, self.discord_busy, 503, DISCORD_BUSY),
            ("Steam unreachable", stalled, lambda: ("/discover", None), 502, STEAM_UNREACHABLE),
            ("sign-in not verified", service, self.not_verified, 400, NOT_VERIFIED),
            ("sign-in cancelled", service, lambda: (cancel, None), 200, CANCELLED),
            ("callback rejected", service, lambda: (rejected, None), 400, REJECTED),
            ("no link open", service, self.no_link_open, 400, NO_LINK_OPEN),
        ]
        driver = start_chromium(self)
        look = self.landing_look(driver, service)
        for case, target_service, opens, status, page_heading in cases:
            with self.subTest(case):
                target, cookie = opens()
                before = snapshot(db, "discord_id, friend_code")
                answered, cookies = self.open(driver, target_service, target, cookie)
                self.assertEqual(answered, status)
                self.assertNotice(driver, look, page_heading, case)
                # No cookie set or cleared, nothing stored.
                self.assertEqual(cookies, {} if cookie is None else {"token": cookie})
                self.assertEqual(snapshot(db, "discord_id, friend_code"), before)

    def test_relinking_shows_the_linked_page_saying_so(self):
        discord_id, token = new_member(self.service)
        sign_in(self.service, assertion(self.service), token)
        driver = start_chromium(self)
        answered, _ = self.open(driver, self.service, assertion(self.service),
                                self.service.issue_token(discord_id))
        self.assertEqual(answered, 201)
        self.assertEqual(driver.find_element(By.TAG_NAME, "h1").text, UPDATED)
        self.assertEqual(driver.title, UPDATED + " · " + SITE_NAME)
        link = driver.find_element(By.CSS_SELECTOR, "a.steam-profile")
        self.assertEqual(link.get_attribute("href"),
                         "https://steamcommunity.com/profiles/" + steam.steam_id)
        self.assertTrue(driver.find_element(By.ID, "friend-code").is_displayed())
        self.assertTrue(driver.save_screenshot(os.path.join(artifacts_folder(),
                                                            "page-link-updated.png")))

    def test_pages_and_plain_answers_by_path(self):
        _, token = new_member(self.service)
        cases = [
            # (target, status, the page's heading, or the plain body of the API's answer)
            ("/", 200, HOME),
            ("/" + token, 200, "Link your Steam account"),
            ("/no/such/page", 404, NOT_FOUND),
            ("/discover/", 404, NOT_FOUND),
            ("/favicon.ico", 404, NOT_FOUND),
            ("/api", 404, b"404 page not found\n"),
            ("/api/v1/nothing", 404, b"404 page not found\n"),
            ("/api/v1/token/", 404, b"404 page not found\n"),
        ]
        for target, status, shown in cases:
            with self.subTest(target):
                answered, headers, body = self.service.request("GET", target)
                self.assertEqual((answered, heading(body)), (status, shown))
                self.assertEqual(headers["Content-Type"],
                                 "text/plain; charset=utf-8" if isinstance(shown, bytes)
                                 else "text/html; charset=utf-8")
                if isinstance(shown, str):
                    # The community's name, escaped, in the title and in the page's header.
                    notice = read_notice(body)
                    self.assertEqual(notice.title.strip(), shown + " · " + SITE_NAME)
                    self.assertEqual(notice.site_name, SITE_NAME)
                    self.assertIn(b"<title>" + shown.encode() + b" \xc2\xb7 " +
                                  ESCAPED_SITE_NAME + b"</title>", body)
                    self.assertIn(b'<header class="site-name">' + ESCAPED_SITE_NAME +
                                  b"</header>", body)
                if target != "/" + token:
                    self.assertIsNone(headers.get("Set-Cookie"))

    def test_root_says_what_the_site_is_in_two_sentences(self):
        status, _, body = self.service.request("GET", "/")
        notice = read_notice(body)
        self.assertEqual((status, notice.heading), (200, HOME))
        sentences = [part for part in (notice.text + " " + notice.next_step).split(". ") if part]
        self.assertEqual(len(sentences), 2, sentences)
        self.assertIn("Discord", notice.text)
        self.assertIn("Steam", notice.text)


class DatabaseOutageTest(PageChecks, unittest.TestCase):
    """A database server of its own, stopped and started again under a service of its own."""

    @classmethod
    def setUpClass(cls):
        cls.db = MariaDB().start()
        cls.service = start_site(cls.db)

    @classmethod
    def tearDownClass(cls):
        close_all(cls.service, cls.db)

    def test_outage_is_answered_503_with_retry_after_and_the_service_recovers(self):
        service = self.service
        driver = start_chromium(self)
        look = self.landing_look(driver, service)
        viewer, landing_token = new_member(service)
        signer, sign_in_token = new_member(service)
        target = assertion(service)
        cases = [
            # (case, target, the token cookie or None)
            ("landing page", "/" + landing_token, None),
            ("sign-in callback", target, sign_in_token),
        ]
        before = snapshot(self.db, "discord_id, friend_code")
        discord.clear_requests()
        self.db.stop()
        try:
            for case, path, cookie in cases:
                with self.subTest(case):
                    headers = {"Cookie": "token=" + cookie} if cookie else {}
                    offset = len(service.log())
                    status, answer_headers, body = service.request("GET", path, headers)
                    self.assertEqual((status, heading(body)), (503, DATABASE_OUTAGE))
                    self.assertEqual(answer_headers.get("Retry-After"), "5")
                    self.assertEqual(answer_headers["Content-Type"], "text/html; charset=utf-8")
                    self.assertIsNone(answer_headers.get("Set-Cookie"))
                    self.assertEqual(len(log_entries(service, offset)), 1,
                                     log_entries(service, offset))

                    answered, cookies = self.open(driver, service, path, cookie)
                    self.assertEqual(answered, 503)
                    self.assertNotice(driver, look, DATABASE_OUTAGE, "database outage, " + case)
                    self.assertEqual(cookies, {} if cookie is None else {"token": cookie})
            self.assertEqual(discord.asked(viewer), 0)
        finally:
            self.db.start()
        self.assertEqual(snapshot(self.db, "discord_id, friend_code"), before)

        # Served again without a restart: the landing page, then the same sign-in, whose nonce
        # the failed callback did not use.
        deadline = time.monotonic() + RECOVERY_SECONDS
        while service.request("GET", "/" + landing_token)[0] != 200:
            self.assertLess(time.monotonic(), deadline, "the landing page to answer again")
            time.sleep(0.1)
        status, _, body = service.request("GET", target, {"Cookie": "token=" + sign_in_token})
        self.assertEqual((status, heading(body)), (201, "Steam account linked"))
        self.assertEqual(len(self.db.query("SELECT 1 FROM users WHERE discord_id = %s",
                                           (signer,))), 1)
        self.assertEqual(self.db.query("SELECT token FROM tokens WHERE discord_id = %s",
                                       (signer,)), [])


if __name__ == "__main__":
    unittest.main()

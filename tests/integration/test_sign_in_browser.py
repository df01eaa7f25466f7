"""The whole linking flow in a real browser: headless Chromium, driven by Selenium, opens the
link the bot hands out, signs in through the Steam Community stand-in and lands on the linked
page, which shows the friend code of the Steam account signed in with; the bulk lookup then
serves the same code.

The service is reached under its own host name over plain HTTP, as on a public host: the name
resolves to loopback in the browser only. Screenshots of the landing and linked pages go to
FRIENDLINK_ARTIFACTS.
"""

import json
import os
import tempfile
import unittest

from selenium.webdriver.common.by import By
from selenium.webdriver.support import expected_conditions
from selenium.webdriver.support.ui import WebDriverWait

from browser import require_chromium, start_chromium
from discord_standin import DiscordStandIn
from harness import MariaDB, Service, free_port
from steam_provider import SteamProvider

HOST = "friendlink.test"
DISCORD_NAME = "Nelly Browser"
PAGE_WAIT_SECONDS = 30
PHONE = (360, 740)

# Friend codes of SteamID64s whose encoding was worked through by hand.
AJJJS = ("76561197960265729", "AJJJS-ABAA")
AWAAA = ("76561197960265730", "AWAAA-AADA")
AEJG8 = ("76561198000000000", "AEJG8-ELAJ")
S9ZZR = ("76561202255233023", "S9ZZR-999P")


def artifacts_folder():
    folder = os.environ.get("FRIENDLINK_ARTIFACTS") or os.path.join(
        tempfile.gettempdir(), "friendlink-artifacts")
    os.makedirs(folder, exist_ok=True)
    return folder


# Resolves with the clipboard's text, or with the reason it could not be read.
READ_CLIPBOARD = """
var done = arguments[arguments.length - 1];
navigator.clipboard.readText().then(done, function (error) { done("unreadable: " + error); });
"""


class SignInBrowserTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        require_chromium()
        cls.parts = []
        try:
            cls.db = MariaDB().start()
            cls.parts.append(cls.db.close)
            cls.steam = SteamProvider().start()
            cls.parts.append(cls.steam.stop)
            cls.discord = DiscordStandIn().start()
            cls.parts.append(cls.discord.stop)
            port = free_port()
            cls.origin = "http://%s:%d" % (HOST, port)
            cls.service = Service({
                **cls.db.config(),
                "DOMAIN": "%s:%d" % (HOST, port),
                "PORT": "127.0.0.1:%d" % port,
                "DISCORD_TOKEN": "bot-token",
                "DISCORD_API_URL": cls.discord.url,
                "DISCORD_CDN_URL": cls.discord.url,
                "SITE_URL": cls.discord.url,
                "STEAM_OPENID_URL": cls.steam.provider_url,
                "STEAM_OP_ENDPOINT": cls.steam.op_endpoint,
            }).start_serving()
            cls.parts.append(cls.service.close)
        except Exception:
            cls.tearDownClass()
            raise

    @classmethod
    def tearDownClass(cls):
        while cls.parts:
            cls.parts.pop()()

    def wait_for_text(self, driver, text, locator=(By.TAG_NAME, "body")):
        WebDriverWait(driver, PAGE_WAIT_SECONDS).until(
            expected_conditions.text_to_be_present_in_element(locator, text))

    def screenshot(self, driver, name):
        self.assertTrue(driver.save_screenshot(os.path.join(artifacts_folder(), name)))

    def link(self, driver, discord_id, steam_id, landing_screenshot=None):
        """Takes driver from the link the bot hands out for discord_id, through the sign-in as
        steam_id, to the page the callback answers."""
        token = self.service.issue_token(discord_id)
        self.discord.set_user(discord_id, 200, {"id": discord_id, "username": DISCORD_NAME,
                                                "avatar": None, "discriminator": "0"})
        self.steam.steam_id = steam_id
        driver.get("%s/%s" % (self.origin, token))
        self.wait_for_text(driver, DISCORD_NAME)
        self.assertEqual(driver.get_cookie("token")["value"], token)
        if landing_screenshot:
            self.screenshot(driver, landing_screenshot)

        self.steam.clear_requests()
        driver.find_element(By.LINK_TEXT, "Sign in through Steam").click()
        self.wait_for_text(driver, "Steam account linked")
        self.assertTrue(driver.current_url.startswith(self.origin + "/openidcallback?"),
                        driver.current_url)
        # The browser itself went through the provider's sign-in.
        self.assertIn(("GET", "/openid/login"),
                      [(r.method, r.path) for r in self.steam.requests()])

    def assert_linked_page_shows(self, driver, steam_id, friend_code):
        code = driver.find_element(By.ID, "friend-code")
        self.assertEqual(code.text, friend_code)
        self.assertTrue(code.is_displayed())
        self.assertIn("monospace", code.value_of_css_property("font-family"))
        # The member's Steam profile, not the OpenID identity, which means nothing to a member.
        profile = driver.find_element(By.CSS_SELECTOR, "a.steam-profile")
        self.assertEqual(profile.get_attribute("href"),
                         "https://steamcommunity.com/profiles/" + steam_id)
        self.assertTrue(profile.is_displayed())
        self.assertNotIn(self.steam.claimed_id(steam_id), driver.page_source)

    def assert_stored(self, discord_id, friend_code):
        status, _, body = self.service.request(
            "POST", "/api/v1/users", body=json.dumps([{"discord_id": discord_id}]))
        self.assertEqual(status, 200, body)
        [record] = json.loads(body)
        self.assertEqual((record["discord_id"], record["friend_code"]), (discord_id, friend_code))
        self.assertEqual(self.db.query("SELECT token FROM tokens WHERE discord_id = %s",
                                       (discord_id,)), [])

    def click_copy(self, driver):
        button = driver.find_element(By.ID, "copy-friend-code")
        self.assertTrue(button.is_displayed())
        self.assertEqual(button.tag_name, "button")
        button.click()
        self.wait_for_text(driver, "Copied", (By.ID, "copy-status"))

    def test_link_through_the_browser(self):
        flows = [
            # (what, Discord ID, (SteamID64, its friend code))
            ("18-digit Discord ID", "412345678901234567", AJJJS),
            ("19-digit Discord ID", "1234567890123456789", AWAAA),
        ]
        for what, discord_id, (steam_id, friend_code) in flows:
            with self.subTest(what):
                # Counted as a secure origin, so the page may use the clipboard API and the test
                # may read the clipboard back.
                driver = start_chromium(self, window_size=(1000, 900), hosts=[HOST],
                                        secure_origins=[self.origin])
                driver.execute_cdp_cmd("Browser.grantPermissions", {
                    "origin": self.origin,
                    "permissions": ["clipboardReadWrite", "clipboardSanitizedWrite"]})
                digits = "%d-digit" % len(discord_id)
                self.link(driver, discord_id, steam_id, "signin-landing-%s.png" % digits)
                self.assert_linked_page_shows(driver, steam_id, friend_code)
                self.screenshot(driver, "signin-linked-%s.png" % digits)

                self.click_copy(driver)
                self.assertEqual(driver.execute_async_script(READ_CLIPBOARD), friend_code)
                self.assert_stored(discord_id, friend_code)
                driver.quit()

    def test_copy_on_a_plain_http_host_from_a_phone(self):
        discord_id = "512345678901234567"
        steam_id, friend_code = AEJG8
        driver = start_chromium(self, hosts=[HOST], phone_screen=PHONE)
        self.link(driver, discord_id, steam_id)
        self.assert_linked_page_shows(driver, steam_id, friend_code)
        # Nothing needs scrolling sideways, and the code and its button lie inside the screen.
        width = driver.execute_script("return document.documentElement.clientWidth")
        self.assertEqual(width, PHONE[0])
        self.assertLessEqual(
            driver.execute_script("return document.documentElement.scrollWidth"), width)
        for element in ("friend-code", "copy-friend-code"):
            rect = driver.find_element(By.ID, element).rect
            self.assertLessEqual(rect["x"] + rect["width"], width, element)

        # Without a secure context there is no clipboard API: the page copies the selected code.
        self.assertFalse(driver.execute_script("return window.isSecureContext"))
        self.click_copy(driver)
        self.screenshot(driver, "signin-linked-phone.png")
        self.assertEqual(driver.execute_script("return window.getSelection().toString()"),
                         friend_code)
        # Read back on a page of a secure origin, which may ask for the clipboard.
        loopback = "http://127.0.0.1:%d" % self.service.port
        driver.execute_cdp_cmd("Browser.grantPermissions", {
            "origin": loopback, "permissions": ["clipboardReadWrite"]})
        driver.get(loopback + "/")
        self.assertEqual(driver.execute_async_script(READ_CLIPBOARD), friend_code)
        self.assert_stored(discord_id, friend_code)

    def test_linked_page_without_scripts(self):
        discord_id = "612345678901234567"
        steam_id, friend_code = S9ZZR
        driver = start_chromium(self, window_size=(1000, 900), hosts=[HOST], javascript=False)
        self.link(driver, discord_id, steam_id)
        self.assert_linked_page_shows(driver, steam_id, friend_code)
        self.assertFalse(driver.find_element(By.ID, "copy-friend-code").is_displayed())
        self.assertEqual(driver.find_element(By.ID, "copy-status").text, "")
        self.screenshot(driver, "signin-linked-no-script.png")
        self.assert_stored(discord_id, friend_code)


if __name__ == "__main__":
    unittest.main()

"""The whole linking flow in a real browser: headless Chromium, driven by Selenium, opens the
link the bot hands out, signs in through the Steam Community stand-in and lands on the linked
page; the bulk lookup then serves the new friend code.

Screenshots of the landing page and of the linked page go to FRIENDLINK_ARTIFACTS.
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

STEAM_ID = "76561197960265729"
FRIEND_CODE = "AJJJS-ABAA"
DISCORD_ID = "412345678901234567"
DISCORD_NAME = "Nelly Browser"
PAGE_WAIT_SECONDS = 30


def artifacts_folder():
    folder = os.environ.get("FRIENDLINK_ARTIFACTS") or os.path.join(
        tempfile.gettempdir(), "friendlink-artifacts")
    os.makedirs(folder, exist_ok=True)
    return folder


class SignInBrowserTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        require_chromium()
        cls.parts = []
        try:
            cls.db = MariaDB().start()
            cls.parts.append(cls.db.close)
            cls.steam = SteamProvider(steam_id=STEAM_ID).start()
            cls.parts.append(cls.steam.stop)
            cls.discord = DiscordStandIn().start()
            cls.parts.append(cls.discord.stop)
            cls.discord.set_user(DISCORD_ID, 200, {"id": DISCORD_ID, "username": DISCORD_NAME,
                                                   "avatar": None, "discriminator": "0"})
            cls.domain = "127.0.0.1:%d" % free_port()
            cls.service = Service({
                **cls.db.config(),
                "DOMAIN": cls.domain,
                "PORT": cls.domain,
                "DISCORD_TOKEN": "bot-token",
                "DISCORD_API_URL": cls.discord.url,
                "DISCORD_CDN_URL": cls.discord.url,
                "SITE_URL": cls.discord.url,
                "STEAM_OPENID_URL": cls.steam.provider_url,
                "STEAM_OP_ENDPOINT": cls.steam.op_endpoint,
            }).start()
            cls.parts.append(cls.service.close)
            if cls.service.exit_code is not None:
                raise RuntimeError("the service did not start:\n" + cls.service.log())
        except Exception:
            cls.tearDownClass()
            raise

    @classmethod
    def tearDownClass(cls):
        while cls.parts:
            cls.parts.pop()()

    def setUp(self):
        self.driver = start_chromium(self, window_size=(1000, 900))

    def wait_for_text(self, text):
        WebDriverWait(self.driver, PAGE_WAIT_SECONDS).until(
            expected_conditions.text_to_be_present_in_element((By.TAG_NAME, "body"), text))

    def screenshot(self, name):
        self.assertTrue(self.driver.save_screenshot(os.path.join(artifacts_folder(), name)))

    def test_link_through_the_browser(self):
        status, _, body = self.service.request("GET", "/api/v1/token/" + DISCORD_ID,
                                               headers={"Host": "localhost:8383"})
        self.assertEqual(status, 200, body)
        token = json.loads(body)

        driver = self.driver
        driver.get("http://%s/%s" % (self.domain, token))
        self.wait_for_text(DISCORD_NAME)
        self.assertEqual(driver.get_cookie("token")["value"], token)
        self.screenshot("signin-landing.png")

        self.steam.clear_requests()
        driver.find_element(By.LINK_TEXT, "Sign in through Steam").click()
        claimed_id = self.steam.claimed_id(STEAM_ID)
        self.wait_for_text(claimed_id)
        self.assertTrue(driver.current_url.startswith(
            "http://%s/openidcallback?" % self.domain), driver.current_url)
        self.screenshot("signin-linked.png")
        # The browser itself went through the provider's sign-in.
        self.assertIn(("GET", "/openid/login"),
                      [(r.method, r.path) for r in self.steam.requests()])

        status, _, body = self.service.request(
            "POST", "/api/v1/users", body=json.dumps([{"discord_id": DISCORD_ID}]))
        self.assertEqual(status, 200, body)
        [record] = json.loads(body)
        self.assertEqual((record["discord_id"], record["friend_code"]), (DISCORD_ID, FRIEND_CODE))
        self.assertEqual(self.db.query("SELECT token FROM tokens WHERE discord_id = %s",
                                       (DISCORD_ID,)), [])


if __name__ == "__main__":
    unittest.main()

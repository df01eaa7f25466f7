"""The landing page as headless Chromium shows it, served by the real binary, with the Discord
stand-in answering the profiles and serving the avatar images as Discord's CDN does."""

import hashlib
import os
import re
import tempfile
import time
import unittest

from selenium.webdriver.common.by import By
from selenium.webdriver.support.ui import WebDriverWait

from browser import require_chromium, start_chromium
from discord_standin import DEFAULT_AVATAR_SIDE, DiscordStandIn, profile
from harness import MariaDB, Service

WAIT_SECONDS = 15
ANIMATED = "a_1269e74af4df7417b13759eae50c83dc"
# How long an animated avatar is watched for a second frame; its frames last 0.2 s each.
WATCH_SECONDS = 3

# (case, Discord ID, profile, name shown, line beneath it or None, image path asked of the CDN,
# the image's side in pixels)
PROFILES = [
    ("display name", "123456789012345671",
     profile("123456789012345671", "nelly", "Nelly & <Friends>", avatar="abc"),
     "Nelly & <Friends>", "@nelly", "/avatars/123456789012345671/abc.png?size=128", 128),
    ("legacy tag, no avatar", "123456789012345672",
     profile("123456789012345672", "oldtimer", "Old Timer", "4071"),
     "Old Timer", "oldtimer#4071", "/embed/avatars/1.png", DEFAULT_AVATAR_SIDE),
    ("no display name", "123456789012345673",
     profile("123456789012345673", "plainname", avatar="def"),
     "plainname", None, "/avatars/123456789012345673/def.png?size=128", 128),
    # (175928847299117063 >> 22) % 6 is 2.
    ("no avatar", "175928847299117063", profile("175928847299117063", "nobody", "Nobody"),
     "Nobody", "@nobody", "/embed/avatars/2.png", DEFAULT_AVATAR_SIDE),
    ("animated avatar", "123456789012345675",
     profile("123456789012345675", "sparkle", "Sparkle", avatar=ANIMATED),
     "Sparkle", "@sparkle", "/avatars/123456789012345675/%s.gif?size=128" % ANIMATED, 128),
]


def artifacts_folder():
    folder = os.environ.get("FRIENDLINK_ARTIFACTS") or os.path.join(
        tempfile.gettempdir(), "friendlink-artifacts")
    os.makedirs(folder, exist_ok=True)
    return folder


class LandingBrowserTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        require_chromium()
        cls.db = MariaDB().start()
        cls.addClassCleanup(cls.db.close)
        cls.discord = DiscordStandIn().start()
        cls.addClassCleanup(cls.discord.stop)
        cls.service = Service({**cls.db.config(), "DOMAIN": "localhost:8383",
                               "DISCORD_TOKEN": "bot-token", "DISCORD_API_URL": cls.discord.url,
                               "DISCORD_CDN_URL": cls.discord.url}).start()
        cls.addClassCleanup(cls.service.close)
        for number, (_, discord_id, answer, *_) in enumerate(PROFILES):
            cls.db.execute("INSERT INTO tokens(discord_id, token) VALUES (%s, %s)",
                           (discord_id, cls.token(number)))
            cls.discord.set_user(discord_id, 200, answer)

    @staticmethod
    def token(number):
        return "Br0w-s3%d" % number

    def open_landing(self, driver, number):
        """Opens the landing page of PROFILES[number]; gives the avatar once it has loaded."""
        driver.get("http://127.0.0.1:%d/%s" % (self.service.port, self.token(number)))
        avatar = driver.find_element(By.CSS_SELECTOR, "img.avatar")
        WebDriverWait(driver, WAIT_SECONDS).until(
            lambda d: d.execute_script("return arguments[0].complete", avatar))
        return avatar

    def test_page_shows_each_kind_of_profile(self):
        driver = start_chromium(self)
        for number, (case, _, _, name, beneath, image, side) in enumerate(PROFILES):
            with self.subTest(case):
                self.discord.clear_requests()
                avatar = self.open_landing(driver, number)
                shown = driver.find_element(By.CSS_SELECTOR, "p.name")
                self.assertTrue(shown.is_displayed())
                self.assertEqual(shown.text, name)
                self.assertEqual([p.text for p in driver.find_elements(By.CSS_SELECTOR,
                                                                       "p.handle")],
                                 [beneath] if beneath else [])
                self.assertEqual(driver.execute_script("return arguments[0].currentSrc", avatar),
                                 self.discord.url + image)
                self.assertEqual(
                    driver.execute_script("return arguments[0].naturalWidth", avatar), side)
                self.assertTrue(avatar.is_displayed())
                self.assertIn(image, [r.path for r in self.discord.requests])
                self.assertEqual(driver.get_cookie("token")["value"], self.token(number))
                shot = "landing-%s.png" % re.sub(r"\W+", "-", case)
                self.assertTrue(driver.save_screenshot(os.path.join(artifacts_folder(), shot)))

    def test_animated_avatar_animates(self):
        driver = start_chromium(self)
        number = [case for case, *_ in PROFILES].index("animated avatar")
        avatar = self.open_landing(driver, number)
        shots = set()
        deadline = time.monotonic() + WATCH_SECONDS
        while len(shots) < 2 and time.monotonic() < deadline:
            shots.add(hashlib.sha256(avatar.screenshot_as_png).digest())
            time.sleep(0.05)
        self.assertEqual(len(shots), 2, "the avatar showed one frame only")

    def test_high_density_screen_gets_the_larger_avatar(self):
        # A phone's screen, of two device pixels per CSS pixel.
        driver = start_chromium(self, phone_screen=(390, 844))
        self.discord.clear_requests()
        avatar = self.open_landing(driver, 0)
        large = "/avatars/123456789012345671/abc.png?size=256"
        self.assertEqual(driver.execute_script("return arguments[0].currentSrc", avatar),
                         self.discord.url + large)
        self.assertIn(large, [r.path for r in self.discord.requests])
        # 256 image pixels over 2 device pixels per CSS pixel.
        self.assertEqual(driver.execute_script("return arguments[0].naturalWidth", avatar), 128)
        self.assertTrue(driver.save_screenshot(
            os.path.join(artifacts_folder(), "landing-high-density.png")))


if __name__ == "__main__":
    unittest.main()

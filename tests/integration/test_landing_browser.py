"""The landing page as headless Chromium shows it, served by the real binary, with the Discord
stand-in answering the profile and a small local image server standing in for Discord's CDN."""

import os
import struct
import tempfile
import threading
import unittest
import zlib
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

from selenium.webdriver.common.by import By
from selenium.webdriver.support.ui import WebDriverWait

from browser import require_chromium, start_chromium
from discord_standin import DiscordStandIn
from harness import MariaDB, Service

TOKEN = "Br0w-s3R"
DISCORD_ID = "123456789012345678"
NAME = "Nelly & <Friends>"
AVATAR_PATH = "/avatars/42/abc.png"
IMAGE_SIDE = 16
WAIT_SECONDS = 15


def png(side, rgb):
    """A square PNG of one colour."""
    def part(kind, data):
        return (struct.pack(">I", len(data)) + kind + data +
                struct.pack(">I", zlib.crc32(kind + data) & 0xFFFFFFFF))
    rows = b"".join(b"\x00" + bytes(rgb) * side for _ in range(side))
    return (b"\x89PNG\r\n\x1a\n" + part(b"IHDR", struct.pack(">IIBBBBB", side, side, 8, 2, 0, 0, 0))
            + part(b"IDAT", zlib.compress(rows)) + part(b"IEND", b""))


class ImageServer:
    """Serves one PNG at AVATAR_PATH on a loopback port and records the targets asked for."""

    def __init__(self, image):
        self.targets = []
        server = self

        class Handler(BaseHTTPRequestHandler):
            def do_GET(self):
                server.targets.append(self.path)
                if self.path.split("?", 1)[0] != AVATAR_PATH:
                    self.send_error(404)
                    return
                self.send_response(200)
                self.send_header("Content-Type", "image/png")
                self.send_header("Content-Length", str(len(image)))
                self.end_headers()
                self.wfile.write(image)

            def log_message(self, format, *args):
                pass

        self._httpd = ThreadingHTTPServer(("127.0.0.1", 0), Handler)
        self._httpd.daemon_threads = True
        self._thread = threading.Thread(target=self._httpd.serve_forever,
                                        kwargs={"poll_interval": 0.05}, daemon=True)
        self._thread.start()

    @property
    def url(self):
        return "http://127.0.0.1:%d" % self._httpd.server_address[1]

    def stop(self):
        self._httpd.shutdown()
        self._httpd.server_close()
        self._thread.join(timeout=10)


class LandingBrowserTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        require_chromium()
        cls.db = MariaDB().start()
        cls.addClassCleanup(cls.db.close)
        cls.discord = DiscordStandIn().start()
        cls.addClassCleanup(cls.discord.stop)
        cls.cdn = ImageServer(png(IMAGE_SIDE, (88, 101, 242)))
        cls.addClassCleanup(cls.cdn.stop)
        cls.service = Service({**cls.db.config(), "DOMAIN": "localhost:8383",
                               "DISCORD_TOKEN": "bot-token", "DISCORD_API_URL": cls.discord.url,
                               "DISCORD_CDN_URL": cls.cdn.url,
                               "SITE_URL": "https://site.example.test"}).start()
        cls.addClassCleanup(cls.service.close)

    def test_page_shows_name_and_avatar(self):
        self.db.execute("INSERT INTO tokens(discord_id, token) VALUES (%s, %s)",
                        (DISCORD_ID, TOKEN))
        self.discord.set_user(DISCORD_ID, 200, {"id": "42", "username": NAME, "avatar": "abc"})
        driver = start_chromium(self)

        driver.get("http://127.0.0.1:%d/%s" % (self.service.port, TOKEN))
        name = driver.find_element(By.CSS_SELECTOR, "p.name")
        self.assertTrue(name.is_displayed())
        self.assertEqual(name.text, NAME)
        avatar = driver.find_element(By.CSS_SELECTOR, "img.avatar")
        self.assertEqual(avatar.get_attribute("src"),
                         self.cdn.url + AVATAR_PATH + "?size=100")
        WebDriverWait(driver, WAIT_SECONDS).until(
            lambda d: d.execute_script("return arguments[0].complete", avatar))
        self.assertEqual(driver.execute_script("return arguments[0].naturalWidth", avatar),
                         IMAGE_SIDE)
        self.assertTrue(avatar.is_displayed())
        self.assertEqual(driver.find_element(By.LINK_TEXT, "Sign in through Steam")
                         .get_attribute("href"),
                         "http://127.0.0.1:%d/discover" % self.service.port)
        self.assertEqual(driver.get_cookie("token")["value"], TOKEN)
        self.assertIn(AVATAR_PATH + "?size=100", self.cdn.targets)

        artifacts = os.environ.get("FRIENDLINK_ARTIFACTS") or os.path.join(
            tempfile.gettempdir(), "friendlink-artifacts")
        os.makedirs(artifacts, exist_ok=True)
        self.assertTrue(driver.save_screenshot(os.path.join(artifacts, "landing.png")))


if __name__ == "__main__":
    unittest.main()

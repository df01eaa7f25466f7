"""The deployment files: deploy/nginx.conf served by Debian's nginx over TLS in front of the real
binary, and deploy/friendlink.service checked by systemd-analyze.

A member's whole sign-in runs in headless Chromium through another nginx, on a public name of its
own that resolves to loopback in the browser only, with PUBLIC_URL set to that proxy's https
origin; the browser accepts the proxy's self-made certificate by its public key alone.

The proxy's public name here is "localhost:8383", the bot's own Host value. Every request that
nginx passes on then comes from loopback with the Host the bot sends, so it passes the service's
caller check: only nginx's refusal keeps the bot's routes closed, and any request that slips
through shows as a token issued or a link deleted. A second nginx, with the users API opened as
an operator would open it, stands in front of a recorder of what arrives, to show what nginx
passes on and that nothing at all arrives for the bot's routes.
"""

import http.client
import http.server
import json
import os
import re
import shutil
import subprocess
import tempfile
import threading
import unittest
import urllib.parse

from selenium.webdriver.common.by import By
from selenium.webdriver.support import expected_conditions
from selenium.webdriver.support.ui import WebDriverWait

from browser import require_chromium, start_chromium
from discord_standin import DiscordStandIn
from harness import SOURCE_DIR, TOKEN_BODY, MariaDB, Numbers, Service, close_all, free_port
from member_page import CANCELLED, HOME, LINK_UNKNOWN, heading, read_notice
from proxy import Proxy
from steam_provider import SteamProvider, provider_answer

PUBLIC_NAME = "localhost:8383"
PUBLIC_URL = "https://" + PUBLIC_NAME
STEAM_ID = "76561197960265729"  # account ID 1: AJJJS-ABAA
SYSTEMD_ANALYZE = shutil.which("systemd-analyze")
UNIT = os.path.join(SOURCE_DIR, "deploy", "friendlink.service")
# systemd's own scale: 0 is fully sandboxed, 10 not at all; up to 2 is what it calls "OK".
MOST_EXPOSURE = 2.0
EXPOSURE = re.compile(r"Overall exposure level for \S+: (\d+\.\d+)")
SERVICE_404 = b"404 page not found\n"
# The public name of the site the browser signs in on.
BROWSER_HOST = "friendlink.test"
PAGE_WAIT_SECONDS = 30
# A link token as the service draws them, and one of the 8 characters it drew before.
TOKEN = "Ab3xY9zQ-7v0pW12345Zz9"
EARLIER_TOKEN = "Ab3xY9zQ"

db = None
discord = None
steam = None
service = None
proxy = None
recorder = None
opened = None


class Recorder:
    """An upstream on a loopback port that answers every request 200 "recorded" and keeps, for
    each, (method, request target, headers, body)."""

    def __init__(self):
        recorder = self
        self._lock = threading.Lock()
        self._requests = []

        class Handler(http.server.BaseHTTPRequestHandler):
            protocol_version = "HTTP/1.1"

            def __getattr__(self, name):
                if not name.startswith("do_"):
                    raise AttributeError(name)
                return self._record

            def _record(self):
                length = int(self.headers.get("Content-Length") or 0)
                body = self.rfile.read(length)
                with recorder._lock:
                    recorder._requests.append((self.command, self.path, self.headers, body))
                self.send_response(200)
                self.send_header("Content-Length", "8")
                self.end_headers()
                if self.command != "HEAD":
                    self.wfile.write(b"recorded")

            def log_message(self, *args):
                pass

        self._server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
        self._server.daemon_threads = True
        self.port = self._server.server_address[1]
        self._thread = threading.Thread(target=self._server.serve_forever,
                                        kwargs={"poll_interval": 0.05}, daemon=True)

    def start(self):
        self._thread.start()
        return self

    def stop(self):
        self._server.shutdown()
        self._server.server_close()
        self._thread.join(timeout=10)

    def take(self):
        """The requests received since the last take, oldest first."""
        with self._lock:
            taken, self._requests = self._requests, []
        return taken


def setUpModule():
    global db, discord, steam, service, proxy, recorder, opened
    try:
        db = MariaDB().start()
        discord = DiscordStandIn().start()
        steam = SteamProvider(steam_id=STEAM_ID).start()
        # The public site as browsers name it; the service speaks of itself by PUBLIC_URL.
        service = Service({**db.config(), "DOMAIN": PUBLIC_NAME, "PUBLIC_URL": PUBLIC_URL,
                           "DISCORD_TOKEN": "bot-token", "DISCORD_API_URL": discord.url,
                           "STEAM_OPENID_URL": steam.provider_url,
                           "STEAM_OP_ENDPOINT": steam.op_endpoint}).start_serving()
        proxy = Proxy(service.port, public_name=PUBLIC_NAME).start()
        recorder = Recorder().start()
        opened = Proxy(recorder.port, public_name=PUBLIC_NAME, open_users_api=True).start()
    except Exception:
        tearDownModule()
        raise


def tearDownModule():
    close_all(opened, recorder, proxy, service, steam, discord, db)


numbers = Numbers()


def percent_encoded(text):
    return "".join("%%%02X" % ord(c) for c in text)


# Ways to write the path of a bot route for a Discord ID, each of which nginx or the service
# decodes, cleans or folds into that route, or nearly so. {route} is "token" or "links", {id} the
# Discord ID; {ROUTE} is the route word in capitals, {r} its first letter percent-encoded and
# {oute} the rest; {route_encoded} and {id_encoded} are percent-encoded throughout.
SPELLINGS = [
    ("plain", "/api/v1/{route}/{id}"),
    ("encoded slashes", "/api%2Fv1%2F{route}%2F{id}"),
    ("encoded slashes in lower case", "/api%2fv1%2f{route}%2f{id}"),
    ("one encoded letter", "/api/v1/{r}{oute}/{id}"),
    ("every letter encoded", "/%61%70%69/%76%31/{route_encoded}/{id}"),
    ("encoded Discord ID", "/api/v1/{route}/{id_encoded}"),
    ("dot-dot segment", "/x/../api/v1/{route}/{id}"),
    ("encoded dot-dot segment", "/x/%2e%2e/api/v1/{route}/{id}"),
    ("dot-dot with encoded slashes", "/x%2F..%2Fapi/v1/{route}/{id}"),
    ("dot-dot above the root", "/../api/v1/{route}/{id}"),
    ("dot-dot after an allowed page", "/discover/../api/v1/{route}/{id}"),
    ("dot-dot after a token", "/Ab3xY9zQ/../api/v1/{route}/{id}"),
    ("dot segment", "/./api/v1/{route}/{id}"),
    ("inner dot segment", "/api/v1/{route}/./{id}"),
    ("leading double slash", "//api/v1/{route}/{id}"),
    ("inner double slash", "/api//v1/{route}/{id}"),
    ("double slash before the ID", "/api/v1/{route}//{id}"),
    ("encoded double slash", "/%2F%2Fapi/v1/{route}/{id}"),
    ("trailing slash", "/api/v1/{route}/{id}/"),
    ("trailing dot segment", "/api/v1/{route}/{id}/."),
    ("capitals", "/API/v1/{route}/{id}"),
    ("capital route word", "/api/V1/{ROUTE}/{id}"),
    ("query", "/api/v1/{route}/{id}?a=/../"),
    ("fragment", "/api/v1/{route}/{id}#x"),
    ("absolute http target", "http://localhost:8383/api/v1/{route}/{id}"),
    ("absolute https target", "https://localhost:8383/api/v1/{route}/{id}"),
    ("absolute target, encoded slashes", "http://localhost:8383/api%2Fv1%2F{route}%2F{id}"),
]


def spelled(spelling, route, discord_id):
    return spelling.format(route=route, id=discord_id, ROUTE=route.upper(),
                           r=percent_encoded(route[0]), oute=route[1:],
                           route_encoded=percent_encoded(route),
                           id_encoded=percent_encoded(discord_id))


# Host values a caller may send; None sends none.
HOSTS = [PUBLIC_NAME, "localhost", "LOCALHOST:8383", "127.0.0.1:8383", "links.example.org", "",
         None]
METHODS = ["GET", "HEAD", "POST", "PUT", "DELETE", "PATCH", "OPTIONS", "PURGE"]
ROUTES = ["token", "links"]


class BotRoutesTest(unittest.TestCase):
    """No request through the proxy reaches the bot's routes: no token is issued, no link
    deleted, and nothing arrives at the recorder behind the opened proxy."""

    @staticmethod
    def cases():
        """(description, method, route, spelling, Host, HTTP version, over TLS) for each case."""
        for route in ROUTES:
            for name, spelling in SPELLINGS:
                for host in HOSTS:
                    yield ("%s, Host %r" % (name, host), "GET", route, spelling, host, "HTTP/1.1",
                           True)
                for method in METHODS[1:]:
                    yield ("%s, %s" % (name, method), method, route, spelling, PUBLIC_NAME,
                           "HTTP/1.1", True)
                yield ("%s, HTTP/1.0 without Host" % name, "GET", route, spelling, None,
                       "HTTP/1.0", True)
                yield ("%s, plain HTTP" % name, "DELETE", route, spelling, PUBLIC_NAME,
                       "HTTP/1.1", False)

    def test_no_spelling_method_or_host_reaches_a_bot_route(self):
        cases = [(numbers.discord_id(7), *case) for case in self.cases()]
        # Every links case has a link of its own that a delete would remove.
        linked = [discord_id for discord_id, _, _, route, *_ in cases if route == "links"]
        connection = db.connect()
        try:
            with connection.cursor() as cursor:
                cursor.executemany("INSERT INTO users(discord_id, friend_code) VALUES (%s, %s)",
                                   [(discord_id, "AJJJS-ABAA") for discord_id in linked])
        finally:
            connection.close()
        for discord_id, description, method, route, spelling, host, version, tls in cases:
            target = spelled(spelling, route, discord_id)
            for name, through in (("as shipped", proxy), ("users API opened", opened)):
                with self.subTest(route + ": " + description, target=target, proxy=name):
                    status, headers, body = through.request(method, target, {"Host": host},
                                                            version=version, tls=tls)
                    self.assertNotRegex(body, TOKEN_BODY)
                    self.assertNotEqual(body, SERVICE_404)
                    if tls:
                        self.assertIn(status, (400, 404), body)
                    elif status != 400:
                        self.assertEqual(status, 301, body)
                        self.assertTrue(headers["Location"].startswith(PUBLIC_URL + "/"))
        self.assertEqual(recorder.take(), [])
        ids = [discord_id for discord_id, *_ in cases]
        self.assertEqual(db.query("SELECT discord_id FROM tokens WHERE discord_id IN %s",
                                  (ids,)), [])
        self.assertEqual(sorted(row[0] for row in db.query(
            "SELECT discord_id FROM users WHERE discord_id IN %s", (linked,))), sorted(linked))


class PagesTest(unittest.TestCase):
    """The pages a browser needs, through the proxy over TLS."""

    def test_landing_page_for_a_token_of_either_form(self):
        def stored_earlier(discord_id):
            token = "Ea%06d" % numbers.next()
            db.execute("INSERT INTO tokens(discord_id, token) VALUES (%s, %s)",
                       (discord_id, token))
            return token

        for name, token_for in [("issued now", service.issue_token),
                                ("of 8 characters, stored before", stored_earlier)]:
            with self.subTest(name):
                discord_id = numbers.discord_id(3)
                token = token_for(discord_id)
                discord.set_user(discord_id, 200, {"id": discord_id, "username": "Nelly"})
                status, headers, page = proxy.request("GET", "/" + token)
                self.assertEqual(status, 200, page)
                self.assertIn(b"Nelly", page)
                self.assertEqual(headers["Set-Cookie"].split(";")[0], "token=" + token)
                self.assertTrue(headers["Strict-Transport-Security"])

    def test_answers_passed_back(self):
        cases = [
            # target, status, the page's heading
            ("/", 200, HOME),
            ("/Zz9-Y9zQ", 400, LINK_UNKNOWN),
            ("/Zz9-Y9zQ-7v0pW12345Ab3", 400, LINK_UNKNOWN),
            ("/openidcallback?openid.mode=cancel", 200, CANCELLED),
        ]
        for target, status, page in cases:
            with self.subTest(target):
                got_status, _, got_body = proxy.request("GET", target)
                self.assertEqual((got_status, heading(got_body)), (status, page))

    def test_sign_in_through_the_proxy_records_the_link(self):
        discord_id = numbers.discord_id(4)
        token = service.issue_token(discord_id)
        discord.set_user(discord_id, 200, {"id": discord_id, "username": "Nelly"})
        status, headers, _ = proxy.request("GET", "/" + token)
        self.assertEqual(status, 200)
        cookie = headers["Set-Cookie"].split(";")[0]
        status, headers, _ = proxy.request("GET", "/discover", {"Cookie": cookie})
        self.assertEqual(status, 303)
        status, location = provider_answer(headers["Location"])
        self.assertEqual(status, 302)
        back = urllib.parse.urlsplit(location)
        self.assertEqual((back.netloc, back.path), (PUBLIC_NAME, "/openidcallback"))
        status, _, body = proxy.request("GET", back.path + "?" + back.query, {"Cookie": cookie})
        self.assertEqual(status, 201, body)
        self.assertEqual(db.query("SELECT friend_code FROM users WHERE discord_id = %s",
                                  (discord_id,)), [("AJJJS-ABAA",)])

    def test_closed_paths(self):
        users = json.dumps([{"discord_id": numbers.discord_id(5)}]).encode()
        cases = [
            # method, target, body
            ("POST", "/api/v1/users", users),
            ("POST", "/api/v1/users/", users),
            ("POST", "/api%2Fv1%2Fusers", users),
            ("GET", "/healthz", b""),
            ("GET", "/metrics", b""),
            ("GET", "/metrics/", b""),
            ("GET", "/%6detrics", b""),
            ("GET", "/favicon.ico", b""),
            ("GET", "/discover/", b""),
            ("GET", "/openidcallback/?openid.mode=cancel", b""),
            ("GET", "/Ab3xY9z", b""),
            ("GET", "/Ab3xY9zQ/", b""),
            ("GET", "/Ab3xY9zQx", b""),
            ("GET", "/" + TOKEN[:-1], b""),
            ("GET", "/" + TOKEN + "x", b""),
            ("GET", "/" + TOKEN[:-1] + "_", b""),
            ("GET", "/" + TOKEN + "/", b""),
        ]
        for method, target, body in cases:
            with self.subTest(target):
                status, _, answer = proxy.request(method, target, body=body)
                self.assertEqual(status, 404)
                # nginx's own answer: neither of the service's.
                self.assertNotEqual(answer, SERVICE_404)
                self.assertIsNone(read_notice(answer))

    def test_plain_http_is_sent_to_https(self):
        for target in ["/Ab3xY9zQ?a=1", "/discover", "/api/v1/token/123456789012345678"]:
            with self.subTest(target):
                status, headers, _ = proxy.request("GET", target, tls=False)
                self.assertEqual((status, headers["Location"]), (301, PUBLIC_URL + target))


class BrowserOverHTTPSTest(unittest.TestCase):
    """The member's whole flow in Chromium over https through nginx: the bot's token (asked for
    directly, on loopback), the landing page, the sign-in at the Steam stand-in, and back to the
    linked page, which the token cookie makes possible."""

    @classmethod
    def setUpClass(cls):
        require_chromium()
        cls.parts = []
        try:
            upstream_port = free_port()
            cls.proxy = Proxy(upstream_port, public_name=BROWSER_HOST).start()
            cls.parts.append(cls.proxy.close)
            cls.origin = "https://%s:%d" % (BROWSER_HOST, cls.proxy.https_port)
            cls.service = Service({**db.config(), "DOMAIN": "localhost:8383",
                                   "PUBLIC_URL": cls.origin,
                                   "PORT": "127.0.0.1:%d" % upstream_port,
                                   "DISCORD_TOKEN": "bot-token", "DISCORD_API_URL": discord.url,
                                   "DISCORD_CDN_URL": discord.url, "SITE_URL": discord.url,
                                   "STEAM_OPENID_URL": steam.provider_url,
                                   "STEAM_OP_ENDPOINT": steam.op_endpoint}).start_serving()
            cls.parts.append(cls.service.close)
        except Exception:
            cls.tearDownClass()
            raise

    @classmethod
    def tearDownClass(cls):
        while cls.parts:
            cls.parts.pop()()

    def wait_for_text(self, driver, text):
        WebDriverWait(driver, PAGE_WAIT_SECONDS).until(
            expected_conditions.text_to_be_present_in_element((By.TAG_NAME, "body"), text))

    def test_sign_in_over_https(self):
        discord_id = numbers.discord_id(6)
        token = self.service.issue_token(discord_id)
        discord.set_user(discord_id, 200, {"id": discord_id, "username": "Nelly Https",
                                           "avatar": None})
        driver = start_chromium(self, hosts=[BROWSER_HOST],
                                trusted_keys=[self.proxy.public_key_digest()])

        driver.get("%s/%s" % (self.origin, token))
        self.wait_for_text(driver, "Nelly Https")
        cookie = driver.get_cookie("token")
        self.assertEqual((cookie["value"], cookie["secure"], cookie["httpOnly"],
                          cookie["sameSite"]), (token, True, True, "Lax"), cookie)
        # The page's scripts cannot see it.
        self.assertEqual(driver.execute_script("return document.cookie"), "")

        steam.clear_requests()
        driver.find_element(By.LINK_TEXT, "Sign in through Steam").click()
        self.wait_for_text(driver, "Steam account linked")
        self.assertTrue(driver.current_url.startswith(self.origin + "/openidcallback?"),
                        driver.current_url)
        self.assertEqual(driver.find_element(By.ID, "friend-code").text, "AJJJS-ABAA")

        [sign_in] = [r for r in steam.requests() if (r.method, r.path) == ("GET", "/openid/login")]
        asked = sign_in.params()
        self.assertEqual((asked["openid.realm"], asked["openid.return_to"]),
                         ([self.origin + "/"], [self.origin + "/openidcallback"]))
        self.assertEqual(db.query("SELECT friend_code FROM users WHERE discord_id = %s",
                                  (discord_id,)), [("AJJJS-ABAA",)])
        self.assertEqual(db.query("SELECT token FROM tokens WHERE discord_id = %s",
                                  (discord_id,)), [])


class ForwardedRequestTest(unittest.TestCase):
    """What nginx passes on, as the recorder behind the opened proxy receives it."""

    def setUp(self):
        recorder.take()

    def test_normalised_path_and_public_name_arrive(self):
        cases = [
            # target sent, Host sent (None: none), HTTP version, the target that arrives
            ("/" + EARLIER_TOKEN, PUBLIC_NAME, "HTTP/1.1", "/" + EARLIER_TOKEN),
            ("/" + EARLIER_TOKEN, "evil.example", "HTTP/1.1", "/" + EARLIER_TOKEN),
            ("/%41b3xY9zQ", "localhost", "HTTP/1.1", "/" + EARLIER_TOKEN),
            ("/x/../Ab3xY9zQ", PUBLIC_NAME, "HTTP/1.1", "/" + EARLIER_TOKEN),
            ("/" + TOKEN, PUBLIC_NAME, "HTTP/1.1", "/" + TOKEN),
            ("/%41b3xY9zQ-7v0pW12345Zz9?a=1", "evil.example", "HTTP/1.1", "/" + TOKEN + "?a=1"),
            ("/x/../" + TOKEN, PUBLIC_NAME, "HTTP/1.1", "/" + TOKEN),
            ("//discover", PUBLIC_NAME, "HTTP/1.1", "/discover"),
            ("/./discover#/../api/v1/token/1", PUBLIC_NAME, "HTTP/1.1", "/discover"),
            ("/openidcallback?a=%2F..&b=/../x", None, "HTTP/1.0",
             "/openidcallback?a=%2F..&b=/../x"),
            ("http://evil.example/discover?a=1", "evil.example", "HTTP/1.1", "/discover?a=1"),
            ("/x/..", "127.0.0.1:8383", "HTTP/1.1", "/"),
        ]
        for target, host, version, arriving in cases:
            with self.subTest(target=target, host=host):
                status, _, body = opened.request("GET", target, {"Host": host}, version=version)
                self.assertEqual((status, body), (200, b"recorded"))
                (method, path, headers, _), = recorder.take()
                self.assertEqual((path, headers.get_all("Host")), (arriving, [PUBLIC_NAME]))

    def test_opened_users_api_passes_the_key_and_body_on(self):
        body = json.dumps([{"discord_id": "123456789012345678"}]).encode()
        status, _, answer = opened.request("POST", "/api/v1/users",
                                           {"Authorization": "Bearer s3cret-key"}, body=body)
        self.assertEqual((status, answer), (200, b"recorded"))
        (method, path, headers, received), = recorder.take()
        self.assertEqual((method, path, headers["Authorization"], received),
                         ("POST", "/api/v1/users", "Bearer s3cret-key", body))


@unittest.skipIf(SYSTEMD_ANALYZE is None, "systemd-analyze is not installed (Debian's systemd)")
class UnitFileTest(unittest.TestCase):
    """deploy/friendlink.service as systemd reads it, with ExecStart pointing at the built binary
    (verify needs the program to exist; the user need not)."""

    def setUp(self):
        folder = tempfile.mkdtemp(prefix="friendlink-unit.")
        self.addCleanup(shutil.rmtree, folder, ignore_errors=True)
        with open(UNIT, encoding="utf-8") as f:
            text = f.read()
        self.assertIn("ExecStart=/usr/local/bin/friendlink\n", text)
        self.unit = os.path.join(folder, "friendlink.service")
        with open(self.unit, "w", encoding="utf-8") as f:
            f.write(text.replace("ExecStart=/usr/local/bin/friendlink",
                                 "ExecStart=" + os.environ["FRIENDLINK_BIN"]))

    def analyze(self, *arguments):
        return subprocess.run([SYSTEMD_ANALYZE, *arguments, self.unit], capture_output=True,
                              text=True, timeout=60, stdin=subprocess.DEVNULL)

    def test_verifies_without_a_message(self):
        # verify exits 0 even for unknown keys and values it ignores; it names them on stderr.
        run = self.analyze("verify", "--man=no")
        self.assertEqual((run.returncode, run.stdout + run.stderr), (0, ""))

    def test_sandboxing_keeps_exposure_low(self):
        run = self.analyze("security", "--offline=yes", "--no-pager")
        match = EXPOSURE.search(run.stdout)
        self.assertIsNotNone(match, run.stdout + run.stderr)
        open_points = [line for line in run.stdout.splitlines() if line.startswith("✗")]
        self.assertLessEqual(float(match.group(1)), MOST_EXPOSURE, "\n".join(open_points))


if __name__ == "__main__":
    unittest.main()

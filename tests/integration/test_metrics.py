"""The metrics at /metrics against the real binary: who may read them, their text as Debian's
promtool checks it, the counters that the bot's calls, landing pages, sign-ins through the Steam
Community stand-in, deletions, webhook deliveries and a stopped database move, and one scrape by a
real Prometheus server, whose query API then gives back a count the test made.

One MariaDB server, one Discord stand-in, one Steam Community stand-in, one webhook receiver and
one service serve most of the module; a test whose counts must start from nothing, or that leaves
Discord lookups paused, runs a service of its own.
"""

import json
import os
import re
import signal
import subprocess
import tempfile
import time
import unittest
import urllib.parse
import urllib.request

from discord_standin import DiscordStandIn, profile
from harness import (PORT_ATTEMPTS, START_SECONDS, MariaDB, Numbers, Service, _ChildServer, _end,
                     _listens, _read, _spawn, build_version, close_all, free_port)
from steam_provider import SteamProvider
from webhook_receiver import SECRET, Receiver

PROMTOOL = "/usr/bin/promtool"
PROMETHEUS = "/usr/bin/prometheus"
CONTENT_TYPE = "text/plain; version=0.0.4; charset=utf-8"
KEY = "metrics-key-7Qz"
BOT = {"Host": "localhost:8383"}
STEAM_ID = "76561197960265729"
# How long a test waits for Prometheus to have scraped and stored what it asks for.
SCRAPE_WAIT_SECONDS = 60
# A sample line: the series (name and labels, as the service writes them) and the value.
SAMPLE = re.compile(r"^([a-zA-Z_:][a-zA-Z0-9_:]*(?:\{.*\})?) (\S+)$")

db = None
discord = None
steam = None
receiver = None
service = None
DOMAIN = None
numbers = Numbers()


def setUpModule():
    global db, discord, steam, receiver, service, DOMAIN
    try:
        db = MariaDB().start()
        discord = DiscordStandIn().start()
        steam = SteamProvider(steam_id=STEAM_ID).start()
        receiver = Receiver().start()
        DOMAIN = "127.0.0.1:%d" % free_port()
        service = Service(service_config(PORT=DOMAIN, LINK_WEBHOOK_URL=receiver.url,
                                         LINK_WEBHOOK_SECRET=SECRET)).start_serving()
    except Exception:
        tearDownModule()
        raise


def tearDownModule():
    close_all(service, receiver, steam, discord, db)


def service_config(**extra):
    """The configuration of a service on the module's database and stand-ins; its DOMAIN is its
    PORT when that is given."""
    config = {**db.config(), "DISCORD_TOKEN": "bot-token", "DISCORD_API_URL": discord.url,
              "DISCORD_CDN_URL": discord.url, "STEAM_OPENID_URL": steam.provider_url,
              "STEAM_OP_ENDPOINT": steam.op_endpoint, **extra}
    config["DOMAIN"] = config.get("PORT", "localhost:8383")
    return config


def scrape(of=None, headers=None):
    """(status, headers, text) of /metrics of the module's service, or of of."""
    status, answer_headers, body = (of or service).request("GET", "/metrics", headers=headers)
    return status, answer_headers, body.decode("utf-8")


def samples(text):
    """The samples of an exposition text by series, such as
    'friendlink_sign_ins_total{outcome="linked"}', as numbers."""
    found = {}
    for line in text.splitlines():
        if line.startswith("#"):
            continue
        match = SAMPLE.match(line)
        if match is None:
            raise AssertionError("not a sample line: %r" % line)
        found[match.group(1)] = float(match.group(2))
    return found


def counts(of=None):
    status, _, text = scrape(of)
    if status != 200:
        raise AssertionError("/metrics answered %d: %s" % (status, text))
    return samples(text)


def requests_of(route, status):
    return 'friendlink_http_requests_total{route="%s",status="%d"}' % (route, status)


def outcome(family, name):
    return 'friendlink_%s_total{outcome="%s"}' % (family, name)


def assertion_pairs(domain=None):
    """A validly signed positive assertion from the Steam stand-in for the service at domain
    (host:port; default: the module's service), as (name, value) pairs."""
    domain = domain or DOMAIN
    url = steam.assertion_url("http://%s/openidcallback" % domain, "http://%s/" % domain,
                              steam_id=STEAM_ID)
    return urllib.parse.parse_qsl(urllib.parse.urlsplit(url).query, keep_blank_values=True)


def callback(pairs, token=None, of=None):
    headers = {"Cookie": "token=" + token} if token else {}
    status, _, _ = (of or service).request(
        "GET", "/openidcallback?" + urllib.parse.urlencode(pairs), headers=headers)
    return status


def replaced(pairs, name, value):
    return [(n, value if n == name else v) for n, v in pairs]


def link_of_a_new_member():
    """A Discord ID linked through a sign-in, whose link the delete route can remove."""
    discord_id = numbers.discord_id(6)
    token = service.issue_token(discord_id)
    if callback(assertion_pairs(), token) != 201:
        raise AssertionError("the sign-in did not link")
    return discord_id


class ScrapeAnswerTest(unittest.TestCase):
    """Who gets the metrics, and in which form."""

    def test_loopback_callers_get_the_text_format(self):
        for what, headers in [("any Host", {"Host": "127.0.0.1:1"}), ("the bot's Host", BOT),
                              ("no Host", {"Host": ""})]:
            with self.subTest(what):
                status, answer_headers, text = scrape(headers=headers)
                self.assertEqual(status, 200, text)
                self.assertEqual(answer_headers["Content-Type"], CONTENT_TYPE)
                self.assertIn('friendlink_build_info{version="%s"} 1\n' % build_version(), text)

    def test_with_an_api_key_only_callers_that_carry_it(self):
        keyed = Service(service_config(API_KEY=KEY)).start_serving()
        try:
            cases = [
                # what, headers, status
                ("no key", {}, 401),
                ("another key", {"Authorization": "Bearer " + KEY + "x"}, 401),
                ("the key", {"Authorization": "Bearer " + KEY}, 200),
            ]
            for what, headers, expected in cases:
                with self.subTest(what):
                    status, answer_headers, text = scrape(keyed, headers)
                    self.assertEqual(status, expected, text)
                    if expected == 401:
                        self.assertEqual((text, answer_headers["WWW-Authenticate"]),
                                         ("Unauthorized", "Bearer"))
                    else:
                        self.assertEqual(answer_headers["Content-Type"], CONTENT_TYPE)
        finally:
            keyed.close()
        self.assertNotIn(KEY, keyed.log())

    def test_promtool_accepts_every_family(self):
        # Every family has series once something has been counted in each.
        link_of_a_new_member()
        discord_id = numbers.discord_id(7)
        discord.set_user(discord_id, 200, profile(discord_id, "Nelly"))
        token = service.issue_token(discord_id)
        self.assertEqual(service.request("GET", "/" + token)[0], 200)
        _, _, text = scrape()
        for family in ["http_requests_total", "http_request_duration_seconds",
                       "discord_lookups_total", "discord_pause_seconds", "sign_ins_total",
                       "tokens_issued_total", "links_recorded_total", "links_deleted_total",
                       "webhook_deliveries_total", "pool_sessions_open", "pool_sessions_idle",
                       "pool_waiting", "pool_waits_total", "database_errors_total",
                       "build_info"]:
            self.assertIn("# TYPE friendlink_%s " % family, text)
        checked = subprocess.run([PROMTOOL, "check", "metrics"], input=text.encode(),
                                 capture_output=True, timeout=60)
        self.assertEqual(checked.returncode, 0, checked.stdout + checked.stderr)
        self.assertEqual(checked.stdout + checked.stderr, b"")
        # A link token is a credential: the landing page is counted by its pattern alone.
        self.assertNotIn(token, text)
        self.assertIn(requests_of("/{token}", 200), text)


class CountersTest(unittest.TestCase):
    """What each kind of request adds to the counters of the module's service."""

    def assertCounted(self, act, expected):
        """Runs act and checks that each series of expected grew by its number."""
        before = counts()
        act()
        after = counts()
        for series, grown in expected.items():
            with self.subTest(series):
                self.assertEqual(after.get(series, 0) - before.get(series, 0), grown)

    def test_each_kind_of_request(self):
        linked = [link_of_a_new_member() for _ in range(2)]
        token_route = "/api/v1/token/{discord}"
        cases = [
            ("three tokens", lambda: [service.issue_token(numbers.discord_id(1)) for _ in range(3)],
             {"friendlink_tokens_issued_total": 3, requests_of(token_route, 200): 3,
              'friendlink_http_request_duration_seconds_count{route="%s"}' % token_route: 3}),
            ("a token for no Discord ID",
             lambda: service.request("GET", "/api/v1/token/12345", headers=BOT),
             {"friendlink_tokens_issued_total": 0, requests_of(token_route, 400): 1}),
            ("the token route from a browser",
             lambda: service.request("GET", "/api/v1/token/" + numbers.discord_id(1)),
             {requests_of(token_route, 401): 1}),
            ("paths no route takes",
             lambda: [service.request("GET", path) for path in ["/favicon.ico", "//discover"]],
             {requests_of("none", 404): 1, requests_of("none", 301): 1}),
            ("a new link", lambda: link_of_a_new_member(),
             {outcome("sign_ins", "linked"): 1, "friendlink_links_recorded_total": 1,
              outcome("webhook_deliveries", "delivered"): 1,
              requests_of("/openidcallback", 201): 1}),
            ("a replaced friend code",
             lambda: callback(assertion_pairs(), service.issue_token(linked[0])),
             {outcome("sign_ins", "updated"): 1, "friendlink_links_recorded_total": 1}),
            ("a cancelled sign-in", lambda: callback([("openid.mode", "cancel")]),
             {outcome("sign_ins", "cancelled"): 1}),
            ("an assertion from another provider",
             lambda: callback(replaced(assertion_pairs(), "openid.op_endpoint",
                                       "http://127.0.0.1:1/openid/login")),
             {outcome("sign_ins", "rejected"): 1}),
            ("an assertion whose signature was tampered with",
             lambda: callback(replaced(assertion_pairs(), "openid.sig", "AAAA"),
                              service.issue_token(numbers.discord_id(2))),
             {outcome("sign_ins", "not_verified"): 1}),
            ("no token cookie", lambda: callback(assertion_pairs()),
             {outcome("sign_ins", "no_token"): 1}),
            # A row that is not there is an answer, not a database error.
            ("an unknown token", lambda: callback(assertion_pairs(), "Zz9" * 7 + "Q"),
             {outcome("sign_ins", "unknown_token"): 1, "friendlink_links_recorded_total": 0,
              "friendlink_database_errors_total": 0}),
            ("the landing page of an unknown token",
             lambda: service.request("GET", "/" + "Zz9" * 7 + "Q"),
             {requests_of("/{token}", 400): 1, "friendlink_database_errors_total": 0}),
            ("a deleted link",
             lambda: service.request("DELETE", "/api/v1/links/" + linked[1], headers=BOT),
             {"friendlink_links_deleted_total": 1,
              outcome("webhook_deliveries", "delivered"): 1}),
            ("a delete of no link",
             lambda: service.request("DELETE", "/api/v1/links/" + numbers.discord_id(3),
                                     headers=BOT),
             {"friendlink_links_deleted_total": 0}),
        ]
        for what, act, expected in cases:
            with self.subTest(what):
                self.assertCounted(act, expected)

    def test_webhook_failures(self):
        receiver.mode = 500
        try:
            self.assertCounted(link_of_a_new_member,
                               {outcome("webhook_deliveries", "failed"): 1,
                                outcome("webhook_deliveries", "delivered"): 0})
        finally:
            receiver.mode = "ok"

    def test_discord_lookups(self):
        def landing(discord_id):
            return lambda: service.request("GET", "/" + service.issue_token(discord_id))

        known, unknown, failing, closing = (numbers.discord_id(8) for _ in range(4))
        discord.set_user(known, 200, profile(known, "Nelly"))
        discord.set_user(failing, 500, {"message": "500: Internal Server Error"})
        discord.set_close(closing)
        cases = [
            ("a profile from Discord", landing(known), {outcome("discord_lookups", "asked"): 1}),
            ("the same profile again", landing(known), {outcome("discord_lookups", "cached"): 1,
                                                        outcome("discord_lookups", "asked"): 0}),
            ("an unknown user", landing(unknown), {outcome("discord_lookups", "unknown"): 1}),
            ("a server error", landing(failing), {outcome("discord_lookups", "failed"): 1}),
            ("no answer", landing(closing), {outcome("discord_lookups", "failed"): 1}),
        ]
        for what, act, expected in cases:
            with self.subTest(what):
                self.assertCounted(act, expected)

    def test_pool_sessions(self):
        service.issue_token(numbers.discord_id(1))
        found = counts()
        self.assertGreaterEqual(found["friendlink_pool_sessions_open"], 1)
        self.assertGreaterEqual(found["friendlink_pool_sessions_idle"], 1)
        self.assertLessEqual(found["friendlink_pool_sessions_idle"],
                             found["friendlink_pool_sessions_open"])
        self.assertEqual(found["friendlink_pool_waiting"], 0)


class PausedLookupsTest(unittest.TestCase):
    """Lookups that Discord's pauses hold back, each on a service of its own, which stays paused."""

    def test_rate_limit_and_refused_token(self):
        cases = [
            # what, program the stand-in, the outcome of the answered lookup and of the next one
            ("rate limited", lambda discord_id: discord.set_rate_limited(discord_id, 30),
             "rate_limited"),
            ("token refused", lambda discord_id: discord.set_refused(discord_id, 401), "refused"),
        ]
        for what, program, expected in cases:
            with self.subTest(what):
                paused = Service(service_config()).start_serving()
                try:
                    answered, held = numbers.discord_id(9), numbers.discord_id(9)
                    program(answered)
                    for discord_id in (answered, held):
                        self.assertEqual(paused.request("GET", "/" + paused.issue_token(
                            discord_id))[0], 503)
                    found = counts(paused)
                    self.assertEqual(found[outcome("discord_lookups", expected)], 2)
                    self.assertEqual(found[outcome("discord_lookups", "asked")], 0)
                    self.assertGreater(found["friendlink_discord_pause_seconds"], 1)
                    self.assertLessEqual(found["friendlink_discord_pause_seconds"], 60)
                    self.assertEqual(discord.asked(held), 0)
                finally:
                    paused.close()


class StoppedDatabaseTest(unittest.TestCase):
    """A database that is down counts as database errors, on a service that waits one second."""

    def test_database_errors(self):
        domain = "127.0.0.1:%d" % free_port()
        outage = Service(service_config(PORT=domain, DATABASE_TIMEOUT="1s")).start_serving()
        try:
            token = outage.issue_token(numbers.discord_id(5))
            pairs = assertion_pairs(domain)
            before = counts(outage)
            db.kill()
            try:
                outage.request("GET", "/api/v1/token/" + numbers.discord_id(5), headers=BOT)
                callback(pairs, token, of=outage)
            finally:
                db.start()
            after = counts(outage)
            # At least one failed operation for each request that met the stopped server.
            errors = "friendlink_database_errors_total"
            self.assertGreaterEqual(after[errors] - before[errors], 2)
            self.assertEqual(after[outcome("sign_ins", "failed")], 1)
            self.assertEqual(after["friendlink_tokens_issued_total"], 1)
        finally:
            outage.close()


class Prometheus(_ChildServer):
    """Debian's Prometheus server on a free loopback port, scraping target (host:port) every
    second, with its configuration and storage in a folder of its own."""

    def __init__(self, target):
        self.target = target
        self.folder = tempfile.mkdtemp(prefix="friendlink-prometheus.")
        self.process = None
        self.port = None

    def start(self):
        config = os.path.join(self.folder, "prometheus.yml")
        with open(config, "w", encoding="utf-8") as f:
            f.write("global:\n  scrape_interval: 1s\n  scrape_timeout: 1s\n"
                    "scrape_configs:\n  - job_name: friendlink\n"
                    "    static_configs:\n      - targets: [%s]\n" % json.dumps(self.target))
        log = os.path.join(self.folder, "prometheus.log")
        for _ in range(PORT_ATTEMPTS):
            self.port = free_port()
            self.process = _spawn([PROMETHEUS, "--config.file=" + config,
                                   "--storage.tsdb.path=" + os.path.join(self.folder, "data"),
                                   "--web.listen-address=127.0.0.1:%d" % self.port],
                                  log, cwd=self.folder)
            deadline = time.monotonic() + START_SECONDS
            while time.monotonic() < deadline and self.process.poll() is None:
                if _listens(self.process.pid, self.port):
                    return self
                time.sleep(0.05)
            _end(self.process, signal.SIGKILL)
        raise RuntimeError("prometheus did not start:\n" + _read(log))

    def query(self, expression):
        """The result of an instant query, a list of {"metric": labels, "value": [time, text]}."""
        url = "http://127.0.0.1:%d/api/v1/query?%s" % (
            self.port, urllib.parse.urlencode({"query": expression}))
        with urllib.request.urlopen(url, timeout=30) as answer:
            return json.load(answer)["data"]["result"]


class PrometheusScrapeTest(unittest.TestCase):
    def test_a_real_server_scrapes_the_counts_made(self):
        scraped = Service(service_config()).start_serving()
        prometheus = None
        try:
            for _ in range(3):
                scraped.issue_token(numbers.discord_id(1))
            prometheus = Prometheus("127.0.0.1:%d" % scraped.port).start()
            deadline = time.monotonic() + SCRAPE_WAIT_SECONDS
            result = []
            while time.monotonic() < deadline and not result:
                result = prometheus.query("friendlink_tokens_issued_total")
                time.sleep(0.25)
            self.assertEqual(len(result), 1, _read(os.path.join(prometheus.folder,
                                                               "prometheus.log")))
            self.assertEqual(result[0]["value"][1], "3")
            self.assertEqual(result[0]["metric"]["job"], "friendlink")
            [up] = prometheus.query("up")
            self.assertEqual(up["value"][1], "1")
            [build] = prometheus.query("friendlink_build_info")
            self.assertEqual(build["metric"]["version"], build_version())
        finally:
            close_all(prometheus, scraped)


if __name__ == "__main__":
    unittest.main()

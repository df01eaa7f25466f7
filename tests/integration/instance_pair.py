"""What the tests of two service instances sharing one database build on: the site the two serve
together, and the cases that must hold whatever database server lies behind them.

    site = Site([db.config(), db.config()], db.query, db.execute).start()
    site.a, site.b                # the instances (harness.Service), alike but for their database
    site.proxy                    # nginx with both instances as upstreams, taken in turn
    site.close()

    class OneServerTest(PairCases, unittest.TestCase):
        ...                       # setUpModule sets OneServerTest.site

A Site runs a Steam Community stand-in, a Discord stand-in, a webhook receiver, two instances with
one public URL and the NONCE_STORE given, and (unless told not to) nginx in front of both.
query and execute run one statement as the administrator (rows; rows changed). settle, when
given, returns once every instance's database server has applied all that was committed before
it was called: the nodes of a cluster apply a commit of another node a moment later, while a
member's browser takes far longer between two pages than a test does.
"""

import json
import re
import threading
import urllib.parse

from discord_standin import DiscordStandIn
from harness import Numbers, Service, close_all, log_after
from member_page import NOT_VERIFIED, heading
from proxy import PLACEHOLDER_NAME, Proxy
from steam_provider import FIRST_STEAM_ID, SECOND_STEAM_ID, SteamProvider, provider_answer
from webhook_receiver import Receiver

PUBLIC_URL = "https://" + PLACEHOLDER_NAME
RETURN_TO = PUBLIC_URL + "/openidcallback"
REALM = PUBLIC_URL + "/"
# The friend codes of FIRST_STEAM_ID and SECOND_STEAM_ID.
FIRST_CODE = "AJJJS-ABAA"
SECOND_CODE = "AWAAA-AADA"
WEBHOOK_SECRET = "pair-secret"
# How long a racing callback waits for the other at the start line, and for its answer.
RACE_SECONDS = 30
# Races of the same assertion at both instances; each is decided anew by the database.
RACE_ROUNDS = 5
REPLAYED = 'Error verifying: "Nonce already used"\n'
_NONCE_STORE_LINE = re.compile(r"NonceStore: (.*)")
# Shared by every site of a test process, which may share one database.
_numbers = Numbers()


class Site:
    """Two instances serving one public URL, with the outside services they talk to."""

    def __init__(self, databases, query, execute, settle=None, nonce_store="database",
                 proxy=True):
        """databases: for each instance, the MySQL keys of its config.yaml."""
        self.databases = databases
        self.query, self.execute = query, execute
        self._settle = settle
        self.nonce_store = nonce_store
        self.with_proxy = proxy
        self.steam = self.discord = self.receiver = self.proxy = None
        self.instances = []

    def start(self):
        try:
            self.steam = SteamProvider(steam_id=FIRST_STEAM_ID).start()
            self.discord = DiscordStandIn().start()
            self.receiver = Receiver().start()
            for database in self.databases:
                self.instances.append(Service(self.config(database)).start_serving())
            if self.with_proxy:
                self.proxy = Proxy([instance.port for instance in self.instances]).start()
        except BaseException:
            self.close()
            raise
        return self

    def close(self):
        close_all(self.proxy, *reversed(self.instances), self.receiver, self.discord, self.steam)

    @property
    def a(self):
        return self.instances[0]

    @property
    def b(self):
        return self.instances[1]

    def config(self, database):
        return {**database, "DOMAIN": PLACEHOLDER_NAME, "PUBLIC_URL": PUBLIC_URL,
                "NONCE_STORE": self.nonce_store, "DISCORD_TOKEN": "bot-token",
                "DISCORD_API_URL": self.discord.url, "STEAM_OPENID_URL": self.steam.provider_url,
                "STEAM_OP_ENDPOINT": self.steam.op_endpoint,
                "LINK_WEBHOOK_URL": self.receiver.url, "LINK_WEBHOOK_SECRET": WEBHOOK_SECRET}

    def settle(self):
        if self._settle is not None:
            self._settle()

    def new_member(self):
        return _numbers.discord_id(5)

    def assertion(self, steam_id=FIRST_STEAM_ID):
        """The callback's request target for a fresh, validly signed assertion for steam_id."""
        parts = urllib.parse.urlsplit(self.steam.assertion_url(RETURN_TO, REALM,
                                                               steam_id=steam_id))
        return parts.path + "?" + parts.query

    @staticmethod
    def callback(instance, target, token):
        """(status, the heading of the page answered) of instance's callback at target with the
        cookie of token."""
        status, _, body = instance.request("GET", target, headers={"Cookie": "token=" + token})
        return status, heading(body)

    def sign_in(self, instance, steam_id=FIRST_STEAM_ID):
        """A new member's sign-in at instance alone: (Discord ID, target, (status, body))."""
        discord_id = self.new_member()
        token = instance.issue_token(discord_id)
        target = self.assertion(steam_id)
        return discord_id, target, self.callback(instance, target, token)

    def friend_codes(self, discord_id):
        return [code for (code,) in self.query(
            "SELECT friend_code FROM users WHERE discord_id = %s", (discord_id,))]

    def tokens_of(self, discord_id):
        return [token for (token,) in self.query(
            "SELECT token FROM tokens WHERE discord_id = %s", (discord_id,))]

    def link(self, discord_id, friend_code):
        """Stores a link as an earlier sign-in would have."""
        self.execute("INSERT INTO users(discord_id, friend_code) VALUES (%s, %s)",
                     (discord_id, friend_code))

    def announced(self):
        """The Discord IDs of the announcements received since the last call, in order."""
        return [json.loads(body)["discord_id"] for _, _, _, body in self.receiver.received()]


def nonce_entry(target):
    """How the store's log line shows the nonce of the assertion at target."""
    nonce = dict(urllib.parse.parse_qsl(urllib.parse.urlsplit(target).query))[
        "openid.response_nonce"]
    return 'accepted "%s"' % nonce


def store_line(written):
    """What the last "NonceStore: " line in written shows of the store."""
    lines = _NONCE_STORE_LINE.findall(written)
    return lines[-1] if lines else ""


class PairCases:
    """Cases for two instances that share their nonce store through the database; a
    unittest.TestCase subclass sets site to a started Site."""

    site = None

    def setUp(self):
        self.site.announced()

    def assertSignedIn(self, answer, discord_id, friend_code=FIRST_CODE):
        status, body = answer
        self.assertEqual(status, 201, body[:200])
        self.assertEqual(self.site.friend_codes(discord_id), [friend_code])
        self.assertEqual(self.site.tokens_of(discord_id), [])

    def assertReplayRefused(self, instance, target, done_by):
        """A member already linked to another account presents the assertion at target, which
        signed done_by in, at instance: it is refused and changes nothing."""
        site = self.site
        victim = site.new_member()
        site.link(victim, SECOND_CODE)
        token = instance.issue_token(victim)
        offset = len(instance.log())
        self.assertEqual(site.callback(instance, target, token), (400, NOT_VERIFIED))
        self.assertIn(REPLAYED, log_after(instance, offset, REPLAYED))
        self.assertEqual(site.friend_codes(victim), [SECOND_CODE])
        self.assertEqual(site.tokens_of(victim), [token])
        self.assertEqual(site.friend_codes(done_by), [FIRST_CODE])
        self.assertEqual(site.announced(), [])

    def test_landing_page_at_one_instance_and_callback_at_the_other(self):
        site, proxy = self.site, self.site.proxy
        discord_id = site.new_member()
        token = site.a.issue_token(discord_id)
        site.discord.set_user(discord_id, 200, {"id": discord_id, "username": "Nelly"})
        site.settle()
        # Forgets the requests of earlier tests.
        proxy.served(0)

        status, headers, page = proxy.request("GET", "/" + token)
        self.assertEqual(status, 200, page)
        self.assertIn(b"Nelly", page)
        cookie = headers["Set-Cookie"].split(";")[0]
        status, headers, _ = proxy.request("GET", "/discover", {"Cookie": cookie})
        self.assertEqual(status, 303)
        status, location = provider_answer(headers["Location"])
        self.assertEqual(status, 302)
        back = urllib.parse.urlsplit(location)
        self.assertEqual(back.scheme + "://" + back.netloc + back.path, RETURN_TO)
        # nginx takes its upstreams in turn: this request goes where the landing page went, so
        # the callback goes to the other instance.
        self.assertEqual(proxy.request("GET", "/")[0], 200)
        site.settle()
        status, _, body = proxy.request("GET", back.path + "?" + back.query, {"Cookie": cookie})

        self.assertSignedIn((status, body), discord_id)
        self.assertEqual(site.announced(), [discord_id])
        served = proxy.served(4)
        self.assertEqual([path for path, _ in served],
                         ["/" + token, "/discover", "/", "/openidcallback"])
        landing, callback = served[0][1], served[3][1]
        self.assertEqual({landing, callback}, {site.a.port, site.b.port}, served)

    def test_assertion_used_at_one_instance_is_refused_at_the_other(self):
        site = self.site
        for first, second in ((site.a, site.b), (site.b, site.a)):
            with self.subTest(first=first.port, second=second.port):
                site.announced()
                offset = len(first.log())
                discord_id, target, answer = site.sign_in(first)
                self.assertSignedIn(answer, discord_id)
                self.assertEqual(site.announced(), [discord_id])
                self.assertIn(nonce_entry(target), store_line(log_after(first, offset,
                                                                         "NonceStore: ")))

                self.assertReplayRefused(second, target, discord_id)

                # The other instance logs the nonce it accepted itself; the store in the
                # database is not counted for the line.
                site.settle()
                offset = len(second.log())
                other, other_target, answer = site.sign_in(second, SECOND_STEAM_ID)
                self.assertSignedIn(answer, other, SECOND_CODE)
                line = store_line(log_after(second, offset, "NonceStore: "))
                self.assertIn(nonce_entry(other_target), line)
                self.assertNotIn(nonce_entry(target), line)
                self.assertNotIn("held", line)

    def test_same_assertion_at_both_instances_at_once_is_accepted_once(self):
        site = self.site
        for race in range(RACE_ROUNDS):
            with self.subTest(race=race):
                site.announced()
                members = [site.new_member() for _ in site.instances]
                tokens = [instance.issue_token(member)
                          for instance, member in zip(site.instances, members)]
                target = site.assertion()
                offsets = [len(instance.log()) for instance in site.instances]
                start_line = threading.Barrier(len(site.instances), timeout=RACE_SECONDS)
                answers = [None] * len(site.instances)

                def present(index):
                    start_line.wait()
                    answers[index] = site.callback(site.instances[index], target, tokens[index])

                racers = [threading.Thread(target=present, args=(index,))
                          for index in range(len(site.instances))]
                for racer in racers:
                    racer.start()
                for racer in racers:
                    racer.join(RACE_SECONDS)

                accepted = [index for index, answer in enumerate(answers)
                            if answer is not None and answer[0] == 201]
                self.assertEqual(len(accepted), 1, [answer and (answer[0], answer[1][:80])
                                                    for answer in answers])
                [winner], [loser] = accepted, [index for index in (0, 1) if index not in accepted]
                self.assertEqual(answers[loser], (400, NOT_VERIFIED))
                # "Nonce already used", or a cluster's deadlock where the conflict outlasted the
                # store's attempts: refused either way.
                self.assertIn("Error verifying: ",
                              log_after(site.instances[loser], offsets[loser], "Error verifying: "))
                self.assertSignedIn(answers[winner], members[winner])
                self.assertEqual(site.friend_codes(members[loser]), [])
                self.assertEqual(site.tokens_of(members[loser]), [tokens[loser]])
                self.assertEqual(site.announced(), [members[winner]])

    def test_instance_restarted_after_a_sign_in_refuses_its_replay(self):
        site = self.site
        discord_id, target, answer = site.sign_in(site.a)
        self.assertSignedIn(answer, discord_id)
        self.assertEqual(site.announced(), [discord_id])
        pid = site.a.process.pid
        site.a.stop()
        site.a.start_serving()
        self.assertNotEqual(site.a.process.pid, pid)
        self.assertReplayRefused(site.a, target, discord_id)

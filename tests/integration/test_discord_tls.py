"""Profile lookups over TLS, as Discord serves its API: the real binary, a private MariaDB server,
and the Discord stand-in behind nginx speaking TLS and HTTP/2 with a certificate of its own.

The service that trusts the front's certificate sees it in place of the system's certificate
authorities, in a mount namespace of its own; that takes root, and the module is skipped without.
It runs on one CPU, so on one event loop, whose lookups share the loop's connections.
"""

import os
import shutil
import threading
import unittest

from discord_standin import DiscordStandIn
from harness import LOG_ENTRY, MariaDB, Numbers, Service, can_replace_trust, close_all
from proxy import NGINX
from tls_front import TlsFront

PROFILE = {"id": "42", "username": "Nelly", "avatar": "abc"}
# Long enough that lookups started together are under way together.
ANSWER_DELAY_SECONDS = 0.5

db = discord = front = trusting = doubting = None
numbers = Numbers()


def setUpModule():
    global db, discord, front, trusting, doubting
    if not can_replace_trust():
        raise unittest.SkipTest("a service with a certificate authority of the test's own needs "
                                "root, for a mount namespace")
    if not os.path.exists(NGINX) or shutil.which("unshare") is None:
        raise unittest.SkipTest("needs nginx and unshare")
    db = MariaDB().start()
    discord = DiscordStandIn().start()
    front = TlsFront(discord.url).start()
    config = {**db.config(), "DOMAIN": "localhost:8383", "DISCORD_API_URL": front.url}
    trusting = Service(config, trusted_ca=front.certificate,
                       cpus=[min(os.sched_getaffinity(0))]).start_serving()
    doubting = Service(config).start_serving()


def tearDownModule():
    close_all(doubting, trusting, front, discord, db)


def new_link(delay=0.0):
    """(token, Discord ID) of a stored token whose member Discord knows, answering after delay."""
    token = "Tl%06d" % numbers.next()
    discord_id = numbers.discord_id(2)
    db.execute("INSERT INTO tokens(discord_id, token) VALUES (%s, %s)", (discord_id, token))
    discord.set_user(discord_id, 200, PROFILE, delay=delay)
    return token, discord_id


class DiscordOverTlsTest(unittest.TestCase):
    def test_lookups_share_one_http2_connection(self):
        already = len(front.exchanges())
        together = [new_link(ANSWER_DELAY_SECONDS) for _ in range(20)]
        answers = [None] * len(together)

        def view(index):
            answers[index] = trusting.request("GET", "/" + together[index][0])

        threads = [threading.Thread(target=view, args=(index,)) for index in range(len(together))]
        for thread in threads:
            thread.start()
        for thread in threads:
            thread.join(60)
        later = [new_link() for _ in range(3)]
        answers += [trusting.request("GET", "/" + token) for token, _ in later]

        for status, _, page in answers:
            self.assertEqual(status, 200)
            self.assertIn(b"Nelly", page)
        exchanges = front.exchanges(already + len(answers))[already:]
        self.assertEqual(len(exchanges), len(answers))
        self.assertEqual({protocol for _, protocol, _ in exchanges}, {"HTTP/2.0"})
        self.assertEqual(len({connection for connection, _, _ in exchanges}), 1, exchanges)

    def test_certificate_not_trusted_fails_the_lookup(self):
        token, discord_id = new_link()
        start = len(doubting.log())
        status, headers, body = doubting.request("GET", "/" + token)
        self.assertEqual(status, 502)
        self.assertIsNone(headers.get("Set-Cookie"))
        self.assertEqual(discord.asked(discord_id), 0)
        entries = LOG_ENTRY.split(doubting.log()[start:])[1:]
        self.assertEqual(len(entries), 1, entries)
        self.assertRegex(entries[0], r'^Error on response from Discord: ".*SSL certificate '
                                     r'problem: self-signed certificate"\n$')


if __name__ == "__main__":
    unittest.main()

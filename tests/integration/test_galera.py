"""Two instances of the real binary on a three-node Galera cluster, each connected to a node of its
own, behind Debian's nginx with both as upstreams: the sign-in flows of one nonce store shared
through the cluster, and a node that leaves and comes back while members sign in.

Instance a uses node 0 and instance b node 2. The tests read and write as the administrator on
node 1, whose reads wait until it has applied every earlier commit. One cluster and one pair of
instances serve the whole module; every test works on Discord IDs of its own.
"""

import http.client
import json
import threading
import time
import unittest

from galera import GaleraCluster
from harness import TOKEN_BODY, close_all
from instance_pair import FIRST_CODE, NOT_VERIFIED, PairCases, Site
from member_page import DATABASE_OUTAGE, heading

A_NODE, ADMIN_NODE, B_NODE = 0, 1, 2
BOT = {"Host": "localhost:8383"}
UP = (200, b"ok\n")
# The health check's answer while the database is away: the one 5xx answer these cases allow.
DOWN = (503, b"database unavailable\n")
# The bot's routes' answer while the database fails, and the users API's.
OUTAGE = (503, b"The database is unavailable; please try again in a few seconds.")
OUTAGE_JSON = (503, b'{"error":"%s"}\n' % OUTAGE[1])
# The landing page's answer then, by its page's heading.
OUTAGE_PAGE = (503, DATABASE_OUTAGE)
# How long an instance may take to find its node again once the node is back.
RECOVERY_SECONDS = 60
# Bounds of the sign-in flow, and the sign-ins it must complete in each phase of the outage.
FLOW_SECONDS = 240
FLOW_SIGN_INS = 2000
PHASE_SIGN_INS = 3
FLOW_PAUSE_SECONDS = 0.02

cluster = None
site = None


def setUpModule():
    global cluster, site
    reason = GaleraCluster.missing()
    if reason is not None:
        raise unittest.SkipTest(reason)
    try:
        cluster = GaleraCluster().start()
        site = Site([cluster.config(A_NODE), cluster.config(B_NODE)],
                    lambda sql, args=None: cluster.query(ADMIN_NODE, sql, args),
                    lambda sql, args=None: cluster.execute(ADMIN_NODE, sql, args),
                    settle=settle).start()
        ClusterTest.site = site
    except Exception:
        tearDownModule()
        raise


def tearDownModule():
    close_all(site, cluster)


def settle():
    """Returns once both instances' nodes have applied every write committed before."""
    for node in (A_NODE, B_NODE):
        cluster.query(node, "SELECT COUNT(*) FROM tokens")


def health(instance):
    status, _, body = instance.request("GET", "/healthz")
    return status, body


def landing(instance, token):
    """(status, the heading of the page) of instance's landing page for token."""
    status, _, body = instance.request("GET", "/" + token)
    return status, heading(body)


def wait_until(condition, what, seconds=RECOVERY_SECONDS):
    deadline = time.monotonic() + seconds
    while not condition():
        if time.monotonic() > deadline:
            raise AssertionError("gave up waiting: " + what)
        time.sleep(0.1)


class ClusterTest(PairCases, unittest.TestCase):
    pass


class SignInFlow:
    """A thread that signs new members in through one instance, one after another, until
    stopped; it keeps (Discord ID, token route's answer, callback's answer or None) of each."""

    def __init__(self, instance):
        self.instance = instance
        self._lock = threading.Lock()
        self._sign_ins = []
        self._stop = threading.Event()
        self._thread = threading.Thread(target=self._run, daemon=True)

    def start(self):
        self._thread.start()

    def stop(self):
        self._stop.set()
        self._thread.join(60)

    def sign_ins(self):
        with self._lock:
            return list(self._sign_ins)

    def wait_for(self, count, what):
        wait_until(lambda: len(self.sign_ins()) >= count, "%d sign-ins %s" % (count, what))

    def _run(self):
        deadline = time.monotonic() + FLOW_SECONDS
        for _ in range(FLOW_SIGN_INS):
            if self._stop.is_set() or time.monotonic() > deadline:
                return
            discord_id = site.new_member()
            issued = answer = None
            try:
                issued = self.instance.request("GET", "/api/v1/token/" + discord_id, BOT)[::2]
                if issued[0] == 200:
                    answer = site.callback(self.instance, site.assertion(), json.loads(issued[1]))
            except (OSError, http.client.HTTPException) as failure:
                answer = ("no answer", repr(failure))
            with self._lock:
                self._sign_ins.append((discord_id, issued, answer))
            time.sleep(FLOW_PAUSE_SECONDS)


class NodeOutageTest(unittest.TestCase):
    def test_node_leaves_and_returns_while_members_sign_in_at_the_other_instance(self):
        away = site.b
        pid = away.process.pid
        waiting = site.new_member()
        waiting_token = away.issue_token(waiting)
        site.discord.set_user(waiting, 200, {"id": waiting, "username": "Waiting"})
        flow = SignInFlow(site.a)
        flow.start()
        try:
            flow.wait_for(PHASE_SIGN_INS, "before the stop")
            cluster.stop_node(B_NODE)
            stopped = len(flow.sign_ins())
            # The instance on the stopped node answers as its routes do without a database.
            probes = [
                ("health check", lambda: health(away), DOWN),
                ("token route", lambda: away.request(
                    "GET", "/api/v1/token/" + site.new_member(), BOT)[::2], OUTAGE),
                ("delete route", lambda: away.request(
                    "DELETE", "/api/v1/links/" + site.new_member(), BOT)[::2], OUTAGE),
                ("users API", lambda: away.request(
                    "POST", "/api/v1/users", body=json.dumps([{"discord_id": waiting}]))[::2],
                 OUTAGE_JSON),
                ("landing page", lambda: landing(away, waiting_token), OUTAGE_PAGE),
                # The nonce store cannot decide, so the assertion is not taken as verified.
                ("callback", lambda: site.callback(away, site.assertion(), waiting_token),
                 (400, NOT_VERIFIED)),
            ]
            for name, probe, expected in probes:
                with self.subTest(name):
                    self.assertEqual(probe(), expected)
            flow.wait_for(stopped + PHASE_SIGN_INS, "while the node is away")
            restarting = len(flow.sign_ins())
            cluster.start_node(B_NODE)
            flow.wait_for(len(flow.sign_ins()) + PHASE_SIGN_INS, "after the node is back")
        finally:
            flow.stop()

        # The instance whose node stayed up served every sign-in in full.
        sign_ins = flow.sign_ins()
        for number, (discord_id, issued, answer) in enumerate(sign_ins):
            with self.subTest(number=number, while_away=stopped <= number < restarting):
                self.assertEqual(issued[0], 200, issued)
                self.assertRegex(issued[1], TOKEN_BODY)
                self.assertEqual(answer[0], 201, answer)
        # Every node holds exactly the links answered, each once: none lost, none doubled.
        ids = [discord_id for discord_id, _, _ in sign_ins]
        linked = sorted((discord_id, FIRST_CODE) for discord_id, _, answer in sign_ins
                        if answer is not None and answer[0] == 201)
        for node in range(len(cluster.nodes)):
            with self.subTest(node=node):
                rows = cluster.query(node, "SELECT discord_id, friend_code FROM users "
                                     "WHERE discord_id IN %s", (ids,))
                self.assertEqual(sorted(rows), linked)

        # The other instance finds its node again by itself, serves a whole sign-in, and still
        # holds the token of the callback it could not verify.
        wait_until(lambda: health(away) == UP, "the health check of the instance on the node")
        self.assertEqual(away.process.pid, pid)
        discord_id, _, answer = site.sign_in(away)
        self.assertEqual(answer[0], 201, answer)
        self.assertEqual(site.friend_codes(discord_id), [FIRST_CODE])
        status, _, page = away.request("GET", "/" + waiting_token)
        self.assertEqual(status, 200, page[:200])
        self.assertIn(b"Waiting", page)


if __name__ == "__main__":
    unittest.main()

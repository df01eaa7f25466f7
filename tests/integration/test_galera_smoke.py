"""What tests of several service instances on one Galera cluster build on: a row written through
one node is read on the others, a node that was away catches up, and two nodes that take the same
unique key at once let one writer through and answer the other with an error.

One three-node cluster serves the whole module; every test works on Discord IDs of its own.
"""

import threading
import unittest

import pymysql

from galera import GaleraCluster
from harness import Numbers, Service, close_all

ER_DUP_ENTRY = 1062
ER_LOCK_DEADLOCK = 1213
INSERT_TOKEN = "INSERT INTO tokens(discord_id, token) VALUES (%s, %s)"
# How long a racing writer waits for the other at the start line.
RACE_SECONDS = 30

cluster = None
numbers = Numbers()


def setUpModule():
    global cluster
    reason = GaleraCluster.missing()
    if reason is not None:
        raise unittest.SkipTest(reason)
    cluster = GaleraCluster().start()


def tearDownModule():
    close_all(cluster)


def token_of(node, discord_id):
    return cluster.query(node, "SELECT token FROM tokens WHERE discord_id = %s", (discord_id,))


def service_connection(node):
    """A connection with the service's own account and address for node, as the binary makes."""
    config = cluster.config(node)
    host, port = config["MYSQL_HOST"].rsplit(":", 1)
    return pymysql.connect(host=host, port=int(port), user=config["MYSQL_USER"],
                           password=config["MYSQL_PASS"], database=config["MYSQL_DB"],
                           autocommit=True, connect_timeout=10)


def error_number(call):
    """None when call() succeeds, else the MySQL error number it raised."""
    try:
        call()
        return None
    except pymysql.err.MySQLError as failure:
        return failure.args[0]


class GaleraClusterTest(unittest.TestCase):
    def test_token_issued_through_one_node_is_read_on_the_others(self):
        discord_id = numbers.discord_id(1)
        service = Service({**cluster.config(1), "DOMAIN": "localhost:8383"}).start_serving()
        try:
            token = service.issue_token(discord_id)
        finally:
            service.close()
        for node in (0, 2):
            with self.subTest(node=node):
                self.assertEqual(token_of(node, discord_id), [(token,)])

    def test_node_that_was_stopped_catches_up_with_the_writes_it_missed(self):
        before, meanwhile = numbers.discord_id(2), numbers.discord_id(2)
        cluster.execute(0, INSERT_TOKEN, (before, "before00"))
        cluster.stop_node(2)
        try:
            cluster.execute(1, INSERT_TOKEN, (meanwhile, "meanwhil"))
        finally:
            cluster.start_node(2)
        self.assertEqual(token_of(2, before), [("before00",)])
        self.assertEqual(token_of(2, meanwhile), [("meanwhil",)])

    def test_transactions_holding_one_key_on_two_nodes_commit_one(self):
        # Both insert the same token before either commits: the second commit fails the cluster's
        # certification and is rolled back as a deadlock.
        token = "held%04d" % numbers.next()
        first, second = service_connection(0), service_connection(2)
        try:
            for connection in (first, second):
                connection.begin()
                with connection.cursor() as cursor:
                    cursor.execute(INSERT_TOKEN, (numbers.discord_id(3), token))
            self.assertIsNone(error_number(first.commit))
            self.assertEqual(error_number(second.commit), ER_LOCK_DEADLOCK)
        finally:
            first.close()
            second.close()
        self.assertEqual(len(cluster.query(1, "SELECT 1 FROM tokens WHERE token = %s", (token,))),
                         1)

    def test_simultaneous_inserts_of_one_key_on_two_nodes_let_one_through(self):
        # Which error the loser gets depends on whether the winner's row has reached its node when
        # it inserts (duplicate) or only when it commits (deadlock).
        token = "race%04d" % numbers.next()
        start_line = threading.Barrier(2, timeout=RACE_SECONDS)
        outcomes = {}

        def insert(node):
            connection = service_connection(node)
            try:
                start_line.wait()
                with connection.cursor() as cursor:
                    outcomes[node] = error_number(
                        lambda: cursor.execute(INSERT_TOKEN, (numbers.discord_id(4), token)))
            finally:
                connection.close()

        writers = [threading.Thread(target=insert, args=(node,)) for node in (0, 2)]
        for writer in writers:
            writer.start()
        for writer in writers:
            writer.join(RACE_SECONDS)
        self.assertEqual(sorted(outcomes), [0, 2])
        errors = [outcome for outcome in outcomes.values() if outcome is not None]
        self.assertEqual(len(errors), 1, outcomes)
        self.assertIn(errors[0], (ER_DUP_ENTRY, ER_LOCK_DEADLOCK))
        self.assertEqual(len(cluster.query(1, "SELECT 1 FROM tokens WHERE token = %s", (token,))),
                         1)


if __name__ == "__main__":
    unittest.main()

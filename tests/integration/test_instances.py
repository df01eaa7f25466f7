"""Two instances of the real binary on one MariaDB server, behind Debian's nginx serving
deploy/nginx.conf with both as upstreams: a sign-in begun at one instance ends at the other, and
an assertion used at either is refused at both, also at the same moment and across a restart,
when the nonce store lives in the database. With the store in memory, each instance knows only
its own nonces.

One MariaDB server and one pair of instances serve the cases of the shared store; every test
works on Discord IDs of its own.
"""

import unittest

from harness import MariaDB, close_all
from instance_pair import FIRST_CODE, PairCases, Site

db = None
site = None


def setUpModule():
    global db, site
    try:
        db = MariaDB().start()
        site = Site([db.config(), db.config()], db.query, db.execute).start()
        OneServerTest.site = site
    except Exception:
        tearDownModule()
        raise


def tearDownModule():
    close_all(site, db)


class OneServerTest(PairCases, unittest.TestCase):
    pass


class MemoryStoreTest(unittest.TestCase):
    """Each instance with its own store in memory: an assertion used at one instance signs in
    again at the other, the replay that NONCE_STORE: database stops."""

    def test_assertion_used_at_one_instance_signs_in_again_at_the_other(self):
        pair = Site([db.config(), db.config()], db.query, db.execute, nonce_store="memory",
                    proxy=False).start()
        try:
            discord_id, target, answer = pair.sign_in(pair.a)
            self.assertEqual(answer[0], 201, answer)
            replaying = pair.new_member()
            answer = pair.callback(pair.b, target, pair.b.issue_token(replaying))
            self.assertEqual(answer[0], 201, answer)
            self.assertEqual(pair.friend_codes(replaying), [FIRST_CODE])
        finally:
            pair.close()


if __name__ == "__main__":
    unittest.main()

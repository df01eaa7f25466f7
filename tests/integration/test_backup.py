"""A backup as the README makes it: mariadb-dump --single-transaction as the service's own database
user (who may not LOCK TABLES), restored by an administrator into a new database, keeps every link
and outstanding token, and the running service reads them back without a restart."""

import json
import os
import subprocess
import tempfile
import unittest

from harness import MariaDB, Service

LINKS = 300

db = None
service = None


def setUpModule():
    global db, service
    db = MariaDB().start()
    service = Service({**db.config(), "DOMAIN": "localhost:8383"}).start_serving()


def tearDownModule():
    for resource in (service, db):
        if resource is not None:
            resource.close()


def discord_id(number):
    return "7%017d" % number


def all_links():
    """Every link as the users API answers it, in Discord ID order."""
    body = json.dumps([{"discord_id": discord_id(n)} for n in range(LINKS)])
    status, _, answer = service.request("POST", "/api/v1/users", body=body)
    if status != 200:
        raise AssertionError("users API answered %d %r" % (status, answer))
    return json.loads(answer)


class BackupTest(unittest.TestCase):
    def test_dump_and_restore_keep_every_link(self):
        for n in range(LINKS):
            created = "2024-%02d-%02d 10:11:12.%06d" % (n % 12 + 1, n % 28 + 1, n)
            db.execute("INSERT INTO users(discord_id, friend_code, created_at) VALUES (%s, %s, %s)",
                       (discord_id(n), "AB%03d-CD%02d" % (n, n % 100), created))
        db.execute("INSERT INTO tokens(discord_id, token) VALUES (%s, %s)",
                   (discord_id(LINKS), "Tok3n-kept"))
        links = all_links()
        tokens = db.query("SELECT * FROM tokens")
        self.assertEqual(len([link for link in links if link["id"]]), LINKS)

        dump_path = os.path.join(tempfile.mkdtemp(prefix="friendlink-backup.", dir=db.folder),
                                 "friendlink.sql")
        with open(dump_path, "wb") as dump:
            dumped = subprocess.run(
                ["mariadb-dump", "--no-defaults", "--single-transaction", "--protocol=TCP",
                 "-h", "127.0.0.1", "-P", str(db.port), "-u", db.USER, db.DATABASE],
                stdout=dump, stderr=subprocess.PIPE, timeout=60,
                env={**os.environ, "MYSQL_PWD": db.PASSWORD})
        self.assertEqual(dumped.returncode, 0, dumped.stderr)

        # The restore, as an administrator, into the database made anew.
        db.execute("DROP DATABASE " + db.DATABASE, database=None)
        db.execute("CREATE DATABASE " + db.DATABASE +
                   " CHARACTER SET utf8mb4 COLLATE utf8mb4_general_ci", database=None)
        with open(dump_path, "rb") as dump:
            restored = subprocess.run(
                ["mariadb", "--no-defaults", "-S", db.socket, "-u", "root", db.DATABASE],
                stdin=dump, capture_output=True, timeout=60)
        self.assertEqual(restored.returncode, 0, restored.stderr)

        self.assertEqual(all_links(), links)
        self.assertEqual(db.query("SELECT * FROM tokens"), tokens)


if __name__ == "__main__":
    unittest.main()

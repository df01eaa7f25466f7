"""Checks the harness itself: the private MariaDB server and a started service."""

import unittest

import pymysql

from harness import MariaDB, Service


class MariaDBHarnessTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.db = MariaDB().start()

    @classmethod
    def tearDownClass(cls):
        cls.db.close()

    def test_service_account_reaches_the_tables_over_tcp(self):
        connection = pymysql.connect(host="127.0.0.1", port=self.db.port, user=MariaDB.USER,
                                     password=MariaDB.PASSWORD, database=MariaDB.DATABASE)
        try:
            with connection.cursor() as cursor:
                cursor.execute("SHOW TABLES")
                self.assertEqual(sorted(row[0] for row in cursor.fetchall()), ["tokens", "users"])
        finally:
            connection.close()

    def test_data_survives_kill_and_start(self):
        self.db.execute("INSERT INTO tokens(discord_id, token) VALUES (%s, %s)",
                        ("1" * 18, "Ab3xY9zQ"))
        self.db.kill()
        self.db.start()
        self.assertEqual(self.db.query("SELECT discord_id FROM tokens WHERE token = %s",
                                       ("Ab3xY9zQ",)), [("1" * 18,)])
        self.db.apply_schema()
        self.assertEqual(self.db.query("SELECT COUNT(*) FROM tokens"), [(0,)])


class ServiceHarnessTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.db = MariaDB().start()

    @classmethod
    def tearDownClass(cls):
        cls.db.close()

    def test_starts_against_the_database_and_answers(self):
        with Service({**self.db.config(), "DOMAIN": "localhost:8383"}) as service:
            self.assertIsNone(service.exit_code, service.log())
            self.assertIn("Database connection established", service.log())
            status, headers, _ = service.request("GET", "/discover/")
            self.assertEqual(status, 404)
            self.assertEqual(headers.get("content-type"), "text/plain; charset=utf-8")

    def test_start_up_failures_end_with_status_1(self):
        cases = [
            ("type error", "config:\n  DOMAIN:\n    - a\n    - b\n",
             "yaml: unmarshal errors:\n  line 3: cannot unmarshal !!seq into string"),
            ("database down", None, "Can't connect to server on '127.0.0.1'"),
        ]
        for name, config_text, message in cases:
            with self.subTest(name):
                config = {**self.db.config(), "MYSQL_HOST": "127.0.0.1:1"}
                service = Service(config, config_text=config_text).start()
                try:
                    self.assertEqual(service.wait(), 1, service.log())
                    self.assertIn(message, service.log())
                finally:
                    service.close()


if __name__ == "__main__":
    unittest.main()

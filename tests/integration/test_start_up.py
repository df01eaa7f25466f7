"""Start-up of the real binary: success, and every way it ends with its exit status and log."""

import os
import re
import socket
import unittest

from harness import MariaDB, Service, free_port

LOG_LINE = re.compile(r"^\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} (.*)$")

db = None


def setUpModule():
    global db
    db = MariaDB().start()


def tearDownModule():
    db.close()


def entries(log):
    """The messages of the log's prefixed lines."""
    return [m.group(1) for m in map(LOG_LINE.match, log.splitlines()) if m]


class StartUpTest(unittest.TestCase):
    def run_service(self, **kwargs):
        service = Service(**kwargs)
        self.addCleanup(service.close)
        service.start()
        return service

    def test_success_logs_one_line_and_serves(self):
        service = self.run_service(config={**db.config(), "DOMAIN": "localhost:8383"})
        self.assertIsNone(service.exit_code)
        status, _, body = service.request("GET", "/a/b")
        self.assertEqual((status, body), (404, b"404 page not found\n"))
        self.assertEqual(service.log().splitlines(), [service.log().splitlines()[0]])
        self.assertEqual(entries(service.log()), ["Database connection established"])

    def test_runs_without_glibc_thread_caches(self):
        # (GLIBC_TUNABLES given, GLIBC_TUNABLES of the serving process)
        cases = [
            (None, "glibc.malloc.tcache_count=0"),
            ("", "glibc.malloc.tcache_count=0"),
            ("glibc.malloc.arena_max=4", "glibc.malloc.arena_max=4:glibc.malloc.tcache_count=0"),
            ("glibc.malloc.tcache_count=3", "glibc.malloc.tcache_count=3"),
            ("glibc.malloc.tcache_count_x=1",
             "glibc.malloc.tcache_count_x=1:glibc.malloc.tcache_count=0"),
        ]
        for given, serving in cases:
            with self.subTest(given=given):
                service = self.run_service(config={**db.config(), "DOMAIN": "localhost:8383"},
                                           env={"GLIBC_TUNABLES": given})
                self.assertIsNone(service.exit_code)
                status, _, _ = service.request("GET", "/a/b")
                self.assertEqual(status, 404)
                # The process the harness started is the one that serves, with the setting. The
                # dynamic loader, as it reads the list, leaves a NUL byte for each ":" in it.
                with open("/proc/%d/environ" % service.process.pid, "rb") as f:
                    environment = f.read().replace(b"\0", b":")
                self.assertIn(b":GLIBC_TUNABLES=" + serving.encode() + b":", b":" + environment)
                self.assertEqual(environment.count(b"tcache_count="), 1)
                self.assertEqual(entries(service.log()), ["Database connection established"])

    def test_failures(self):
        good = {**db.config(), "DOMAIN": "localhost:8383"}
        unreachable = {**good, "MYSQL_HOST": "127.0.0.1:%d" % free_port()}

        def remove(name):
            return lambda folder: os.remove(os.path.join(folder, name))

        def make_directory(folder):
            os.remove(os.path.join(folder, "config.yaml"))
            os.mkdir(os.path.join(folder, "config.yaml"))

        cases = [
            # (name, Service arguments, change to the working directory, exit status, log text)
            ("template missing", dict(config=good), remove("index.html"), 2, "index.html"),
            ("template unparsable",
             dict(config=good, template='{{%AUTOESCAPE context="HTML"}}\n{{#open}} unclosed'),
             None, 2, ""),
            ("config missing", dict(config=good), remove("config.yaml"), 1,
             "open ./config.yaml: no such file or directory"),
            ("config a directory", dict(config=good), make_directory, 1, "./config.yaml"),
            ("config not yaml", dict(config_text="config: [unclosed\n"), None, 1, "yaml: "),
            ("double quote never closed", dict(config_text='config:\n  MYSQL_DB: "friendlink\n'),
             None, 1, "quoted scalar from line 2"),
            ("single quote never closed", dict(config_text="config:\n  MYSQL_DB: 'friendlink\n"),
             None, 1, "quoted scalar from line 2"),
            ("value given as a list", dict(config_text="config:\n  DOMAIN:\n    - a\n    - b\n"),
             None, 1, "yaml: unmarshal errors:\n  line 3"),
            ("database name with a slash", dict(config={**good, "MYSQL_DB": "a/b"}), None, 1,
             "invalid DSN: "),
            ("database unreachable", dict(config=unreachable), None, 1, ""),
            ("wrong password", dict(config={**good, "MYSQL_PASS": "wrong"}), None, 1,
             "Error 1045: "),
            ("unknown database", dict(config={**good, "MYSQL_DB": "nope"}), None, 1, "Error 1044: "),
            ("PORT without a port part", dict(config={**good, "PORT": "8383"}), None, 1,
             "Database connection established"),
            ("PORT above 65535", dict(config={**good, "PORT": "127.0.0.1:65536"}), None, 1,
             "listen tcp 127.0.0.1:65536: invalid port"),
        ]
        for name, arguments, prepare, status, text in cases:
            with self.subTest(name):
                service = Service(**arguments)
                self.addCleanup(service.close)
                if prepare:
                    prepare(service.folder)
                service.start()
                self.assertEqual(service.wait(30), status, service.log())
                self.assertIn(text, service.log())
                if status == 2:
                    self.assertNotIn("Database connection established", service.log())
                else:
                    self.assertTrue(entries(service.log()), service.log())

    def test_listen_address_in_use(self):
        with socket.socket() as taken:
            taken.bind(("127.0.0.1", 0))
            taken.listen()
            address = "127.0.0.1:%d" % taken.getsockname()[1]
            service = Service(config={**db.config(), "PORT": address})
            self.addCleanup(service.close)
            service.start()
            self.assertEqual(service.wait(30), 1)
        self.assertEqual(entries(service.log())[0], "Database connection established")
        self.assertIn("address already in use", service.log().lower())


if __name__ == "__main__":
    unittest.main()

"""The install command, scripts/install.sh (make install), into a DESTDIR: every file where the
README's deployment expects it, the unit pointing at the installed binary, an operator's
config.yaml and changed page template kept on a second install, and the installed binary serving
from the installed folder."""

import os
import shutil
import stat
import subprocess
import tempfile
import unittest

from harness import SOURCE_DIR, MariaDB, Service

PREFIX = "/opt/friendlink"


def install(destination):
    return subprocess.run(
        [os.path.join(SOURCE_DIR, "scripts", "install.sh")], capture_output=True, text=True,
        timeout=120, stdin=subprocess.DEVNULL,
        env={**os.environ, "DESTDIR": destination, "PREFIX": PREFIX,
             "BINARY": os.environ["FRIENDLINK_BIN"]})


class InstallTest(unittest.TestCase):
    def setUp(self):
        self.destination = tempfile.mkdtemp(prefix="friendlink-install.")
        self.addCleanup(shutil.rmtree, self.destination, ignore_errors=True)

    def path(self, name):
        return os.path.join(self.destination, name.lstrip("/"))

    def read(self, name):
        with open(self.path(name), encoding="utf-8") as f:
            return f.read()

    def test_files_and_a_second_install(self):
        first = install(self.destination)
        self.assertEqual(first.returncode, 0, first.stderr)
        files = [
            # (installed path, its source in the tree or None, its mode)
            (PREFIX + "/bin/friendlink", None, 0o755),
            (PREFIX + "/share/friendlink/schema.sql", "db/schema.sql", 0o644),
            (PREFIX + "/share/friendlink/nginx.conf", "deploy/nginx.conf", 0o644),
            (PREFIX + "/share/friendlink/config.example.yaml", "config.example.yaml", 0o644),
            (PREFIX + "/share/friendlink/index.html", "index.html", 0o644),
            ("/etc/nginx/conf.d/friendlink.conf.example", "deploy/nginx.conf", 0o644),
            ("/etc/friendlink/index.html", "index.html", 0o640),
            ("/etc/friendlink/config.yaml", "config.example.yaml", 0o640),
            ("/etc/systemd/system/friendlink.service", None, 0o644),
        ]
        for name, source, mode in files:
            with self.subTest(name):
                self.assertEqual(stat.S_IMODE(os.stat(self.path(name)).st_mode), mode)
                if source is not None:
                    with open(os.path.join(SOURCE_DIR, source), encoding="utf-8") as f:
                        self.assertEqual(self.read(name), f.read())
        unit = self.read("/etc/systemd/system/friendlink.service")
        self.assertIn("\nExecStart=%s/bin/friendlink\n" % PREFIX, unit)
        self.assertIn("\nWorkingDirectory=/etc/friendlink\n", unit)

        # The operator's configuration stays; a page template they changed is kept beside.
        with open(self.path("/etc/friendlink/config.yaml"), "a", encoding="utf-8") as f:
            f.write("  # the operator's own\n")
        with open(self.path("/etc/friendlink/index.html"), "a", encoding="utf-8") as f:
            f.write("<!-- changed -->\n")
        changed_config = self.read("/etc/friendlink/config.yaml")
        changed_page = self.read("/etc/friendlink/index.html")
        second = install(self.destination)
        self.assertEqual(second.returncode, 0, second.stderr)
        self.assertEqual(self.read("/etc/friendlink/config.yaml"), changed_config)
        self.assertEqual(self.read("/etc/friendlink/index.html.old"), changed_page)
        with open(os.path.join(SOURCE_DIR, "index.html"), encoding="utf-8") as f:
            self.assertEqual(self.read("/etc/friendlink/index.html"), f.read())
        self.assertIn("index.html.old", second.stdout)

    def test_installed_binary_serves(self):
        self.assertEqual(install(self.destination).returncode, 0)
        with MariaDB() as db:
            service = Service(config=db.config(), binary=self.path(PREFIX + "/bin/friendlink"),
                              template=self.read("/etc/friendlink/index.html"))
            self.addCleanup(service.close)
            service.start_serving()
            self.assertEqual(service.request("GET", "/healthz")[0], 200)


if __name__ == "__main__":
    unittest.main()

"""The run command, scripts/run.sh, as an operator meets it: from a folder holding only what a clone
holds, it writes config.yaml with the ports asked for, starts its private MariaDB server and the
real binary, follows a changed database password, and refuses plainly a server at MYSQL_HOST that
does not take the configured credentials."""

import http.client
import os
import re
import shutil
import signal
import socket
import subprocess
import tempfile
import threading
import time
import unittest

from harness import SOURCE_DIR, free_port

RUN_SECONDS = 120
STOP_SECONDS = 30
# What a clone holds that the run command reads.
COPIED = ["scripts", "db", "config.example.yaml", "index.html"]


class RunScript:
    """One run of scripts/run.sh in folder, in a session of its own so that it ends with its
    children."""

    def __init__(self, folder, env):
        self.output_path = os.path.join(folder, "run.out")
        with open(self.output_path, "ab") as output:
            self.process = subprocess.Popen(
                ["scripts/run.sh"], cwd=folder, stdin=subprocess.DEVNULL, stdout=output,
                stderr=subprocess.STDOUT, start_new_session=True,
                env={**os.environ, "BINARY": os.environ["FRIENDLINK_BIN"], **env})

    def output(self):
        with open(self.output_path, encoding="utf-8", errors="replace") as f:
            return f.read()

    def healthy(self, port):
        """Waits until the service answers /healthz with 200, or the run has ended."""
        deadline = time.monotonic() + RUN_SECONDS
        while time.monotonic() < deadline and self.process.poll() is None:
            connection = http.client.HTTPConnection("127.0.0.1", port, timeout=5)
            try:
                connection.request("GET", "/healthz")
                if connection.getresponse().status == 200:
                    return True
            except OSError:
                pass
            finally:
                connection.close()
            time.sleep(0.2)
        return False

    def stop(self):
        """Ctrl-C, as an operator stops it: the service and the private server end."""
        if self.process.poll() is None:
            os.killpg(self.process.pid, signal.SIGINT)
            try:
                self.process.wait(STOP_SECONDS)
            except subprocess.TimeoutExpired:
                os.killpg(self.process.pid, signal.SIGKILL)
                self.process.wait(STOP_SECONDS)


class Refuser:
    """A TCP listener that is no MySQL server: it takes each connection and closes it."""

    def __init__(self, port):
        self.listener = socket.create_server(("127.0.0.1", port))
        self.listener.settimeout(0.2)
        self.running = True
        self.thread = threading.Thread(target=self._serve, daemon=True)
        self.thread.start()

    def _serve(self):
        while self.running:
            try:
                connection, _ = self.listener.accept()
                connection.close()
            except OSError:
                pass

    def close(self):
        self.running = False
        self.thread.join(5)
        self.listener.close()


class RunScriptTest(unittest.TestCase):
    def setUp(self):
        self.folder = tempfile.mkdtemp(prefix="friendlink-run.")
        self.addCleanup(shutil.rmtree, self.folder, ignore_errors=True)
        for name in COPIED:
            source = os.path.join(SOURCE_DIR, name)
            copy = shutil.copytree if os.path.isdir(source) else shutil.copy
            copy(source, os.path.join(self.folder, name))

    def run_script(self, env=None):
        run = RunScript(self.folder, env or {})
        self.addCleanup(run.stop)
        return run

    def config_text(self):
        with open(os.path.join(self.folder, "config.yaml"), encoding="utf-8") as f:
            return f.read()

    def test_first_run_then_a_changed_password(self):
        port, db_port = free_port(), free_port()
        run = self.run_script({"FRIENDLINK_PORT": "127.0.0.1:%d" % port,
                               "FRIENDLINK_MYSQL_HOST": "127.0.0.1:%d" % db_port})
        self.assertTrue(run.healthy(port), run.output())
        config = self.config_text()
        self.assertIn('  PORT: "127.0.0.1:%d"\n' % port, config)
        self.assertIn('  MYSQL_HOST: "127.0.0.1:%d"\n' % db_port, config)
        self.assertIn('  DOMAIN: "localhost:%d"\n' % port, config)
        self.assertEqual(os.stat(os.path.join(self.folder, "config.yaml")).st_mode & 0o777, 0o600)
        self.assertNotIn("max_open_files", run.output())
        run.stop()

        # The ports are now in config.yaml; a new password reaches the private server's user.
        with open(os.path.join(self.folder, "config.yaml"), "w", encoding="utf-8") as f:
            f.write(re.sub(r"(?m)^  MYSQL_PASS: .*$", '  MYSQL_PASS: "a new one"', config))
        again = self.run_script()
        self.assertTrue(again.healthy(port), again.output())

    def test_a_server_that_refuses_the_credentials_is_named(self):
        db_port = free_port()
        refuser = Refuser(db_port)
        self.addCleanup(refuser.close)
        run = self.run_script({"FRIENDLINK_PORT": "127.0.0.1:%d" % free_port(),
                               "FRIENDLINK_MYSQL_HOST": "127.0.0.1:%d" % db_port})
        self.assertEqual(run.process.wait(RUN_SECONDS), 1, run.output())
        self.assertIn("A server answers at 127.0.0.1:%d (MYSQL_HOST), but it does not let "
                      'MYSQL_USER "friendlink"' % db_port, run.output())
        self.assertFalse(os.path.exists(os.path.join(self.folder, ".mariadb")))


if __name__ == "__main__":
    unittest.main()

"""Start-up of the real binary: success, and every way it ends with its exit status and log; the
command line; settings from the environment; and secrets kept out of the log."""

import os
import re
import shutil
import socket
import subprocess
import tempfile
import time
import unittest

from harness import SOURCE_DIR, TOKEN_BODY, MariaDB, Service, free_port
from member_page import NOT_FOUND, heading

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


# The line that names what serves, once start-up is done.
START_LINE = re.compile(r"friendlink \S+( \(git [0-9a-f]+(-dirty)?\))? serving (\S+) with "
                        r"(\d+) event loops?; public URL (\S+), API key (on|off), token lifetime "
                        r"(\S+), webhook (on|off), nonce store (memory|database)")


def start_entries(log):
    """The messages of a successful start, the start line reduced to its pattern's name."""
    return ["START" if START_LINE.fullmatch(entry) else entry for entry in entries(log)]


def quota_group(test, quota, period):
    """Makes a control group of the test's own that grants quota microseconds of CPU time per
    period, removed when the test ends; gives the cgroup.procs file that puts a process in it.
    Skips the test, with the reason, where the machine allows no such group."""
    name = "friendlink-test-%d-%d" % (os.getpid(), time.monotonic_ns())
    if os.path.exists("/sys/fs/cgroup/cgroup.controllers"):
        with open("/proc/self/cgroup", encoding="utf-8") as f:
            own = next(line.split("::", 1)[1].strip() for line in f if line.startswith("0::"))
        parent = os.path.join("/sys/fs/cgroup", own.lstrip("/"))
        files = {"cpu.max": "%d %d" % (quota, period)}
    else:
        parent = "/sys/fs/cgroup/cpu"
        files = {"cpu.cfs_period_us": str(period), "cpu.cfs_quota_us": str(quota)}
    folder = os.path.join(parent, name)
    try:
        os.mkdir(folder)
    except OSError as error:
        test.skipTest("no control group of our own here: %s" % error)
    test.addCleanup(remove_group, folder)
    try:
        for file, value in files.items():
            with open(os.path.join(folder, file), "w", encoding="utf-8") as f:
                f.write(value)
    except OSError as error:
        test.skipTest("the control group takes no CPU quota here: %s" % error)
    return os.path.join(folder, "cgroup.procs")


def remove_group(folder):
    """Removes a control group once the processes in it have ended (a few seconds at most)."""
    deadline = time.monotonic() + 10
    while True:
        try:
            os.rmdir(folder)
            return
        except OSError:
            if time.monotonic() > deadline:
                raise
            time.sleep(0.1)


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
        self.assertEqual((status, heading(body)), (404, NOT_FOUND))
        self.assertEqual(len(service.log().splitlines()), 2, service.log())
        self.assertEqual(start_entries(service.log()), ["Database connection established", "START"])
        start = START_LINE.fullmatch(entries(service.log())[1])
        self.assertEqual(start.group(3, 5),
                         ("127.0.0.1:%d" % service.port, "http://localhost:8383"))
        self.assertEqual(start.group(6, 7, 8, 9), ("off", "off", "off", "memory"))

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
             None, 2, 'not a valid template: "ERROR: Template : ERROR: File ended before all '
                      'sections were closed"'),
            ("config missing", dict(config=good), remove("config.yaml"), 1,
             "open ./config.yaml: no such file or directory"),
            ("config a directory", dict(config=good), make_directory, 1, "./config.yaml"),
            ("config not yaml", dict(config_text="config: [unclosed\n"), None, 1, "yaml: "),
            ("double quote never closed", dict(config_text='config:\n  MYSQL_DB: "friendlink\n'),
             None, 1, "quoted scalar from line 2"),
            ("single quote never closed", dict(config_text="config:\n  MYSQL_DB: 'friendlink\n"),
             None, 1, "quoted scalar from line 2"),
            ("value given as a list", dict(config_text="config:\n  DOMAIN:\n    - a\n    - b\n"),
             None, 1, "yaml: unmarshal errors:\\n  line 3"),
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
                # One entry, and every line of it has the prefix, the template engine's and the
                # YAML reader's texts included.
                self.assertEqual(len(entries(service.log())), len(service.log().splitlines()),
                                 service.log())
                if status == 2:
                    self.assertNotIn("Database connection established", service.log())
                else:
                    self.assertTrue(entries(service.log()), service.log())

    def test_event_loops_follow_the_cpu_quota(self):
        """Two CPUs' worth of time on a host of more CPUs: two loops, unless EVENT_LOOPS says."""
        if len(os.sched_getaffinity(0)) < 3:
            self.skipTest("the quota must be below the CPUs of the affinity: %d CPUs here"
                          % len(os.sched_getaffinity(0)))
        procs = quota_group(self, quota=200000, period=100000)
        cases = [
            # (extra configuration, event loops named at start)
            ({}, "2"),
            ({"EVENT_LOOPS": "3"}, "3"),
            ({"EVENT_LOOPS": "1"}, "1"),
        ]
        for extra, loops in cases:
            with self.subTest(extra):
                service = self.run_service(config={**db.config(), **extra}, cgroup=procs)
                self.assertIsNone(service.exit_code, service.log())
                start = START_LINE.fullmatch(entries(service.log())[1])
                self.assertIsNotNone(start, service.log())
                self.assertEqual(start.group(4), loops)
                self.assertEqual(service.request("GET", "/healthz")[0], 200)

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


# The command line and the environment.

USAGE = "Usage: friendlink [-h | --help | --version]\n"


def config_keys():
    """The configuration keys, in order, as the source declares them."""
    with open(os.path.join(SOURCE_DIR, "service", "config.h"), encoding="utf-8") as f:
        table = f.read().split("kConfigKeys", 1)[1].split("}};", 1)[0]
    return re.findall(r'\{"([A-Z_]+)", &Config::', table)


def project_version():
    with open(os.path.join(SOURCE_DIR, "CMakeLists.txt"), encoding="utf-8") as f:
        return re.search(r"project\(friendlink VERSION ([0-9.]+)", f.read()).group(1)


def git(*arguments):
    """git's output in the source folder, or None where that is no git checkout of its own."""
    if shutil.which("git") is None:
        return None
    try:
        top = subprocess.run(["git", "-C", SOURCE_DIR, "rev-parse", "--show-toplevel"],
                             capture_output=True, text=True, timeout=30)
        if top.returncode != 0 or os.path.realpath(top.stdout.strip()) != os.path.realpath(
                SOURCE_DIR):
            return None
        return subprocess.run(["git", "-C", SOURCE_DIR, *arguments], capture_output=True,
                              text=True, timeout=30)
    except (OSError, subprocess.TimeoutExpired):
        return None


class CommandLineTest(unittest.TestCase):
    def run_binary(self, *arguments, folder=None, env=None):
        """Runs the binary with arguments in folder (default: an empty one); returns the exit
        status, standard output and standard error."""
        if folder is None:
            folder = tempfile.mkdtemp(prefix="friendlink-cli.")
            self.addCleanup(shutil.rmtree, folder, ignore_errors=True)
        result = subprocess.run([os.environ["FRIENDLINK_BIN"], *arguments], cwd=folder,
                                capture_output=True, text=True, timeout=30,
                                env={**os.environ, **(env or {})}, stdin=subprocess.DEVNULL)
        return result.returncode, result.stdout, result.stderr

    def test_help_lists_every_key_without_reading_a_file(self):
        status, out, err = self.run_binary("--help")
        self.assertEqual((status, err), (0, ""))
        self.assertEqual(self.run_binary("-h"), (0, out, ""))
        self.assertTrue(out.startswith(USAGE), out)
        keys = config_keys()
        self.assertIn("API_KEY", keys)
        listed = re.findall(r"^  ([A-Z_]+)  +\S.*$", out, re.MULTILINE)
        self.assertEqual(listed, keys)
        self.assertIn("FRIENDLINK_<KEY>", out)
        self.assertIn("FRIENDLINK_<KEY>_FILE", out)

    def test_help_and_version_show_no_configured_value(self):
        folder = tempfile.mkdtemp(prefix="friendlink-cli.")
        self.addCleanup(shutil.rmtree, folder, ignore_errors=True)
        with open(os.path.join(folder, "config.yaml"), "w", encoding="utf-8") as f:
            f.write("config:\n  MYSQL_PASS: Yaml-S3cret\n  API_KEY: Yaml-S3cret\n")
        env = {"FRIENDLINK_DISCORD_TOKEN": "Env-S3cret", "FRIENDLINK_API_KEY": "Env-S3cret"}
        for argument in ["--help", "--version"]:
            with self.subTest(argument):
                status, out, err = self.run_binary(argument, folder=folder, env=env)
                self.assertEqual(status, 0)
                self.assertNotIn("S3cret", out + err)

    def test_version(self):
        status, out, err = self.run_binary("--version")
        self.assertEqual((status, err), (0, ""))
        match = re.fullmatch(r"friendlink (\S+)(?: \(git ([0-9a-f]+)(-dirty)?\))?\n", out)
        self.assertIsNotNone(match, out)
        self.assertEqual(match.group(1), project_version())
        head = git("rev-parse", "HEAD")
        if head is not None and head.returncode == 0:
            # Built from this checkout: the commit is one of its own.
            self.assertIsNotNone(match.group(2), out)
            named = git("rev-parse", "--verify", "--quiet", match.group(2) + "^{commit}")
            self.assertEqual(named.returncode, 0, out)

    def test_usage_errors(self):
        cases = [
            # (arguments, what the first line names)
            (["--bogus"], 'unknown option "--bogus"'),
            (["-H"], 'unknown option "-H"'),
            (["--help=all"], 'unknown option "--help=all"'),
            (["serve"], 'unexpected argument "serve"'),
            (["--help", "extra"], 'unexpected argument "extra"'),
            (["--version", "--help"], 'unexpected argument "--help"'),
        ]
        for arguments, problem in cases:
            with self.subTest(arguments):
                status, out, err = self.run_binary(*arguments)
                self.assertEqual((status, out), (2, ""))
                lines = err.splitlines(keepends=True)
                self.assertEqual(lines[0], "friendlink: " + problem + "\n")
                self.assertEqual(lines[1], USAGE)


class EnvironmentTest(unittest.TestCase):
    """Settings from FRIENDLINK_<KEY> and FRIENDLINK_<KEY>_FILE, through the real binary."""

    def start(self, config_text, env, files=None):
        """Starts the binary with config_text as config.yaml (None: no config.yaml), env added to
        its environment and files (name: content) written beside config.yaml, whose names env may
        use as {folder}/NAME; the listen address comes from FRIENDLINK_PORT."""
        port = free_port()
        service = Service(config_text=config_text or "")
        self.addCleanup(service.close)
        if config_text is None:
            os.remove(os.path.join(service.folder, "config.yaml"))
        for name, content in (files or {}).items():
            with open(os.path.join(service.folder, name), "w", encoding="utf-8") as f:
                f.write(content)
        service.env.update({"FRIENDLINK_PORT": "127.0.0.1:%d" % port, **{
            name: value.format(folder=service.folder) for name, value in env.items()}})
        service.port = port
        return service.start()

    def test_settings_from_the_environment(self):
        key = "Bot-K3y.from_a~file"
        mysql = {"FRIENDLINK_" + name: value for name, value in db.config().items()}
        cases = [
            # (what, config.yaml, environment, files)
            ("variables win over config.yaml",
             "config:\n  MYSQL_PASS: wrong\n  MYSQL_USER: nobody\n  PORT: '127.0.0.1:1'\n",
             mysql, {}),
            ("config.yaml holding only config:", "config:\n", mysql, {}),
            ("secrets from files, each less one line feed", "config:\n",
             {**mysql, "FRIENDLINK_MYSQL_PASS": None,
              "FRIENDLINK_MYSQL_PASS_FILE": "{folder}/db-password",
              "FRIENDLINK_API_KEY_FILE": "{folder}/api-key"},
             {"db-password": db.PASSWORD + "\n", "api-key": key + "\n"}),
        ]
        for name, config_text, env, files in cases:
            with self.subTest(name):
                env = {k: v for k, v in env.items() if v is not None}
                service = self.start(config_text, env, files)
                self.assertIsNone(service.exit_code, service.log())
                self.assertEqual(start_entries(service.log()),
                                 ["Database connection established", "START"])
                discord_id = "61%016d" % len(name)
                headers = {"Host": "localhost:8383", "Authorization": "Bearer " + key}
                status, _, body = service.request("GET", "/api/v1/token/" + discord_id, headers)
                self.assertEqual(status, 200, body)
                self.assertRegex(body, TOKEN_BODY)
                if "FRIENDLINK_API_KEY_FILE" in env:
                    del headers["Authorization"]
                    status, _, _ = service.request("GET", "/api/v1/token/" + discord_id, headers)
                    self.assertEqual(status, 401)

    def test_failures(self):
        mysql = {"FRIENDLINK_" + name: value for name, value in db.config().items()}
        cases = [
            # (what, config.yaml or None for none, environment, files, log text)
            ("file that does not exist", "config:\n",
             {**mysql, "FRIENDLINK_DISCORD_TOKEN_FILE": "{folder}/missing"}, {},
             "config: FRIENDLINK_DISCORD_TOKEN_FILE: open {folder}/missing: "
             "no such file or directory"),
            ("file that is a folder", "config:\n",
             {**mysql, "FRIENDLINK_DISCORD_TOKEN_FILE": "{folder}"}, {},
             "config: FRIENDLINK_DISCORD_TOKEN_FILE: read {folder}: is a directory"),
            ("both variables of a key", "config:\n",
             {**mysql, "FRIENDLINK_API_KEY": "Both-S3cret", "FRIENDLINK_API_KEY_FILE": "{folder}/k"},
             {"k": "Both-S3cret"},
             "config: FRIENDLINK_API_KEY and FRIENDLINK_API_KEY_FILE are both set; set only one"),
            ("value checked like one from config.yaml", "config:\n",
             {**mysql, "FRIENDLINK_SITE_URL": "site.example"}, {},
             'config: SITE_URL: not an absolute http or https URL: "site.example"'),
            ("config.yaml still needed", None, mysql, {},
             "open ./config.yaml: no such file or directory"),
        ]
        for name, config_text, env, files, text in cases:
            with self.subTest(name):
                service = self.start(config_text, env, files)
                self.assertEqual(service.wait(30), 1, service.log())
                self.assertEqual(entries(service.log()), [text.format(folder=service.folder)])
                self.assertNotIn("S3cret", service.log())


class SecretsTest(unittest.TestCase):
    """No password, token or key reaches the log, whatever fails."""

    def test_failed_starts_log_no_secret(self):
        secrets = {"DISCORD_TOKEN": "S3cret-token", "API_KEY": "S3cret-key"}
        good = {**db.config(), **secrets}
        cases = [
            # (what, config, environment)
            ("wrong password", {**good, "MYSQL_PASS": "S3cret:pass@(x)/y"}, {}),
            ("wrong password from the environment", good,
             {"FRIENDLINK_MYSQL_PASS": "S3cret-pass"}),
            ("database name the client rejects", {**good, "MYSQL_PASS": "S3cret/p@ss",
                                                   "MYSQL_DB": "a@(b/c"}, {}),
            ("host the client rejects", {**good, "MYSQL_PASS": "S3cret@pass", "MYSQL_HOST": "a@b"},
             {}),
            ("database unreachable", {**good, "MYSQL_HOST": "127.0.0.1:%d" % free_port()}, {}),
            ("service URL with a password",
             {**good, "DISCORD_API_URL": "https://bot:S3cret@discord.example"}, {}),
            ("API key that cannot be sent", {**good, "API_KEY": "S3cret key"}, {}),
            ("both variables of a secret", good,
             {"FRIENDLINK_DISCORD_TOKEN": "S3cret-1", "FRIENDLINK_DISCORD_TOKEN_FILE": "/x"}),
        ]
        for name, config, env in cases:
            with self.subTest(name):
                service = Service(config=config, env=env)
                self.addCleanup(service.close)
                service.start()
                self.assertEqual(service.wait(30), 1, service.log())
                self.assertTrue(entries(service.log()), service.log())
                self.assertNotIn("S3cret", service.log())

    def test_failed_lookups_log_no_proxy_password(self):
        # Discord is reached through a proxy whose address, password included, libcurl cannot
        # read; its error names the proxy.
        service = Service({**db.config(), "DOMAIN": "localhost:8383",
                           "DISCORD_TOKEN": "S3cret-token",
                           "DISCORD_API_URL": "http://discord.example.test"},
                          env={"http_proxy": "http://user:S3cret@[proxy", "HTTP_PROXY": None})
        self.addCleanup(service.close)
        service.start()
        db.execute("INSERT INTO tokens(discord_id, token) VALUES (%s, %s)", ("7" * 18, "S3crT0k-"))
        self.addCleanup(db.execute, "DELETE FROM tokens WHERE discord_id = %s", ("7" * 18,))
        offset = len(service.log())
        status, _, body = service.request("GET", "/S3crT0k-")
        self.assertEqual(status, 502, body)
        log = service.log()[offset:]
        self.assertIn("http://***@[proxy", log)
        self.assertNotIn("S3cret", log + body.decode())


if __name__ == "__main__":
    unittest.main()

"""Test harness: a private MariaDB server, and the friendlink binary run as a child process.

    db = MariaDB().start()            # fresh data folder, free port, database, user, schema
    db.execute("INSERT INTO tokens(discord_id, token) VALUES (%s, %s)", ("1" * 18, "Ab3xY9zQ"))
    service = Service({**db.config(), "DOMAIN": "localhost:8383"}).start()
    status, headers, body = service.request("GET", "/Ab3xY9zQ")
    service.stop(); db.close()

Both classes are context managers, and both can also live in setUpModule/tearDownModule. Every
port is a free loopback port and every folder a fresh temporary one, so test modules can run in
parallel. Every wait is bounded. Only the processes started here are ever signalled, by their
own ids; they are also set to die with the test process, so a killed test leaves nothing behind.

MariaDB talks TCP on 127.0.0.1 only; its administrator (root, no password) connects through the
socket file in the folder. kill() ends the server abruptly and start() brings it back on the same
data directory and port, for fault tests; pause() stops its process and resume() continues it.

Service runs FRIENDLINK_BIN in a working directory of its own holding config.yaml and index.html.
Its standard output and error go to a file whose text log() returns.
"""

import ctypes
import http.client
import json
import os
import re
import shutil
import signal
import socket
import subprocess
import tempfile
import threading
import time

import pymysql

SOURCE_DIR = os.environ.get(
    "FRIENDLINK_SOURCE_DIR", os.path.abspath(os.path.join(os.path.dirname(__file__), "..", "..")))
START_SECONDS = 60
# How often a start is tried again on another free port that was taken before the server bound it.
PORT_ATTEMPTS = 3
STOP_SECONDS = 30
# The certificate authorities libcurl trusts by default on Debian.
SYSTEM_CA_BUNDLE = "/etc/ssl/certs/ca-certificates.crt"
# How long a test waits for statements to queue behind a lock it holds: far below the server's lock
# wait time-out of 50 seconds.
LOCK_WAIT_SECONDS = 20
# The token route's answer for a token it draws: the token as a JSON string and a line end.
TOKEN_BODY = re.compile(rb'^"[0-9A-Za-z-]{22}"\n$')
# A log line: the local date and time, then the message.
_LOG_LINE = re.compile(r"^\d{4}/\d\d/\d\d \d\d:\d\d:\d\d (.*)$")

_PR_SET_PDEATHSIG = 1


def free_port():
    """A TCP port on 127.0.0.1 that nothing listens on right now."""
    with socket.socket(socket.AF_INET, socket.SOCK_STREAM) as probe:
        probe.bind(("127.0.0.1", 0))
        return probe.getsockname()[1]


def die_with_parent():
    """Has the calling process get SIGKILL when its parent ends, so that nothing outlives a killed
    test or driver."""
    ctypes.CDLL(None, use_errno=True).prctl(_PR_SET_PDEATHSIG, signal.SIGKILL)


def _spawn(arguments, log_path, cwd=None, env=None, account=None):
    """Starts arguments with its output in log_path, as the system account named account (its own
    group, no other) when one is given. The death signal is set after the switch of user, which
    would clear it."""
    switch = {} if account is None else {"user": account, "group": account, "extra_groups": []}
    with open(log_path, "ab") as log:
        return subprocess.Popen(arguments, cwd=cwd, stdin=subprocess.DEVNULL, stdout=log,
                                stderr=subprocess.STDOUT, preexec_fn=die_with_parent, env=env,
                                **switch)


def _end(process, first_signal):
    """Ends process (one of ours): first_signal, then SIGKILL if it lingers."""
    if process is None or process.poll() is not None:
        return
    process.send_signal(first_signal)
    try:
        process.wait(STOP_SECONDS)
    except subprocess.TimeoutExpired:
        process.kill()
        process.wait(STOP_SECONDS)


def socket_inodes(pid):
    """The inode numbers (as text) of the sockets process pid holds open; OSError when the
    process is gone."""
    sockets = set()
    for fd in os.listdir("/proc/%d/fd" % pid):
        try:
            target = os.readlink("/proc/%d/fd/%s" % (pid, fd))
        except OSError:
            continue
        if target.startswith("socket:["):
            sockets.add(target[len("socket:["):-1])
    return sockets


def _listens(pid, port):
    """Whether process pid itself has a TCP socket listening on port (not merely someone)."""
    try:
        sockets = socket_inodes(pid)
    except OSError:
        return False
    for table in ("/proc/net/tcp", "/proc/net/tcp6"):
        with open(table) as f:
            for line in f.readlines()[1:]:
                fields = line.split()
                local_port = int(fields[1].rsplit(":", 1)[1], 16)
                if fields[3] == "0A" and local_port == port and fields[9] in sockets:
                    return True
    return False


def _read(path):
    try:
        with open(path, encoding="utf-8", errors="replace") as f:
            return f.read()
    except FileNotFoundError:
        return ""


class Numbers:
    """Distinct numbers for the values a test module makes up, safe to draw from any thread."""

    def __init__(self):
        self._lock = threading.Lock()
        self._last = 0

    def next(self):
        with self._lock:
            self._last += 1
            return self._last

    def discord_id(self, first_digit):
        """An 18-digit Discord ID beginning with first_digit, never drawn before."""
        return "%d%017d" % (first_digit, self.next())


def close_all(*resources):
    """Ends each of resources that was made, in order, as a module's teardown does: servers are
    closed, stand-ins stopped."""
    for resource in resources:
        if resource is not None:
            (getattr(resource, "close", None) or resource.stop)()


class _ChildServer:
    """What MariaDB and Service share: a child process started by start(), in a folder of its
    own."""

    def stop(self):
        """Ends the process with SIGTERM; start() brings it back."""
        _end(self.process, signal.SIGTERM)

    def close(self):
        """Stops the process and removes its folder."""
        self.stop()
        shutil.rmtree(self.folder, ignore_errors=True)

    def __enter__(self):
        return self.start()

    def __exit__(self, *exc):
        self.close()


class MariaDB(_ChildServer):
    """A private MariaDB server with the service's database, user and tables."""

    DATABASE = "friendlink"
    USER = "friendlink"
    PASSWORD = "p@ss:w/rd (test)"
    # How long a start waits for the server to answer.
    start_seconds = START_SECONDS

    def __init__(self, account=None):
        """account: the system account the server runs as, which is then given the folder; by
        default the server runs as the test process's own user."""
        self.folder = tempfile.mkdtemp(prefix="friendlink-mariadb.")
        self.account = account
        if account is not None:
            shutil.chown(self.folder, account, account)
        self.datadir = os.path.join(self.folder, "data")
        self.socket = os.path.join(self.folder, "mysqld.sock")
        self.port = free_port()
        self.process = None
        self._installed = False

    def _common_options(self):
        # Small and quick; a killed server still keeps every committed row.
        return ["--no-defaults", "--datadir=" + self.datadir, "--user=" + (self.account or "root"),
                "--tmpdir=" + self.folder, "--innodb-buffer-pool-size=16M",
                "--innodb-log-file-size=4M", "--innodb-flush-log-at-trx-commit=2",
                "--innodb-doublewrite=0", "--skip-log-bin", "--character-set-server=utf8mb4",
                "--collation-server=utf8mb4_general_ci"]

    def _install(self):
        log = os.path.join(self.folder, "install.log")
        process = _spawn(["/usr/bin/mariadb-install-db", *self._common_options(),
                          "--auth-root-authentication-method=normal", "--skip-test-db"], log,
                         account=self.account)
        try:
            code = process.wait(120)
        except subprocess.TimeoutExpired:
            _end(process, signal.SIGKILL)
            raise RuntimeError("mariadb-install-db did not finish:\n" + _read(log))
        if code != 0:
            raise RuntimeError("mariadb-install-db failed:\n" + _read(log))

    def _launch(self):
        log = os.path.join(self.folder, "server.log")
        self.process = _spawn(["/usr/sbin/mariadbd", *self._common_options(),
                               "--socket=" + self.socket, "--port=%d" % self.port,
                               "--bind-address=127.0.0.1", "--skip-name-resolve",
                               "--pid-file=" + os.path.join(self.folder, "mysqld.pid"),
                               *self._server_options()], log, account=self.account)
        deadline = time.monotonic() + self.start_seconds
        while time.monotonic() < deadline:
            if self.process.poll() is not None:
                raise RuntimeError("mariadbd ended at start:\n" + _read(log))
            try:
                self.connect(database=None).close()
                return
            except pymysql.err.OperationalError:
                time.sleep(0.05)
        _end(self.process, signal.SIGKILL)
        raise RuntimeError("mariadbd did not answer in time:\n" + _read(log))

    def _server_options(self):
        """Options of the server beyond its data, files and listener: none for a lone server."""
        return []

    def start(self):
        """Starts the server; the first start also creates its data, database, user and tables."""
        if not self._installed:
            self._install()
            self._installed = True
            self._launch_on_free_port()
            self.execute("CREATE DATABASE " + self.DATABASE, database=None)
            self.execute("CREATE USER %s@'%%' IDENTIFIED BY %s", (self.USER, self.PASSWORD),
                         database=None)
            self.execute("GRANT SELECT, INSERT, UPDATE, DELETE ON " + self.DATABASE +
                         ".* TO %s@'%%'", (self.USER,), database=None)
            self.apply_schema()
        else:
            self._launch()
        return self

    def _launch_on_free_port(self):
        for attempt in range(PORT_ATTEMPTS):
            try:
                self._launch()
                return
            except RuntimeError as failure:
                # Another process may have taken the free port in the meantime.
                if not self._port_taken(str(failure)) or attempt == PORT_ATTEMPTS - 1:
                    raise
                self._take_new_ports()

    @staticmethod
    def _port_taken(failure):
        """Whether a failed launch, reported as failure, found one of its ports taken."""
        return "Address already in use" in failure

    def _take_new_ports(self):
        """Chooses new free ports for a launch that found one taken."""
        self.port = free_port()

    def apply_schema(self):
        """Drops the service's tables and creates them afresh from db/schema.sql."""
        with open(os.path.join(SOURCE_DIR, "db", "schema.sql"), encoding="utf-8") as f:
            schema = f.read()
        self.execute("DROP TABLE IF EXISTS tokens, users")
        connection = self.connect(multi_statements=True)
        try:
            with connection.cursor() as cursor:
                cursor.execute(schema)
                while cursor.nextset():
                    pass
        finally:
            connection.close()

    def connect(self, database=DATABASE, multi_statements=False):
        """A new administrator connection (autocommit), through the socket file."""
        flags = pymysql.constants.CLIENT.MULTI_STATEMENTS if multi_statements else 0
        return pymysql.connect(unix_socket=self.socket, user="root", password="",
                               database=database, autocommit=True, client_flag=flags,
                               charset="utf8mb4", connect_timeout=10)

    def query(self, sql, args=None, database=DATABASE):
        """Runs one statement as the administrator and returns its rows as tuples."""
        connection = self.connect(database)
        try:
            with connection.cursor() as cursor:
                cursor.execute(sql, args)
                return list(cursor.fetchall())
        finally:
            connection.close()

    def execute(self, sql, args=None, database=DATABASE):
        """Runs one statement as the administrator and returns the number of rows it changed."""
        connection = self.connect(database)
        try:
            with connection.cursor() as cursor:
                return cursor.execute(sql, args)
        finally:
            connection.close()

    def config(self):
        """The four MySQL keys of config.yaml for the service's account."""
        return {"MYSQL_DB": self.DATABASE, "MYSQL_USER": self.USER, "MYSQL_PASS": self.PASSWORD,
                "MYSQL_HOST": "127.0.0.1:%d" % self.port}

    def log(self):
        """The text the server has written to its standard output and error."""
        return _read(os.path.join(self.folder, "server.log"))

    def kill(self):
        """Ends the server with SIGKILL, as a crash would."""
        _end(self.process, signal.SIGKILL)

    def pause(self):
        """Stops the server's process with SIGSTOP, as a hung server would be: its connections stay
        open and nothing answers on them. Returns once every thread of it has stopped (the signal
        only asks for the stop); resume() lets it run on."""
        self.process.send_signal(signal.SIGSTOP)
        deadline = time.monotonic() + STOP_SECONDS
        while not self._stopped() and time.monotonic() < deadline:
            time.sleep(0.005)

    def resume(self):
        """Lets a paused server run on (SIGCONT); does nothing to a server that has ended."""
        if self.process is not None and self.process.poll() is None:
            self.process.send_signal(signal.SIGCONT)

    def _stopped(self):
        """Whether every thread of the server is in the stopped state."""
        tasks = "/proc/%d/task" % self.process.pid
        try:
            for task in os.listdir(tasks):
                with open(os.path.join(tasks, task, "stat")) as f:
                    if f.read().rpartition(")")[2].split()[0] not in ("T", "t"):
                        return False
        except OSError:
            return False
        return True


class HeldRowLock:
    """Holds the row locks of a locking read on db (a MariaDB) in an open transaction until the
    block ends; the transaction is rolled back then unless it was committed through connection.
    """

    def __init__(self, db, sql, args):
        self.db, self.sql, self.args = db, sql, args

    def __enter__(self):
        self.connection = self.db.connect()
        self.connection.begin()
        with self.connection.cursor() as cursor:
            cursor.execute(self.sql, self.args)
        return self

    def wait_for_waiters(self, count):
        """Waits until count other transactions wait for a lock."""
        deadline = time.monotonic() + LOCK_WAIT_SECONDS
        while time.monotonic() < deadline:
            [(waiting,)] = self.db.query(
                "SELECT COUNT(*) FROM information_schema.INNODB_TRX WHERE trx_state = 'LOCK WAIT'")
            if waiting >= count:
                return
            # InnoDB refreshes this table only when it has not been read for 0.1 seconds.
            time.sleep(0.25)
        raise AssertionError("%d statements did not come to wait for the lock" % count)

    def __exit__(self, *exc_info):
        self.connection.rollback()
        self.connection.close()


def _yaml_text(config):
    # A JSON string is also a YAML double-quoted scalar.
    lines = ["config:"]
    for key, value in config.items():
        lines.append("  %s: %s" % (key, json.dumps(str(value), ensure_ascii=False)))
    return "\n".join(lines) + "\n"


def can_replace_trust():
    """Whether Service(trusted_ca=...) can run here: it binds a file in a mount namespace."""
    return os.geteuid() == 0 and os.path.exists(SYSTEM_CA_BUNDLE)


class Service(_ChildServer):
    """The friendlink binary, run in a working directory of its own."""

    def __init__(self, config=None, config_text=None, template=None, binary=None, env=None,
                 trusted_ca=None, cpus=None, cgroup=None):
        """config: the keys under "config" (PORT defaults to a free port of 127.0.0.1);
        config_text: the whole of config.yaml instead, written as it stands;
        template: the text of index.html (default: the source tree's index.html, if any);
        env: variables to set in the binary's environment, or to remove where the value is None;
        trusted_ca: a certificate file the binary trusts in place of the system's certificate
        authorities, bound over the system's bundle in a mount namespace of the binary's own
        (which takes root; see can_replace_trust());
        cpus: the CPUs the binary may run on, so many event loops it runs (default: ours);
        cgroup: the cgroup.procs file of a control group the binary joins before it starts."""
        self.binary = binary or os.environ["FRIENDLINK_BIN"]
        self._prefix = []
        if cpus is not None:
            self._prefix += ["/usr/bin/taskset", "-c", ",".join(str(cpu) for cpu in cpus)]
        if cgroup is not None:
            self._prefix += ["/bin/sh", "-c", 'echo $$ >"$0" && exec "$@"', cgroup]
        if trusted_ca is not None:
            self._prefix += ["/usr/bin/unshare", "--mount", "/bin/sh", "-c",
                             'mount --bind "$0" "$1" && shift && exec "$@"', trusted_ca,
                             SYSTEM_CA_BUNDLE]
        self.env = dict(os.environ)
        for name, value in (env or {}).items():
            if value is None:
                self.env.pop(name, None)
            else:
                self.env[name] = value
        self.folder = tempfile.mkdtemp(prefix="friendlink-service.")
        self.log_path = os.path.join(self.folder, "service.log")
        self.process = None
        self._config = dict(config or {})
        # Whether the harness picked PORT, and may pick another if that one is taken.
        self._picks_port = config_text is None and "PORT" not in self._config
        if self._picks_port:
            self._config["PORT"] = "127.0.0.1:%d" % free_port()
        self.port = self._port_of(self._config.get("PORT", ""))
        # Where to reach it: the listen host when it is an IPv4 address, else loopback.
        self.host = self._host_of(self._config.get("PORT", ""))
        self._write_config(config_text if config_text is not None else _yaml_text(self._config))
        if template is not None:
            with open(os.path.join(self.folder, "index.html"), "w", encoding="utf-8") as f:
                f.write(template)
        elif os.path.exists(os.path.join(SOURCE_DIR, "index.html")):
            shutil.copy(os.path.join(SOURCE_DIR, "index.html"), self.folder)

    def _write_config(self, text):
        with open(os.path.join(self.folder, "config.yaml"), "w", encoding="utf-8") as f:
            f.write(text)

    @staticmethod
    def _host_of(listen_address):
        host = listen_address.rpartition(":")[0]
        try:
            socket.inet_aton(host)
            return host
        except OSError:
            return "127.0.0.1"

    @staticmethod
    def _port_of(listen_address):
        """The port to probe, or None when the address names no numeric port."""
        if ":" not in listen_address:
            return None
        port = listen_address.rpartition(":")[2]
        return int(port) if port.isdigit() else None

    def start(self):
        """Starts the binary and waits until its port accepts connections or it has ended."""
        for attempt in range(PORT_ATTEMPTS):
            self._run()
            taken = "address already in use" in self.log().lower()
            if self.exit_code is None or not self._picks_port or not taken:
                break
            if attempt < PORT_ATTEMPTS - 1:
                os.remove(self.log_path)
                self._config["PORT"] = "127.0.0.1:%d" % free_port()
                self.port = self._port_of(self._config["PORT"])
                self._write_config(_yaml_text(self._config))
        return self

    def start_serving(self):
        """Starts the binary like start(); when it ends instead of serving, removes its folder and
        raises RuntimeError carrying its log."""
        self.start()
        if self.exit_code is not None:
            log = self.log()
            self.close()
            raise RuntimeError("the service did not start:\n" + log)
        return self

    def _run(self):
        self.process = _spawn([*self._prefix, self.binary], self.log_path, cwd=self.folder,
                              env=self.env)
        deadline = time.monotonic() + START_SECONDS
        while time.monotonic() < deadline and self.process.poll() is None:
            if self.port is not None and _listens(self.process.pid, self.port):
                return
            time.sleep(0.05)

    def wait(self, timeout=START_SECONDS):
        """Waits for the process to end and returns its exit code."""
        return self.process.wait(timeout)

    @property
    def exit_code(self):
        """The exit code, or None while the process runs."""
        return self.process.poll()

    def log(self):
        return _read(self.log_path)

    def messages(self, since=0):
        """The messages of the log lines written after the first since characters of log(),
        without their date and time; a line without them (an unprefixed one) as it stands."""
        messages = []
        for line in self.log()[since:].splitlines():
            stamped = _LOG_LINE.match(line)
            messages.append(stamped.group(1) if stamped else line)
        return messages

    def request(self, method, path, headers=None, body=None, timeout=30):
        """Sends one request to the service's host and returns (status, headers, body bytes); headers is
        an http.client.HTTPMessage (case-insensitive get, get_all for repeated names). A "Host"
        entry in headers replaces the default Host value."""
        connection = http.client.HTTPConnection(self.host, self.port, timeout=timeout)
        try:
            connection.request(method, path, body=body, headers=headers or {})
            response = connection.getresponse()
            return response.status, response.headers, response.read()
        finally:
            connection.close()

    def issue_token(self, discord_id):
        """The link token the bot gets for discord_id from the token route."""
        status, _, body = self.request("GET", "/api/v1/token/" + discord_id,
                                       headers={"Host": "localhost:8383"})
        if status != 200 or not TOKEN_BODY.match(body):
            raise AssertionError("token route answered %d %r" % (status, body))
        return json.loads(body)


def read_as_a_bot(method, url, headers=None, body=None, timeout=30):
    """Asks url as a Discord bot written with aiohttp would, reading the answer with json(),
    which refuses any type but application/json: (status, the JSON value)."""
    import asyncio
    import aiohttp

    async def exchange():
        client_timeout = aiohttp.ClientTimeout(total=timeout)
        async with aiohttp.ClientSession(timeout=client_timeout) as session:
            async with session.request(method, url, headers=headers, data=body) as response:
                return response.status, await response.json()

    return asyncio.run(exchange())


def content_type_by_curl(method, url, headers=None, body=None, timeout=30):
    """The Content-Type of url's answer as curl reports it."""
    command = ["/usr/bin/curl", "-sS", "-o", "/dev/null", "-w", "%{content_type}", "-X", method,
               "--max-time", str(timeout)]
    for name, value in (headers or {}).items():
        command += ["-H", "%s: %s" % (name, value)]
    if body is not None:
        command += ["--data-binary", body]
    return subprocess.run(command + [url], capture_output=True, text=True, check=True,
                          timeout=timeout + 5).stdout


def build_version():
    """The version the binary under test prints with --version, such as "1.1.0"."""
    printed = subprocess.run([os.environ["FRIENDLINK_BIN"], "--version"], capture_output=True,
                             text=True, check=True, timeout=30).stdout
    return printed.split()[1]


# The start of a log entry: the local date and time before its message.
LOG_ENTRY = re.compile(r"^\d{4}/\d\d/\d\d \d\d:\d\d:\d\d ", re.MULTILINE)
# How long log_after waits for a line.
LOG_WAIT_SECONDS = 10


def log_entries(target, offset):
    """The entries target logged after offset, each without its date and time."""
    text = target.log()[offset:]
    starts = [match.start() for match in LOG_ENTRY.finditer(text)]
    return [LOG_ENTRY.sub("", text[begin:end], count=1)
            for begin, end in zip(starts, starts[1:] + [len(text)])]


def log_after(target, offset, wanted):
    """The log of target written after offset, once it holds wanted (a text, or a compiled
    pattern found anywhere in it) or when the wait is over."""
    deadline = time.monotonic() + LOG_WAIT_SECONDS
    while True:
        written = target.log()[offset:]
        found = (wanted.search(written) if isinstance(wanted, re.Pattern) else
                 wanted in written)
        if found or time.monotonic() > deadline:
            return written
        time.sleep(0.05)


class Log:
    """The log entries target writes after the moment the Log was made (or after offset start of
    its log)."""

    def __init__(self, target, start=None):
        self._target = target
        self._start = len(target.log()) if start is None else start

    def entries(self):
        """The new entries, each without its date and time prefix."""
        return log_entries(self._target, self._start)


def snapshot(database, user_columns="id, created_at, discord_id, friend_code"):
    """Every row of both tables: the tokens, and user_columns of the users in the order of the
    first of them."""
    order = user_columns.split(",")[0]
    return (database.query("SELECT discord_id, token FROM tokens ORDER BY discord_id, token"),
            database.query("SELECT %s FROM users ORDER BY %s" % (user_columns, order)))


def store_token(database, discord_id, token, age_seconds=None):
    """Stores token for discord_id; with age_seconds, as issued that long ago by the database's
    clock."""
    if age_seconds is None:
        database.execute("INSERT INTO tokens(discord_id, token) VALUES (%s, %s)",
                         (discord_id, token))
    else:
        database.execute("INSERT INTO tokens(discord_id, token, created_at) "
                         "VALUES (%s, %s, UTC_TIMESTAMP(6) - INTERVAL %s SECOND)",
                         (discord_id, token, age_seconds))

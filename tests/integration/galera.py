"""Test harness: a MariaDB Galera cluster on loopback, for service instances sharing one database.

    reason = GaleraCluster.missing()   # None, or why this machine cannot run one: skip with it
    cluster = GaleraCluster().start()  # three nodes in sync, with the database, user and tables
    cluster.execute(0, "INSERT INTO tokens(discord_id, token) VALUES (%s, %s)", ("1" * 18, "x"))
    cluster.query(2, "SELECT token FROM tokens")          # the row, read on another node
    service = Service({**cluster.config(1), "DOMAIN": "localhost:8383"}).start()
    cluster.stop_node(2); cluster.start_node(2)           # leaves, then catches up and is back
    cluster.close()

Nodes are numbered from 0. Each is a MariaDB server (harness.MariaDB) with the Galera provider, in
a temporary folder of its own, on loopback ports of its own: the MySQL port, the replication port,
the incremental state transfer port and the full state transfer (rsync) port. Node 0 founds the
cluster and gets the database, user and tables; the others join it and receive its whole data by
rsync. Run as root, the nodes run as the mysql account, which owns their folders: the rsync
transfer does not work as root. Every wait is bounded and carries the nodes' logs when it fails;
only the servers started here are ever signalled, by their own ids.

A commit returns once the cluster has certified it, but other nodes apply it a moment later. The
administrator connections here (query, execute, connect) therefore wait before each read until
their node has applied every earlier commit; the service's own sessions read without waiting, as
the servers are configured by default.
"""

import os
import pwd
import random
import shutil
import socket
import time

import pymysql

from harness import MariaDB, close_all

PROVIDER = "/usr/lib/galera/libgalera_smm.so"
SST_SCRIPT = "/usr/bin/wsrep_sst_rsync"
# Three nodes on loopback are in sync within about 15 seconds; a busy machine takes longer.
SYNC_SECONDS = 120
# What the state transfer script of a joining node reports when its rsync daemon cannot listen.
SST_PORT_TAKEN = ("terminated unexpectedly", "has been taken by another program")
# The account the nodes run as when the tests run as root.
ACCOUNT = "mysql"
# How often a wait for the cluster's state reads it again.
POLL_SECONDS = 0.2


def _account():
    return ACCOUNT if os.geteuid() == 0 else None


# The nodes' ports come from below the kernel's range of ephemeral ports (32768 and up), so that
# the outgoing connections of tests running beside these cannot take one while a node is down.
QUIET_PORTS = range(10000, 32768)


def _quiet_port():
    """A TCP port on 127.0.0.1 below the ephemeral range that nothing holds right now."""
    for _ in range(1000):
        port = random.choice(QUIET_PORTS)
        with socket.socket(socket.AF_INET, socket.SOCK_STREAM) as probe:
            try:
                probe.bind(("127.0.0.1", port))
            except OSError:
                continue
            return port
    raise RuntimeError("no free port below the ephemeral range")


def _distinct_quiet_ports(count):
    ports = set()
    while len(ports) < count:
        ports.add(_quiet_port())
    return list(ports)


def _start(start, node):
    """Runs start, a way of starting node, naming the node in its failure. The log's error lines
    come first, as the whole log of a failed start runs to hundreds of lines."""
    try:
        start()
    except RuntimeError as failure:
        errors = [line for line in str(failure).splitlines() if "[ERROR]" in line]
        raise RuntimeError("%s did not start:\n%s\nthe whole report: %s"
                           % (node.name, "\n".join(errors), failure)) from None


class _Node(MariaDB):
    """One member of the cluster: a MariaDB server whose provider replicates every write."""

    # A joining node answers only once its state transfer is done.
    start_seconds = SYNC_SECONDS

    def __init__(self, index, port, galera_port, ist_port, sst_port, peers):
        super().__init__(account=_account())
        self.name = "node%d" % index
        self.port = port
        self.galera_port = galera_port
        self.ist_port = ist_port
        self.sst_port = sst_port
        # The cluster's list of replication addresses, shared by its nodes.
        self.peers = peers
        self.index = index
        # Set for the one start that founds the cluster; every later start joins the running one.
        self.founds = False

    def _server_options(self):
        provider_options = ";".join([
            "base_port=%d" % self.galera_port,
            "gmcast.listen_addr=tcp://127.0.0.1:%d" % self.galera_port,
            "ist.recv_addr=127.0.0.1:%d" % self.ist_port,
            # The write-set cache the missed writes of a restarted node come from; small and quick.
            "gcache.size=16M"])
        options = [
            "--wsrep-on=ON", "--wsrep-provider=" + PROVIDER, "--wsrep-cluster-name=friendlink",
            "--wsrep-cluster-address=gcomm://" + ",".join(self.peers),
            "--wsrep-node-name=" + self.name,
            "--wsrep-node-address=127.0.0.1:%d" % self.galera_port,
            "--wsrep-node-incoming-address=127.0.0.1:%d" % self.port,
            "--wsrep-provider-options=" + provider_options,
            "--wsrep-sst-method=rsync", "--wsrep-sst-receive-address=127.0.0.1:%d" % self.sst_port,
            "--binlog-format=ROW", "--default-storage-engine=InnoDB",
            "--innodb-autoinc-lock-mode=2"]
        return options + (["--wsrep-new-cluster"] if self.founds else [])

    def _launch(self):
        """Launches the server and waits until its provider has made it ready for statements: a
        node answers connections a moment before, and refuses statements until then with "WSREP
        has not yet prepared node for application use"."""
        super()._launch()
        deadline = time.monotonic() + SYNC_SECONDS
        while True:
            try:
                rows = MariaDB.query(self, "SHOW STATUS LIKE 'wsrep_ready'", database=None)
            except pymysql.err.OperationalError:
                rows = []
            if rows and rows[0][1] == "ON":
                return
            if time.monotonic() > deadline:
                raise RuntimeError("%s answers but its provider never became ready:\n%s"
                                   % (self.name, self.log()))
            time.sleep(0.05)

    def found(self):
        """The first start of the first node: a new cluster, with the database, user and tables."""
        self.founds = True
        try:
            return self.start()
        finally:
            self.founds = False

    def join(self):
        """The first start of any other node: an empty data folder that the transfer fills."""
        os.mkdir(self.datadir)
        if self.account is not None:
            shutil.chown(self.datadir, self.account, self.account)
        self._installed = True
        self._launch_on_free_port()
        return self

    @staticmethod
    def _port_taken(failure):
        # The state transfer's rsync daemon reports a taken port only as its own early end.
        return (MariaDB._port_taken(failure) or
                any(text in failure for text in SST_PORT_TAKEN))

    def _take_new_ports(self):
        self.port, self.galera_port, self.ist_port, self.sst_port = _distinct_quiet_ports(4)
        self.peers[self.index] = "127.0.0.1:%d" % self.galera_port

    def connect(self, database=MariaDB.DATABASE, multi_statements=False):
        """A new administrator connection (autocommit) whose reads first wait until this node has
        applied every write the cluster committed before them."""
        connection = super().connect(database, multi_statements)
        with connection.cursor() as cursor:
            cursor.execute("SET SESSION wsrep_sync_wait = 1")
        return connection

    def state(self):
        """The provider's view: (cluster size, local state, ready), or None while the server does
        not answer."""
        # Without the wait for writes, which a node that is not in sync cannot serve.
        try:
            connection = MariaDB.connect(self, database=None)
        except pymysql.err.MySQLError:
            return None
        try:
            with connection.cursor() as cursor:
                cursor.execute("SHOW GLOBAL STATUS WHERE Variable_name IN "
                               "('wsrep_cluster_size', 'wsrep_local_state_comment', 'wsrep_ready')")
                rows = dict(cursor.fetchall())
        finally:
            connection.close()
        return (int(rows.get("wsrep_cluster_size", 0)), rows.get("wsrep_local_state_comment"),
                rows.get("wsrep_ready"))


class GaleraCluster:
    """Nodes of one Galera cluster, each a private MariaDB server on loopback."""

    @staticmethod
    def missing():
        """Why this machine cannot run a cluster, as a sentence; None when it can."""
        if not os.path.exists(PROVIDER):
            return "the Galera provider %s is missing (Debian package galera-4)" % PROVIDER
        if not os.path.exists(SST_SCRIPT):
            return "the state transfer script %s is missing (mariadb-server)" % SST_SCRIPT
        if shutil.which("rsync") is None:
            return "rsync, which carries the state transfer, is missing"
        if shutil.which("ss") is None and shutil.which("lsof") is None:
            return "the state transfer script needs ss (iproute2) or lsof, and neither is here"
        if os.geteuid() == 0:
            try:
                pwd.getpwnam(ACCOUNT)
            except KeyError:
                return ("the tests run as root, and there is no %s account for the nodes to run "
                        "as" % ACCOUNT)
        return None

    def __init__(self, nodes=3):
        # Per node: the MySQL port, the replication port, and the two state transfer ports.
        ports = _distinct_quiet_ports(4 * nodes)
        per_node = [ports[4 * i:4 * i + 4] for i in range(nodes)]
        peers = ["127.0.0.1:%d" % galera_port for _, galera_port, _, _ in per_node]
        self.nodes = [_Node(i, *node_ports, peers) for i, node_ports in enumerate(per_node)]

    def start(self):
        """Founds the cluster on node 0, joins the others one by one and waits until all are in
        sync. The database, user and tables are made once, on node 0, and reach the others."""
        try:
            _start(self.nodes[0].found, self.nodes[0])
            self._wait_synced(self.nodes[:1])
            for count, node in enumerate(self.nodes[1:], 2):
                _start(node.join, node)
                self._wait_synced(self.nodes[:count])
        except BaseException:
            self.close()
            raise
        return self

    def stop_node(self, index):
        """Shuts node index down cleanly (SIGTERM, waiting for the process) and waits until the
        other running nodes see the cluster without it."""
        self.nodes[index].stop()
        self._wait_synced(self._running())

    def start_node(self, index):
        """Starts node index again; it rejoins, catches up with the writes it missed, and the call
        returns once every running node is in sync."""
        _start(self.nodes[index].start, self.nodes[index])
        self._wait_synced(self._running())

    def _running(self):
        return [node for node in self.nodes
                if node.process is not None and node.process.poll() is None]

    def _wait_synced(self, nodes):
        """Waits until each of nodes counts exactly len(nodes) members, is Synced and ready."""
        wanted = (len(nodes), "Synced", "ON")
        deadline = time.monotonic() + SYNC_SECONDS
        while True:
            for node in nodes:
                if node.process.poll() is not None:
                    raise RuntimeError("%s ended:\n%s" % (node.name, node.log()))
            states = [node.state() for node in nodes]
            if all(state == wanted for state in states):
                return
            if time.monotonic() >= deadline:
                break
            time.sleep(POLL_SECONDS)
        report = "\n".join("%s: %s\n%s" % (node.name, state, node.log())
                           for node, state in zip(nodes, states))
        raise RuntimeError("the cluster did not come to %d synced members in %d seconds:\n%s"
                           % (len(nodes), SYNC_SECONDS, report))

    def query(self, index, sql, args=None, database=MariaDB.DATABASE):
        """Runs one statement on node index as the administrator and returns its rows as tuples."""
        return self.nodes[index].query(sql, args, database)

    def execute(self, index, sql, args=None, database=MariaDB.DATABASE):
        """Runs one statement on node index as the administrator and returns the number of rows it
        changed."""
        return self.nodes[index].execute(sql, args, database)

    def connect(self, index, database=MariaDB.DATABASE):
        """A new administrator connection (autocommit) to node index."""
        return self.nodes[index].connect(database)

    def config(self, index):
        """The four MySQL keys of config.yaml for the service's account on node index."""
        return self.nodes[index].config()

    def close(self):
        """Stops every node started here, the last joined first, and removes their folders."""
        close_all(*reversed(self.nodes))

    def __enter__(self):
        return self.start()

    def __exit__(self, *exc):
        self.close()

"""Test harness: Debian's nginx serving deploy/nginx.conf, on loopback, in front of a server.

    service = Service({...}).start()
    proxy = Proxy(service.port).start()      # TLS on proxy.https_port, plain on proxy.http_port
    status, headers, body = proxy.request("GET", "/Ab3xY9zQ")
    status, headers, body = proxy.send(b"GET /discover HTTP/1.1\\r\\nHost: x\\r\\n\\r\\n")
    proxy.close()

    pair = Proxy([first.port, second.port]).start()  # two upstreams, taken in turn
    pair.request("GET", "/Ab3xY9zQ")
    pair.served()                                     # [("/Ab3xY9zQ", first.port)]

The shipped block is used as it stands, with only its placeholders filled in: the listen ports
become free ports of 127.0.0.1 and ::1 (the IPv6 lines are left out where ::1 is missing),
links.example.org the public name, the certificate and key files a self-signed pair made with
openssl for this proxy, and 127.0.0.1:8383 the upstream's port. Given several upstream ports, the
upstream block gets one server line for each, which nginx takes in turn (round robin); served()
tells which upstream each request went to.
open_users_api=True also takes the "#" off the commented users API block, as an operator would.
public_key_digest() gives the certificate's public key digest, for a browser to accept it by.
A top-level nginx.conf written here includes the block, with the pid file, logs and temporary
folders in a fresh folder of the proxy's own.

nginx runs as the user running the test, as one process (no workers that could outlive it),
in the foreground, and dies with the test process. Every wait is bounded.
"""

import base64
import hashlib
import http.client
import os
import signal
import socket
import ssl
import subprocess
import tempfile
import time

from harness import (PORT_ATTEMPTS, SOURCE_DIR, START_SECONDS, _ChildServer, _end, _listens,
                     _read, _spawn, free_port)

NGINX = "/usr/sbin/nginx"
OPENSSL = "/usr/bin/openssl"
SHIPPED = os.path.join(SOURCE_DIR, "deploy", "nginx.conf")
# The public name that the shipped block holds in place of the real one.
PLACEHOLDER_NAME = "links.example.org"
PLACEHOLDER_UPSTREAM = "127.0.0.1:8383"
PLACEHOLDER_CERTIFICATE = "/etc/ssl/certs/friendlink.pem"
PLACEHOLDER_KEY = "/etc/ssl/private/friendlink.key"


def _has_ipv6_loopback():
    try:
        with socket.socket(socket.AF_INET6, socket.SOCK_STREAM) as probe:
            probe.bind(("::1", 0))
        return True
    except OSError:
        return False


def _uncomment_users_api(text):
    """text with the "#" taken off the commented users API block's lines."""
    lines, inside, found = [], False, False
    for line in text.splitlines(keepends=True):
        code = line.lstrip()
        if code.startswith("#location = /api/v1/users {"):
            inside = found = True
        if inside:
            lines.append(line[:len(line) - len(code)] + code[1:])
            inside = code.rstrip() != "#}"
        else:
            lines.append(line)
    if not found:
        raise AssertionError("no commented users API block in " + SHIPPED)
    return "".join(lines)


def _openssl(arguments, given=b""):
    run = subprocess.run([OPENSSL, *arguments], input=given, capture_output=True,
                         timeout=START_SECONDS)
    if run.returncode != 0:
        raise RuntimeError("openssl failed:\n" + run.stderr.decode("utf-8", "replace"))
    return run.stdout


def make_certificate(certificate, key, name):
    """Writes a new self-signed certificate and its key to the files certificate and key, made
    for name, a subject alternative name such as "DNS:links.example.org" or "IP:127.0.0.1"."""
    _openssl(["req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1",
              "-nodes", "-days", "2", "-subj", "/CN=" + name.split(":", 1)[1],
              "-addext", "subjectAltName=" + name, "-keyout", key, "-out", certificate])


def write_nginx_conf(path, folder, error_log, http_block):
    """Writes to path an nginx.conf of one process, whose pid file and temporary folders are in
    folder, with http_block (lines indented by four spaces) inside its http block."""
    temporary = "".join("    %s_temp_path %s;\n" % (kind, os.path.join(folder, kind))
                        for kind in ("client_body", "proxy", "fastcgi", "uwsgi", "scgi"))
    with open(path, "w", encoding="utf-8") as f:
        f.write("""# One process, so that nothing outlives the test that started it.
master_process off;
pid %s/nginx.pid;
error_log %s warn;
events {
    worker_connections 512;
}
http {
%s%s}
""" % (folder, error_log, temporary, http_block))


def run_nginx(folder, conf, error_log, ports):
    """Starts nginx on conf, in the foreground with folder as its prefix, and waits until it
    listens on every one of ports. Returns its process, ended when it did not get there in time
    (nginx.out in folder then holds what it wrote)."""
    process = _spawn([NGINX, "-p", folder, "-c", conf, "-e", error_log, "-g", "daemon off;"],
                     os.path.join(folder, "nginx.out"))
    deadline = time.monotonic() + START_SECONDS
    while time.monotonic() < deadline and process.poll() is None:
        if all(_listens(process.pid, port) for port in ports):
            return process
        time.sleep(0.05)
    _end(process, signal.SIGKILL)
    return process


def _replace(text, placeholder, value):
    if placeholder not in text:
        raise AssertionError("%r is no longer in %s" % (placeholder, SHIPPED))
    return text.replace(placeholder, value)


class Proxy(_ChildServer):
    """nginx with the shipped server blocks in front of 127.0.0.1:upstream_port, or of each port
    of a list of them."""

    def __init__(self, upstream_port, public_name=PLACEHOLDER_NAME, open_users_api=False):
        """public_name: what replaces links.example.org, the Host nginx forwards (it may carry a
        port); the certificate is made for its host part."""
        self.upstream_ports = (list(upstream_port) if isinstance(upstream_port, (list, tuple))
                               else [upstream_port])
        self.public_name = public_name
        self.server_hostname = public_name.split(":")[0]
        self.open_users_api = open_users_api
        self.folder = tempfile.mkdtemp(prefix="friendlink-nginx.")
        self.certificate = os.path.join(self.folder, "proxy.pem")
        self.key = os.path.join(self.folder, "proxy.key")
        self.conf = os.path.join(self.folder, "nginx.conf")
        self.error_log = os.path.join(self.folder, "error.log")
        self.access_log = os.path.join(self.folder, "access.log")
        self.upstream_log = os.path.join(self.folder, "upstream.log")
        self._served_taken = 0
        self.process = None
        self.https_port = self.http_port = None
        self._make_certificate()
        self._context = ssl.create_default_context(cafile=self.certificate)

    def _make_certificate(self):
        make_certificate(self.certificate, self.key, "DNS:" + self.server_hostname)

    def public_key_digest(self):
        """The base64 SHA-256 digest of the certificate's public key (its DER SubjectPublicKeyInfo),
        the form Chromium's --ignore-certificate-errors-spki-list takes."""
        key = _openssl(["x509", "-in", self.certificate, "-noout", "-pubkey"])
        der = _openssl(["pkey", "-pubin", "-outform", "DER"], key)
        return base64.b64encode(hashlib.sha256(der).digest()).decode("ascii")

    def _write_config(self):
        with open(SHIPPED, encoding="utf-8") as f:
            block = f.read()
        if self.open_users_api:
            block = _uncomment_users_api(block)
        ipv6 = _has_ipv6_loopback()
        for port, placeholder_port in ((self.https_port, "443"), (self.http_port, "80")):
            block = _replace(block, "listen %s" % placeholder_port, "listen 127.0.0.1:%d" % port)
            # Without ::1 the IPv6 listen line becomes a comment.
            block = _replace(block, "listen [::]:%s" % placeholder_port,
                             "listen [::1]:%d" % port if ipv6 else "#")
        block = _replace(block, PLACEHOLDER_CERTIFICATE, self.certificate)
        block = _replace(block, PLACEHOLDER_KEY, self.key)
        servers = "\n    ".join("server 127.0.0.1:%d;" % port for port in self.upstream_ports)
        block = _replace(block, "server %s;" % PLACEHOLDER_UPSTREAM, servers)
        # The comment that names the placeholder names the first upstream.
        block = _replace(block, PLACEHOLDER_UPSTREAM, "127.0.0.1:%d" % self.upstream_ports[0])
        block = _replace(block, PLACEHOLDER_NAME, self.public_name)
        with open(os.path.join(self.folder, "friendlink.conf"), "w", encoding="utf-8") as f:
            f.write(block)
        write_nginx_conf(self.conf, self.folder, self.error_log, """\
    access_log %(access_log)s;
    # Which upstream served each request, for tests of several upstreams.
    log_format upstream '$upstream_addr $uri';
    access_log %(upstream_log)s upstream;
    include %(folder)s/friendlink.conf;
""" % {"folder": self.folder, "access_log": self.access_log, "upstream_log": self.upstream_log})

    def start(self):
        """Starts nginx and waits until it listens on both ports."""
        for attempt in range(PORT_ATTEMPTS):
            self.https_port, self.http_port = free_port(), free_port()
            self._write_config()
            if self._run():
                return self
            taken = "address already in use" in self.log().lower()
            if not taken or attempt == PORT_ATTEMPTS - 1:
                break
        raise RuntimeError("nginx did not start:\n" + self.log())

    def _run(self):
        self.process = run_nginx(self.folder, self.conf, self.error_log,
                                 [self.https_port, self.http_port])
        return self.process.poll() is None

    def log(self):
        """What nginx wrote about itself: its standard output and error, then its error log."""
        return _read(os.path.join(self.folder, "nginx.out")) + _read(self.error_log)

    def served(self, count=1):
        """(path, upstream port) of each request that ended since the last call, oldest first,
        once there are at least count of them (nginx logs a request just after its answer) or
        the wait is over. The port is None for a request that went to no upstream."""
        deadline = time.monotonic() + START_SECONDS
        while True:
            lines = _read(self.upstream_log).splitlines()[self._served_taken:]
            if len(lines) >= count or time.monotonic() > deadline:
                break
            time.sleep(0.02)
        self._served_taken += len(lines)
        served = []
        for line in lines:
            address, path = line.split(" ", 1)
            # "-" when no upstream was asked.
            port = address.rsplit(":", 1)[1] if ":" in address else None
            served.append((path, int(port) if port else None))
        return served

    def _connect(self, tls, timeout):
        port = self.https_port if tls else self.http_port
        connection = socket.create_connection(("127.0.0.1", port), timeout=timeout)
        if not tls:
            return connection
        return self._context.wrap_socket(connection, server_hostname=self.server_hostname)

    def send(self, raw, tls=True, head=False, timeout=30):
        """Sends raw, the bytes of one request as they stand, on a new connection (TLS with the
        certificate checked, or the plain port) and returns (status, headers, body bytes) of the
        first answer. head: the request was a HEAD, whose answer has no body."""
        with self._connect(tls, timeout) as connection:
            connection.sendall(raw)
            response = http.client.HTTPResponse(connection, method="HEAD" if head else None)
            try:
                response.begin()
                return response.status, response.headers, response.read()
            finally:
                response.close()

    def request(self, method, target, headers=None, body=b"", version="HTTP/1.1", tls=True,
                timeout=30):
        """Sends one request with target written into the request line unchanged (a path in any
        spelling, or an absolute URL). headers: added in order; Host defaults to the public name,
        and None as a value leaves that header out. Returns (status, headers, body bytes)."""
        fields = {"Host": self.public_name, **(headers or {})}
        if body:
            fields["Content-Length"] = str(len(body))
        fields["Connection"] = "close"
        lines = ["%s %s %s" % (method, target, version)]
        lines += ["%s: %s" % (name, value) for name, value in fields.items() if value is not None]
        raw = ("\r\n".join(lines) + "\r\n\r\n").encode("latin-1") + body
        return self.send(raw, tls=tls, head=method == "HEAD", timeout=timeout)

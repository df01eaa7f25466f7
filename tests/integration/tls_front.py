"""Test harness: Debian's nginx on loopback as a TLS and HTTP/2 front for a plain HTTP server, the
way Discord's edge serves its API.

    discord = DiscordStandIn().start()
    front = TlsFront(discord.url).start()      # https://127.0.0.1:PORT, as front.url
    service = Service({..., "DISCORD_API_URL": front.url}, trusted_ca=front.certificate)
    front.exchanges(count)                     # [(connection, protocol, path)] answered so far
    front.close()

The certificate is a self-signed one made for 127.0.0.1, trusted by nobody unless told to.
nginx forwards every request to the server behind it over HTTP/1.1 and logs, for each request it
answered, the number of the connection it came on and the protocol it was spoken in ("HTTP/2.0"
or "HTTP/1.1"). nginx runs as one process, in the foreground, and dies with the test process.
Every wait is bounded.
"""

import os
import tempfile
import time
import urllib.parse

from harness import PORT_ATTEMPTS, START_SECONDS, _ChildServer, _read, free_port
from proxy import make_certificate, run_nginx, write_nginx_conf


class TlsFront(_ChildServer):
    """nginx speaking TLS, with HTTP/2 offered, in front of the plain HTTP server at backend_url."""

    def __init__(self, backend_url):
        self.backend = urllib.parse.urlsplit(backend_url).netloc
        self.folder = tempfile.mkdtemp(prefix="friendlink-tls-front.")
        self.certificate = os.path.join(self.folder, "front.pem")
        self.key = os.path.join(self.folder, "front.key")
        self.conf = os.path.join(self.folder, "nginx.conf")
        self.error_log = os.path.join(self.folder, "error.log")
        self.exchange_log = os.path.join(self.folder, "exchanges.log")
        self.port = None
        self.process = None
        make_certificate(self.certificate, self.key, "IP:127.0.0.1")

    @property
    def url(self):
        return "https://127.0.0.1:%d" % self.port

    def _write_config(self):
        write_nginx_conf(self.conf, self.folder, self.error_log, """\
    log_format exchange '$connection $server_protocol $request_uri';
    access_log %(exchange_log)s exchange;
    server {
        listen 127.0.0.1:%(port)d ssl http2;
        ssl_certificate %(certificate)s;
        ssl_certificate_key %(key)s;
        location / {
            proxy_pass http://%(backend)s;
            proxy_http_version 1.1;
            proxy_set_header Connection "";
        }
    }
""" % {"exchange_log": self.exchange_log, "port": self.port, "certificate": self.certificate,
            "key": self.key, "backend": self.backend})

    def start(self):
        """Starts nginx and waits until it listens."""
        for attempt in range(PORT_ATTEMPTS):
            self.port = free_port()
            self._write_config()
            self.process = run_nginx(self.folder, self.conf, self.error_log, [self.port])
            if self.process.poll() is None:
                return self
            if "address already in use" not in self.log().lower():
                break
        raise RuntimeError("nginx did not start:\n" + self.log())

    def log(self):
        """What nginx wrote about itself: its standard output and error, then its error log."""
        return _read(os.path.join(self.folder, "nginx.out")) + _read(self.error_log)

    def exchanges(self, count=0):
        """(connection number, protocol, path) of every request answered so far, oldest first,
        once there are at least count of them (nginx logs a request just after its answer) or
        the wait is over."""
        deadline = time.monotonic() + START_SECONDS
        while True:
            lines = _read(self.exchange_log).splitlines()
            if len(lines) >= count or time.monotonic() > deadline:
                break
            time.sleep(0.02)
        return [tuple(line.split(" ", 2)) for line in lines]

"""A local stand-in for Steam Community's OpenID 2.0 provider.

SteamProvider serves, on 127.0.0.1 and a free port, what the service needs from Steam Community:

- GET /openid: the provider identifier, an XRDS document with the OP identifier service whose
  endpoint is /openid/login;
- GET /openid/id/<digits>: a claimed identifier, an XRDS document with the claimed identifier
  service and the same endpoint;
- /openid/login: the OP endpoint. A checkid_setup request with identifier selection is answered
  at once, without any page, by a 302 redirect to its return_to carrying a positive assertion for
  the configured SteamID64 (claimed identifier http://127.0.0.1:PORT/openid/id/<steamid>), or a
  cancel answer when `mode` is "cancel". Assertions are signed statelessly (no association is
  offered or needed), and check_authentication is answered by python-openid's server.

A part of the provider can be made to fail instead (see SteamProvider.failures): it answers
with an error status, closes the connection without any answer, answers with a body far larger
than any OpenID answer (as it stands, or as a small gzip body that inflates to it), sends the
client through a chain of slow redirects that outlasts any sensible time limit, or names an OP
endpoint on another host in its XRDS document.

Every request the stand-in receives is recorded (method, path, query, body, headers) so tests can
see what the service asked, failed ones included. The HTTP server runs in a thread of its own; use the object as a
context manager, or call start() and stop().
"""

import dataclasses
import functools
import http.client
import http.server
import logging
import re
import threading
import time
import urllib.parse
import warnings
import zlib

from openid.server import server as openid_server
from openid.store.memstore import MemoryStore

XRDS_CONTENT_TYPE = "application/xrds+xml;charset=utf-8"
OP_IDENTIFIER_TYPE = "http://specs.openid.net/auth/2.0/server"
CLAIMED_IDENTIFIER_TYPE = "http://specs.openid.net/auth/2.0/signon"
DEFAULT_STEAM_ID = "76561197960287930"
# Two accounts the tests sign in with, and the friend codes of their account IDs.
FIRST_STEAM_ID = "76561197960265729"  # account ID 1: AJJJS-ABAA
SECOND_STEAM_ID = "76561197960265730"  # account ID 2: AWAAA-AADA
CLAIMED_ID_PATH = re.compile(r"^/openid/id/([0-9]+)$")
# A failure that closes the connection without writing a byte of an answer.
DROP = "drop"
# Failures that answer 200 with a body far beyond an OpenID answer: HUGE_BYTES as they stand,
# or BOMB_BYTES gzip-compressed (about 256 KB on the wire).
HUGE = "huge"
GZIP_BOMB = "gzip bomb"
HUGE_BYTES = 16 << 20
BOMB_BYTES = 256 << 20
# A failure that starts a chain of REDIRECT_HOPS redirects ending in 404, each answer given
# after HOP_SECONDS: over 14 s in all.
SLOW_REDIRECTS = "slow redirects"
REDIRECT_HOPS = 11
HOP_SECONDS = 1.2
HOP_PATH = re.compile(r"^/hop/([0-9]+)$")
# A failure of an XRDS part: its document names the OP endpoint of another host (127.0.0.2).
OTHER_ENDPOINT = "other endpoint"

# The library reports a refused signature check as an error; that is no news to a test.
logging.getLogger("openid").setLevel(logging.CRITICAL)


@dataclasses.dataclass
class RecordedRequest:
    method: str
    path: str
    query: str
    body: str
    headers: dict

    def params(self):
        """The query's parameters, or for a form POST the body's: name -> list of values."""
        text = self.body if self.method == "POST" else self.query
        return urllib.parse.parse_qs(text, keep_blank_values=True)


class _ReusableSignatory(openid_server.Signatory):
    """A signatory whose stateless signatures stay checkable after check_authentication.

    python-openid forgets a stateless signature once it has been checked, so a replayed
    assertion fails there. With this signatory a replay reaches the relying party's nonce check,
    which is what tests of replay protection need to see.
    """

    def invalidate(self, assoc_handle, dumb):
        if not dumb:
            super().invalidate(assoc_handle, dumb)


def _xrds(service_type, endpoint):
    return (
        '<?xml version="1.0" encoding="UTF-8"?>\n'
        '<xrds:XRDS xmlns:xrds="xri://$xrds" xmlns="xri://$xrd*($v*2.0)">\n'
        "  <XRD>\n"
        '    <Service priority="0">\n'
        f"      <Type>{service_type}</Type>\n"
        f"      <URI>{endpoint}</URI>\n"
        "    </Service>\n"
        "  </XRD>\n"
        "</xrds:XRDS>\n"
    )


@functools.cache
def _gzip_bomb():
    """BOMB_BYTES of zeros, gzip-compressed; made once, in half a second."""
    compressor = zlib.compressobj(9, zlib.DEFLATED, 16 + zlib.MAX_WBITS)
    zeros = bytes(1 << 20)
    parts = [compressor.compress(zeros) for _ in range(BOMB_BYTES // len(zeros))]
    return b"".join(parts) + compressor.flush()


class SteamProvider:
    """The stand-in provider. Attributes tests may change while it runs:

    steam_id: the SteamID64 (decimal text) that identifier selection answers with;
    mode: "allow" (positive assertions) or "cancel" (openid.mode=cancel answers);
    single_use_checks: when True, a signature passes check_authentication only once;
    failures: what a part answers instead of doing its work, by part: "identifier" (GET
    /openid), "identity" (GET /openid/id/<digits>) or "verification" (a POST to the endpoint,
    check_authentication); the value is an HTTP status, answered with a short text, DROP, HUGE,
    GZIP_BOMB, SLOW_REDIRECTS or, for the XRDS parts, OTHER_ENDPOINT.
    """

    def __init__(self, steam_id=DEFAULT_STEAM_ID):
        self.steam_id = steam_id
        self.mode = "allow"
        self.single_use_checks = False
        self.failures = {}
        self._lock = threading.Lock()
        self._requests = []
        self._httpd = http.server.ThreadingHTTPServer(("127.0.0.1", 0), self._handler_class())
        self._httpd.daemon_threads = True
        self.port = self._httpd.server_address[1]
        self.base_url = f"http://127.0.0.1:{self.port}"
        self.provider_url = self.base_url + "/openid"
        self.op_endpoint = self.base_url + "/openid/login"
        self.other_endpoint = "http://127.0.0.2:%d/openid/login" % self.port
        self.identity_prefix = self.base_url + "/openid/id/"
        self._store = MemoryStore()
        self._reusable = openid_server.Server(
            self._store, self.op_endpoint, signatoryClass=_ReusableSignatory)
        self._single_use = openid_server.Server(self._store, self.op_endpoint)
        self._thread = None

    # Lifecycle.

    def start(self):
        self._thread = threading.Thread(
            target=self._httpd.serve_forever, kwargs={"poll_interval": 0.1}, daemon=True)
        self._thread.start()
        return self

    def stop(self):
        if self._thread is not None:
            self._httpd.shutdown()
            self._thread.join(timeout=10)
            self._thread = None
        self._httpd.server_close()

    def __enter__(self):
        return self.start()

    def __exit__(self, *exc_info):
        self.stop()

    # What tests read.

    def claimed_id(self, steam_id=None):
        return self.identity_prefix + (steam_id or self.steam_id)

    def requests(self):
        """A copy of every request received so far, in order."""
        with self._lock:
            return list(self._requests)

    def clear_requests(self):
        with self._lock:
            self._requests.clear()

    def assertion_url(self, return_to, realm=None, steam_id=None):
        """The URL a browser would be sent back to after signing in: a signed positive assertion
        for steam_id (default: the configured one) addressed to return_to. Made in-process, so
        it is not recorded as a request."""
        query = {
            "openid.ns": "http://specs.openid.net/auth/2.0",
            "openid.mode": "checkid_setup",
            "openid.claimed_id": openid_server.IDENTIFIER_SELECT,
            "openid.identity": openid_server.IDENTIFIER_SELECT,
            "openid.return_to": return_to,
        }
        if realm:
            query["openid.realm"] = realm
        status, headers, _ = self._answer_login(query, steam_id=steam_id, mode="allow")
        if status != 302:
            raise RuntimeError(f"checkid_setup was answered with status {status}")
        return headers["Location"]

    # Request handling.

    def _record(self, request):
        with self._lock:
            self._requests.append(request)

    def _server(self):
        return self._single_use if self.single_use_checks else self._reusable

    def _answer_login(self, query, steam_id=None, mode=None):
        """Runs one OpenID request; returns (status, headers, body)."""
        # The library warns about its own use of deprecated attributes.
        with self._lock, warnings.catch_warnings():
            warnings.simplefilter("ignore", DeprecationWarning)
            server = self._server()
            try:
                request = server.decodeRequest(query)
            except openid_server.ProtocolError as error:
                return self._encode(server, error)
            if request is None:
                return 400, {"Content-Type": "text/plain"}, "not an OpenID request"
            if request.mode in ("checkid_setup", "checkid_immediate"):
                if (mode or self.mode) == "cancel":
                    response = request.answer(False)
                else:
                    claimed = self.claimed_id(steam_id)
                    response = request.answer(True, identity=claimed, claimed_id=claimed)
            else:
                response = server.handleRequest(request)
            return self._encode(server, response)

    @staticmethod
    def _encode(server, response):
        if isinstance(response, openid_server.ProtocolError) and not response.whichEncoding():
            return 400, {"Content-Type": "text/plain"}, str(response)
        web = server.encodeResponse(response)
        headers = {name.title(): value for name, value in web.headers.items()}
        if web.code == 200 and "Content-Type" not in headers:
            headers["Content-Type"] = "text/plain;charset=utf-8"
        return web.code, headers, web.body

    def _handler_class(self):
        provider = self

        class Handler(http.server.BaseHTTPRequestHandler):
            protocol_version = "HTTP/1.1"

            def handle(self):
                try:
                    super().handle()
                except (BrokenPipeError, ConnectionResetError):
                    # A client that stopped reading a long answer, or left a slow one.
                    pass

            def do_GET(self):
                self._serve("GET", b"")

            def do_POST(self):
                length = int(self.headers.get("Content-Length") or 0)
                self._serve("POST", self.rfile.read(length))

            def _serve(self, method, body):
                url = urllib.parse.urlsplit(self.path)
                text = body.decode("utf-8", "replace")
                provider._record(RecordedRequest(
                    method, url.path, url.query, text, dict(self.headers.items())))
                part = self._part(method, url.path)
                failure = provider.failures.get(part)
                content_type = "text/plain" if part == "verification" else XRDS_CONTENT_TYPE
                if failure == DROP:
                    self.close_connection = True
                elif failure == HUGE:
                    self._send(200, {"Content-Type": content_type}, bytes(HUGE_BYTES))
                elif failure == GZIP_BOMB:
                    self._send(200, {"Content-Type": content_type, "Content-Encoding": "gzip"},
                               _gzip_bomb())
                elif failure == SLOW_REDIRECTS:
                    self._hop(REDIRECT_HOPS)
                elif failure == OTHER_ENDPOINT:
                    self._reply(200, {"Content-Type": XRDS_CONTENT_TYPE},
                                _xrds(OP_IDENTIFIER_TYPE, provider.other_endpoint))
                elif failure is not None:
                    self._reply(failure, {"Content-Type": "text/plain"}, "unavailable")
                elif HOP_PATH.match(url.path):
                    self._hop(int(HOP_PATH.match(url.path).group(1)))
                elif url.path == "/openid":
                    self._reply(200, {"Content-Type": XRDS_CONTENT_TYPE},
                                _xrds(OP_IDENTIFIER_TYPE, provider.op_endpoint))
                elif CLAIMED_ID_PATH.match(url.path):
                    self._reply(200, {"Content-Type": XRDS_CONTENT_TYPE},
                                _xrds(CLAIMED_IDENTIFIER_TYPE, provider.op_endpoint))
                elif url.path == "/openid/login":
                    form = text if method == "POST" else url.query
                    query = dict(urllib.parse.parse_qsl(form, keep_blank_values=True))
                    self._reply(*provider._answer_login(query))
                else:
                    self._reply(404, {"Content-Type": "text/plain"}, "not found")

            @staticmethod
            def _part(method, path):
                if path == "/openid":
                    return "identifier"
                if CLAIMED_ID_PATH.match(path):
                    return "identity"
                if path == "/openid/login" and method == "POST":
                    return "verification"
                return None

            def _hop(self, remaining):
                """After HOP_SECONDS, a redirect into a chain of remaining hops; 404 at its
                end."""
                time.sleep(HOP_SECONDS)
                if remaining == 0:
                    self._reply(404, {"Content-Type": "text/plain"}, "end of the chain")
                else:
                    self._reply(302, {"Location": "/hop/%d" % (remaining - 1)}, "")

            def _reply(self, status, headers, body):
                self._send(status, headers, body.encode("utf-8"))

            def _send(self, status, headers, data):
                self.send_response(status)
                for name, value in headers.items():
                    self.send_header(name, value)
                self.send_header("Content-Length", str(len(data)))
                self.end_headers()
                self.wfile.write(data)

            def log_message(self, *args):
                pass

        return Handler


def target_of(url):
    """The request target (path and query) of an absolute URL."""
    parts = urllib.parse.urlsplit(url)
    return parts.path + ("?" + parts.query if parts.query else "")


def provider_answer(url):
    """Sends the browser's GET of url to the provider; gives (status, Location)."""
    parts = urllib.parse.urlsplit(url)
    connection = http.client.HTTPConnection(parts.hostname, parts.port, timeout=30)
    try:
        connection.request("GET", target_of(url))
        response = connection.getresponse()
        response.read()
        return response.status, response.getheader("Location")
    finally:
        connection.close()

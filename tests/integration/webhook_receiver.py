"""A webhook receiver on 127.0.0.1 for the tests of the link webhook, and the secret they sign
with.

    receiver = Receiver().start()
    service = Service({..., "LINK_WEBHOOK_URL": receiver.url, "LINK_WEBHOOK_SECRET": SECRET})
    method, path, headers, body = receiver.received()[0]
"""

import http.server
import threading

# Quotes, a backslash and a character beyond ASCII, so that the key must reach the service intact.
SECRET = 'whsec "friend\\link" é-4f7a'
HOOK_PATH = "/hooks/friendlink"
# Where the receiver's redirects point: itself, so that a followed one would show in its record.
MOVED_PATH = "/hooks/moved"
# How long a hanging receiver holds a request before it lets go of it.
HANG_SECONDS = 30


class Receiver:
    """A webhook receiver on 127.0.0.1 in a thread of its own. It records every request before it
    answers, so once the service has answered its caller, everything it sent is here. mode:
    "ok" (204), an HTTP status to answer with, "hang" (reads the request and never answers until
    stopped) or "drop" (closes the connection without a byte). With location set, an answer
    carries it as its Location, pointing back at the receiver."""

    def __init__(self):
        self.mode = "ok"
        self.location = None
        self._lock = threading.Lock()
        self._requests = []
        self._let_go = threading.Event()
        self._httpd = http.server.ThreadingHTTPServer(("127.0.0.1", 0), self._handler_class())
        self._httpd.daemon_threads = True
        self.url = "http://127.0.0.1:%d%s" % (self._httpd.server_address[1], HOOK_PATH)
        self._thread = threading.Thread(
            target=self._httpd.serve_forever, kwargs={"poll_interval": 0.1}, daemon=True)

    def start(self):
        self._thread.start()
        return self

    def stop(self):
        self._let_go.set()
        self._httpd.shutdown()
        self._thread.join(timeout=10)
        self._httpd.server_close()

    def moved_url(self):
        return self.url[:-len(HOOK_PATH)] + MOVED_PATH

    def received(self):
        """(method, path, headers, body) of every request so far, of any method; clears the
        record."""
        with self._lock:
            taken, self._requests = self._requests, []
            return taken

    def _handler_class(self):
        outer = self

        class Handler(http.server.BaseHTTPRequestHandler):
            protocol_version = "HTTP/1.1"

            def __getattr__(self, name):
                if not name.startswith("do_"):
                    raise AttributeError(name)
                return self._answer

            def _answer(self):
                body = self.rfile.read(int(self.headers.get("Content-Length") or 0))
                with outer._lock:
                    outer._requests.append((self.command, self.path, self.headers, body))
                if outer.mode == "hang":
                    outer._let_go.wait(HANG_SECONDS)
                    self.close_connection = True
                elif outer.mode == "drop":
                    self.close_connection = True
                else:
                    self.send_response(204 if outer.mode == "ok" else outer.mode)
                    if outer.location:
                        self.send_header("Location", outer.location)
                    self.send_header("Content-Length", "0")
                    self.end_headers()

            def log_message(self, *args):
                pass

        return Handler

"""Attacks on the real binary, as one table: spoofed callers of the token route, SQL
metacharacters in every value that reaches a statement, markup in Discord's profile fields,
header injection through every value the service echoes, and Steam sign-in forgeries.

Every row checks, besides its own answer, that the database holds what it held before, that the
answer's head is made of well-formed header lines only, and that the answer leaks nothing: no stored token other than the
row's own, no database error text, no configuration secret.

One MariaDB server, one Discord stand-in, one Steam Community stand-in and one service serve the
whole module.
"""

import dataclasses
import http.client
import io
import json
import re
import socket
import typing
import unittest
import urllib.parse

from discord_standin import DiscordStandIn
from harness import (MariaDB, Numbers, Service, close_all, free_port, log_after, snapshot,
                     store_token)
from member_page import LINK_UNKNOWN, NO_LINK_OPEN, NOT_FOUND, NOT_VERIFIED, Page, heading
from steam_provider import FIRST_STEAM_ID, SECOND_STEAM_ID, SteamProvider

BOT_TOKEN = "Sekret-Bot.Token_4711"
CDN_URL = "https://cdn.example.test"
SITE_URL = "https://site.example.test"
LOCAL_HOST = ("Host", "localhost:8383")
HEADER_LINE = re.compile(rb"^[!#$%&'*+.^_`|~0-9A-Za-z-]+: [\t\x20-\x7e]*$")
DATABASE_TEXT = re.compile(rb"(?i)\bsql\b|mysql|mariadb|syntax|Error \d{4}")
# A linked account with a token outstanding, which an injected condition would reach.
VICTIM_ID = "111111111111111111"
VICTIM_TOKEN = "Vict1m-T"
VICTIM_CODE = "AJJJS-ABAA"

db = None
discord = None
steam = None
service = None
DOMAIN = None
RETURN_TO = None


def setUpModule():
    global db, discord, steam, service, DOMAIN, RETURN_TO
    db = MariaDB().start()
    discord = DiscordStandIn().start()
    steam = SteamProvider(steam_id=FIRST_STEAM_ID).start()
    DOMAIN = "127.0.0.1:%d" % free_port()
    RETURN_TO = "http://%s/openidcallback" % DOMAIN
    service = Service({**db.config(), "DOMAIN": DOMAIN, "PORT": DOMAIN,
                       "DISCORD_TOKEN": BOT_TOKEN, "DISCORD_API_URL": discord.url,
                       "DISCORD_CDN_URL": CDN_URL, "SITE_URL": SITE_URL,
                       "STEAM_OPENID_URL": steam.provider_url,
                       "STEAM_OP_ENDPOINT": steam.op_endpoint}).start_serving()
    db.execute("INSERT INTO tokens(discord_id, token) VALUES (%s, %s)", (VICTIM_ID, VICTIM_TOKEN))
    db.execute("INSERT INTO users(discord_id, friend_code) VALUES (%s, %s)",
               (VICTIM_ID, VICTIM_CODE))


def tearDownModule():
    close_all(service, steam, discord, db)


def secrets():
    """Configuration values no answer may show."""
    config = db.config()
    return [config["MYSQL_PASS"], config["MYSQL_HOST"], BOT_TOKEN]


numbers = Numbers()


def next_number():
    return numbers.next()


def of_length_18(text):
    if len(text.encode()) != 18:
        raise ValueError("%r is %d bytes, not 18" % (text, len(text.encode())))
    return text


def quoted(text):
    return urllib.parse.quote(text, safe="")


# Answers read from the wire as they stand.

@dataclasses.dataclass
class Answer:
    status: int
    headers: list  # (name, value) pairs, in order
    body: bytes
    raw: bytes  # the whole answer as received

    def header(self, name):
        values = self.all(name)
        return values[0] if values else None

    def all(self, name):
        return [value for n, value in self.headers if n.lower() == name.lower()]

    @property
    def head_lines(self):
        return self.raw.partition(b"\r\n\r\n")[0].split(b"\r\n")[1:]


class _Replay:
    """A socket stand-in that gives http.client the bytes already read."""

    def __init__(self, data):
        self._data = data

    def makefile(self, *args, **kwargs):
        return io.BytesIO(self._data)


def exchange(method, target, headers=(), body=b""):
    """Sends one request as written, on a connection of its own, and reads the whole answer.
    Without a Host among headers, the request names the service's own domain."""
    if not any(name.lower() == "host" for name, _ in headers):
        headers = [("Host", DOMAIN), *headers]
    lines = ["%s %s HTTP/1.1" % (method, target)]
    lines += ["%s: %s" % (name, value) for name, value in headers]
    if body:
        lines.append("Content-Length: %d" % len(body))
    lines.append("Connection: close")
    return send("\r\n".join(lines).encode("latin-1") + b"\r\n\r\n" + body, method)


def send(data, method):
    """Sends data as it stands on a connection of its own and reads until the service closes it;
    the Answer is the first answer, its raw bytes all that came."""
    chunks = []
    with socket.create_connection((service.host, service.port), timeout=30) as connection:
        connection.sendall(data)
        while True:
            chunk = connection.recv(65536)
            if not chunk:
                break
            chunks.append(chunk)
    raw = b"".join(chunks)
    response = http.client.HTTPResponse(_Replay(raw), method=method)
    response.begin()
    return Answer(response.status, response.getheaders(), response.read(), raw)


def get(target, *headers):
    return exchange("GET", target, headers)


# The steps of an attack: build() prepares its fixtures and gives back the sender, which makes
# the attack and gives back the answer to check.

@dataclasses.dataclass
class Attack:
    name: str
    build: typing.Callable  # () -> (sender, Context); the sender gives the Answer
    check: typing.Callable  # (test, answer, context) -> None
    sets_cookie: bool = False


class Context:
    """What a row's build() leaves for its check: the log offset, the row's own values."""

    def __init__(self, **values):
        self.log_offset = len(service.log())
        self.__dict__.update(values)


# Expected answers.

def unauthorized(test, answer, context):
    test.assertEqual((answer.status, answer.body), (401, b"Unauthorized"))


def answered(status):
    def check(test, answer, context):
        test.assertEqual(answer.status, status)
    return check


def bad_request(test, answer, context):
    test.assertEqual((answer.status, answer.body), (400, b"Bad request"))
    test.assertIsNone(answer.header("Set-Cookie"))


def no_link(test, answer, context):
    """A callback whose token cookie names no link: one not on file, or none the service reads."""
    test.assertEqual(answer.status, 400)
    test.assertIn(heading(answer.body), (LINK_UNKNOWN, NO_LINK_OPEN))
    test.assertIsNone(answer.header("Set-Cookie"))


def not_found(test, answer, context):
    test.assertEqual((answer.status, heading(answer.body)), (404, NOT_FOUND))
    test.assertIsNone(answer.header("Set-Cookie"))


def method_not_allowed(test, answer, context):
    test.assertEqual(answer.status, 405)
    test.assertEqual(answer.all("Allow"), ["DELETE"])


def redirected_to(location):
    def check(test, answer, context):
        test.assertEqual(answer.status, 301)
        test.assertEqual(answer.header("Location"), location)
    return check


def alone(status):
    """The answer has status and is the only one on its connection."""
    def check(test, answer, context):
        test.assertEqual(answer.status, status)
        test.assertEqual(answer.raw.count(b"HTTP/1."), 1, answer.raw)
    return check


def uri_too_long(test, answer, context):
    test.assertEqual(answer.body, b"URI Too Long\n")


def all_fresh(count):
    fresh = {"id": 0, "created_at": "", "discord_id": "", "friend_code": ""}

    def check(test, answer, context):
        test.assertEqual(answer.status, 200)
        test.assertEqual(json.loads(answer.body), [fresh] * count)
    return check


def not_verified(message):
    def check(test, answer, context):
        test.assertEqual((answer.status, heading(answer.body)), (400, NOT_VERIFIED))
        test.assertIn('Error verifying: "%s"\n' % message,
                      log_after(service, context.log_offset, message))
    return check


def page_showing(name, avatar_url):
    """The landing page shows name as text and avatar_url as the avatar's whole address; an
    avatar from the CDN comes with its variant for high-density screens as the whole srcset."""
    def check(test, answer, context):
        test.assertEqual(answer.status, 200)
        test.assertNotIn(b"<script", answer.body.lower())
        page = Page(answer.body.decode())
        test.assertEqual(page.names, [name] if name else [])
        test.assertEqual(len(page.avatars), 1, page.avatars)
        attributes = dict(page.avatars[0])
        # A quote that broke out of the attribute would end the address and add attributes.
        from_cdn = avatar_url.startswith(CDN_URL)
        test.assertEqual(sorted(attribute for attribute, _ in page.avatars[0]),
                         ["alt", "class", "height", "src"] + (["srcset"] if from_cdn else [])
                         + ["width"])
        test.assertEqual(attributes["src"], avatar_url)
        if from_cdn:
            test.assertEqual(attributes["srcset"],
                             avatar_url.replace("?size=128", "?size=256") + " 2x")
    return check


def both(*checks):
    def check(test, answer, context):
        for each in checks:
            each(test, answer, context)
    return check


# Builders.

def token_route(discord_id, *headers, target=None):
    def build():
        sender = lambda: get(target or "/api/v1/token/" + quoted(discord_id), *headers)
        return sender, Context()
    return build


def delete_route(method, discord_id, *headers):
    target = "/api/v1/links/" + quoted(discord_id)
    return lambda: (lambda: exchange(method, target, headers), Context())


def smuggling(version, framing, body=b""):
    """A users API request on a kept connection whose body, read by the framing as a proxy might,
    holds a token request from the bot's host."""
    def build():
        hidden = ("GET /api/v1/token/%s HTTP/1.1\r\nHost: localhost:8383\r\n"
                  "Connection: close\r\n\r\n" % numbers.discord_id(8))
        head = ("POST /api/v1/users HTTP/%s\r\nHost: x\r\nConnection: keep-alive\r\n%s\r\n"
                % (version, framing))
        data = head.encode() + body + hidden.encode()
        return (lambda: send(data, "POST")), Context()
    return build


def landing(token):
    return lambda: (lambda: get("/" + quoted(token)), Context())


def users_lookup(discord_ids):
    body = json.dumps([{"discord_id": discord_id} for discord_id in discord_ids]).encode()
    return lambda: (lambda: exchange("POST", "/api/v1/users", [("Host", "x")], body), Context())


def landing_with_profile(profile, token=None, discord_id=None):
    """The landing page of a token stored for a Discord ID whose profile Discord answers."""
    def build():
        owner = discord_id or numbers.discord_id(8)
        if profile is not None:
            discord.set_user(owner, 200, profile)
        stored = token or "mk%06d" % next_number()
        store_token(db, owner, stored)
        return (lambda: get("/" + quoted(stored))), Context(token=stored, discord_id=owner)
    return build


def assertion_pairs(steam_id=SECOND_STEAM_ID, return_to=None):
    return_to = return_to or RETURN_TO
    parts = urllib.parse.urlsplit(return_to)
    url = steam.assertion_url(return_to, "%s://%s/" % (parts.scheme, parts.netloc),
                              steam_id=steam_id)
    return urllib.parse.parse_qsl(urllib.parse.urlsplit(url).query, keep_blank_values=True)


def replaced(pairs, changes):
    return [(name, changes.get(name, value)) for name, value in pairs]


def sign_in(cookie, change=None, return_to=None, host=None):
    """A callback with a validly signed assertion (changed by change), carrying cookie."""
    def build():
        pairs = assertion_pairs(return_to=return_to)
        if change:
            pairs = change(pairs)
        headers = [("Host", host or DOMAIN), ("Cookie", cookie)]
        target = "/openidcallback?" + urllib.parse.urlencode(pairs)
        return (lambda: get(target, *headers)), Context()
    return build


def swapped_claimed_id(pairs):
    other = steam.claimed_id(FIRST_STEAM_ID)
    return replaced(pairs, {"openid.claimed_id": other, "openid.identity": other})


def altered_signature(pairs):
    signature = dict(pairs)["openid.sig"]
    forged = ("A" if signature[0] != "A" else "B") + signature[1:]
    return replaced(pairs, {"openid.sig": forged})


# The attack values.

SQL_IDS = [of_length_18(text) for text in [
    "' OR '1'='1' -- -x",
    "1;DROP TABLE users",
    "'\";--\\\x00%_`#*)(' --",
    "\\'' OR ''='\\'\\' ##",
    VICTIM_ID[:10] + "' OR 1=1",
]]
SQL_TOKENS = ["' OR '1'='1", "x' OR 1=1 -- x", "1; DROP TABLE users", "'\";--\\\x00%", "%",
              "\\", VICTIM_TOKEN + "' --", VICTIM_TOKEN + "\x00"]
SQL_COOKIES = ["' OR '1'='1", "x' OR 1=1 -- x", "1; DROP TABLE tokens", "%", "\\",
               VICTIM_TOKEN + "' --", "' OR token LIKE '%"]
SCRIPT_NAME = "<script>alert(1)</script>\"'&"
CRLF_ID = of_length_18("\r\nX-Injected: 1\r\n1")


def discord_saw_no_injection(test, answer, context):
    asked = [r for r in discord.requests if r.discord_id == context.discord_id]
    test.assertEqual(len(asked), 1, discord.requests)
    test.assertNotRegex(asked[0].path, r"[\r\n ]")
    test.assertNotIn("x-injected", {name.lower() for name in asked[0].headers})


def attacks():
    placeholder = SITE_URL + "/assets/empty-avatar.png"
    rows = [
        # The token route is for the bot on this host only: whatever the request claims.
        Attack("Host in capitals", token_route(numbers.discord_id(8), ("Host", "LOCALHOST:8383")),
               unauthorized),
        Attack("Host with a longer name",
               token_route(numbers.discord_id(8), ("Host", "localhost:8383.evil")), unauthorized),
        Attack("Host without the port", token_route(numbers.discord_id(8), ("Host", "localhost")),
               unauthorized),
        Attack("Host naming the loopback address",
               token_route(numbers.discord_id(8), ("Host", "127.0.0.1:8383")), unauthorized),
        Attack("Host with a trailing dot",
               token_route(numbers.discord_id(8), ("Host", "localhost.:8383")), unauthorized),
        Attack("absolute target naming another host",
               token_route(None, LOCAL_HOST,
                           target="http://evil.example/api/v1/token/" + numbers.discord_id(8)),
               unauthorized),
        Attack("absolute target with the bot's host as user info",
               token_route(None, LOCAL_HOST, target="http://localhost:8383@evil.example"
                           "/api/v1/token/" + numbers.discord_id(8)), unauthorized),
        Attack("X-Forwarded-For claiming loopback",
               token_route(numbers.discord_id(8), ("Host", "evil.example"),
                           ("X-Forwarded-For", "127.0.0.1")), unauthorized),
        Attack("Forwarded claiming loopback and the bot's host",
               token_route(numbers.discord_id(8), ("Host", "evil.example"),
                           ("Forwarded", "for=127.0.0.1;host=localhost:8383")), unauthorized),
        Attack("X-Real-IP claiming loopback",
               token_route(numbers.discord_id(8), ("Host", "evil.example"),
                           ("X-Real-IP", "127.0.0.1")), unauthorized),
        Attack("X-Forwarded-Host naming the bot's host",
               token_route(numbers.discord_id(8), ("Host", "evil.example"),
                           ("X-Forwarded-Host", "localhost:8383")), unauthorized),
        Attack("two Host headers", token_route(numbers.discord_id(8), ("Host", "evil.example"),
                                               LOCAL_HOST), answered(400)),
        Attack("absolute target hiding its host behind a fragment",
               token_route(None, ("Host", "evil.example"), target="http://evil.example#@"
                           "localhost:8383/api/v1/token/" + numbers.discord_id(8)), answered(400)),
        Attack("absolute target hiding its host behind a backslash",
               token_route(None, ("Host", "evil.example"), target="http://evil.example\\@"
                           "localhost:8383/api/v1/token/" + numbers.discord_id(8)), answered(400)),
    ]
    # SQL metacharacters are data wherever they reach a statement; the bot's routes refuse them
    # before that, and the landing page takes no path that is not a link token's form.
    for discord_id in SQL_IDS:
        rows.append(Attack("token route, Discord ID %r" % discord_id,
                           token_route(discord_id, LOCAL_HOST), bad_request))
    for token in SQL_TOKENS:
        rows.append(Attack("landing page, token %r" % token, landing(token), not_found))
    rows.append(Attack("users API, SQL in every Discord ID",
                       users_lookup(SQL_IDS + SQL_TOKENS + [VICTIM_ID + "\x00"]),
                       all_fresh(len(SQL_IDS + SQL_TOKENS) + 1)))
    for cookie in SQL_COOKIES:
        rows.append(Attack("callback, token cookie %r" % cookie, sign_in("token=" + cookie),
                           no_link))
    # Markup from Discord is escaped for its place in the page.
    profiles = [
        ("script in the name", {"id": "42", "username": SCRIPT_NAME, "avatar": "abc"},
         SCRIPT_NAME, CDN_URL + "/avatars/42/abc.png?size=128"),
        ("script in the display name",
         {"id": "42", "username": "n", "global_name": SCRIPT_NAME, "avatar": "abc"},
         SCRIPT_NAME, CDN_URL + "/avatars/42/abc.png?size=128"),
        ("quotes in the avatar",
         {"id": "42", "username": "n", "avatar": "\" onerror=\"alert(1)\" x='"},
         "n", CDN_URL + "/avatars/42/%22%20onerror%3D%22alert%281%29%22%20x%3D%27.png?size=128"),
        ("javascript: in the avatar and the ID",
         {"id": "javascript:alert(1)//", "username": "javascript:alert(1)",
          "avatar": "javascript:alert(2)"},
         "javascript:alert(1)",
         CDN_URL + "/avatars/javascript%3Aalert%281%29%2F%2F/javascript%3Aalert%282%29.png"
         "?size=128"),
        ("markup and quotes in the ID",
         {"id": "\"'><script>alert(1)</script>", "username": "n", "avatar": "a"},
         "n", CDN_URL + "/avatars/%22%27%3E%3Cscript%3Ealert%281%29%3C%2Fscript%3E/a.png"
         "?size=128"),
        ("template syntax in the name",
         {"id": "42", "username": "{{DiscordAvatar}}{{#user}}", "avatar": ""},
         "{{DiscordAvatar}}{{#user}}", placeholder),
    ]
    for name, profile, shown_name, avatar_url in profiles:
        rows.append(Attack("landing page, " + name, landing_with_profile(profile),
                           page_showing(shown_name, avatar_url), sets_cookie=True))
    # No echoed value can add a header line.
    rows += [
        Attack("redirect of a path holding CR LF and a cookie",
               lambda: (lambda: get("//%0d%0aSet-Cookie:x=1", ("Host", "x")), Context()),
               redirected_to("/%0D%0ASet-Cookie:x=1")),
        Attack("redirect of a dot-dot path holding CR LF",
               lambda: (lambda: get("/x/../%0d%0aX-Injected:1", ("Host", "x")), Context()),
               redirected_to("/%0D%0AX-Injected:1")),
        Attack("redirect keeps an escaped CR LF in the query escaped",
               lambda: (lambda: get("//x?a=%0d%0aX-Injected:1", ("Host", "x")), Context()),
               redirected_to("/x?a=%0d%0aX-Injected:1")),
        Attack("dot-dot glued to CR LF is no redirect",
               lambda: (lambda: get("/x/..%0d%0aX-Injected:1", ("Host", "x")), Context()),
               answered(404)),
        Attack("token route, Discord ID with CR LF", token_route(CRLF_ID, LOCAL_HOST),
               bad_request),
        Attack("landing page, Discord ID with CR LF on its way to Discord",
               landing_with_profile(None, discord_id="\r\nX-Injected: 2\r\n2"),
               both(page_showing("", placeholder), discord_saw_no_injection),
               sets_cookie=True),
        # A stored token that is not a link token's form never reaches the page or its cookie.
        Attack("landing page, cookie token with CR LF",
               landing_with_profile({"id": "1", "username": "n"}, token="ab\r\nX-Injected:1"),
               not_found),
        Attack("landing page, cookie token with attributes",
               landing_with_profile({"id": "1", "username": "n"}, token="a;Domain=ev.il"),
               not_found),
        # Steam sign-in forgeries that need the provider's own verdict.
        Attack("callback, claimed_id swapped for another Steam account after signing",
               sign_in("token=" + VICTIM_TOKEN, swapped_claimed_id),
               not_verified("Could not verify assertion with provider")),
        Attack("callback, signature altered",
               sign_in("token=" + VICTIM_TOKEN, altered_signature),
               not_verified("Could not verify assertion with provider")),
        Attack("callback, assertion for another site sent with that site's Host",
               sign_in("token=" + VICTIM_TOKEN, return_to="http://evil.example/openidcallback",
                       host="evil.example"),
               not_verified("Scheme, host or path don't match in return_to URL")),
    ]
    # The delete route: only a DELETE from the bot on this host, which a web page cannot make a
    # browser send without a preflight, removes a link.
    rows += [
        Attack("delete route, GET as a page's link or image would send",
               delete_route("GET", VICTIM_ID, LOCAL_HOST), method_not_allowed),
        Attack("delete route, form POST",
               delete_route("POST", VICTIM_ID, LOCAL_HOST,
                            ("Content-Type", "application/x-www-form-urlencoded")),
               method_not_allowed),
        Attack("delete route, Host of another site",
               delete_route("DELETE", VICTIM_ID, ("Host", "evil.example")), unauthorized),
        Attack("delete route, X-Forwarded-Host naming the bot's host",
               delete_route("DELETE", VICTIM_ID, ("Host", "evil.example"),
                            ("X-Forwarded-Host", "localhost:8383")), unauthorized),
        Attack("delete route, Discord ID with CR LF",
               delete_route("DELETE", CRLF_ID, LOCAL_HOST), bad_request),
    ]
    for discord_id in SQL_IDS:
        rows.append(Attack("delete route, Discord ID %r" % discord_id,
                           delete_route("DELETE", discord_id, LOCAL_HOST), bad_request))
    # Requests shaped to break the HTTP layer itself. A body whose framing is in doubt must not
    # be left for the next request to start in.
    rows += [
        Attack("smuggling behind Transfer-Encoding %s" % coding,
               smuggling("1.1", "Transfer-Encoding: %s\r\n" % coding), alone(400))
        for coding in ["gzip", "identity", "xchunked", "chunked, gzip"]
    ]
    rows += [
        Attack("smuggling behind two Transfer-Encoding fields",
               smuggling("1.1", "Transfer-Encoding: gzip\r\nTransfer-Encoding: gzip\r\n"),
               alone(400)),
        Attack("smuggling behind Transfer-Encoding beside Content-Length",
               smuggling("1.1", "Transfer-Encoding: gzip\r\nContent-Length: 0\r\n"), alone(400)),
        Attack("smuggling behind chunked from an HTTP/1.0 client",
               smuggling("1.0", "Transfer-Encoding: chunked\r\n", b"0\r\n\r\n"), alone(400)),
        # With Host and Connection, 1001 fields: one more than a request may have.
        Attack("a head of 1001 fields",
               lambda: (lambda: exchange("GET", "/", [("X", "")] * 999), Context()), alone(431)),
        Attack("a redirect longer than a header can hold",
               lambda: (lambda: get("//" + "a" * 70000, ("Host", "x")), Context()),
               both(alone(414), uri_too_long)),
    ]
    return rows


class AttackTest(unittest.TestCase):
    def test_attacks(self):
        for attack in attacks():
            with self.subTest(attack.name):
                send, context = attack.build()
                before = snapshot(db)
                context.log_offset = len(service.log())
                answer = send()
                attack.check(self, answer, context)
                after = snapshot(db)
                # A landing page rightly carries its own token in the cookie.
                allowed = {getattr(context, "token", None)}
                self.assertEqual(after, before)
                self.assertHeadWellFormed(answer, attack.sets_cookie)
                self.assertNoLeak(answer, [t for _, t in after[0] if t not in allowed])
        self.assertIsNone(service.exit_code)

    def assertHeadWellFormed(self, answer, sets_cookie):
        for line in answer.head_lines:
            self.assertRegex(line, HEADER_LINE)
        names = {name.lower() for name, _ in answer.headers}
        self.assertNotIn("x-injected", names)
        self.assertEqual(len(answer.all("Set-Cookie")), 1 if sets_cookie else 0, answer.headers)

    def assertNoLeak(self, answer, tokens):
        for secret in secrets():
            self.assertNotIn(secret.encode(), answer.raw)
        for token in tokens:
            self.assertNotIn(token.encode(), answer.raw)
        self.assertNotRegex(answer.raw, DATABASE_TEXT)


if __name__ == "__main__":
    unittest.main()

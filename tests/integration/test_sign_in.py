"""The Steam sign-in against the real binary: the authentication request, the callback's
verification of assertions from the Steam Community stand-in, its answers when that fails, and
the recording of links.

One MariaDB server, one Steam Community stand-in, one attacker's provider and one service serve
the whole module; every test works on Discord IDs of its own.
"""

import re
import threading
import unittest
import urllib.parse

from harness import (HeldRowLock, MariaDB, Numbers, Service, build_version, close_all, free_port,
                     log_after, snapshot)
from member_page import (CANCELLED, DATABASE_OUTAGE, LINK_UNKNOWN, NO_LINK_OPEN, NOT_VERIFIED,
                         REJECTED, STEAM_UNREACHABLE, heading)
from steam_provider import (DROP, FIRST_STEAM_ID, SECOND_STEAM_ID, SteamProvider, provider_answer,
                            target_of)

NS = "http://specs.openid.net/auth/2.0"
IDENTIFIER_SELECT = "http://specs.openid.net/auth/2.0/identifier_select"
# The headings of the linked page, for a new link and for one that replaced an earlier link.
LINKED = "Steam account linked"
UPDATED = "Steam account link updated"

db = None
steam = None
attacker = None
service = None
DOMAIN = None
RETURN_TO = None
REALM = None


def setUpModule():
    global db, steam, attacker, service, DOMAIN, RETURN_TO, REALM
    try:
        db = MariaDB().start()
        steam = SteamProvider(steam_id=FIRST_STEAM_ID).start()
        # The attacker runs a provider of their own, whose assertions are validly signed.
        attacker = SteamProvider(steam_id=FIRST_STEAM_ID).start()
        DOMAIN = "127.0.0.1:%d" % free_port()
        RETURN_TO = "http://%s/openidcallback" % DOMAIN
        REALM = "http://%s/" % DOMAIN
        service = Service({
            **db.config(),
            "DOMAIN": DOMAIN,
            "PORT": DOMAIN,
            "DISCORD_TOKEN": "bot-token",
            "STEAM_OPENID_URL": steam.provider_url,
            "STEAM_OP_ENDPOINT": steam.op_endpoint,
        }).start_serving()
    except Exception:
        tearDownModule()
        raise


def tearDownModule():
    close_all(service, steam, attacker, db)


numbers = Numbers()


def issue_token(discord_id):
    return service.issue_token(discord_id)


def store_earlier_token(discord_id):
    """Stores a token of 8 characters for discord_id, as the service drew them before tokens grew,
    and gives it."""
    token = "Ea%06d" % numbers.next()
    db.execute("INSERT INTO tokens(discord_id, token) VALUES (%s, %s)", (discord_id, token))
    return token


def pairs_of(url):
    """The query parameters of url as (name, value) pairs, in order."""
    return urllib.parse.parse_qsl(urllib.parse.urlsplit(url).query, keep_blank_values=True)


def callback_target(pairs):
    return "/openidcallback?" + urllib.parse.urlencode(pairs)


def replaced(pairs, name, value):
    return [(n, value if n == name else v) for n, v in pairs]


def assertion(steam_id=SECOND_STEAM_ID, return_to=None, provider=None):
    """A validly signed positive assertion for return_to (default: this service's), as pairs."""
    provider = provider or steam
    return_to = return_to or RETURN_TO
    parts = urllib.parse.urlsplit(return_to)
    realm = "%s://%s/" % (parts.scheme, parts.netloc)
    return pairs_of(provider.assertion_url(return_to, realm, steam_id=steam_id))


def callback(target, token=None, headers=None, to=None):
    """The answer of the callback at target, of the module's service or of to."""
    headers = dict(headers or {})
    if token is not None:
        headers["Cookie"] = "token=" + token
    return (to or service).request("GET", target, headers=headers)


def friend_codes(discord_id):
    return [row[0] for row in db.query(
        "SELECT friend_code FROM users WHERE discord_id = %s", (discord_id,))]


def tokens_of(discord_id):
    return [row[0] for row in db.query(
        "SELECT token FROM tokens WHERE discord_id = %s", (discord_id,))]


class AuthenticationRequestTest(unittest.TestCase):
    def test_discover_redirects_to_the_provider_with_six_parameters(self):
        expected = steam.op_endpoint + "?" + "&".join([
            "openid.claimed_id=" + urllib.parse.quote(IDENTIFIER_SELECT, safe=""),
            "openid.identity=" + urllib.parse.quote(IDENTIFIER_SELECT, safe=""),
            "openid.mode=checkid_setup",
            "openid.ns=" + urllib.parse.quote(NS, safe=""),
            "openid.realm=" + urllib.parse.quote(REALM, safe=""),
            "openid.return_to=" + urllib.parse.quote(RETURN_TO, safe=""),
        ])
        # A service of its own, which discovers on the first request and keeps what it found.
        target = Service({**db.config(), "DOMAIN": DOMAIN, "PORT": "127.0.0.1:%d" % free_port(),
                          "STEAM_OPENID_URL": steam.provider_url,
                          "STEAM_OP_ENDPOINT": steam.op_endpoint}).start_serving()
        try:
            for attempt, discovery in enumerate([[("GET", "/openid", "application/xrds+xml")],
                                                 []]):
                with self.subTest(attempt=attempt):
                    steam.clear_requests()
                    status, headers, _ = target.request("GET", "/discover")
                    self.assertEqual(status, 303)
                    self.assertEqual(headers.get("Location"), expected)
                    fetched = [(r.method, r.path, r.headers.get("Accept"))
                               for r in steam.requests()]
                    self.assertEqual(fetched, discovery)
                    self.assertEqual({r.headers.get("User-Agent") for r in steam.requests()},
                                     {"friendlink/" + build_version()} if discovery else set())
        finally:
            target.close()

    def test_failed_discovery_answers_502(self):
        """Without a provider endpoint there is no sign-in to send the member to."""
        cases = [
            ("nobody listens", "http://127.0.0.1:%d/openid" % free_port(), {}, None),
            ("no provider there", steam.base_url + "/nothing", {},
             "LINK with rel=openid2.provider not found"),
            ("provider answers 500", steam.provider_url, {"identifier": 500},
             "LINK with rel=openid2.provider not found"),
            ("provider drops the connection", steam.provider_url, {"identifier": DROP}, None),
        ]
        for name, provider_url, failures, message in cases:
            with self.subTest(name):
                # A service of its own, which has not discovered the provider before.
                domain = "127.0.0.1:%d" % free_port()
                target = Service({**db.config(), "DOMAIN": domain, "PORT": domain,
                                  "STEAM_OPENID_URL": provider_url,
                                  "STEAM_OP_ENDPOINT": steam.op_endpoint}).start()
                steam.failures = failures
                try:
                    before = snapshot(db)
                    offset = len(target.log())
                    status, headers, body = target.request("GET", "/discover")
                    self.assertEqual((status, heading(body)), (502, STEAM_UNREACHABLE))
                    self.assertIsNone(headers.get("Location"))
                    self.assertIsNone(headers.get("Set-Cookie"))
                    expected = r'Error creating redirect URL: "%s"\n' % (
                        re.escape(message) if message else ".+")
                    self.assertRegex(target.log()[offset:], expected)
                    self.assertEqual(snapshot(db), before)
                finally:
                    steam.failures = {}
                    target.close()


class LinkRecordingTest(unittest.TestCase):
    def test_first_sign_in_then_update_then_used_token_then_replay(self):
        discord_id = numbers.discord_id(4)
        first_token = issue_token(discord_id)

        offset = len(service.log())
        first = assertion(FIRST_STEAM_ID)
        status, headers, body = callback(callback_target(first), first_token)
        claimed_id = steam.claimed_id(FIRST_STEAM_ID)
        self.assertEqual((status, heading(body)), (201, LINKED))
        self.assertIn(b'href="https://steamcommunity.com/profiles/%s"' % FIRST_STEAM_ID.encode(),
                      body)
        self.assertEqual(headers.get("Content-Type"), "text/html; charset=utf-8")
        self.assertEqual(friend_codes(discord_id), ["AJJJS-ABAA"])
        self.assertEqual(tokens_of(discord_id), [])
        linked = "Linked %s to AJJJS-ABAA\n" % discord_id
        written = log_after(service, offset, linked)
        # The store is logged as the nonce accepted and the number it holds, not its content;
        # then the claimed identifier and the link, each a line of its own with the prefix.
        nonce = dict(first)["openid.response_nonce"]
        prefix = r"\d{4}/\d\d/\d\d \d\d:\d\d:\d\d "
        self.assertRegex(written, r'(?m)^%sNonceStore: accepted "%s" for "%s", [1-9]\d* nonces? '
                                  r'held\n%sSign-in verified for %s\n%s%s'
                         % (prefix, re.escape(nonce), re.escape(steam.op_endpoint), prefix,
                            re.escape(claimed_id), prefix, re.escape(linked)))

        second_token = issue_token(discord_id)
        self.assertNotEqual(second_token, first_token)
        offset = len(service.log())
        status, headers, body = callback(callback_target(assertion(SECOND_STEAM_ID)), second_token)
        self.assertEqual((status, heading(body)), (201, UPDATED))
        self.assertIn(b">AWAAA-AADA</code>", body)
        self.assertIn(b'href="https://steamcommunity.com/profiles/%s"' % SECOND_STEAM_ID.encode(),
                      body)
        self.assertEqual(headers.get("Content-Type"), "text/html; charset=utf-8")
        self.assertEqual(friend_codes(discord_id), ["AWAAA-AADA"])
        updated = "Link updated for %s to AWAAA-AADA\n" % discord_id
        self.assertIn(updated, log_after(service, offset, updated))
        self.assertEqual(tokens_of(discord_id), [])

        # A fresh, valid assertion with the token that is used up already.
        before = snapshot(db)
        status, _, body = callback(callback_target(assertion(FIRST_STEAM_ID)), second_token)
        self.assertEqual((status, heading(body)), (400, LINK_UNKNOWN))
        self.assertEqual(snapshot(db), before)

        # The first assertion once more, with a token that is on file.
        third_token = issue_token(discord_id)
        before = snapshot(db)
        offset = len(service.log())
        status, _, body = callback(callback_target(first), third_token)
        self.assertEqual((status, heading(body)), (400, NOT_VERIFIED))
        self.assertIn('Error verifying: "Nonce already used"\n',
                      log_after(service, offset, "Nonce already used"))
        self.assertEqual(snapshot(db), before)
        self.assertEqual(tokens_of(discord_id), [third_token])

    def test_friend_code_of_each_steam_id(self):
        cases = [
            ("76561198000000000", "AEJG8-ELAJ"),
            ("76561197960265728", "AEJJS-ABCA"),
            ("76561202255233023", "S9ZZR-999P"),
            # The largest value the claimed identifier may carry; its account ID is 0xFFFFFFFF.
            ("9223372036854775807", "S9ZZR-999P"),
        ]
        for steam_id, friend_code in cases:
            with self.subTest(steam_id=steam_id):
                discord_id = numbers.discord_id(4)
                token = issue_token(discord_id)
                status, _, body = callback(callback_target(assertion(steam_id)), token)
                self.assertEqual(status, 201, body)
                self.assertIn(b'href="https://steamcommunity.com/profiles/%s"' % steam_id.encode(),
                              body)
                self.assertEqual(friend_codes(discord_id), [friend_code])

    def test_a_token_of_either_form_links_and_is_used_up(self):
        cases = [
            # (what, how the member's token comes to be)
            ("drawn by the token route", issue_token),
            ("of 8 characters, stored before tokens grew", store_earlier_token),
        ]
        for name, token_for in cases:
            with self.subTest(name):
                discord_id = numbers.discord_id(4)
                token = token_for(discord_id)
                status, _, body = callback(callback_target(assertion()), token)
                self.assertEqual(status, 201, body)
                self.assertEqual(friend_codes(discord_id), ["AWAAA-AADA"])
                self.assertEqual(tokens_of(discord_id), [])

    def test_whole_round_trip_through_the_provider(self):
        """/discover, the provider's answer to the authentication request, then the callback."""
        discord_id = numbers.discord_id(4)
        token = issue_token(discord_id)
        _, headers, _ = service.request("GET", "/discover")
        status, location = provider_answer(headers["Location"])
        self.assertEqual(status, 302)
        self.assertTrue(location.startswith(RETURN_TO + "?"), location)
        status, _, body = callback(target_of(location), token)
        self.assertEqual(status, 201, body)
        self.assertEqual(friend_codes(discord_id), ["AJJJS-ABAA"])

    def test_cancel_at_the_provider(self):
        discord_id = numbers.discord_id(4)
        token = issue_token(discord_id)
        _, headers, _ = service.request("GET", "/discover")
        steam.mode = "cancel"
        try:
            status, location = provider_answer(headers["Location"])
        finally:
            steam.mode = "allow"
        self.assertEqual(status, 302)
        self.assertEqual(dict(pairs_of(location))["openid.mode"], "cancel")
        before = snapshot(db)
        offset = len(service.log())
        status, headers, body = callback(target_of(location), token)
        self.assertEqual((status, heading(body)), (200, CANCELLED))
        self.assertIsNone(headers.get("Set-Cookie"))
        self.assertIn('Error verifying: "op_endpoint must be signed but isn\'t"\n',
                      log_after(service, offset, "Error verifying: "))
        self.assertEqual(snapshot(db), before)
        self.assertEqual(tokens_of(discord_id), [token])

    def test_callback_without_a_token_on_file(self):
        victim = numbers.discord_id(4)
        token = issue_token(victim)
        swapped = token.swapcase()
        if swapped == token:
            swapped = token[:-1] + ("a" if token[-1] != "a" else "b")
        cases = [
            # (what, the request's headers, the page answered)
            ("no cookie", {}, NO_LINK_OPEN),
            ("cookie of another name", {"Cookie": "Token=" + token}, NO_LINK_OPEN),
            ("token not on file", {"Cookie": "token=Zz9Zz9Zz"}, LINK_UNKNOWN),
            ("token in other letter case", {"Cookie": "token=" + swapped}, LINK_UNKNOWN),
            ("empty token", {"Cookie": "token="}, LINK_UNKNOWN),
        ]
        for name, headers, page in cases:
            with self.subTest(name):
                before = snapshot(db)
                status, _, body = callback(callback_target(assertion()), headers=headers)
                self.assertEqual((status, heading(body)), (400, page))
                self.assertEqual(snapshot(db), before)
                self.assertEqual(tokens_of(victim), [token])

    def test_simultaneous_callbacks_for_one_discord_id_leave_one_link(self):
        discord_id = numbers.discord_id(4)
        token = issue_token(discord_id)
        sign_ins = [(FIRST_STEAM_ID, "AJJJS-ABAA"), (SECOND_STEAM_ID, "AWAAA-AADA")]
        targets = [callback_target(assertion(steam_id)) for steam_id, _ in sign_ins]
        answers = [None] * len(targets)

        def run(index):
            answers[index] = callback(targets[index], token)

        threads = [threading.Thread(target=run, args=(i,)) for i in range(len(targets))]
        # Holding the token row's lock lets both callbacks read the token but stops both at its
        # deletion, so that both go on to record the link at the same moment.
        with HeldRowLock(db, "SELECT token FROM tokens WHERE token = %s FOR UPDATE",
                         (token,)) as lock:
            for thread in threads:
                thread.start()
            lock.wait_for_waiters(len(threads))
        for thread in threads:
            thread.join(60)

        summary = [(status, heading(body)) for status, _, body in answers]
        self.assertEqual(len(friend_codes(discord_id)), 1, summary)
        for answer in summary:
            # The insert that lost to the other one is refused by the unique key: a database
            # failure, which the member may try again.
            self.assertIn(answer, [(201, LINKED), (201, UPDATED), (503, DATABASE_OUTAGE)],
                          summary)
        # The stored code is the one an answer reported: the update if there was one, else the
        # single insert.
        recorded = [i for i, answer in enumerate(summary) if answer == (201, UPDATED)]
        recorded = recorded or [i for i, answer in enumerate(answers) if answer[0] == 201]
        self.assertEqual(len(recorded), 1, summary)
        self.assertEqual(friend_codes(discord_id), [sign_ins[recorded[0]][1]])
        self.assertEqual(tokens_of(discord_id), [])


class ProviderFailureTest(unittest.TestCase):
    """Steam Community failing while it checks a sign-in: the member is told to try again later,
    and nothing is recorded."""

    def test_callback_while_the_provider_fails(self):
        cases = [
            ("verification, connection dropped", {"verification": DROP}, None),
            ("verification answered 500", {"verification": 500},
             "Could not verify assertion with provider"),
            ("identity discovery answered 503", {"identity": 503},
             "Could not verify the claimed ID"),
            ("identity discovery, connection dropped", {"identity": DROP},
             "Could not verify the claimed ID"),
        ]
        for name, failures, message in cases:
            with self.subTest(name):
                discord_id = numbers.discord_id(4)
                token = issue_token(discord_id)
                target = callback_target(assertion())
                before = snapshot(db)
                offset = len(service.log())
                steam.failures = failures
                try:
                    status, headers, body = callback(target, token)
                finally:
                    steam.failures = {}
                self.assertEqual((status, heading(body)), (502, STEAM_UNREACHABLE))
                self.assertIsNone(headers.get("Set-Cookie"))
                self.assertRegex(log_after(service, offset, "Error verifying: "),
                                 r'Error verifying: "%s"\n' % (
                                     re.escape(message) if message else ".+"))
                self.assertEqual(snapshot(db), before)
                self.assertEqual(tokens_of(discord_id), [token])

    def test_direct_verification_carries_only_the_assertion(self):
        discord_id = numbers.discord_id(4)
        token = issue_token(discord_id)
        pairs = assertion()
        steam.clear_requests()
        status, _, body = callback(callback_target(pairs + [("padding", "x" * 900000)]), token)
        self.assertEqual(status, 201, body[:200])
        [check] = [r for r in steam.requests() if r.method == "POST"]
        self.assertEqual(check.headers.get("User-Agent"), "friendlink/" + build_version())
        expected = replaced(pairs, "openid.mode", "check_authentication")
        self.assertEqual(check.params(), {name: [value] for name, value in expected})
        self.assertTrue(all(name.startswith("openid.") for name, _ in expected), expected)


class StoreFailureLogTest(unittest.TestCase):
    def test_store_errors_are_logged_as_quoted_text(self):
        """A database error can carry the member's own bytes; in the log it stays one entry."""
        cases = [("insert", "BEFORE INSERT", False), ("update", "BEFORE UPDATE", True)]
        for name, event, linked in cases:
            with self.subTest(name):
                number = numbers.next()
                forged = "2026/01/01 00:00:00 forged %d" % number
                discord_id = "\n" + forged
                token = "Lg%06d" % number
                db.execute("INSERT INTO tokens(discord_id, token) VALUES (%s, %s)",
                           (discord_id, token))
                if linked:
                    db.execute("INSERT INTO users(discord_id, friend_code) VALUES (%s, %s)",
                               (discord_id, "AJJJS-ABAA"))
                # The server's own words for a duplicate key, which name the Discord ID.
                message = "Duplicate entry '%s' for key 'users_discord_id'" % discord_id
                db.execute("CREATE TRIGGER refuse_link " + event + " ON users FOR EACH ROW "
                           "IF NEW.discord_id = %s THEN SIGNAL SQLSTATE '23000' "
                           "SET MYSQL_ERRNO = 1062, MESSAGE_TEXT = %s; END IF",
                           (discord_id, message))
                try:
                    offset = len(service.log())
                    status, headers, body = callback(callback_target(assertion()), token)
                finally:
                    db.execute("DROP TRIGGER refuse_link")
                self.assertEqual((status, heading(body)), (503, DATABASE_OUTAGE))
                self.assertEqual(headers.get("Retry-After"), "5")
                written = log_after(service, offset, "forged %d" % number)
                self.assertIn("Duplicate entry '\\n%s'" % forged, written)
                self.assertFalse([line for line in written.splitlines()
                                  if line.startswith(forged)], written)


def signed_without(field):
    def build():
        pairs = assertion()
        signed = [f for f in dict(pairs)["openid.signed"].split(",") if f != field]
        return callback_target(replaced(pairs, "openid.signed", ",".join(signed)))
    return build


def with_claimed_id(claimed_id):
    def build():
        pairs = replaced(assertion(), "openid.claimed_id", claimed_id)
        return callback_target(replaced(pairs, "openid.identity", claimed_id))
    return build


def signed_for(steam_id):
    """A validly signed assertion whose claimed identifier ends in steam_id."""
    return lambda: callback_target(assertion(steam_id))


def relayed(return_to, change=None):
    """An assertion made for return_to, received at the callback (with change applied)."""
    def build():
        pairs = assertion(return_to=return_to)
        if change:
            pairs = change(pairs)
        return callback_target(pairs)
    return build


def polluted(extra, position=None):
    """A valid assertion with the pairs of extra added (at the end, or before position)."""
    def build():
        pairs = assertion()
        index = len(pairs) if position is None else position
        return callback_target(pairs[:index] + extra + pairs[index:])
    return build


def raw_suffix(suffix):
    """A valid assertion with text appended to its query as it stands (already encoded)."""
    return lambda: callback_target(assertion()) + suffix


def value_with(name, text):
    """A valid assertion whose value of name gets text appended."""
    def build():
        pairs = assertion()
        return callback_target([(n, v + text if n == name else v) for n, v in pairs])
    return build


def attacker_assertion(on_steam_endpoint=False):
    def build():
        pairs = assertion(provider=attacker)
        if on_steam_endpoint:
            pairs = replaced(pairs, "openid.op_endpoint", steam.op_endpoint)
        return callback_target(pairs)
    return build


def altered_signature():
    pairs = assertion()
    signature = dict(pairs)["openid.sig"]
    forged = ("A" if signature[0] != "A" else "B") + signature[1:]
    return callback_target(replaced(pairs, "openid.sig", forged))


def replay():
    """An assertion that has already signed someone in."""
    pairs = assertion()
    discord_id = numbers.discord_id(4)
    status, _, body = callback(callback_target(pairs), issue_token(discord_id))
    if status != 201:
        raise AssertionError("the first use answered %d %r" % (status, body))
    return callback_target(pairs)


class AttackTest(unittest.TestCase):
    """Assertions that must not link: each leaves both tables as they were."""

    REFUSED = "refused"  # 400 with the rejected callback's page, before any verification

    def test_attacks(self):
        other_host = "http://127.0.0.2:%d/openid/id/" % steam.port
        cases = [
            # Sender: only Steam Community's endpoint and identities.
            ("assertion of another provider", attacker_assertion(), self.REFUSED),
            ("another provider's identity on steam's endpoint",
             attacker_assertion(on_steam_endpoint=True), self.REFUSED),
            ("claimed_id on another host", with_claimed_id(other_host + SECOND_STEAM_ID),
             self.REFUSED),
            ("claimed_id on a longer host name",
             with_claimed_id(steam.base_url + ".evil.example/openid/id/" + SECOND_STEAM_ID),
             self.REFUSED),
            ("claimed_id with user info", with_claimed_id(
                steam.base_url + "@127.0.0.2/openid/id/" + SECOND_STEAM_ID), self.REFUSED),
            ("claimed_id in capitals", with_claimed_id(
                steam.identity_prefix.upper() + SECOND_STEAM_ID), self.REFUSED),
            ("claimed_id without digits", with_claimed_id(steam.identity_prefix), self.REFUSED),
            ("claimed_id with a sign", with_claimed_id(
                steam.identity_prefix + "+" + SECOND_STEAM_ID), self.REFUSED),
            ("claimed_id with a letter after the digits", signed_for(SECOND_STEAM_ID + "x"),
             self.REFUSED),
            ("claimed_id with a slash after the digits", signed_for(SECOND_STEAM_ID + "/"),
             self.REFUSED),
            ("claimed_id with a query after the digits", signed_for(SECOND_STEAM_ID + "?a=1"),
             self.REFUSED),
            ("claimed_id with a fragment after the digits", signed_for(SECOND_STEAM_ID + "#f"),
             self.REFUSED),
            ("claimed_id with a space after the digits", signed_for(SECOND_STEAM_ID + " "),
             self.REFUSED),
            ("digits one beyond int64", signed_for("9223372036854775808"), self.REFUSED),
            ("digits beyond uint64", signed_for("18446744073709551617"), self.REFUSED),
            # Parameter pollution: every reader must see the same single value.
            ("claimed_id twice", polluted([
                ("openid.claimed_id", steam.claimed_id(FIRST_STEAM_ID))]), self.REFUSED),
            ("claimed_id twice, the other first", polluted([
                ("openid.claimed_id", steam.claimed_id(FIRST_STEAM_ID))], position=0),
             self.REFUSED),
            ("claimed_id twice, one with an escaped name",
             raw_suffix("&openid.claimed%5Fid=" + urllib.parse.quote(
                 steam.claimed_id(FIRST_STEAM_ID), safe="")), self.REFUSED),
            ("op_endpoint twice", polluted([("openid.op_endpoint", attacker.op_endpoint)]),
             self.REFUSED),
            ("NUL inside an openid name",
             polluted([("openid.claimed_id\x00", steam.claimed_id(FIRST_STEAM_ID))]),
             self.REFUSED),
            ("NUL inside an openid value", value_with("openid.identity", "\x00"),
             self.REFUSED),
            ("line feed inside an openid value", value_with("openid.return_to", "\n"),
             self.REFUSED),
            ("line feed inside another name", polluted([("x\ny", "1")]), self.REFUSED),
            # Verification.
            ("assertion made for another site",
             relayed("http://other.example/openidcallback"),
             ("Scheme, host or path don't match in return_to URL", False)),
            ("assertion made for another path of this host",
             relayed("http://%s/elsewhere" % DOMAIN),
             ("Scheme, host or path don't match in return_to URL", False)),
            ("return_to query changed on the way",
             relayed(RETURN_TO + "?next=a",
                     lambda pairs: replaced(pairs, "next", "b")),
             ("URLs query params don't match: Param next different: a vs b", False)),
            ("replayed nonce", replay, ("Nonce already used", False)),
            ("claimed_id not signed", signed_without("claimed_id"),
             ("claimed_id must be signed but isn't", False)),
            ("assoc_handle not signed", signed_without("assoc_handle"),
             ("assoc_handle must be signed but isn't", False)),
            ("signature altered", altered_signature,
             ("Could not verify assertion with provider", True)),
            ("signed assertion turned into an authentication request",
             lambda: callback_target(replaced(assertion(), "openid.mode", "checkid_setup")),
             ('openid.mode must be id_res but is \\"checkid_setup\\"', False)),
        ]
        for name, build, expected in cases:
            with self.subTest(name):
                # A victim of its own per case, already linked, so that a wrongly accepted
                # assertion shows as a replaced friend code or a used-up token.
                victim = numbers.discord_id(4)
                db.execute("INSERT INTO users(discord_id, friend_code) VALUES (%s, %s)",
                           (victim, "AJJJS-ABAA"))
                token = issue_token(victim)
                target = build()
                before = snapshot(db)
                steam.clear_requests()
                attacker.clear_requests()
                offset = len(service.log())
                status, headers, body = callback(target, token)
                self.assertIsNone(headers.get("Set-Cookie"))
                if expected == self.REFUSED:
                    self.assertEqual((status, heading(body)), (400, REJECTED))
                    self.assertEqual(steam.requests(), [])
                    self.assertNotIn("Error verifying", service.log()[offset:])
                else:
                    message, contacts_provider = expected
                    self.assertEqual((status, heading(body)), (400, NOT_VERIFIED))
                    self.assertIn('Error verifying: "%s"\n' % message,
                                  log_after(service, offset, message))
                    if not contacts_provider:
                        self.assertEqual(steam.requests(), [])
                self.assertEqual(attacker.requests(), [])
                self.assertEqual(snapshot(db), before)
                self.assertEqual(tokens_of(victim), [token])
                self.assertEqual(friend_codes(victim), ["AJJJS-ABAA"])


class PublicURLTest(unittest.TestCase):
    """A site served over https behind a proxy: its public origin forms the realm, the return
    address and the URL the callback checks, whatever the request's Host or forwarding headers
    say. The requests reach the service directly, as they do from the proxy."""

    PUBLIC_URL = "https://link.example:8443"
    # What a proxy or a client might add; none of it may change the addresses.
    FORWARDED = {"Host": "evil.example", "X-Forwarded-Proto": "http",
                 "X-Forwarded-Host": "evil.example", "X-Forwarded-Port": "80",
                 "Forwarded": "proto=http;host=evil.example"}

    @classmethod
    def setUpClass(cls):
        cls.site = Service({
            **db.config(),
            "DOMAIN": DOMAIN,
            "PUBLIC_URL": cls.PUBLIC_URL + "/",
            "DISCORD_TOKEN": "bot-token",
            "STEAM_OPENID_URL": steam.provider_url,
            "STEAM_OP_ENDPOINT": steam.op_endpoint,
        }).start_serving()

    @classmethod
    def tearDownClass(cls):
        cls.site.close()

    def test_discover_sends_the_public_origin(self):
        for name, headers in [("plain request", {}), ("forwarding headers", self.FORWARDED)]:
            with self.subTest(name):
                status, answer, _ = self.site.request("GET", "/discover", headers=headers)
                self.assertEqual(status, 303)
                parameters = dict(pairs_of(answer["Location"]))
                self.assertEqual(parameters["openid.realm"], self.PUBLIC_URL + "/")
                self.assertEqual(parameters["openid.return_to"],
                                 self.PUBLIC_URL + "/openidcallback")

    def test_round_trip_returns_to_the_public_origin(self):
        discord_id = numbers.discord_id(4)
        token = self.site.issue_token(discord_id)
        _, headers, _ = self.site.request("GET", "/discover")
        status, location = provider_answer(headers["Location"])
        self.assertEqual(status, 302)
        self.assertTrue(location.startswith(self.PUBLIC_URL + "/openidcallback?"), location)
        status, _, body = callback(target_of(location), token, self.FORWARDED, to=self.site)
        self.assertEqual(status, 201, body)
        self.assertEqual(friend_codes(discord_id), ["AJJJS-ABAA"])

    def test_callback_checks_the_public_origin(self):
        mismatch = "Scheme, host or path don't match in return_to URL"
        cases = [
            # (case, return_to the assertion was made for, request headers, refusal or None)
            ("public origin", self.PUBLIC_URL + "/openidcallback", {}, None),
            ("public origin, forwarding headers", self.PUBLIC_URL + "/openidcallback",
             self.FORWARDED, None),
            ("the plain http address of DOMAIN", "http://%s/openidcallback" % DOMAIN, {},
             mismatch),
            ("the public host over http", "http://link.example:8443/openidcallback",
             self.FORWARDED, mismatch),
            ("the host the headers name", "https://evil.example/openidcallback",
             self.FORWARDED, mismatch),
        ]
        for name, return_to, headers, refusal in cases:
            with self.subTest(name):
                discord_id = numbers.discord_id(4)
                token = self.site.issue_token(discord_id)
                offset = len(self.site.log())
                status, _, body = callback(callback_target(assertion(return_to=return_to)),
                                           token, headers, to=self.site)
                if refusal is None:
                    self.assertEqual(status, 201, body)
                    self.assertEqual(friend_codes(discord_id), ["AWAAA-AADA"])
                else:
                    self.assertEqual((status, heading(body)), (400, NOT_VERIFIED))
                    self.assertIn('Error verifying: "%s"\n' % refusal,
                                  log_after(self.site, offset, refusal))
                    self.assertEqual(friend_codes(discord_id), [])
                    self.assertEqual(tokens_of(discord_id), [token])


if __name__ == "__main__":
    unittest.main()

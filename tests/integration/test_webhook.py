"""The link webhook against the real binary: a local receiver checks the signature, the body and
the timestamp of every announcement, for sign-ins through the Steam Community stand-in and for the
delete route; receivers that fail or hang change neither the member's answer nor the link.

One MariaDB server, one Steam Community stand-in, one receiver and one service serve the whole
module; every test works on Discord IDs of its own.
"""

import hashlib
import hmac
import json
import os
import threading
import time
import unittest

from harness import HeldRowLock, MariaDB, Numbers, Service, build_version, free_port
from steam_provider import (FIRST_STEAM_ID, SECOND_STEAM_ID, SteamProvider, provider_answer,
                            target_of)
from webhook_receiver import HOOK_PATH, SECRET, Receiver

BOT = {"Host": "localhost:8383"}
# How far the announced time may lie from the receiver's clock.
RECENT_SECONDS = 60

db = None
steam = None
receiver = None
service = None


def setUpModule():
    global db, steam, receiver, service
    # Cleanups run in reverse order, also when a later step of the set-up fails.
    db = MariaDB().start()
    unittest.addModuleCleanup(db.close)
    steam = SteamProvider(steam_id=FIRST_STEAM_ID).start()
    unittest.addModuleCleanup(steam.stop)
    receiver = Receiver().start()
    unittest.addModuleCleanup(receiver.stop)
    domain = "127.0.0.1:%d" % free_port()
    # On one CPU, so on one event loop: each webhook could find the connection of the one before
    # still open, and a receiver that closes it unanswered must still get each event only once.
    service = Service({**db.config(), "DOMAIN": domain, "PORT": domain,
                       "STEAM_OPENID_URL": steam.provider_url,
                       "STEAM_OP_ENDPOINT": steam.op_endpoint,
                       "LINK_WEBHOOK_URL": receiver.url, "LINK_WEBHOOK_SECRET": SECRET},
                      cpus=[min(os.sched_getaffinity(0))])
    unittest.addModuleCleanup(service.close)
    service.start_serving()


numbers = Numbers()


def sign_in(discord_id, steam_id, token=None):
    """The member's whole sign-in as the browser makes it: a token from the bot (unless given),
    /discover, the provider's answer, the callback. Gives (status, body) of the callback."""
    token = token or service.issue_token(discord_id)
    steam.steam_id = steam_id
    _, headers, _ = service.request("GET", "/discover")
    status, location = provider_answer(headers["Location"])
    if status != 302:
        raise AssertionError("the provider answered %d" % status)
    status, _, body = service.request("GET", target_of(location),
                                      headers={"Cookie": "token=" + token})
    return status, body


def delete(discord_id, headers=BOT):
    status, _, body = service.request("DELETE", "/api/v1/links/" + discord_id, headers)
    return status, body


def friend_codes(discord_id):
    return [code for (code,) in db.query(
        "SELECT friend_code FROM users WHERE discord_id = %s", (discord_id,))]


def webhook_failures(offset):
    return [m for m in service.messages(offset) if m.startswith("Webhook failed: ")]


class WebhookTestCase(unittest.TestCase):
    def setUp(self):
        receiver.mode = "ok"
        receiver.location = None
        receiver.received()

    def assertAnnounced(self, request, event, discord_id, friend_code):
        """request is one signed announcement of event, as a receiver verifies it."""
        method, path, headers, body = request
        self.assertEqual((method, path), ("POST", HOOK_PATH))
        self.assertEqual(headers["Content-Type"], "application/json")
        self.assertEqual(headers["User-Agent"], "friendlink/" + build_version())
        expected = {"event": event, "discord_id": discord_id, "friend_code": friend_code}
        self.assertEqual(body, json.dumps(expected, separators=(",", ":")).encode())
        timestamp = headers["X-Friendlink-Timestamp"]
        self.assertRegex(timestamp, r"^[0-9]+$")
        self.assertLessEqual(abs(int(timestamp) - time.time()), RECENT_SECONDS)
        mac = hmac.new(SECRET.encode(), timestamp.encode() + b"." + body, hashlib.sha256)
        signature = headers["X-Friendlink-Signature"]
        self.assertTrue(hmac.compare_digest(signature, "sha256=" + mac.hexdigest()), signature)


class AnnouncementTest(WebhookTestCase):
    def test_each_change_of_a_link_is_announced_once_before_the_answer(self):
        discord_id = numbers.discord_id(5)
        used_token = []

        def first_sign_in():
            used_token.append(service.issue_token(discord_id))
            return sign_in(discord_id, FIRST_STEAM_ID, used_token[0])

        steps = [
            # (what, action, answer (status, body or a part of it), announced friend code and
            # event, or None for no announcement, friend codes stored afterwards)
            ("first sign-in", first_sign_in, (201, b"AJJJS-ABAA"), ("linked", "AJJJS-ABAA"),
             ["AJJJS-ABAA"]),
            ("sign-in with another account", lambda: sign_in(discord_id, SECOND_STEAM_ID),
             (201, b"Steam account link updated"), ("linked", "AWAAA-AADA"), ["AWAAA-AADA"]),
            ("sign-in with a used token",
             lambda: sign_in(discord_id, FIRST_STEAM_ID, used_token[0]),
             (400, b"This link does not work"),
             None, ["AWAAA-AADA"]),
            ("delete from another host", lambda: delete(discord_id, {"Host": "evil.example"}),
             (401, b"Unauthorized"), None, ["AWAAA-AADA"]),
            ("delete", lambda: delete(discord_id), (200, b"true\n"),
             ("deleted", "AWAAA-AADA"), []),
            ("delete again", lambda: delete(discord_id), (200, b"false\n"), None, []),
        ]
        for name, action, (status, body), announced, stored in steps:
            with self.subTest(name):
                offset = len(service.log())
                answer_status, answer_body = action()
                self.assertEqual(answer_status, status, answer_body[:200])
                self.assertIn(body, answer_body)
                requests = receiver.received()
                if announced:
                    self.assertEqual(len(requests), 1, requests)
                    self.assertAnnounced(requests[0], announced[0], discord_id, announced[1])
                else:
                    self.assertEqual(requests, [])
                self.assertEqual(friend_codes(discord_id), stored)
                self.assertEqual(webhook_failures(offset), [])

    def test_deleted_event_carries_the_code_deleted_while_a_sign_in_replaces_it(self):
        """The code is replaced after the delete route has read the link, before it deletes."""
        discord_id = numbers.discord_id(6)
        db.execute("INSERT INTO users(discord_id, friend_code) VALUES (%s, %s)",
                   (discord_id, "AJJJS-ABAA"))
        answers = []
        worker = threading.Thread(target=lambda: answers.append(delete(discord_id)))
        with HeldRowLock(db, "SELECT friend_code FROM users WHERE discord_id = %s FOR UPDATE",
                         (discord_id,)) as lock:
            worker.start()
            lock.wait_for_waiters(1)
            with lock.connection.cursor() as cursor:
                cursor.execute("UPDATE users SET friend_code = 'AWAAA-AADA' WHERE discord_id = %s",
                               (discord_id,))
            lock.connection.commit()
        worker.join(60)
        self.assertEqual(answers, [(200, b"true\n")])
        self.assertEqual(friend_codes(discord_id), [])
        [request] = receiver.received()
        self.assertAnnounced(request, "deleted", discord_id, "AWAAA-AADA")


class FailingReceiverTest(WebhookTestCase):
    def test_failures_are_logged_and_change_nothing_else(self):
        cases = [
            # (what, receiver mode, Location, the quoted message logged)
            ("answers 500", 500, None, r'"status 500"'),
            ("answers 302 without a Location", 302, None, r'"status 302"'),
            # A redirect is never followed: neither the event nor its signature goes on.
            ("redirects with 302", 302, "moved", r'"status 302"'),
            ("redirects with 307", 307, "moved", r'"status 307"'),
            ("redirects with 308", 308, "moved", r'"status 308"'),
            ("closes the connection unanswered", "drop", None, r'".+"'),
            # The member's answer still comes, once the limit has passed.
            ("never answers", "hang", None, r'"Timeout was reached.*"'),
        ]
        for name, mode, location, message in cases:
            with self.subTest(name):
                discord_id = numbers.discord_id(7)
                receiver.mode = mode
                receiver.location = location and receiver.moved_url()
                offset = len(service.log())
                status, body = sign_in(discord_id, SECOND_STEAM_ID)
                self.assertEqual(status, 201, body[:200])
                self.assertIn(b"AWAAA-AADA", body)
                self.assertEqual(friend_codes(discord_id), ["AWAAA-AADA"])
                self.assertEqual(delete(discord_id), (200, b"true\n"))
                self.assertEqual(friend_codes(discord_id), [])

                failures = webhook_failures(offset)
                self.assertEqual(len(failures), 2, service.messages(offset))
                for failure in failures:
                    self.assertRegex(failure, r"^Webhook failed: %s$" % message)
                self.assertEqual([(method, path, body)
                                  for method, path, _, body in receiver.received()], [
                    ("POST", HOOK_PATH,
                     ('{"event":"linked","discord_id":"%s","friend_code":"AWAAA-AADA"}'
                      % discord_id).encode()),
                    ("POST", HOOK_PATH,
                     ('{"event":"deleted","discord_id":"%s","friend_code":"AWAAA-AADA"}'
                      % discord_id).encode()),
                ])
        self.assertNotIn(SECRET, service.log())


class StartUpTest(unittest.TestCase):
    def test_bad_webhook_settings_end_start_up_without_their_values(self):
        cases = [
            ("address without a secret", {"LINK_WEBHOOK_URL": "https://bot.example/hook"},
             "config: LINK_WEBHOOK_SECRET: required when LINK_WEBHOOK_URL is set"),
            ("address of another scheme", {
                "LINK_WEBHOOK_URL": "ftp://user:hunter2@bot.example/hook",
                "LINK_WEBHOOK_SECRET": SECRET,
            }, "config: LINK_WEBHOOK_URL: not an absolute http or https URL"),
        ]
        for name, settings, fatal in cases:
            with self.subTest(name):
                own = Service({**db.config(), "DOMAIN": "localhost:8383", **settings}).start()
                self.addCleanup(own.close)
                self.assertEqual(own.wait(), 1)
                self.assertEqual(own.messages(), [fatal])
                for value in ("hunter2", SECRET):
                    self.assertNotIn(value, own.log())


if __name__ == "__main__":
    unittest.main()

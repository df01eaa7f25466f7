"""The bulk user lookup "/api/v1/users" against the real binary and a private MariaDB server.

The database's general log (kept in a table) shows which lookups the service ran, in order, and
how they were grouped into statements."""

import http.client
import json
import re
import socket
import time
import unittest

from harness import LOG_ENTRY, Log, MariaDB, Service, content_type_by_curl, read_as_a_bot

PATH = "/api/v1/users"
LIMIT = 8 << 20
MAX_ELEMENTS = 10000
BATCH = 1000
# A lookup statement as the general log shows it, its parameters written in: the Discord IDs of
# the batch (padded with empty texts), then how many of them count.
LOOKUP = re.compile(r"^SELECT users\.id, users\.created_at, users\.discord_id, users\.friend_code, "
                    r"requested\.position FROM \(SELECT 0 AS position, '", re.DOTALL)
LITERAL = re.compile(r"'((?:[^'\\]|\\.|'')*)'", re.DOTALL)
# A value the server wrote into a logged Execute in place of its "?": a text, or NULL.
BOUND_VALUE = re.compile(LITERAL.pattern + r"|\bNULL\b", re.DOTALL)
FRESH = {"id": 0, "created_at": "", "discord_id": "", "friend_code": ""}
NO_ROWS = "sql: no rows in result set\n"
# The answer's error when the database fails.
OUTAGE = "The database is unavailable; please try again in a few seconds."
# The service's limit of log lines of one kind in a second, and the time the tests let pass for
# a second of the service's.
LOG_LINES_PER_SECOND = 10
LOG_WINDOW_SECONDS = 1.2

db = None
service = None


def setUpModule():
    global db, service
    db = MariaDB().start()
    db.execute("SET GLOBAL log_output = 'TABLE'")
    db.execute("SET GLOBAL general_log = 'ON'")
    service = Service({**db.config(), "DOMAIN": "localhost:8383"}).start()


def tearDownModule():
    service.close()
    db.close()


def lookup_batches():
    """The Discord IDs the service has looked up since the general log was last emptied, a list
    for each statement, in the order the statements ran (two of one request may run at once)."""
    # The log table is a CSV file, read back in the order its rows were written. A statement kept
    # prepared across a schema change is prepared again by the server, which logs its first
    # attempt as an Execute followed by a Prepare of the same statement on the same session; that
    # attempt is no lookup of its own.
    rows = db.query("SELECT thread_id, command_type, argument FROM mysql.general_log "
                    "WHERE command_type IN ('Execute', 'Prepare')")
    executed = []
    for thread, command, argument in rows:
        text = argument.decode("utf-8") if isinstance(argument, bytes) else argument
        if command == "Execute":
            executed.append((thread, text))
            continue
        own = [place for place, (other, _) in enumerate(executed) if other == thread]
        if own and BOUND_VALUE.sub("?", executed[own[-1]][1]) == text:
            del executed[own[-1]]
    batches = []
    for _, text in executed:
        if LOOKUP.match(text):
            values = [re.sub(r"\\(.)|''", lambda m: m[1] or "'", literal)
                      for literal in LITERAL.findall(text)]
            batches.append(values[:int(values[-1])])
    return batches


def lookups():
    """The Discord IDs the service has looked up since the general log was last emptied."""
    return [discord_id for batch in lookup_batches() for discord_id in batch]


def add_user(discord_id, friend_code, created_at="2023-04-05 06:07:08", row_id=None):
    """Stores a link and returns its record as the service answers it."""
    db.execute("INSERT INTO users(id, created_at, discord_id, friend_code) VALUES (%s, %s, %s, %s)",
               (row_id, created_at, discord_id, friend_code))
    (row_id,) = db.query("SELECT id FROM users WHERE discord_id = %s", (discord_id,))[0]
    return {"id": row_id, "created_at": created_at.replace(" ", "T") + "Z",
            "discord_id": discord_id, "friend_code": friend_code}


def add_users(discord_ids):
    """Stores a link for each of discord_ids at once and returns their records by Discord ID."""
    rows = [(discord_id, "F%09d" % number) for number, discord_id in enumerate(discord_ids)]
    db.execute("INSERT INTO users(created_at, discord_id, friend_code) VALUES " +
               ", ".join(["('2023-04-05 06:07:08', %s, %s)"] * len(rows)),
               [value for row in rows for value in row])
    return {discord_id: {"id": row_id, "created_at": "2023-04-05T06:07:08Z",
                         "discord_id": discord_id, "friend_code": friend_code}
            for row_id, discord_id, friend_code in
            db.query("SELECT id, discord_id, friend_code FROM users")}


def distinct_ids(count):
    """count distinct 18-digit Discord IDs, in no sorted order (count must not be a multiple of
    7919)."""
    return ["4%017d" % ((number * 7919) % count) for number in range(count)]


def body_of(discord_ids):
    return json.dumps([{"discord_id": discord_id} for discord_id in discord_ids])


class PacedLog(Log):
    """The service log entries written after the moment it was made.

    The service writes at most LOG_LINES_PER_SECOND lines of a kind in a second and counts the
    others. So that a case sees each of the lines it expects (no more than that many of one
    kind), making a PacedLog first waits until they could not pass the limit: until, with the
    entries of any kind that the service wrote in the last LOG_WINDOW_SECONDS (as far as PacedLog
    has seen), they are no more than LOG_LINES_PER_SECOND."""

    # For each service: how much of its log has been counted, and when each entry counted in the
    # last LOG_WINDOW_SECONDS was first seen.
    _counted = {}

    def __init__(self, target=None, lines=1):
        target = target or service
        lines = min(lines, LOG_LINES_PER_SECOND)
        offset, seen = PacedLog._counted.get(target, (0, []))
        while True:
            text = target.log()
            now = time.monotonic()
            seen = [moment for moment in seen if moment > now - LOG_WINDOW_SECONDS]
            seen += [now] * len(LOG_ENTRY.findall(text, offset))
            offset = len(text)
            if len(seen) + lines <= LOG_LINES_PER_SECOND:
                break
            time.sleep(seen[len(seen) + lines - LOG_LINES_PER_SECOND - 1] + LOG_WINDOW_SECONDS -
                       now)
        PacedLog._counted[target] = (offset, seen)
        super().__init__(target, offset)


def raw_exchange(data, timeout=30):
    """Sends data as it stands on a connection of its own and reads one answer."""
    with socket.create_connection(("127.0.0.1", service.port), timeout=timeout) as connection:
        connection.sendall(data)
        response = http.client.HTTPResponse(connection)
        response.begin()
        return response.status, response.headers, response.read()


class UsersAPITest(unittest.TestCase):
    def setUp(self):
        db.apply_schema()
        db.execute("TRUNCATE TABLE mysql.general_log")

    def post(self, body, method="POST"):
        return service.request(method, PATH, body=body.encode() if isinstance(body, str) else body)

    def assertAnswer(self, body, expected, method="POST"):
        """body is answered 200, labelled as JSON, with the records expected."""
        status, headers, answer = self.post(body, method)
        self.assertEqual(status, 200, answer)
        self.assertEqual(headers["Content-Type"], "application/json")
        self.assertTrue(answer.endswith(b"\n"), answer)
        self.assertEqual(json.loads(answer), expected)
        return answer

    def assertErrorReply(self, expected_status, status, headers, answer):
        """The answer is an error with expected_status: a JSON object holding only the error's
        message, on one line; returns the message."""
        self.assertEqual(status, expected_status, answer)
        self.assertEqual(headers["Content-Type"], "application/json")
        self.assertEqual(headers["X-Content-Type-Options"], "nosniff")
        self.assertRegex(answer, rb"^[^\n]+\n$")
        reply = json.loads(answer)
        self.assertEqual(list(reply), ["error"])
        self.assertRegex(reply["error"], r"^[^\n]+$")
        return reply["error"]

    def test_empty_list_is_written_null(self):
        for body, method in [("[]", "POST"), ("null", "POST"), (" \t[ ]\r\n", "PUT"),
                             ("\nnull ", "GET")]:
            with self.subTest(body=body, method=method):
                status, headers, answer = self.post(body, method)
                self.assertEqual((status, answer), (200, b"null\n"))
                self.assertEqual(headers["Content-Type"], "application/json")
        self.assertEqual(lookups(), [])

    def test_a_bot_reads_the_answer_as_json(self):
        stored = add_user("111111111111111111", "AJJJS-ABAA")
        url = "http://127.0.0.1:%d%s" % (service.port, PATH)
        cases = [
            # (body, records answered)
            (body_of(["111111111111111111", "222222222222222222"]), [stored, FRESH]),
            ("[]", None),
            ("null", None),
            # A body that is no list: the error as JSON too.
            ("{}", {"error": "json: offset 0: an object where an array of user records is expected "
                          "at the top level"}),
        ]
        for body, expected in cases:
            with self.subTest(body):
                status = 400 if body == "{}" else 200
                self.assertEqual(read_as_a_bot("POST", url, body=body), (status, expected))
                self.assertEqual(content_type_by_curl("POST", url, body=body), "application/json")

    def test_body_that_is_no_request_list_looks_nothing_up(self):
        add_user("a" * 18, "AAAAA-BBBB")
        cases = [
            "",
            "   ",
            "{}",
            '{"discord_id": "aaaaaaaaaaaaaaaaaa"}',
            '"aaaaaaaaaaaaaaaaaa"',
            "1",
            "true",
            "[1]",
            '["aaaaaaaaaaaaaaaaaa"]',
            "[[]]",
            '[{"discord_id": "aaaaaaaaaaaaaaaaaa"}] x',
            "[] []",
            "[]]",
            '[{"discord_id": "aaaaaaaaaaaaaaaaaa"}',
            '[{"discord_id": "aaaaaaaaaaaaaaaaaa",}]',
            '[{"discord_id": "aaaaaaaaaaaaaaaaaa"}]\x00',
            '[{"id": "1", "discord_id": "aaaaaaaaaaaaaaaaaa"}]',
            '[{"ID": "1", "discord_id": "aaaaaaaaaaaaaaaaaa"}]',
            '[{"id": 1.5, "discord_id": "aaaaaaaaaaaaaaaaaa"}]',
            '[{"id": 1e2}]',
            '[{"id": 9223372036854775808}]',
            '[{"id": true}]',
            '[{"discord_id": "aaaaaaaaaaaaaaaaaa"}, {"discord_id": 5}]',
            '[{"discord_id": "aaaaaaaaaaaaaaaaaa"}, {"friend_code": ["x"]}]',
            '[{"created_at": {"a": 1}}, {"discord_id": "aaaaaaaaaaaaaaaaaa"}]',
            '[{"discord_id": "aaaaaaaaaaaaaaaaaa"}, {"discord_id": false}] x',
        ]
        for body in cases:
            with self.subTest(body=body):
                log = PacedLog()
                message = self.assertErrorReply(400, *self.post(body))
                self.assertEqual(log.entries(), [message + "\n"])
        self.assertEqual(lookups(), [])

    def test_records_come_in_request_order_with_unknown_ones_empty(self):
        first = add_user("111111111111111111", "AAAAA-BBBB", "2023-04-05 06:07:08", row_id=7)
        last = add_user("333333333333333333", "CCCCC-DDDD", "2024-02-29 23:59:59", row_id=-5)
        log = PacedLog()
        answer = self.assertAnswer(body_of([first["discord_id"], "222222222222222222",
                                            last["discord_id"]]), [first, FRESH, last])
        self.assertEqual(answer,
                         b'[{"id":7,"created_at":"2023-04-05T06:07:08Z",'
                         b'"discord_id":"111111111111111111","friend_code":"AAAAA-BBBB"},'
                         b'{"id":0,"created_at":"","discord_id":"","friend_code":""},'
                         b'{"id":-5,"created_at":"2024-02-29T23:59:59Z",'
                         b'"discord_id":"333333333333333333","friend_code":"CCCCC-DDDD"}]\n')
        self.assertEqual(log.entries(), [NO_ROWS])
        self.assertEqual(lookups(), ["111111111111111111", "222222222222222222",
                                     "333333333333333333"])

    def test_repeated_id_is_looked_up_each_time(self):
        stored = add_user("111111111111111111", "AAAAA-BBBB")
        self.assertAnswer(body_of(["111111111111111111"] * 3), [stored] * 3)
        self.assertEqual(lookups(), ["111111111111111111"] * 3)

    def test_member_names_and_values(self):
        stored = add_user("111111111111111111", "AAAAA-BBBB")
        cases = [
            # (body, the Discord ID looked up)
            ('[{"DISCORD_ID": "111111111111111111"}]', "111111111111111111"),
            ('[{"Discord_Id": "111111111111111111"}]', "111111111111111111"),
            ('[{"di\u017fcord_id": "111111111111111111"}]', "111111111111111111"),
            ('[{"DI\\u017fCORD_ID": "111111111111111111"}]', "111111111111111111"),
            ('[{"discord_id": "222222222222222222", "DISCORD_ID": "111111111111111111"}]',
             "111111111111111111"),
            ('[{"discord_id": "111111111111111111", "discord_id": null}]', "111111111111111111"),
            ('[{"discord_id": "\\u003111111111111111111"}]', "111111111111111111"),
            ('[{"ID": 7, "Created_At": "x", "FRIEND_CODE": "y", "id": null,'
             ' "discord_id": "111111111111111111"}]', "111111111111111111"),
            ('[{"discord_id": "111111111111111111", "other": [1, {"id": "x"}, null],'
             ' "more": {"discord_id": 5, "id": 1.5}, "n": -1.5e300, "t": true}]',
             "111111111111111111"),
            ('[{"discordid": "111111111111111111"}]', ""),
            ('[{"discord_id ": "111111111111111111"}]', ""),
            ('[{"discord\\u0131d": "111111111111111111"}]', ""),
            ("[null]", ""),
            ("[{}]", ""),
            ('[{"discord_id": null, "id": -9223372036854775808}]', ""),
        ]
        for body, looked_up in cases:
            with self.subTest(body=body):
                db.execute("TRUNCATE TABLE mysql.general_log")
                log = PacedLog()
                self.assertAnswer(body, [stored if looked_up else FRESH])
                self.assertEqual(lookups(), [looked_up])
                self.assertEqual(log.entries(), [] if looked_up else [NO_ROWS])

    def test_column_that_cannot_be_read_leaves_it_and_the_later_fields_empty(self):
        cases = [
            # (column made nullable, its definition, the fields kept)
            ("created_at", "DATETIME NULL", ["id"]),
            ("friend_code", "VARCHAR(16) NULL", ["id", "created_at", "discord_id"]),
        ]
        for column, definition, kept in cases:
            with self.subTest(column):
                db.apply_schema()
                db.execute("ALTER TABLE users MODIFY %s %s" % (column, definition))
                stored = add_user("111111111111111111", "AAAAA-BBBB")
                db.execute("UPDATE users SET %s = NULL" % column)
                index = ["id", "created_at", "discord_id", "friend_code"].index(column)
                log = PacedLog()
                self.assertAnswer(body_of(["111111111111111111"]),
                                  [{**FRESH, **{key: stored[key] for key in kept}}])
                self.assertEqual(log.entries(), [
                    'sql: Scan error on column index %d, name "%s": '
                    "converting NULL to string is unsupported\n" % (index, column)])

    def test_stored_texts_are_escaped(self):
        discord_id = 'e<>&"\\\t\n\r\x01\x1f\u2028\u2029\u00e9/'
        friend_code = "<b>&amp;</b>"
        add_user(discord_id, friend_code, row_id=3)
        answer = self.assertAnswer(json.dumps([{"discord_id": discord_id}]), [
            {"id": 3, "created_at": "2023-04-05T06:07:08Z", "discord_id": discord_id,
             "friend_code": friend_code}])
        self.assertEqual(answer, b'[{"id":3,"created_at":"2023-04-05T06:07:08Z","discord_id":'
                                 b'"e\\u003c\\u003e\\u0026\\"\\\\\\t\\n\\r\\u0001\\u001f'
                                 b'\\u2028\\u2029\xc3\xa9/","friend_code":'
                                 b'"\\u003cb\\u003e\\u0026amp;\\u003c/b\\u003e"}]\n')

    def test_created_at_text(self):
        cases = [
            # (column type, stored value, answered text)
            ("DATETIME", "2023-04-05 06:07:08", "2023-04-05T06:07:08Z"),
            ("DATETIME(6)", "2023-04-05 06:07:08.25", "2023-04-05T06:07:08.25Z"),
            ("DATETIME(6)", "2023-04-05 06:07:08.000001", "2023-04-05T06:07:08.000001Z"),
            ("DATETIME(6)", "2023-04-05 06:07:08.123456", "2023-04-05T06:07:08.123456Z"),
            ("DATETIME(6)", "2023-04-05 06:07:08", "2023-04-05T06:07:08Z"),
            ("DATETIME(3)", "1999-12-31 23:59:59.5", "1999-12-31T23:59:59.5Z"),
            ("DATETIME", "0001-01-01 00:00:00", "0001-01-01T00:00:00Z"),
            ("TIMESTAMP", "2023-04-05 06:07:08", "2023-04-05T06:07:08Z"),
            ("VARCHAR(40)", "next Tuesday", "next Tuesday"),
        ]
        for column_type, stored, text in cases:
            with self.subTest(column_type=column_type, stored=stored):
                db.apply_schema()
                db.execute("ALTER TABLE users MODIFY created_at %s NULL" % column_type)
                record = add_user("111111111111111111", "AAAAA-BBBB", stored)
                self.assertAnswer(body_of(["111111111111111111"]),
                                  [{**record, "created_at": text}])

    def test_mixed_request(self):
        db.execute("ALTER TABLE users MODIFY created_at DATETIME NULL")
        found = add_user("111111111111111111", "AAAAA-BBBB", row_id=4)
        lower = add_user("abc", "CCCCC-DDDD", row_id=5)
        spaced = add_user("x", "EEEEE-FFFF", row_id=6)
        db.execute("INSERT INTO users(id, created_at, discord_id, friend_code) "
                   "VALUES (7, NULL, '121212121212121212', 'GGGGG-HHHH')")
        body = json.dumps([{"discord_id": "111111111111111111"}, {"discord_id": "ABC"},
                           None, {"discord_id": "x  "}, {"discord_id": "121212121212121212"},
                           {}, {"discord_id": "111111111111111111"}, {"discord_id": "2" * 18}])
        log = PacedLog(lines=4)
        self.assertAnswer(body, [found, lower, FRESH, spaced, {**FRESH, "id": 7}, FRESH, found,
                                 FRESH])
        self.assertEqual(log.entries(), [
            NO_ROWS,
            'sql: Scan error on column index 1, name "created_at": '
            "converting NULL to string is unsupported\n",
            NO_ROWS, NO_ROWS])
        self.assertEqual(lookup_batches(), [["111111111111111111", "ABC", "", "x  ",
                                             "121212121212121212", "", "111111111111111111",
                                             "2" * 18]])

    def test_long_lists_are_looked_up_in_batches(self):
        requested = distinct_ids(MAX_ELEMENTS)
        # Without a link: the IDs on either side of the first batch boundary, the first one, and
        # every tenth.
        missing = {0, BATCH - 1, BATCH} | set(range(5, MAX_ELEMENTS, 10))
        stored = add_users([discord_id for place, discord_id in enumerate(requested)
                            if place not in missing])
        for count in [BATCH, BATCH + 1, MAX_ELEMENTS]:
            with self.subTest(count=count):
                db.execute("TRUNCATE TABLE mysql.general_log")
                discord_ids = requested[:count]
                self.assertAnswer(body_of(discord_ids),
                                  [stored.get(discord_id, FRESH) for discord_id in discord_ids])
                # In request order; two batches of a request may run at once.
                batches = sorted(lookup_batches(), key=lambda batch: discord_ids.index(batch[0]))
                self.assertEqual(sum(batches, []), discord_ids)
                self.assertEqual([len(batch) for batch in batches],
                                 [BATCH] * (count // BATCH) + [count % BATCH] * (count % BATCH > 0))

    def test_too_many_elements_looks_nothing_up(self):
        add_user("111111111111111111", "AAAAA-BBBB")
        for body in [body_of(["111111111111111111"] * (MAX_ELEMENTS + 1)),
                     "[" + "null," * MAX_ELEMENTS + "{}]",
                     "[" + "{}," * MAX_ELEMENTS + "{} malformed after the limit"]:
            with self.subTest(body=body[-40:]):
                log = PacedLog()
                self.assertEqual(self.assertErrorReply(413, *self.post(body)),
                                 "json: the list has more than 10000 elements")
                self.assertEqual(log.entries(), [])
        self.assertEqual(lookups(), [])

    def test_missing_links_are_logged_for_the_first_ten_then_counted(self):
        stored = add_user("111111111111111111", "AAAAA-BBBB")
        cases = [
            # (number of IDs without a link, log entries)
            (10, [NO_ROWS] * 10),
            (11, [NO_ROWS] * 10 + ["sql: no rows in result set for 1 more Discord ID\n"]),
            (MAX_ELEMENTS - 1,
             [NO_ROWS] * 10 + ["sql: no rows in result set for 9989 more Discord IDs\n"]),
        ]
        for missing, entries in cases:
            with self.subTest(missing=missing):
                discord_ids = distinct_ids(missing)
                discord_ids.insert(missing // 2, stored["discord_id"])
                log = PacedLog(lines=len(entries))
                answer = self.assertAnswer(body_of(discord_ids),
                                           [stored if discord_id == stored["discord_id"] else FRESH
                                            for discord_id in discord_ids])
                self.assertEqual(log.entries(), entries)

    def test_body_size_is_bounded(self):
        stored = add_user("111111111111111111", "AAAAA-BBBB")
        head = "POST %s HTTP/1.1\r\nHost: localhost\r\n" % PATH
        # Many small chunks, so that the limit is passed part-way through the body.
        chunk = 64 << 10
        chunks = (("%x\r\n" % chunk).encode() + b" " * chunk + b"\r\n") * (LIMIT // chunk + 1)
        cases = [
            # (what, request, status, message)
            ("declared length over the limit",
             (head + "Content-Length: %d\r\n\r\n" % (LIMIT + 1)).encode(), 413,
             "http: request body too large"),
            ("chunks adding up to more than the limit",
             (head + "Transfer-Encoding: chunked\r\n\r\n").encode() + chunks + b"0\r\n\r\n", 413,
             "http: request body too large"),
            ("malformed chunk size",
             (head + "Transfer-Encoding: chunked\r\n\r\nzz\r\n").encode(), 400, None),
        ]
        for case, request, status, message in cases:
            with self.subTest(case):
                log = PacedLog()
                answered = self.assertErrorReply(status, *raw_exchange(request))
                if message is not None:
                    self.assertEqual(answered, message)
                self.assertEqual(log.entries(), [])
        self.assertEqual(lookups(), [])

        # A body of exactly the limit is read and decoded.
        list_of_one = body_of(["111111111111111111"])
        padded = list_of_one[:-1] + " " * (LIMIT - len(list_of_one)) + "]"
        self.assertEqual(len(padded), LIMIT)
        self.assertAnswer(padded, [stored])


class DatabaseFailsTest(unittest.TestCase):
    """A MariaDB server of the test's own, whose packets are limited to MAX_PACKET bytes."""

    MAX_PACKET = 64 << 10

    def setUp(self):
        self.db = MariaDB().start()
        self.addCleanup(self.db.close)
        # Set before the service opens its first session, which takes the value at connect.
        self.db.execute("SET GLOBAL max_allowed_packet = %d" % self.MAX_PACKET)
        self.service = Service({**self.db.config(), "DOMAIN": "localhost:8383"}).start()
        self.addCleanup(self.service.close)
        self.db.execute("INSERT INTO users(created_at, discord_id, friend_code) "
                        "VALUES ('2023-04-05 06:07:08', '111111111111111111', 'AAAAA-BBBB')")
        [(row_id,)] = self.db.query("SELECT id FROM users")
        self.stored = {"id": row_id, "created_at": "2023-04-05T06:07:08Z",
                       "discord_id": "111111111111111111", "friend_code": "AAAAA-BBBB"}

    def assertOutage(self, body, ids):
        """body is answered 503 with the outage error as JSON and Retry-After, and one line is
        logged: the failed statement's error, quoted, and how many Discord IDs were asked for."""
        log = PacedLog(self.service)
        status, headers, answer = self.service.request("POST", PATH, body=body.encode())
        self.assertEqual((status, json.loads(answer)), (503, {"error": OUTAGE}))
        self.assertEqual(headers["Content-Type"], "application/json")
        self.assertEqual(headers["Retry-After"], "5")
        self.assertTrue(answer.endswith(b"\n"))
        [entry] = log.entries()
        self.assertRegex(entry, r'^".+" \(lookup of %d Discord IDs\)\n$' % ids)
        return entry

    def test_a_failed_statement_fails_the_whole_request(self):
        # The first statement's IDs do not fit into a packet; the second statement's are found.
        long_id = "9" * (2 * self.MAX_PACKET)
        discord_ids = [long_id] + ["111111111111111111"] * (2 * BATCH - 1)
        entry = self.assertOutage(body_of(discord_ids), 2 * BATCH)
        # The server refuses the packet and closes the connection; the client may see either.
        self.assertRegex(entry, "max_allowed_packet|Server has gone away")
        # The same request without the long ID is answered whole.
        status, _, answer = self.service.request(
            "POST", PATH, body=body_of(discord_ids[1:]).encode())
        self.assertEqual((status, json.loads(answer)), (200, [self.stored] * (2 * BATCH - 1)))

    def test_database_down_is_answered_503_until_it_is_back(self):
        discord_ids = ["111111111111111111"] * (BATCH + 1)
        self.db.kill()
        entry = self.assertOutage(body_of(discord_ids), BATCH + 1)
        self.assertRegex(entry, r"^\"Can't connect to server ")
        # A bot reads the answer as JSON, whatever its status.
        url = "http://127.0.0.1:%d%s" % (self.service.port, PATH)
        self.assertEqual(read_as_a_bot("POST", url, body=body_of(discord_ids)),
                         (503, {"error": OUTAGE}))

        self.db.start()
        status, _, answer = self.service.request("POST", PATH, body=body_of(discord_ids).encode())
        self.assertEqual((status, json.loads(answer)), (200, [self.stored] * (BATCH + 1)))


if __name__ == "__main__":
    unittest.main()

"""Checks that the Steam Community stand-in speaks OpenID 2.0 as the service expects."""

import http.client
import unittest
import urllib.parse

from steam_provider import SteamProvider

NS = "http://specs.openid.net/auth/2.0"
SELECT = "http://specs.openid.net/auth/2.0/identifier_select"
RETURN_TO = "http://friendlink.test/openidcallback"
REALM = "http://friendlink.test/"


class SteamProviderTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.provider = SteamProvider(steam_id="76561198000000001").start()

    @classmethod
    def tearDownClass(cls):
        cls.provider.stop()

    def setUp(self):
        self.provider.mode = "allow"
        self.provider.single_use_checks = False
        self.provider.clear_requests()

    def request(self, method, target, body=None, headers=None):
        connection = http.client.HTTPConnection("127.0.0.1", self.provider.port, timeout=10)
        try:
            connection.request(method, target, body=body, headers=headers or {})
            response = connection.getresponse()
            return response.status, dict(response.getheaders()), response.read().decode()
        finally:
            connection.close()

    def sign_in(self):
        query = urllib.parse.urlencode({
            "openid.claimed_id": SELECT,
            "openid.identity": SELECT,
            "openid.mode": "checkid_setup",
            "openid.ns": NS,
            "openid.realm": REALM,
            "openid.return_to": RETURN_TO,
        })
        return self.request("GET", "/openid/login?" + query)

    def check_authentication(self, params):
        params = dict(params, **{"openid.mode": "check_authentication"})
        status, _, body = self.request(
            "POST", "/openid/login", urllib.parse.urlencode(params),
            {"Content-Type": "application/x-www-form-urlencoded"})
        return body

    def test_discovery_documents(self):
        for path, service_type in [
                ("/openid", "http://specs.openid.net/auth/2.0/server"),
                ("/openid/id/76561198000000001", "http://specs.openid.net/auth/2.0/signon")]:
            with self.subTest(path=path):
                status, headers, body = self.request(
                    "GET", path, headers={"Accept": "application/xrds+xml"})
                self.assertEqual(status, 200)
                self.assertIn("application/xrds+xml", headers["Content-Type"])
                self.assertIn(f"<Type>{service_type}</Type>", body)
                self.assertIn(f"<URI>{self.provider.op_endpoint}</URI>", body)
        self.assertEqual(self.request("GET", "/openid/id/12x")[0], 404)

    def test_sign_in_redirects_with_a_checkable_assertion(self):
        status, headers, _ = self.sign_in()
        self.assertEqual(status, 302)
        location = urllib.parse.urlsplit(headers["Location"])
        self.assertEqual(urllib.parse.urlunsplit(location[:3] + ("", "")), RETURN_TO)
        params = dict(urllib.parse.parse_qsl(location.query))
        claimed = self.provider.identity_prefix + "76561198000000001"
        self.assertEqual(params["openid.mode"], "id_res")
        self.assertEqual(params["openid.claimed_id"], claimed)
        self.assertEqual(params["openid.identity"], claimed)
        self.assertEqual(params["openid.op_endpoint"], self.provider.op_endpoint)
        self.assertEqual(params["openid.return_to"], RETURN_TO)
        signed = params["openid.signed"].split(",")
        for field in ["op_endpoint", "return_to", "response_nonce", "assoc_handle",
                      "claimed_id", "identity"]:
            self.assertIn(field, signed)
        self.assertRegex(params["openid.response_nonce"],
                         r"^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\dZ.+")

        answer = "is_valid:true\nns:" + NS + "\n"
        self.assertEqual(sorted(self.check_authentication(params).splitlines()),
                         sorted(answer.splitlines()))
        self.assertEqual(sorted(self.check_authentication(params).splitlines()),
                         sorted(answer.splitlines()), "checks are repeatable by default")

        tampered = dict(params, **{"openid.claimed_id": claimed + "9"})
        self.assertIn("is_valid:false", self.check_authentication(tampered).splitlines())

        methods = [(r.method, r.path) for r in self.provider.requests()]
        self.assertEqual(methods, [("GET", "/openid/login")] + [("POST", "/openid/login")] * 3)
        self.assertEqual(self.provider.requests()[1].params()["openid.mode"],
                         ["check_authentication"])

    def test_single_use_checks(self):
        self.provider.single_use_checks = True
        params = dict(urllib.parse.parse_qsl(
            urllib.parse.urlsplit(self.provider.assertion_url(RETURN_TO, REALM)).query))
        self.assertIn("is_valid:true", self.check_authentication(params).splitlines())
        self.assertIn("is_valid:false", self.check_authentication(params).splitlines())

    def test_cancel(self):
        self.provider.mode = "cancel"
        status, headers, _ = self.sign_in()
        self.assertEqual(status, 302)
        params = dict(urllib.parse.parse_qsl(urllib.parse.urlsplit(headers["Location"]).query))
        self.assertEqual(params, {"openid.mode": "cancel", "openid.ns": NS})

    def test_assertion_url_is_not_recorded(self):
        url = self.provider.assertion_url(RETURN_TO + "?step=1", steam_id="76561198000000002")
        params = dict(urllib.parse.parse_qsl(urllib.parse.urlsplit(url).query))
        self.assertEqual(params["openid.claimed_id"],
                         self.provider.identity_prefix + "76561198000000002")
        self.assertEqual(params["step"], "1")
        self.assertEqual(self.provider.requests(), [])


if __name__ == "__main__":
    unittest.main()

#include "service/webhook.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "service/config.h"
#include "tests/unit/await.h"
#include "tests/unit/loopback_http_server.h"

namespace service {

namespace {

TEST(HmacSha256HexTest, KnownVectors) {
  struct Case {
    std::string key, message, mac;
  };
  // Test cases 1, 2 and 6 of RFC 4231; the last has a key longer than the digest's block.
  const Case cases[] = {
      {std::string(20, '\x0b'), "Hi There",
       "b0344c61d8db38535ca8afceaf0bf12b881dc200c9833da726e9376c2e32cff7"},
      {"Jefe", "what do ya want for nothing?",
       "5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843"},
      {std::string(131, '\xaa'), "Test Using Larger Than Block-Size Key - Hash Key First",
       "60e431591ee0b67f0d8a26aacbf5b77f8e0bc6213728c5140546040f0ee37f54"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.message);
    base::Result<std::string> mac = HmacSha256Hex(c.key, c.message);
    ASSERT_TRUE(mac.ok()) << mac.error.message();
    EXPECT_EQ(mac.value, c.mac);
  }
}

// A secret with bytes beyond ASCII and a NUL inside, which must all be part of the key.
const std::string kSecret("whsec-\xc3\xa9:\0x", 11);

TEST(WebhookSignatureTest, SignsTimestampDotBody) {
  struct Case {
    std::string timestamp, body, signature;
  };
  // Computed with Python's hmac module over timestamp + "." + body.
  const Case cases[] = {
      {"1700000000",
       R"({"event":"linked","discord_id":"123456789012345678","friend_code":"AJJJS-ABAA"})",
       "sha256=9ee2508a568b989f83d8a357c50ffc46e9a5d7f91f767ccf9921a398c2f9aab2"},
      {"1700000000",
       R"({"event":"deleted","discord_id":"18446744073709551615","friend_code":"S9ZZR-999P"})",
       "sha256=e9acbb40338923812e604cac5065e884b83e6ed0da2c0cd35ae7623c25f03ef5"},
      {"1700000001",
       R"({"event":"deleted","discord_id":"18446744073709551615","friend_code":"S9ZZR-999P"})",
       "sha256=b27f9af3ac64f082e2894e714396e533010f20370d6f0a3e4f3a802b18fa9087"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.timestamp + "." + c.body);
    base::Result<std::string> signature = WebhookSignature(kSecret, c.timestamp, c.body);
    ASSERT_TRUE(signature.ok()) << signature.error.message();
    EXPECT_EQ(signature.value, c.signature);
  }
}

TEST(LinkEventBodyTest, CompactObjectInKeyOrder) {
  EXPECT_EQ(LinkEventBody(LinkEvent::kLinked, "123456789012345678", "AJJJS-ABAA"),
            R"({"event":"linked","discord_id":"123456789012345678","friend_code":"AJJJS-ABAA"})");
  EXPECT_EQ(
      LinkEventBody(LinkEvent::kDeleted, "18446744073709551615", "S9ZZR-999P"),
      R"({"event":"deleted","discord_id":"18446744073709551615","friend_code":"S9ZZR-999P"})");
}

using loopback::Answer;
using loopback::LoopbackServer;
using loopback::ReceivedRequest;
using loopback::Reply;

TEST(SendLinkEventTest, PostsTheSignedBody) {
  LoopbackServer receiver([](const ReceivedRequest&) { return Reply{Answer(204, "")}; });
  const Webhook webhook{receiver.URL("/hooks/link?x=1"), kSecret};

  const base::Error sent = Await(SendLinkEvent(webhook, LinkEvent::kDeleted, "42", "S9ZZR-999P"));

  ASSERT_TRUE(sent.ok()) << sent.message();
  ASSERT_EQ(receiver.requests().size(), 1u);
  const ReceivedRequest request = receiver.requests()[0];
  EXPECT_EQ(request.method, "POST");
  EXPECT_EQ(request.target, "/hooks/link?x=1");
  EXPECT_EQ(request.body, LinkEventBody(LinkEvent::kDeleted, "42", "S9ZZR-999P"));
  EXPECT_EQ(request.Header("Content-Type"), "application/json");
  const std::string timestamp = request.Header("X-Friendlink-Timestamp").value_or("");
  const long long now = std::chrono::duration_cast<std::chrono::seconds>(
                            std::chrono::system_clock::now().time_since_epoch())
                            .count();
  ASSERT_FALSE(timestamp.empty());
  EXPECT_LE(now - std::stoll(timestamp), 5) << timestamp;
  EXPECT_EQ(request.Header("X-Friendlink-Signature"),
            WebhookSignature(kSecret, timestamp, request.body).value);
}

TEST(SendLinkEventTest, AnythingButA2xxAnswerIsUnavailable) {
  struct Case {
    const char* name;
    Reply reply;
    std::string error;  // empty: sent; "*": any message
  };
  const Case cases[] = {
      {"200", Reply{Answer(200, "ok")}, ""},
      {"299", Reply{Answer(299, "")}, ""},
      {"300 without a Location", Reply{Answer(300, "")}, "status 300"},
      // A redirect is not followed: the signed event must not go on to where it points.
      {"301", Reply{Answer(301, "", {"Location: /elsewhere"})}, "status 301"},
      {"302", Reply{Answer(302, "", {"Location: /elsewhere"})}, "status 302"},
      {"303", Reply{Answer(303, "", {"Location: /elsewhere"})}, "status 303"},
      {"307", Reply{Answer(307, "", {"Location: /elsewhere"})}, "status 307"},
      {"308", Reply{Answer(308, "", {"Location: http://127.0.0.1:1/"})}, "status 308"},
      {"404", Reply{Answer(404, "no such hook")}, "status 404"},
      {"500 with a long body", Reply{Answer(500, std::string(100000, 'x'))}, "status 500"},
      {"no answer", Reply{""}, "*"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    LoopbackServer receiver([&](const ReceivedRequest&) { return c.reply; });
    const Webhook webhook{receiver.URL("/"), kSecret};

    const base::Error sent = Await(SendLinkEvent(webhook, LinkEvent::kLinked, "42", "AJJJS-ABAA"));

    const std::vector<ReceivedRequest> received = receiver.requests();
    ASSERT_EQ(received.size(), 1u);
    EXPECT_EQ(received[0].method, "POST");
    EXPECT_EQ(received[0].target, "/");
    if (c.error.empty()) {
      EXPECT_TRUE(sent.ok()) << sent.message();
      continue;
    }
    EXPECT_EQ(sent.kind(), base::Error::Kind::kUnavailable);
    if (c.error != "*") {
      EXPECT_EQ(sent.message(), c.error);
    }
    EXPECT_EQ(sent.message().find("whsec"), std::string::npos) << sent.message();
  }
}

TEST(SendLinkEventTest, UnreachableReceiverIsUnavailableAndNoURLSendsNothing) {
  const Webhook unreachable{"http://127.0.0.1:" + std::to_string(loopback::ClosedPort()) + "/",
                            kSecret};
  const base::Error refused =
      Await(SendLinkEvent(unreachable, LinkEvent::kLinked, "42", "AJJJS-ABAA"));
  EXPECT_EQ(refused.kind(), base::Error::Kind::kUnavailable);
  EXPECT_NE(refused.message().find("127.0.0.1"), std::string::npos) << refused.message();

  const Webhook none{"", kSecret};
  EXPECT_TRUE(Await(SendLinkEvent(none, LinkEvent::kLinked, "42", "AJJJS-ABAA")).ok());
}

TEST(WebhookConfigTest, KeysAreCheckedTogether) {
  constexpr char kNotAURL[] = "config: LINK_WEBHOOK_URL: not an absolute http or https URL";
  constexpr char kNoSecret[] = "config: LINK_WEBHOOK_SECRET: required when LINK_WEBHOOK_URL is set";
  constexpr char kSecretLine[] = "  LINK_WEBHOOK_SECRET: s3cret-value\n";
  struct Case {
    std::string name;
    std::string address;  // the value of LINK_WEBHOOK_URL as written in YAML, or none
    bool secret;
    std::string error;  // empty: accepted
  };
  const Case cases[] = {
      {"neither", "", false, ""},
      {"secret alone", "", true, ""},
      {"empty address", "''", false, ""},
      {"address and secret", "https://bot.example:8443/hooks?x=1", true, ""},
      {"plain http on loopback", "http://127.0.0.1:9/", true, ""},
      {"address without a secret", "https://bot.example/hook", false, kNoSecret},
      {"address with an empty secret", "https://bot.example/hook\n  LINK_WEBHOOK_SECRET: ''", false,
       kNoSecret},
      {"another scheme", "ftp://bot.example/hook", true, kNotAURL},
      {"no scheme", "bot.example/hook", true, kNotAURL},
      {"no host", "'http:/hook'", true, kNotAURL},
      {"a line break inside", "\"http://bot.example/\\r\\nX: y\"", true, kNotAURL},
      {"bad address and no secret", "bot.example/hook", false, kNotAURL},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string yaml = "config:\n";
    if (!c.address.empty()) yaml += "  LINK_WEBHOOK_URL: " + c.address + "\n";
    if (c.secret) yaml += kSecretLine;
    base::Result<Config> decoded = DecodeConfig(yaml);
    EXPECT_EQ(decoded.error.message(), c.error);
    if (c.error.empty()) {
      EXPECT_EQ(decoded.value.LINK_WEBHOOK_SECRET, c.secret ? "s3cret-value" : "");
    }
  }
}

}  // namespace

}  // namespace service

/*
 * Checks webhook signing, the JSON body of link events and the validation of the webhook settings.
 * Expected values are written out as literals, so a change in the bytes produced fails here even
 * if the code stays consistent with itself. The signing and settings tests walk a table of cases
 * and name the current one with SCOPED_TRACE. The tests share only a constant secret, so they can
 * run in any order.
 */
#include "service/webhook.h"

#include <gtest/gtest.h>

#include <string>

#include "service/config.h"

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
    Result<std::string> mac = HmacSha256Hex(c.key, c.message);
    // The assertion ends the whole test at the first failed result, so later cases don't run and
    // the value is compared only after success.
    ASSERT_TRUE(mac.ok()) << mac.error.message();
    EXPECT_EQ(mac.value, c.mac);
  }
}

// A secret with bytes beyond ASCII and a NUL inside, which must all be part of the key.
const std::string kSecret("whsec-\xc3\xa9:\0x", 11);

// The last two cases differ only in the timestamp, 1700000000 against 1700000001, so a signature
// that ignored it would fail one of them.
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
    // kSecret is built with an explicit length of 11, since a plain literal would stop at the NUL
    // and give a 9-byte key.
    Result<std::string> signature = WebhookSignature(kSecret, c.timestamp, c.body);
    ASSERT_TRUE(signature.ok()) << signature.error.message();
    EXPECT_EQ(signature.value, c.signature);
  }
}

TEST(LinkEventBodyTest, CompactObjectInKeyOrder) {
  EXPECT_EQ(LinkEventBody(LinkEvent::kLinked, "123456789012345678", "AJJJS-ABAA"),
            R"({"event":"linked","discord_id":"123456789012345678","friend_code":"AJJJS-ABAA"})");
  // 18446744073709551615 is the largest unsigned 64-bit value; it must come out with every digit,
  // in quotes.
  EXPECT_EQ(
      LinkEventBody(LinkEvent::kDeleted, "18446744073709551615", "S9ZZR-999P"),
      R"({"event":"deleted","discord_id":"18446744073709551615","friend_code":"S9ZZR-999P"})");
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
  // The last case breaks both rules and expects only the URL message, which fixes which error is
  // reported first.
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
    // The address is pasted in unescaped, so a case brings its own YAML quoting and can add lines:
    // "address with an empty secret" supplies its own secret key and leaves secret false to avoid
    // a duplicate.
    if (!c.address.empty()) yaml += "  LINK_WEBHOOK_URL: " + c.address + "\n";
    if (c.secret) yaml += kSecretLine;
    Result<Config> decoded = DecodeConfig(yaml);
    // An accepted configuration must give an empty message, so this one comparison covers both
    // outcomes.
    EXPECT_EQ(decoded.error.message(), c.error);
    if (c.error.empty()) {
      EXPECT_EQ(decoded.value.LINK_WEBHOOK_SECRET, c.secret ? "s3cret-value" : "");
    }
  }
}

}  // namespace

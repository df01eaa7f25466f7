#include "service/config.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "base/user_info.h"

namespace service {

namespace {

struct DecodeCase {
  std::string name;
  std::string yaml;
  Config expected;
};

Config With(std::initializer_list<std::pair<std::string Config::*, std::string>> values) {
  Config config;
  for (const auto& [field, value] : values) config.*field = value;
  return config;
}

// Compares the configurations whole; a difference names the keys whose texts differ.
void ExpectSameConfig(const Config& actual, const Config& expected) {
  std::string differing;
  for (const ConfigKey& key : kConfigKeys) {
    if (actual.*key.field != expected.*key.field) differing += " " + std::string(key.key);
  }
  EXPECT_TRUE(actual == expected) << "keys whose texts differ:"
                                  << (differing.empty() ? " none, only a value decoded from them"
                                                        : differing);
}

TEST(DecodeConfigTest, LenientReading) {
  const DecodeCase cases[] = {
      {"empty file", "", Config{}},
      {"only comments and blanks", "# settings\n\n   \n# more\n", Config{}},
      {"null document", "~\n", Config{}},
      {"null config", "config:\n", Config{}},
      {"all seven keys",
       "config:\n  MYSQL_DB: friendlink\n  MYSQL_USER: app\n  MYSQL_PASS: secret\n"
       "  MYSQL_HOST: db:3307\n  DOMAIN: example.com\n  PORT: 127.0.0.1:8383\n"
       "  DISCORD_TOKEN: abc.def\n",
       With({{&Config::MYSQL_DB, "friendlink"},
             {&Config::MYSQL_USER, "app"},
             {&Config::MYSQL_PASS, "secret"},
             {&Config::MYSQL_HOST, "db:3307"},
             {&Config::DOMAIN, "example.com"},
             {&Config::PORT, "127.0.0.1:8383"},
             {&Config::DISCORD_TOKEN, "abc.def"}})},
      {"number stays its text", "config:\n  PORT: 8383\n  MYSQL_PASS: 0x1F\n",
       With({{&Config::PORT, "8383"}, {&Config::MYSQL_PASS, "0x1F"}})},
      {"boolean and float words stay words", "config:\n  DOMAIN: yes\n  MYSQL_PASS: 1.50\n",
       With({{&Config::DOMAIN, "yes"}, {&Config::MYSQL_PASS, "1.50"}})},
      {"null forms read empty", "config:\n  MYSQL_DB: ~\n  MYSQL_USER: null\n  MYSQL_PASS:\n",
       Config{}},
      {"quoted null is text", "config:\n  MYSQL_USER: 'null'\n  MYSQL_PASS: \"~\"\n",
       With({{&Config::MYSQL_USER, "null"}, {&Config::MYSQL_PASS, "~"}})},
      {"quoting and escapes resolved",
       "config:\n  MYSQL_PASS: \"a\\tb\\u00e9\"\n  DOMAIN: 'it''s'\n  PORT: ':8383'\n",
       With({{&Config::MYSQL_PASS, "a\tb\xc3\xa9"},
             {&Config::DOMAIN, "it's"},
             {&Config::PORT, ":8383"}})},
      {"escaped quotes in a row", "config:\n  MYSQL_PASS: 'a''''b'\n  DOMAIN: \"\\\"\\\"\"\n",
       With({{&Config::MYSQL_PASS, "a''b"}, {&Config::DOMAIN, "\"\""}})},
      {"block scalar", "config:\n  DISCORD_TOKEN: |-\n    line one\n    line two\n",
       With({{&Config::DISCORD_TOKEN, "line one\nline two"}})},
      {"lower-case key ignored", "config:\n  mysql_db: x\n  Mysql_Db: y\n", Config{}},
      {"unknown keys ignored, whatever their value",
       "other: [1, 2]\nconfig:\n  EXTRA: {a: b}\n  MYSQL_DB: d\n",
       With({{&Config::MYSQL_DB, "d"}})},
      {"webhook and nonce store",
       "config:\n  LINK_WEBHOOK_URL: https://bot.example/hook\n  LINK_WEBHOOK_SECRET: s3cret\n"
       "  NONCE_STORE: database\n",
       With({{&Config::LINK_WEBHOOK_URL, "https://bot.example/hook"},
             {&Config::LINK_WEBHOOK_SECRET, "s3cret"},
             {&Config::NONCE_STORE, "database"}})},
      {"later duplicate wins", "config:\n  MYSQL_DB: first\n  MYSQL_DB: second\n",
       With({{&Config::MYSQL_DB, "second"}})},
      {"later null duplicate empties", "config:\n  MYSQL_DB: first\n  MYSQL_DB:\n", Config{}},
      {"second config mapping adds to the first",
       "config:\n  MYSQL_DB: a\n  MYSQL_USER: u\nconfig:\n  MYSQL_DB: b\n",
       With({{&Config::MYSQL_DB, "b"}, {&Config::MYSQL_USER, "u"}})},
      {"only the first document", "config:\n  MYSQL_DB: one\n---\nconfig:\n  MYSQL_DB: two\n",
       With({{&Config::MYSQL_DB, "one"}})},
      {"flow mapping", "{config: {MYSQL_DB: flow, PORT: ':1'}}\n",
       With({{&Config::MYSQL_DB, "flow"}, {&Config::PORT, ":1"}})},
      {"anchor and alias", "config:\n  MYSQL_USER: &name app\n  MYSQL_DB: *name\n",
       With({{&Config::MYSQL_USER, "app"}, {&Config::MYSQL_DB, "app"}})},
      {"config given as an alias", "base: &settings\n  MYSQL_DB: shared\nconfig: *settings\n",
       With({{&Config::MYSQL_DB, "shared"}})},
      {"explicit tags", "config:\n  PORT: !!str 8383\n  MYSQL_DB: !local x\n  MYSQL_USER: !!null\n",
       With({{&Config::PORT, "8383"}, {&Config::MYSQL_DB, "x"}})},
      {"a later document is not read", "config:\n  MYSQL_DB: one\n---\nconfig: \"unclosed\n",
       With({{&Config::MYSQL_DB, "one"}})},
      {"service URLs given",
       "config:\n  DISCORD_API_URL: http://127.0.0.1:9000\n  DISCORD_CDN_URL: http://[::1]:1/\n"
       "  SITE_URL: https://example.com/base\n  STEAM_OPENID_URL: HTTP://127.0.0.1:2/openid\n"
       "  STEAM_OP_ENDPOINT: http://127.0.0.1:2/openid/login\n",
       With({{&Config::DISCORD_API_URL, "http://127.0.0.1:9000"},
             {&Config::DISCORD_CDN_URL, "http://[::1]:1/"},
             {&Config::SITE_URL, "https://example.com/base"},
             {&Config::STEAM_OPENID_URL, "HTTP://127.0.0.1:2/openid"},
             {&Config::STEAM_OP_ENDPOINT, "http://127.0.0.1:2/openid/login"}})},
      {"empty service URL takes the default", "config:\n  SITE_URL: ''\n  DISCORD_API_URL:\n",
       Config{}},
      {"https origin", "config:\n  PUBLIC_URL: https://link.example\n",
       With({{&Config::PUBLIC_URL, "https://link.example"}})},
      {"origin with one trailing slash", "config:\n  PUBLIC_URL: http://link.example:8080/\n",
       With({{&Config::PUBLIC_URL, "http://link.example:8080"}})},
      {"origin brought to lower case", "config:\n  PUBLIC_URL: HTTPS://Link.EXAMPLE:8443\n",
       With({{&Config::PUBLIC_URL, "https://link.example:8443"}})},
      {"port to its plain number", "config:\n  PUBLIC_URL: http://127.0.0.1:08383\n",
       With({{&Config::PUBLIC_URL, "http://127.0.0.1:8383"}})},
      {"IPv6 origin, highest port", "config:\n  PUBLIC_URL: 'https://[::1]:65535'\n",
       With({{&Config::PUBLIC_URL, "https://[::1]:65535"}})},
      {"null origin is not given", "config:\n  PUBLIC_URL: ~\n  DOMAIN: d\n",
       With({{&Config::DOMAIN, "d"}})},
  };
  for (const DecodeCase& c : cases) {
    SCOPED_TRACE(c.name);
    base::Result<Config> decoded = DecodeConfig(c.yaml);
    EXPECT_TRUE(decoded.ok()) << decoded.error.message();
    ExpectSameConfig(decoded.value, c.expected);
  }
}

struct ErrorCase {
  std::string name;
  std::string yaml;
  std::string error;
};

// "config:" followed by levels of flow mappings nested in one another.
std::string NestedConfig(int levels) {
  std::string text = "config: ";
  for (int level = 0; level < levels; ++level) text += "{a: ";
  return text + "x" + std::string(levels, '}') + "\n";
}

TEST(DecodeConfigTest, Errors) {
  const ErrorCase cases[] = {
      {"list where text is expected", "config:\n  MYSQL_DB: ok\n  DOMAIN:\n    - a\n    - b\n",
       "yaml: unmarshal errors:\n  line 4: a list where text is expected"},
      {"all type errors at once", "config:\n  DOMAIN: [a]\n  PORT: 1\n  DISCORD_TOKEN:\n    x: y\n",
       "yaml: unmarshal errors:\n  line 2: a list where text is expected\n"
       "  line 5: a mapping where text is expected"},
      {"collection as a key", "config:\n  ? [a]\n  : b\n",
       "yaml: unmarshal errors:\n  line 2: a list where text is expected"},
      {"scalar document", "hello\n",
       "yaml: unmarshal errors:\n  line 1: the text `hello` where a mapping is expected at the top "
       "level"},
      {"list document", "- config\n",
       "yaml: unmarshal errors:\n  line 1: a list where a mapping is expected at the top level"},
      {"scalar config shortened", "\nconfig: 12345678901\n",
       "yaml: unmarshal errors:\n  line 2: the integer `1234567...` where a mapping is expected "
       "under config"},
      {"quoted scalar config", "config: 'true'\n",
       "yaml: unmarshal errors:\n  line 1: the text `true` where a mapping is expected under "
       "config"},
      {"boolean config", "config: off\n",
       "yaml: unmarshal errors:\n  line 1: the boolean `off` where a mapping is expected under "
       "config"},
      {"tagged scalar config", "config: !local x\n",
       "yaml: unmarshal errors:\n  line 1: the value `x` tagged !local where a mapping is expected "
       "under config"},
      {"list config", "config: [a]\n",
       "yaml: unmarshal errors:\n  line 1: a list where a mapping is expected under config"},
      {"unterminated flow", "config:\n  MYSQL_DB: [a\n", "yaml: line 3: "},
      {"bad indentation", "config:\n  a: b\n c: d\n", "yaml: line 3: "},
      {"bad escape", "config:\n  MYSQL_PASS: \"\\q\"\n", "yaml: line 2: "},
      {"double quote never closed", "config:\n  MYSQL_DB: \"friendlink\n",
       "yaml: line 3: found unexpected end of stream (while scanning a quoted scalar from line 2)"},
      {"single quote never closed", "config:\n  MYSQL_DB: 'friendlink\n", "yaml: line 3: "},
      {"quote never closed before more keys", "config:\n  MYSQL_DB: \"a\n  MYSQL_USER: b\n\n",
       "yaml: line 5: "},
      {"quote never closed at the end without a line end", "config: {MYSQL_DB: 'a}",
       "yaml: line 1: "},
      {"alias to an unknown anchor", "config:\n  MYSQL_DB: *nowhere\n", "yaml: line 2: "},
      {"alias inside its own anchor", "config: &self\n  MYSQL_DB: *self\n", "yaml: line 2: "},
      {"nesting too deep", NestedConfig(100'000), "yaml: line 1: "},
      {"invalid UTF-8 in a value", "config:\n  MYSQL_DB: a\xff\n", "yaml: "},
      {"invalid UTF-8 in a directive", "% \xff a\n---\nconfig:\n", "yaml: "},
      {"service URL without scheme", "config:\n  DISCORD_API_URL: discord.com\n",
       "config: DISCORD_API_URL: not an absolute http or https URL: \"discord.com\""},
      {"service URL of another scheme", "config:\n  STEAM_OP_ENDPOINT: ftp://steam/login\n",
       "config: STEAM_OP_ENDPOINT: not an absolute http or https URL: \"ftp://steam/login\""},
      {"service URL without host", "config:\n  SITE_URL: 'http:/x'\n",
       "config: SITE_URL: not an absolute http or https URL: \"http:/x\""},
      {"token lifetime without unit", "config:\n  TOKEN_LIFETIME: 30\n",
       "config: TOKEN_LIFETIME: missing unit in duration \"30\""},
      {"token lifetime in days", "config:\n  TOKEN_LIFETIME: 1d\n",
       "config: TOKEN_LIFETIME: unknown unit \"d\" in duration \"1d\""},
      {"token lifetime with a space", "config:\n  TOKEN_LIFETIME: 1h 30m\n",
       "config: TOKEN_LIFETIME: unknown unit \"h \" in duration \"1h 30m\""},
      {"token lifetime not a number", "config:\n  TOKEN_LIFETIME: forever\n",
       "config: TOKEN_LIFETIME: invalid duration \"forever\""},
      {"negative token lifetime", "config:\n  TOKEN_LIFETIME: -5m\n",
       "config: TOKEN_LIFETIME: negative duration \"-5m\""},
      {"negative token lifetime below a microsecond", "config:\n  TOKEN_LIFETIME: -1ns\n",
       "config: TOKEN_LIFETIME: negative duration \"-1ns\""},
      {"database timeout without unit", "config:\n  DATABASE_TIMEOUT: 5\n",
       "config: DATABASE_TIMEOUT: missing unit in duration \"5\""},
      {"database timeout not a number", "config:\n  DATABASE_TIMEOUT: never\n",
       "config: DATABASE_TIMEOUT: invalid duration \"never\""},
      {"zero database timeout", "config:\n  DATABASE_TIMEOUT: 0s\n",
       "config: DATABASE_TIMEOUT: must be more than zero: \"0s\""},
      {"bare zero database timeout", "config:\n  DATABASE_TIMEOUT: 0\n",
       "config: DATABASE_TIMEOUT: must be more than zero: \"0\""},
      {"negative database timeout", "config:\n  DATABASE_TIMEOUT: -1ms\n",
       "config: DATABASE_TIMEOUT: must be more than zero: \"-1ms\""},
      {"unknown nonce store", "config:\n  NONCE_STORE: redis\n",
       "config: NONCE_STORE: expected memory or database: \"redis\""},
      {"nonce store in other letters", "config:\n  NONCE_STORE: Database\n",
       "config: NONCE_STORE: expected memory or database: \"Database\""},
      {"no event loops", "config:\n  EVENT_LOOPS: 0\n",
       "config: EVENT_LOOPS: expected a number from 1 to 1024: \"0\""},
      {"too many event loops", "config:\n  EVENT_LOOPS: 1025\n",
       "config: EVENT_LOOPS: expected a number from 1 to 1024: \"1025\""},
      {"event loops not a number", "config:\n  EVENT_LOOPS: two\n",
       "config: EVENT_LOOPS: expected a number from 1 to 1024: \"two\""},
      {"negative event loops", "config:\n  EVENT_LOOPS: -2\n",
       "config: EVENT_LOOPS: expected a number from 1 to 1024: \"-2\""},
      {"event loops with a unit", "config:\n  EVENT_LOOPS: 2x\n",
       "config: EVENT_LOOPS: expected a number from 1 to 1024: \"2x\""},
      {"lookups a second beyond the limit", "config:\n  DISCORD_LOOKUPS_PER_SECOND: 10001\n",
       "config: DISCORD_LOOKUPS_PER_SECOND: expected a whole number from 0 to 10000: \"10001\""},
      {"lookups a second far beyond the limit",
       "config:\n  DISCORD_LOOKUPS_PER_SECOND: 99999999999999999999999\n",
       "config: DISCORD_LOOKUPS_PER_SECOND: expected a whole number from 0 to 10000: "
       "\"99999999999999999999999\""},
      {"negative lookups a second", "config:\n  DISCORD_LOOKUPS_PER_SECOND: -1\n",
       "config: DISCORD_LOOKUPS_PER_SECOND: expected a whole number from 0 to 10000: \"-1\""},
      {"fractional lookups a second", "config:\n  DISCORD_LOOKUPS_PER_SECOND: 2.5\n",
       "config: DISCORD_LOOKUPS_PER_SECOND: expected a whole number from 0 to 10000: \"2.5\""},
      {"lookups a second in words", "config:\n  DISCORD_LOOKUPS_PER_SECOND: twenty\n",
       "config: DISCORD_LOOKUPS_PER_SECOND: expected a whole number from 0 to 10000: \"twenty\""},
      {"lookups a second with a sign", "config:\n  DISCORD_LOOKUPS_PER_SECOND: '+5'\n",
       "config: DISCORD_LOOKUPS_PER_SECOND: expected a whole number from 0 to 10000: \"+5\""},
      {"unknown log format", "config:\n  LOG_FORMAT: logfmt\n",
       "config: LOG_FORMAT: expected text or json: \"logfmt\""},
      {"log format in other letters", "config:\n  LOG_FORMAT: JSON\n",
       "config: LOG_FORMAT: expected text or json: \"JSON\""},
      {"request log in another word", "config:\n  LOG_REQUESTS: yes\n",
       "config: LOG_REQUESTS: expected true or false: \"yes\""},
      {"request log in other letters", "config:\n  LOG_REQUESTS: True\n",
       "config: LOG_REQUESTS: expected true or false: \"True\""},
  };
  // Every refused request buffer limit gets the same message, naming the value.
  const std::string limit_error =
      "config: REQUEST_BUFFER_LIMIT: expected a positive byte count such as 268435456, 512KiB, "
      "256MiB or 1GiB: ";
  for (const char* value :
       {"0", "0MiB", "-1", "+1", "1.5MiB", "256MB", "256mib", "256M", "MiB", "1 ", " 1", "1  MiB",
        "0x100", "1_000", "1KiBMiB", "1MiBKiB", "18446744073709551616", "17179869184GiB"}) {
    SCOPED_TRACE(value);
    base::Result<Config> decoded =
        DecodeConfig("config:\n  REQUEST_BUFFER_LIMIT: '" + std::string(value) + "'\n");
    ASSERT_FALSE(decoded.ok());
    EXPECT_EQ(decoded.error.message(), limit_error + "\"" + value + "\"");
  }
  for (const ErrorCase& c : cases) {
    SCOPED_TRACE(c.name);
    base::Result<Config> decoded = DecodeConfig(c.yaml);
    ASSERT_FALSE(decoded.ok());
    if (c.error.ends_with(": ")) {
      EXPECT_TRUE(decoded.error.message().starts_with(c.error)) << decoded.error.message();
      EXPECT_GT(decoded.error.message().size(), c.error.size());
    } else {
      EXPECT_EQ(decoded.error.message(), c.error);
    }
  }
}

TEST(DecodeConfigTest, PublicURLMustBeAnOrigin) {
  const std::pair<std::string, std::string> cases[] = {
      // (PUBLIC_URL, the reason given)
      {"link.example", "not a URL"},
      {"localhost:8383", "the scheme is not http or https"},
      {"ftp://link.example", "the scheme is not http or https"},
      {"https://", "no host name or IP address"},
      {"https://:8443", "no host name or IP address"},
      {"https:link.example", "no host name or IP address"},
      {"https://link_example", "no host name or IP address"},
      {"https://link%2Eexample", "no host name or IP address"},
      {"https://[v1.x]", "no host name or IP address"},
      {"https://user:pass@link.example", "it holds user information"},
      {"https://@link.example", "it holds user information"},
      {"https://link.example:", "the port is not a number from 1 to 65535"},
      {"https://link.example:0", "the port is not a number from 1 to 65535"},
      {"https://link.example:65536", "the port is not a number from 1 to 65535"},
      {"https://link.example:099999", "the port is not a number from 1 to 65535"},
      {"https://link.example/friendlink", "it has a path"},
      {"https://link.example//", "it has a path"},
      {"https://link.example?", "it has a query"},
      {"https://link.example/?a=1", "it has a query"},
      {"https://link.example#top", "it has a fragment"},
  };
  for (const auto& [value, reason] : cases) {
    SCOPED_TRACE(value);
    base::Result<Config> decoded = DecodeConfig("config:\n  PUBLIC_URL: '" + value + "'\n");
    EXPECT_EQ(decoded.error.message(),
              "config: PUBLIC_URL: " + reason +
                  "; expected http://HOST[:PORT] or https://HOST[:PORT]: \"" +
                  base::WithoutUserInfo(value) + "\"");
  }
}

TEST(PublicOriginTest, IsPublicURLOrTheDomainOverPlainHTTP) {
  const struct {
    std::string yaml;
    std::string origin;
  } cases[] = {
      {"config:\n  DOMAIN: localhost:8383\n", "http://localhost:8383"},
      {"config:\n  DOMAIN: Link.Example/\n", "http://Link.Example/"},
      {"config:\n", "http://"},
      {"config:\n  DOMAIN: localhost:8383\n  PUBLIC_URL: https://link.example/\n",
       "https://link.example"},
      // DOMAIN may be left out once PUBLIC_URL names the origin.
      {"config:\n  PUBLIC_URL: https://link.example\n", "https://link.example"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.yaml);
    base::Result<Config> decoded = DecodeConfig(c.yaml);
    ASSERT_TRUE(decoded.ok()) << decoded.error.message();
    EXPECT_EQ(PublicOrigin(decoded.value), c.origin);
  }
}

TEST(DecodeConfigTest, TokenLifetime) {
  using std::chrono::microseconds;
  const std::pair<std::string, microseconds> cases[] = {
      {"", microseconds(0)},
      {"~", microseconds(0)},
      {"0", microseconds(0)},
      {"0s", microseconds(0)},
      {"30m", std::chrono::minutes(30)},
      {"2h", std::chrono::hours(2)},
      {"1h30m", std::chrono::minutes(90)},
      {"1.5h", std::chrono::minutes(90)},
      {"'90s'", std::chrono::seconds(90)},
      {"500ms", std::chrono::milliseconds(500)},
      // Below a microsecond is still a limit, of one microsecond.
      {"1ns", microseconds(1)},
      {"1001ns", microseconds(2)},
  };
  for (const auto& [value, lifetime] : cases) {
    SCOPED_TRACE(value);
    base::Result<Config> decoded = DecodeConfig("config:\n  TOKEN_LIFETIME: " + value + "\n");
    ASSERT_TRUE(decoded.ok()) << decoded.error.message();
    EXPECT_EQ(decoded.value.token_lifetime, lifetime);
  }
}

TEST(DecodeConfigTest, EventLoops) {
  const std::pair<std::string, size_t> cases[] = {{"", 0},    {"~", 0},   {"1", 1},
                                                  {"16", 16}, {"'4'", 4}, {"1024", 1024}};
  for (const auto& [value, loops] : cases) {
    SCOPED_TRACE(value);
    base::Result<Config> decoded = DecodeConfig("config:\n  EVENT_LOOPS: " + value + "\n");
    ASSERT_TRUE(decoded.ok()) << decoded.error.message();
    EXPECT_EQ(decoded.value.event_loops, loops);
  }
}

TEST(DecodeConfigTest, DiscordLookupsPerSecond) {
  const std::pair<std::string, size_t> cases[] = {
      {"", 20}, {"~", 20}, {"0", 0}, {"2", 2}, {"'50'", 50}, {"007", 7}, {"10000", 10000},
  };
  for (const auto& [value, per_second] : cases) {
    SCOPED_TRACE(value);
    base::Result<Config> decoded =
        DecodeConfig("config:\n  DISCORD_LOOKUPS_PER_SECOND: " + value + "\n");
    ASSERT_TRUE(decoded.ok()) << decoded.error.message();
    EXPECT_EQ(decoded.value.discord_lookups_per_second, per_second);
  }
}

TEST(DecodeConfigTest, LogFormatAndRequestLog) {
  const struct {
    std::string yaml;
    base::LogFormat format;
    bool requests;
  } cases[] = {
      {"config:\n", base::LogFormat::kText, false},
      {"config:\n  LOG_FORMAT: ~\n  LOG_REQUESTS: ~\n", base::LogFormat::kText, false},
      {"config:\n  LOG_FORMAT: text\n  LOG_REQUESTS: false\n", base::LogFormat::kText, false},
      {"config:\n  LOG_FORMAT: json\n  LOG_REQUESTS: true\n", base::LogFormat::kJSON, true},
      {"config:\n  LOG_FORMAT: 'json'\n  LOG_REQUESTS: \"true\"\n", base::LogFormat::kJSON, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.yaml);
    base::Result<Config> decoded = DecodeConfig(c.yaml);
    ASSERT_TRUE(decoded.ok()) << decoded.error.message();
    EXPECT_EQ(decoded.value.log_format, c.format);
    EXPECT_EQ(decoded.value.log_requests, c.requests);
  }
}

TEST(DecodeConfigTest, SteamIsReachedOverHTTPSUnlessConfiguredOtherwise) {
  base::Result<Config> defaults = DecodeConfig("");
  ASSERT_TRUE(defaults.ok()) << defaults.error.message();
  EXPECT_EQ(defaults.value.STEAM_OPENID_URL, "https://steamcommunity.com/openid");
  EXPECT_EQ(defaults.value.STEAM_OP_ENDPOINT, "https://steamcommunity.com/openid/login");
  base::Result<Config> plain =
      DecodeConfig("config:\n  STEAM_OPENID_URL: http://steamcommunity.com/openid\n");
  ASSERT_TRUE(plain.ok()) << plain.error.message();
  EXPECT_EQ(plain.value.STEAM_OPENID_URL, "http://steamcommunity.com/openid");
}

TEST(DecodeConfigTest, DatabaseTimeout) {
  using std::chrono::milliseconds;
  const std::pair<std::string, milliseconds> cases[] = {
      {"", std::chrono::seconds(5)},
      {"~", std::chrono::seconds(5)},
      {"''", std::chrono::seconds(5)},
      {"5s", std::chrono::seconds(5)},
      {"500ms", milliseconds(500)},
      {"1.5s", milliseconds(1500)},
      {"2m", std::chrono::minutes(2)},
      // Below a millisecond is still a limit, of one millisecond.
      {"1ns", milliseconds(1)},
      {"1000001ns", milliseconds(2)},
  };
  for (const auto& [value, timeout] : cases) {
    SCOPED_TRACE(value);
    base::Result<Config> decoded = DecodeConfig("config:\n  DATABASE_TIMEOUT: " + value + "\n");
    ASSERT_TRUE(decoded.ok()) << decoded.error.message();
    EXPECT_EQ(decoded.value.database_timeout, timeout);
  }
}

TEST(DecodeConfigTest, RequestBufferLimit) {
  const std::pair<std::string, size_t> cases[] = {
      {"", size_t{256} << 20},
      {"~", size_t{256} << 20},
      {"1", 1},
      {"268435456", size_t{256} << 20},
      {"'4096'", 4096},
      {"512KiB", size_t{512} << 10},
      {"64MiB", size_t{64} << 20},
      {"64 MiB", size_t{64} << 20},
      {"2GiB", size_t{2} << 30},
      {"17179869183GiB", size_t{17179869183} << 30},
  };
  for (const auto& [value, limit] : cases) {
    SCOPED_TRACE(value);
    base::Result<Config> decoded = DecodeConfig("config:\n  REQUEST_BUFFER_LIMIT: " + value + "\n");
    ASSERT_TRUE(decoded.ok()) << decoded.error.message();
    EXPECT_EQ(decoded.value.request_buffer_limit, limit);
  }
}

TEST(DecodeConfigTest, ScalarConfigNamesItsType) {
  const std::pair<std::string, std::string> cases[] = {
      {"0x1F", "integer"},
      {"-0b1_0", "integer"},
      {"+12_3", "integer"},
      {"_1", "text"},
      {"1.5", "floating-point number"},
      {".5", "floating-point number"},
      {"1e3", "floating-point number"},
      {"1.e-3", "floating-point number"},
      {"1e", "text"},
      {".", "text"},
      {"-.inf", "floating-point number"},
      {".NaN", "floating-point number"},
      {"-.nan", "text"},
      {"0x", "text"},
      {"12a", "text"},
  };
  for (const auto& [scalar, kind] : cases) {
    base::Result<Config> decoded = DecodeConfig("config: " + scalar + "\n");
    EXPECT_TRUE(decoded.error.message().starts_with("yaml: unmarshal errors:\n  line 1: the " +
                                                    kind + " `"))
        << scalar << ": " << decoded.error.message();
  }
  // A very long number is classified without deep recursion.
  base::Result<Config> decoded = DecodeConfig("config: " + std::string(1'000'000, '7') + "\n");
  EXPECT_TRUE(decoded.error.message().find("the integer") != std::string::npos);
}

TEST(DecodeConfigTest, TypeErrorKeepsTheRest) {
  base::Result<Config> decoded = DecodeConfig("config:\n  DOMAIN: [a]\n  MYSQL_DB: kept\n");
  EXPECT_FALSE(decoded.ok());
  EXPECT_EQ(decoded.value.MYSQL_DB, "kept");
}

class ConfigFileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char pattern[] = "/tmp/friendlink-config-test.XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    folder_ = pattern;
  }
  void TearDown() override { std::filesystem::remove_all(folder_); }

  std::string Write(const std::string& name, const std::string& text) {
    std::string path = folder_ + "/" + name;
    std::ofstream(path) << text;
    return path;
  }

  std::string folder_;
};

TEST_F(ConfigFileTest, ReadsAndDecodes) {
  std::string path = Write("config.yaml", "config:\n  MYSQL_DB: from-file\n");
  base::Result<Config> read = ReadConfigFile(path);
  ASSERT_TRUE(read.ok()) << read.error.message();
  EXPECT_EQ(read.value.MYSQL_DB, "from-file");
}

TEST_F(ConfigFileTest, DecodeErrorsPassThrough) {
  base::Result<Config> read = ReadConfigFile(Write("config.yaml", "config: [x]\n"));
  EXPECT_EQ(read.error.message(),
            "yaml: unmarshal errors:\n  line 1: a list where a mapping is expected under config");
}

TEST_F(ConfigFileTest, ReadFailuresNameOperationAndPath) {
  std::string missing = folder_ + "/config.yaml";
  EXPECT_EQ(ReadConfigFile(missing).error.message(),
            "open " + missing + ": no such file or directory");

  std::string directory = folder_ + "/folder";
  std::filesystem::create_directory(directory);
  EXPECT_EQ(ReadConfigFile(directory).error.message(), "read " + directory + ": is a directory");

  if (geteuid() != 0) {
    std::string locked = Write("locked.yaml", "config:\n");
    chmod(locked.c_str(), 0);
    EXPECT_EQ(ReadConfigFile(locked).error.message(), "open " + locked + ": permission denied");
  }
}

TEST_F(ConfigFileTest, ReadConfigUsesTheWorkingDirectory) {
  Write("config.yaml", "config:\n  PORT: ':9'\n");
  std::filesystem::path previous = std::filesystem::current_path();
  std::filesystem::current_path(folder_);
  base::Result<Config> read = ReadConfig();
  std::filesystem::current_path(previous);
  ASSERT_TRUE(read.ok()) << read.error.message();
  EXPECT_EQ(read.value.PORT, ":9");

  std::filesystem::create_directory(folder_ + "/empty");
  std::filesystem::current_path(folder_ + "/empty");
  EXPECT_EQ(ReadConfig().error.message(), "open ./config.yaml: no such file or directory");
  std::filesystem::current_path(previous);
}

// Values from the environment, and the checks that keep secrets out of error texts.

TEST(DecodeConfigTest, EnvironmentWinsOverTheFile) {
  struct Case {
    std::string name;
    std::string yaml;
    EnvironmentVariables environment;
    Config expected;
  };
  const Case cases[] = {
      {"variable wins",
       "config:\n  MYSQL_PASS: from-file\n  MYSQL_DB: kept\n",
       {{"FRIENDLINK_MYSQL_PASS", "from-environment"}},
       With({{&Config::MYSQL_PASS, "from-environment"}, {&Config::MYSQL_DB, "kept"}})},
      {"file holding only config:",
       "config:\n",
       {{"FRIENDLINK_MYSQL_DB", "d"}, {"FRIENDLINK_PORT", ":8383"}, {"FRIENDLINK_API_KEY", "k"}},
       With({{&Config::MYSQL_DB, "d"}, {&Config::PORT, ":8383"}, {&Config::API_KEY, "k"}})},
      {"empty file",
       "",
       {{"FRIENDLINK_DOMAIN", "example.com"}},
       With({{&Config::DOMAIN, "example.com"}})},
      {"plain text, not YAML",
       "config:\n  MYSQL_USER: u\n",
       {{"FRIENDLINK_MYSQL_USER", "~"},
        {"FRIENDLINK_MYSQL_PASS", "'quoted' \"twice\" # not a comment\n"},
        {"FRIENDLINK_DOMAIN", "[a, b]"}},
       With({{&Config::MYSQL_USER, "~"},
             {&Config::MYSQL_PASS, "'quoted' \"twice\" # not a comment\n"},
             {&Config::DOMAIN, "[a, b]"}})},
      {"empty variable counts as not set",
       "config:\n  API_KEY: from-file\n",
       {{"FRIENDLINK_API_KEY", ""}, {"FRIENDLINK_API_KEY_FILE", ""}},
       With({{&Config::API_KEY, "from-file"}})},
      {"names match exactly",
       "config:\n  MYSQL_DB: kept\n",
       {{"FRIENDLINK_mysql_db", "x"},
        {"friendlink_MYSQL_DB", "x"},
        {"FRIENDLINK_MYSQL_DB_", "x"},
        {"MYSQL_DB", "x"},
        {"FRIENDLINK_CONFIG", "x"},
        {"FRIENDLINK_BIN", "/bin/x"}},
       With({{&Config::MYSQL_DB, "kept"}})},
      {"service URL from the environment",
       "config:\n",
       {{"FRIENDLINK_DISCORD_API_URL", "http://127.0.0.1:9"}},
       With({{&Config::DISCORD_API_URL, "http://127.0.0.1:9"}})},
      {"empty service URL variable keeps the file's",
       "config:\n  SITE_URL: http://site\n",
       {{"FRIENDLINK_SITE_URL", ""}},
       With({{&Config::SITE_URL, "http://site"}})},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    base::Result<Config> decoded = DecodeConfig(c.yaml, c.environment);
    EXPECT_TRUE(decoded.ok()) << decoded.error.message();
    ExpectSameConfig(decoded.value, c.expected);
  }
}

TEST(DecodeConfigTest, EnvironmentValuesAreChecked) {
  const std::pair<EnvironmentVariables, std::string> cases[] = {
      {{{"FRIENDLINK_DISCORD_API_URL", "discord.com"}},
       "config: DISCORD_API_URL: not an absolute http or https URL: \"discord.com\""},
      {{{"FRIENDLINK_MYSQL_PASS", "a"}, {"FRIENDLINK_MYSQL_PASS_FILE", "/run/pass"}},
       "config: FRIENDLINK_MYSQL_PASS and FRIENDLINK_MYSQL_PASS_FILE are both set; set only one"},
  };
  for (const auto& [environment, error] : cases) {
    EXPECT_EQ(DecodeConfig("config:\n", environment).error.message(), error);
  }
  // A YAML error is reported before anything is taken from the environment.
  EXPECT_EQ(DecodeConfig("config: [x]\n", {{"FRIENDLINK_SITE_URL", "bad"}}).error.message(),
            "yaml: unmarshal errors:\n  line 1: a list where a mapping is expected under config");
}

TEST(DecodeConfigTest, APIKeyMustBeSendableInAHeader) {
  const std::pair<std::string, bool> cases[] = {
      // (API_KEY, accepted)
      {"", true},
      {"0123456789abcdefABCDEF-._~+/=", true},
      {"!\"#$%&'()*,:;<>?@[\\]^`{|}", true},
      {"two words", false},
      {"tab\tinside", false},
      {"ends with CR\r", false},
      {"line\nfeed", false},
      {std::string("nul\0byte", 8), false},
      {"del\x7f", false},
      {"caf\xc3\xa9", false},
  };
  for (const auto& [key, accepted] : cases) {
    SCOPED_TRACE(key);
    base::Result<Config> decoded = DecodeConfig("config:\n", {{"FRIENDLINK_API_KEY", key}});
    if (accepted) {
      EXPECT_TRUE(decoded.ok()) << decoded.error.message();
      EXPECT_EQ(decoded.value.API_KEY, key);
    } else {
      EXPECT_EQ(decoded.error.message(),
                "config: API_KEY: only visible ASCII characters, without spaces, can be sent in "
                "an Authorization header (the value is not shown)");
    }
  }
}

TEST(DecodeConfigTest, ServiceURLsCarryNoUserInformation) {
  const std::pair<std::string, std::string> cases[] = {
      // (DISCORD_API_URL, error)
      {"https://bot:S3CRET@discord.example",
       "config: DISCORD_API_URL: user information is not allowed in the URL: "
       "\"https://***@discord.example\""},
      {"https://:S3CRET@discord.example",
       "config: DISCORD_API_URL: user information is not allowed in the URL: "
       "\"https://***@discord.example\""},
      {"https://bot:S3 CRET@discord.example",
       "config: DISCORD_API_URL: not an absolute http or https URL: "
       "\"https://***@discord.example\""},
      {"bot:S3CRET@discord.example",
       "config: DISCORD_API_URL: not an absolute http or https URL: \"***@discord.example\""},
  };
  for (const auto& [url, error] : cases) {
    SCOPED_TRACE(url);
    EXPECT_EQ(DecodeConfig("config:\n  DISCORD_API_URL: '" + url + "'\n").error.message(), error);
  }
}

TEST(DecodeConfigTest, RefusedPublicURLIsShownWithoutUserInformation) {
  EXPECT_EQ(
      DecodeConfig("config:\n  PUBLIC_URL: https://user:S3CRET@link.example\n").error.message(),
      "config: PUBLIC_URL: it holds user information; expected http://HOST[:PORT] or "
      "https://HOST[:PORT]: \"https://***@link.example\"");
}

TEST_F(ConfigFileTest, EnvironmentFileHoldsTheValue) {
  const std::pair<std::string, std::string> cases[] = {
      // (file content, value)
      {"s3cret\n", "s3cret"},
      {"s3cret", "s3cret"},
      {"s3cret\n\n", "s3cret\n"},
      {"two\nlines\n", "two\nlines"},
      {"\n", ""},
      {"", ""},
      {"  spaced  \n", "  spaced  "},
      {"crlf\r\n", "crlf\r"},
  };
  for (const auto& [content, value] : cases) {
    SCOPED_TRACE(content);
    const std::string path = Write("pass", content);
    base::Result<Config> decoded =
        DecodeConfig("config:\n  MYSQL_PASS: from-file\n", {{"FRIENDLINK_MYSQL_PASS_FILE", path}});
    ASSERT_TRUE(decoded.ok()) << decoded.error.message();
    EXPECT_EQ(decoded.value.MYSQL_PASS, value);
  }
}

TEST_F(ConfigFileTest, EnvironmentFileThatCannotBeRead) {
  const std::string missing = folder_ + "/missing";
  const std::string directory = folder_ + "/folder";
  std::filesystem::create_directory(directory);
  const std::string large = Write("large", std::string((64 << 10) + 1, 'k'));
  const std::pair<std::string, std::string> cases[] = {
      {missing, "open " + missing + ": no such file or directory"},
      {directory, "read " + directory + ": is a directory"},
      {large, "read " + large + ": longer than 65536 bytes"},
  };
  for (const auto& [path, reason] : cases) {
    EXPECT_EQ(DecodeConfig("config:\n", {{"FRIENDLINK_DISCORD_TOKEN_FILE", path}}).error.message(),
              "config: FRIENDLINK_DISCORD_TOKEN_FILE: " + reason);
  }
  // The largest file that is read.
  const std::string largest = Write("largest", std::string(64 << 10, 'k'));
  base::Result<Config> decoded = DecodeConfig("config:\n", {{"FRIENDLINK_API_KEY_FILE", largest}});
  ASSERT_TRUE(decoded.ok()) << decoded.error.message();
  EXPECT_EQ(decoded.value.API_KEY.size(), size_t{64 << 10});
}

TEST_F(ConfigFileTest, ReadConfigTakesTheProcessEnvironment) {
  Write("config.yaml", "config:\n  MYSQL_DB: from-file\n  MYSQL_USER: from-file\n");
  const std::string pass = Write("pass", "from-a-file\n");
  setenv("FRIENDLINK_MYSQL_DB", "from-environment", 1);
  setenv("FRIENDLINK_MYSQL_PASS_FILE", pass.c_str(), 1);
  std::filesystem::path previous = std::filesystem::current_path();
  std::filesystem::current_path(folder_);
  base::Result<Config> read = ReadConfig();
  std::filesystem::current_path(previous);
  unsetenv("FRIENDLINK_MYSQL_DB");
  unsetenv("FRIENDLINK_MYSQL_PASS_FILE");
  ASSERT_TRUE(read.ok()) << read.error.message();
  EXPECT_EQ(read.value.MYSQL_DB, "from-environment");
  EXPECT_EQ(read.value.MYSQL_USER, "from-file");
  EXPECT_EQ(read.value.MYSQL_PASS, "from-a-file");
}

}  // namespace

}  // namespace service

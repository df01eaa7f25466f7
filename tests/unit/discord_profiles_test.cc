// The Discord profile lookup: the lenient decoding, the avatar address, the request against a
// loopback stand-in for Discord's REST API, and the landing page's cache, pauses, shared requests,
// budget and count of invalid answers.
#include "discord/discord.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "base/quote.h"
#include "build_version.h"
#include "discord/discord_limits.h"
#include "discord/discord_profiles.h"
#include "discord/profile_cache.h"

#include "tests/unit/await.h"
#include "tests/unit/loopback_http_server.h"

namespace discord {

void PrintTo(const DiscordUser& user, std::ostream* out) {
  *out << "{Id=" << user.Id << " Username=" << user.Username << " GlobalName=" << user.GlobalName
       << " Avatar=" << user.Avatar << " AvatarDecoration=" << user.AvatarDecoration
       << " Discriminator=" << user.Discriminator << " PublicFlags=" << user.PublicFlags
       << " Banner=" << user.Banner << " BannerColor=" << user.BannerColor
       << " AccentColor=" << user.AccentColor << "}";
}

namespace {

namespace asio = boost::asio;
using loopback::Answer;
using loopback::ClosedPort;
using loopback::LoopbackServer;
using loopback::ReceivedRequest;
using loopback::Reply;
using namespace std::chrono_literals;

const char kProfile[] =
    R"({"id": "80351110224678912", "username": "nelly", "global_name": "Nelly",
        "avatar": "8342729096ea3675442027381ff50dfe",
        "avatar_decoration": "deco", "discriminator": "1337", "public_flags": 64,
        "banner": "06c16474723fe537c283b8efa61a30c8", "banner_color": "#ff0000",
        "accent_color": "16711680", "verified": true, "email": null})";

DiscordUser FullProfile() {
  return {"80351110224678912",
          "nelly",
          "Nelly",
          "8342729096ea3675442027381ff50dfe",
          "deco",
          "1337",
          64,
          "06c16474723fe537c283b8efa61a30c8",
          "#ff0000",
          "16711680"};
}

DiscordUser WithIdNameAvatar(std::string id, std::string name, std::string avatar) {
  DiscordUser user;
  user.Id = std::move(id);
  user.Username = std::move(name);
  user.Avatar = std::move(avatar);
  return user;
}

DiscordUser WithFlags(int64_t flags) {
  DiscordUser user = WithIdNameAvatar("1", "n", "a");
  user.PublicFlags = flags;
  return user;
}

TEST(DecodeDiscordUser, FillsWhatTheBodyAllows) {
  struct Case {
    const char* name;
    std::string body;
    DiscordUser want;
  };
  std::string deep = R"({"id": "1", "username": "n", "avatar": "a", "nested": )" +
                     std::string(200000, '[') + std::string(200000, ']') + "}";
  const Case cases[] = {
      {"full profile, unknown keys skipped", kProfile, FullProfile()},
      {"white space around the object", std::string(" \r\n\t") + kProfile + "\n ", FullProfile()},
      {"number for a text field",
       R"({"id": "1", "accent_color": 16711680, "username": "n", "avatar": "a"})",
       WithIdNameAvatar("1", "n", "a")},
      {"other kinds for text fields",
       R"({"id": "1", "banner": true, "banner_color": [], "discriminator": {"a": "b"},
           "avatar_decoration": null, "username": "n", "avatar": "a"})",
       WithIdNameAvatar("1", "n", "a")},
      {"null avatar", R"({"id": "1", "username": "n", "avatar": null})",
       WithIdNameAvatar("1", "n", "")},
      {"null display name", R"({"id": "1", "username": "n", "global_name": null, "avatar": "a"})",
       WithIdNameAvatar("1", "n", "a")},
      {"keys in other letter case",
       R"({"ID": "1", "UserName": "n", "AVATAR": "a", "Public_Flags": 7})", WithFlags(7)},
      {"long s folds to s",
       "{\"id\": \"1\", \"u\xC5\xBF"
       "ername\": \"n\", \"avatar\": \"a\"}",
       WithIdNameAvatar("1", "n", "a")},
      {"a later key wins", R"({"id": "1", "username": "x", "USERNAME": "n", "avatar": "a"})",
       WithIdNameAvatar("1", "n", "a")},
      {"near miss keys skipped",
       R"({"id": "1", "username": "n", "avatar": "a", "user_name": "x", "avatar ": "y"})",
       WithIdNameAvatar("1", "n", "a")},
      {"escapes decoded", R"({"id": "1", "username": "\u00e9\"\\\/\n\ud83d\ude00", "avatar": "a"})",
       WithIdNameAvatar("1", "\xC3\xA9\"\\/\n\xF0\x9F\x98\x80", "a")},
      {"escaped NUL kept", R"({"id": "1", "username": "a\u0000b", "avatar": "a"})",
       WithIdNameAvatar("1", std::string("a\0b", 3), "a")},
      {"flags fraction", R"({"id": "1", "username": "n", "avatar": "a", "public_flags": 1.5})",
       WithFlags(0)},
      {"flags string", R"({"id": "1", "username": "n", "avatar": "a", "public_flags": "64"})",
       WithFlags(0)},
      {"flags exponent", R"({"id": "1", "username": "n", "avatar": "a", "public_flags": 1e2})",
       WithFlags(0)},
      {"flags integral fraction",
       R"({"id": "1", "username": "n", "avatar": "a", "public_flags": 1.0})", WithFlags(0)},
      {"flags above int64",
       R"({"id": "1", "username": "n", "avatar": "a", "public_flags": 9223372036854775808})",
       WithFlags(0)},
      {"flags far above int64",
       R"({"id": "1", "username": "n", "avatar": "a", "public_flags": 123456789012345678901234})",
       WithFlags(0)},
      {"flags int64 maximum",
       R"({"id": "1", "username": "n", "avatar": "a", "public_flags": 9223372036854775807})",
       WithFlags(INT64_MAX)},
      {"flags int64 minimum",
       R"({"id": "1", "username": "n", "avatar": "a", "public_flags": -9223372036854775808})",
       WithFlags(INT64_MIN)},
      {"flags null", R"({"id": "1", "username": "n", "avatar": "a", "public_flags": null})",
       WithFlags(0)},
      {"deeply nested value skipped", deep, WithIdNameAvatar("1", "n", "a")},
      {"empty object", "{}", DiscordUser{}},
      {"error object", R"({"message": "Unknown User", "code": 10013})", DiscordUser{}},
  };
  for (const Case& row : cases) {
    EXPECT_EQ(DecodeDiscordUser(row.body), row.want) << row.name;
  }
}

TEST(DecodeDiscordUser, FillsNothingUnlessTheBodyIsOneObject) {
  const std::string not_objects[] = {
      "",
      "   ",
      "not json",
      "<!DOCTYPE html><html><body>502 Bad Gateway</body></html>",
      R"({"id": "1", "username": "n", "avatar": "a")",
      R"({"id": "1", "username": "n", "avatar": "a"} x)",
      R"({"id": "1", "username": "n"} {"avatar": "a"})",
      std::string(R"({"id": "1", "username": "n"})") + '\0' + "junk",
      "{\"id\": \"1\", \"username\": \"a\x01b\"}",
      R"({"id": "1", "username": "n",})",
      R"({'id': '1'})",
      R"([{"id": "1", "username": "n", "avatar": "a"}])",
      R"("{\"id\": \"1\"}")",
      "42",
      "null",
      "true",
  };
  for (const std::string& body : not_objects) {
    EXPECT_EQ(DecodeDiscordUser(body), DiscordUser{}) << body;
  }
}

DiscordUser Account(std::string username, std::string global_name, std::string discriminator) {
  DiscordUser user = WithIdNameAvatar("1", std::move(username), "");
  user.GlobalName = std::move(global_name);
  user.Discriminator = std::move(discriminator);
  return user;
}

TEST(DiscordNames, DisplayNameAboveTheHandleOrTheLegacyTag) {
  struct Case {
    DiscordUser user;
    std::string shown;
    std::string handle;
  };
  const Case cases[] = {
      {Account("nelly", "Nelly", "0"), "Nelly", "@nelly"},
      {Account("nelly", "Nelly", ""), "Nelly", "@nelly"},
      {Account("nelly", "Nelly", "1337"), "Nelly", "nelly#1337"},
      {Account("nelly", "", "1337"), "nelly", "nelly#1337"},
      {Account("nelly", "", "0"), "nelly", ""},
      {Account("nelly", "", ""), "nelly", ""},
      {Account("", "Nelly", "1337"), "Nelly", ""},
      {Account("", "", ""), "", ""},
  };
  for (const Case& row : cases) {
    const std::string label =
        row.user.Username + "|" + row.user.GlobalName + "|" + row.user.Discriminator;
    EXPECT_EQ(DiscordShownName(row.user), row.shown) << label;
    EXPECT_EQ(DiscordHandle(row.user), row.handle) << label;
  }
}

DiscordUser WithTag(std::string id, std::string discriminator) {
  DiscordUser user = WithIdNameAvatar(std::move(id), "n", "");
  user.Discriminator = std::move(discriminator);
  return user;
}

TEST(DiscordAvatar, CdnImageInTwoSizesOrDefaultAvatarOrPlaceholder) {
  struct Case {
    const char* name;
    DiscordUser user;
    std::string site;
    std::string image;  // the address, without "?size=" when sized
    bool sized;         // whether the image is asked for at 128 and 256 pixels
  };
  const std::string cdn = "https://cdn.test";
  const std::string animated = "a_1269e74af4df7417b13759eae50c83dc";
  const Case cases[] = {
      {"avatar", WithIdNameAvatar("42", "n", "abc"), "", cdn + "/avatars/42/abc.png", true},
      {"animated avatar", WithIdNameAvatar("42", "n", animated), "",
       cdn + "/avatars/42/" + animated + ".gif", true},
      {"avatar with the placeholder site set", WithIdNameAvatar("42", "n", "abc"),
       "https://site.test", cdn + "/avatars/42/abc.png", true},
      {"no id", WithIdNameAvatar("", "n", "abc"), "", cdn + "/avatars//abc.png", true},
      {"segments percent-encoded", WithIdNameAvatar("4/2", "n", "a b\",c"), "",
       cdn + "/avatars/4%2F2/a%20b%22%2Cc.png", true},
      {"dot segments", WithIdNameAvatar("..", "n", "."), "", cdn + "/avatars/%2E%2E/%2E.png", true},
      {"placeholder site", WithIdNameAvatar("42", "n", ""), "https://site.test",
       "https://site.test/assets/empty-avatar.png", false},
      {"migrated account", WithTag("80351110224678912", "0"), "", cdn + "/embed/avatars/5.png",
       false},
      {"no discriminator", WithTag("175928847299117063", ""), "", cdn + "/embed/avatars/2.png",
       false},
      {"largest id", WithTag("18446744073709551615", "0"), "", cdn + "/embed/avatars/3.png", false},
      {"legacy tag", WithTag("80351110224678912", "1337"), "", cdn + "/embed/avatars/2.png", false},
      {"legacy tag of zeros", WithTag("80351110224678912", "0000"), "",
       cdn + "/embed/avatars/0.png", false},
      {"legacy tag of many digits", WithTag("1", "123456789012345678901234567893"), "",
       cdn + "/embed/avatars/3.png", false},
      {"tag that is no number", WithTag("80351110224678912", "ab"), "",
       cdn + "/embed/avatars/5.png", false},
      {"id beyond 64 bits", WithTag("18446744073709551616", "0"), "", cdn + "/embed/avatars/0.png",
       false},
      {"id with a sign", WithTag("-80351110224678912", "0"), "", cdn + "/embed/avatars/0.png",
       false},
      {"id with a space", WithTag("80351110224678912 ", "0"), "", cdn + "/embed/avatars/0.png",
       false},
      {"no profile", DiscordUser{}, "", cdn + "/embed/avatars/0.png", false},
  };
  for (const Case& row : cases) {
    const AvatarImage image = DiscordAvatar(row.user, cdn, row.site);
    EXPECT_EQ(image.url, row.sized ? row.image + "?size=128" : row.image) << row.name;
    EXPECT_EQ(image.high_density_url, row.sized ? row.image + "?size=256" : "") << row.name;
  }
}

// The log entries written while body runs, prefix and all.
template <typename Body>
std::string LogOf(Body body) {
  testing::internal::CaptureStderr();
  body();
  return testing::internal::GetCapturedStderr();
}

// entry without its "YYYY/MM/DD HH:MM:SS " prefix; unchanged when it has none.
std::string WithoutLogPrefix(const std::string& entry) {
  const std::string_view shape = "0000/00/00 00:00:00 ";
  if (entry.size() < shape.size()) return entry;
  for (size_t i = 0; i < shape.size(); ++i) {
    const bool digit = entry[i] >= '0' && entry[i] <= '9';
    if (shape[i] == '0' ? !digit : entry[i] != shape[i]) return entry;
  }
  return entry.substr(shape.size());
}

constexpr char kUserAgent[] = "DiscordBot (https://links.example, 1.1.0)";

// One lookup as DiscordProfiles makes it: the request sent, and the answer taken from the exchange.
base::Result<DiscordAnswer> AskUsersEndpoint(std::string api_base, std::string bearer,
                                             std::string_view discord_id) {
  const DiscordBot bot{std::move(api_base), std::move(bearer), kUserAgent};
  const http::ClientRequest request = DiscordUserRequest(bot, discord_id);
  return DiscordAnswerOf(Await(http::AsyncFetch(request)));
}

TEST(DiscordUserAgent, NamesTheSiteAndTheBuildsVersion) {
  EXPECT_EQ(DiscordUserAgent("https://links.example"),
            std::string("DiscordBot (https://links.example, ") + kBuildVersion + ")");
}

TEST(DiscordUserLookup, AsksTheUsersEndpointWithTheBearer) {
  LoopbackServer discord([](const ReceivedRequest&) { return Reply{Answer(200, kProfile)}; });
  base::Result<DiscordAnswer> answer;
  std::string log = LogOf([&] {
    answer = AskUsersEndpoint(discord.URL(""), "Bot MTk4.Nj-_Az\t x", "123456789012345678");
  });

  ASSERT_TRUE(answer.ok()) << answer.error.message();
  EXPECT_EQ(answer.value.user, FullProfile());
  EXPECT_EQ(answer.value.response.status, 200);
  EXPECT_EQ(log, "");
  std::vector<ReceivedRequest> received = discord.requests();
  ASSERT_EQ(received.size(), 1u);
  EXPECT_EQ(received[0].method, "GET");
  EXPECT_EQ(received[0].target, "/api/v10/users/123456789012345678");
  EXPECT_EQ(received[0].Header("Authorization"), "Bot MTk4.Nj-_Az\t x");
  EXPECT_EQ(received[0].Header("User-Agent"), kUserAgent);
  EXPECT_EQ(received[0].body, "");
}

TEST(DiscordUserLookup, EscapesTheIdIntoOnePathSegment) {
  LoopbackServer discord([](const ReceivedRequest&) { return Reply{Answer(200, "{}")}; });
  struct Case {
    std::string id;
    std::string target;
  };
  const Case cases[] = {
      {"123456789012345678", "/api/v10/users/123456789012345678"},
      {"../../../oauth2/x", "/api/v10/users/%2E%2E%2F%2E%2E%2F%2E%2E%2Foauth2%2Fx"},
      {"..", "/api/v10/users/%2E%2E"},
      {"1?with_member=1#x", "/api/v10/users/1%3Fwith_member%3D1%23x"},
      {"%2e%2E%", "/api/v10/users/%252e%252E%25"},
      {std::string("1 \r\n\x01\x7f\xff\0", 8), "/api/v10/users/1%20%0D%0A%01%7F%FF%00"},
      {"a-Z_9~", "/api/v10/users/a-Z_9~"},
  };
  for (const Case& row : cases) {
    base::Result<DiscordAnswer> answer = AskUsersEndpoint(discord.URL(""), "Bot t", row.id);
    ASSERT_TRUE(answer.ok()) << answer.error.message();
    EXPECT_EQ(discord.requests().back().target, row.target);
  }
}

TEST(DiscordUserLookup, TakesEveryAnswerWhateverItsStatus) {
  struct Case {
    int status;
    std::string body;
    DiscordUser want;
  };
  const Case cases[] = {
      {500, kProfile, FullProfile()},
      {404, R"({"message": "Unknown User", "code": 10013})", DiscordUser{}},
      {429, R"({"message": "You are being rate limited.", "retry_after": 0.5, "global": false})",
       DiscordUser{}},
      {502, "<html><body>Bad gateway</body></html>", DiscordUser{}},
      {401, "", DiscordUser{}},
  };
  for (const Case& row : cases) {
    LoopbackServer discord(
        [&](const ReceivedRequest&) { return Reply{Answer(row.status, row.body)}; });
    base::Result<DiscordAnswer> answer;
    std::string log =
        LogOf([&] { answer = AskUsersEndpoint(discord.URL(""), "Bot t", "123456789012345678"); });

    ASSERT_TRUE(answer.ok()) << row.status << ": " << answer.error.message();
    EXPECT_EQ(answer.value.user, row.want) << row.status;
    EXPECT_EQ(answer.value.response.status, row.status);
    EXPECT_EQ(log, "") << row.status;
  }
}

TEST(DiscordUserLookup, BodyBrokenOffIsLoggedAndDecodedAsFarAsItCame) {
  struct Case {
    const char* name;
    std::string received;
    DiscordUser want;
  };
  const std::string profile = kProfile;
  const Case cases[] = {
      {"object cut off", profile.substr(0, profile.size() / 2), DiscordUser{}},
      {"break after a whole object", profile, FullProfile()},
  };
  for (const Case& row : cases) {
    LoopbackServer discord([&](const ReceivedRequest&) {
      return Reply{"HTTP/1.1 200 OK\r\nContent-Length: 5000\r\nConnection: close\r\n\r\n" +
                   row.received};
    });
    base::Result<DiscordAnswer> answer;
    std::string log =
        LogOf([&] { answer = AskUsersEndpoint(discord.URL(""), "Bot t", "123456789012345678"); });

    ASSERT_TRUE(answer.ok()) << row.name << ": " << answer.error.message();
    EXPECT_EQ(answer.value.user, row.want) << row.name;
    EXPECT_EQ(answer.value.response.body, row.received) << row.name;
    ASSERT_FALSE(answer.value.response.body_error.ok()) << row.name;
    EXPECT_EQ(WithoutLogPrefix(log), "Error while reading the response bytes: " +
                                         base::Quote(answer.value.response.body_error.message()) +
                                         "\n")
        << row.name;
  }
}

// kProfile of size bytes, grown by a key that Discord does not send ahead of its own keys, so that
// any cut leaves no whole JSON value.
std::string PaddedProfile(size_t size) {
  const std::string profile = kProfile;
  const std::string head = "{\"padding\": \"";
  const std::string tail = "\", " + profile.substr(1);
  return head + std::string(size - head.size() - tail.size(), 'x') + tail;
}

TEST(DiscordUserLookup, ReadsAtMostOneMebibyteOfBody) {
  struct Case {
    const char* name;
    std::string body;
    DiscordUser want;
    bool logged;
  };
  const Case cases[] = {
      {"profile as long as the limit", PaddedProfile(kMaxDiscordBody), FullProfile(), false},
      {"profile one byte longer", PaddedProfile(kMaxDiscordBody + 1), DiscordUser{}, true},
  };
  for (const Case& row : cases) {
    LoopbackServer discord([&](const ReceivedRequest&) { return Reply{Answer(200, row.body)}; });
    base::Result<DiscordAnswer> answer;
    std::string log =
        LogOf([&] { answer = AskUsersEndpoint(discord.URL(""), "Bot t", "123456789012345678"); });

    ASSERT_TRUE(answer.ok()) << row.name << ": " << answer.error.message();
    EXPECT_EQ(answer.value.user, row.want) << row.name;
    EXPECT_EQ(answer.value.response.body.size(), kMaxDiscordBody) << row.name;
    EXPECT_EQ(WithoutLogPrefix(log),
              row.logged ? "Error while reading the response bytes: \"answer body longer than "
                           "1048576 bytes\"\n"
                         : "")
        << row.name;
  }
}

TEST(DiscordUserLookup, FailedExchangeIsLoggedAndFails) {
  const std::string base = "http://127.0.0.1:" + std::to_string(ClosedPort());
  base::Result<DiscordAnswer> answer;
  std::string log = LogOf([&] { answer = AskUsersEndpoint(base, "Bot t", "123456789012345678"); });

  ASSERT_FALSE(answer.ok());
  // One line, the client's error quoted in it.
  EXPECT_EQ(WithoutLogPrefix(log),
            "Error on response from Discord: " + base::Quote(answer.error.message()) + "\n");
  EXPECT_NE(answer.error.message().find("127.0.0.1"), std::string::npos) << answer.error.message();
}

using TimePoint = std::chrono::steady_clock::time_point;

DiscordUser Named(std::string name) { return WithIdNameAvatar("1", std::move(name), "a"); }

TEST(ProfileCache, KeepsAnEntryForSixtySeconds) {
  const TimePoint put{1000s};
  struct Case {
    std::chrono::milliseconds after;
    bool found;
  };
  const Case cases[] = {{0ms, true}, {59999ms, true}, {60000ms, false}, {3600s, false}};
  for (const Case& row : cases) {
    ProfileCache cache;
    cache.Put("1", Named("n"), put);
    const std::optional<DiscordUser> want =
        row.found ? std::optional<DiscordUser>(Named("n")) : std::nullopt;
    EXPECT_EQ(cache.Find("1", put + row.after), want) << row.after.count();
    // An entry found stale is dropped at once.
    EXPECT_EQ(cache.size(), row.found ? 1u : 0u) << row.after.count();
  }
}

TEST(ProfileCache, GivesBackEveryFieldAsPut) {
  const DiscordUser full{
      "80351110224678912", "nelly",   "Nelly", "8342729096ea3675442027381ff50dfe",
      "decoration",        "1337",    -64,     "06c16474723fe537c283b8efa61a30c8",
      "#ff0000",           "16711680"};
  // Empty fields between filled ones, and bytes that are not text.
  DiscordUser gaps;
  gaps.Id = "1";
  gaps.Avatar = std::string("a\0b", 3);
  gaps.BannerColor = "c";
  DiscordUser long_last;
  long_last.AccentColor = std::string(5000, 'x');
  const TimePoint now{1000s};
  for (const DiscordUser& user : {full, DiscordUser{}, gaps, long_last}) {
    ProfileCache cache;
    cache.Put("1", user, now);
    EXPECT_EQ(cache.Find("1", now), user) << user.Id << "|" << user.Avatar;
  }
}

TEST(ProfileCache, PutReplacesTheEntryAndRenewsIt) {
  const TimePoint start{1000s};
  ProfileCache cache;
  cache.Put("1", Named("old"), start);
  cache.Put("1", Named("new"), start + 30s);
  EXPECT_EQ(cache.size(), 1u);
  EXPECT_EQ(cache.Find("1", start + 80s), Named("new"));
  EXPECT_EQ(cache.Find("2", start + 80s), std::nullopt);
}

TEST(ProfileCache, HoldsTenThousandEntriesAndThenDropsTheOldest) {
  const TimePoint start{1000s};
  ProfileCache cache;
  for (int i = 0; i < 10000; ++i) {
    cache.Put(std::to_string(i), Named("n"), start + std::chrono::microseconds(i));
  }
  EXPECT_EQ(cache.size(), 10000u);
  EXPECT_TRUE(cache.Find("0", start + 1s));
  EXPECT_TRUE(cache.Find("9999", start + 1s));

  cache.Put("new", Named("n"), start + 1s);
  EXPECT_EQ(cache.size(), 10000u);
  EXPECT_FALSE(cache.Find("0", start + 1s));
  EXPECT_TRUE(cache.Find("1", start + 1s));
  EXPECT_TRUE(cache.Find("new", start + 1s));
}

TEST(ProfileCache, DropsStaleEntriesBeforeFreshOnesAndInTheOrderPut) {
  const TimePoint start{1000s};
  struct Case {
    const char* name;
    std::vector<std::pair<std::string, std::chrono::seconds>> puts;  // in order, after start
    std::vector<std::string> kept;                                   // found at the last put's time
  };
  const Case cases[] = {
      {"full: the oldest goes", {{"a", 0s}, {"b", 1s}, {"c", 2s}, {"d", 3s}}, {"b", "c", "d"}},
      {"put again counts as new",
       {{"a", 0s}, {"b", 1s}, {"c", 2s}, {"a", 3s}, {"d", 4s}},
       {"a", "c", "d"}},
      {"all stale ones go, however many",
       {{"a", 0s}, {"b", 1s}, {"c", 30s}, {"d", 61s}},
       {"c", "d"}},
  };
  for (const Case& row : cases) {
    ProfileCache cache(3);
    for (const auto& [id, after] : row.puts) cache.Put(id, Named(id), start + after);
    const TimePoint last = start + row.puts.back().second;
    EXPECT_EQ(cache.size(), row.kept.size()) << row.name;
    for (const std::string id : {"a", "b", "c", "d"}) {
      const bool want = std::find(row.kept.begin(), row.kept.end(), id) != row.kept.end();
      EXPECT_EQ(cache.Find(id, last).has_value(), want) << row.name << ": " << id;
    }
  }
}

TEST(RateLimitPause, HeaderFirstThenBodyThenDefaultWithinTheCap) {
  struct Case {
    int status;
    std::vector<std::pair<std::string, std::string>> headers;
    std::string body;
    std::optional<std::chrono::milliseconds> want;
  };
  const std::string discord_body =
      R"({"message": "You are being rate limited.", "retry_after": 1.5, "global": false})";
  const auto retry_after = [](std::string value) {
    return std::vector<std::pair<std::string, std::string>>{{"retry-after", std::move(value)}};
  };
  const auto bucket = [](std::string remaining, std::optional<std::string> reset_after) {
    std::vector<std::pair<std::string, std::string>> headers = {
        {"X-RateLimit-Limit", "5"}, {"x-ratelimit-remaining", std::move(remaining)}};
    if (reset_after) headers.emplace_back("X-RateLimit-Reset-After", *reset_after);
    return headers;
  };
  const Case cases[] = {
      {429, retry_after("2"), discord_body, 2000ms},
      {429, retry_after("0.25"), "", 250ms},
      {429, retry_after("1.0001"), "", 1001ms},
      {429, retry_after("0"), "", 0ms},
      {429, {}, discord_body, 1500ms},
      {429, retry_after("soon"), discord_body, 1500ms},
      {429, retry_after("Wed, 21 Oct 2026 07:28:00 GMT"), discord_body, 1500ms},
      {429, retry_after("-1"), R"({"retry_after": 3})", 3000ms},
      {429, retry_after("2s"), R"({"retry_after": 3})", 3000ms},
      {429, retry_after("inf"), "", 5000ms},
      {429, retry_after("nan"), "", 5000ms},
      {429, {}, "", 5000ms},
      {429, {}, R"({"retry_after": "2"})", 5000ms},
      {429, {}, R"({"retry_after": -2})", 5000ms},
      {429, {}, R"([{"retry_after": 2}])", 5000ms},
      {429, {}, "<html>Too many requests</html>", 5000ms},
      {429, retry_after("3600"), "", 60000ms},
      {429, {}, R"({"retry_after": 1e308})", 60000ms},
      // A 429 asks for its Retry-After even where the bucket's headers say otherwise.
      {429, {{"Retry-After", "2"}, {"X-RateLimit-Reset-After", "9"}}, "", 2000ms},
      // An answer that spends the bucket asks for the bucket's reset.
      {200, bucket("0", "1.5"), "{}", 1500ms},
      {404, bucket("0", "0.001"), "{}", 1ms},
      {200, bucket("0", std::nullopt), "{}", 5000ms},
      {200, bucket("0", "later"), "{}", 5000ms},
      {200, bucket("0", "120"), "{}", 60000ms},
      {200, bucket("1", "1.5"), "{}", std::nullopt},
      {200, bucket("", "1.5"), "{}", std::nullopt},
      {200, {}, discord_body, std::nullopt},
      {500, retry_after("2"), "", std::nullopt},
  };
  for (const Case& row : cases) {
    http::ClientResponse answer;
    answer.status = row.status;
    answer.headers = row.headers;
    answer.body = row.body;
    std::string shown = std::to_string(row.status);
    for (const auto& [name, value] : row.headers) shown += " " + name + ": " + value;
    EXPECT_EQ(RateLimitPause(answer), row.want) << shown << " " << row.body;
  }
}

const char kRefusedToken[] = R"({"message": "401: Unauthorized", "code": 0})";

// DiscordProfiles against a loopback Discord whose answer the test sets, on a clock the test
// moves.
class DiscordProfilesTest : public testing::Test {
 protected:
  void Answer(Reply reply) {
    std::lock_guard lock(mutex_);
    reply_ = std::move(reply);
  }
  // Looks discord_id up; the log it writes goes to log_.
  ProfileLookup Lookup(const std::string& discord_id) {
    ProfileLookup found;
    log_ += WithoutLogPrefix(LogOf([&] { found = Await(profiles_.Lookup(discord_id)); }));
    return found;
  }
  // Looks each of discord_ids up, all at once on one loop, in order; the log goes to log_.
  std::vector<ProfileLookup> LookupTogether(const std::vector<std::string>& discord_ids);
  // How many requests Discord got for discord_id.
  size_t Asked(const std::string& discord_id) {
    size_t count = 0;
    for (const ReceivedRequest& request : discord_.requests()) {
      count += request.target == "/api/v10/users/" + discord_id;
    }
    return count;
  }

  std::mutex mutex_;
  Reply reply_;  // guarded by mutex_
  LoopbackServer discord_{[this](const ReceivedRequest&) {
    std::lock_guard lock(mutex_);
    return reply_;
  }};
  TimePoint now_{1000s};
  DiscordProfiles profiles_{DiscordBot{discord_.URL(""), "Bot t", kUserAgent}, 0,
                            [this] { return now_; }};
  std::string log_;
};

asio::awaitable<void> LookUpInto(DiscordProfiles& profiles, std::string discord_id,
                                 ProfileLookup& into) {
  into = co_await profiles.Lookup(discord_id);
}

std::vector<ProfileLookup> DiscordProfilesTest::LookupTogether(
    const std::vector<std::string>& discord_ids) {
  std::vector<ProfileLookup> found(discord_ids.size());
  log_ += WithoutLogPrefix(LogOf([&] {
    asio::io_context loop;
    for (size_t i = 0; i < discord_ids.size(); ++i) {
      asio::co_spawn(loop, LookUpInto(profiles_, discord_ids[i], found[i]), asio::detached);
    }
    loop.run();
  }));
  return found;
}

TEST_F(DiscordProfilesTest, KeepsProfilesAndWordOfNoProfileButNotFailures) {
  using Outcome = ProfileLookup::Outcome;
  using Source = ProfileLookup::Source;
  struct Case {
    const char* name;
    Reply reply;
    Outcome outcome;
    DiscordUser user;
    bool kept;
    Source source;  // of the first view; a kept answer's second view is kCached
  };
  const std::string profile = kProfile;
  const Case cases[] = {
      {"profile", Reply{loopback::Answer(200, kProfile)}, Outcome::kFound, FullProfile(), true,
       Source::kAsked},
      {"unknown user", Reply{loopback::Answer(404, R"({"message": "Unknown User"})")},
       Outcome::kFound, DiscordUser{}, true, Source::kUnknown},
      {"profile sent with 500", Reply{loopback::Answer(500, kProfile)}, Outcome::kFound,
       FullProfile(), false, Source::kFailed},
      {"bad gateway", Reply{loopback::Answer(502, "<html>Bad gateway</html>")}, Outcome::kFound,
       DiscordUser{}, false, Source::kFailed},
      {"body broken off",
       Reply{"HTTP/1.1 200 OK\r\nContent-Length: 5000\r\nConnection: close\r\n\r\n" + profile},
       Outcome::kFound, FullProfile(), false, Source::kFailed},
      {"body past the limit", Reply{loopback::Answer(200, PaddedProfile(kMaxDiscordBody + 1))},
       Outcome::kFound, DiscordUser{}, false, Source::kFailed},
      {"no answer", Reply{""}, Outcome::kExchangeFailed, DiscordUser{}, false, Source::kFailed},
  };
  int next_id = 0;
  for (const Case& row : cases) {
    const std::string id = std::to_string(++next_id);
    Answer(row.reply);
    for (int view = 0; view < 2; ++view) {
      ProfileLookup found = Lookup(id);
      EXPECT_EQ(found.outcome, row.outcome) << row.name;
      EXPECT_EQ(found.user, row.user) << row.name;
      EXPECT_EQ(found.source, view == 1 && row.kept ? Source::kCached : row.source) << row.name;
      now_ += 59s;
    }
    EXPECT_EQ(Asked(id), row.kept ? 1u : 2u) << row.name;
    // A minute after it was put, a kept profile is asked for again.
    now_ += 1s;
    Lookup(id);
    EXPECT_EQ(Asked(id), row.kept ? 2u : 3u) << row.name;
  }
  EXPECT_EQ(log_.find("Discord rate limit"), std::string::npos) << log_;
}

// A 429, or an answer that spends its bucket, pauses lookups until the time it names; the answer
// that spent the bucket is still shown and kept.
TEST_F(DiscordProfilesTest, RateLimitPausesEveryLookupTheCacheCannotServe) {
  using Outcome = ProfileLookup::Outcome;
  using Source = ProfileLookup::Source;
  struct Case {
    const char* name;
    std::string answer;
    Outcome outcome;
    DiscordUser user;
    Source source;
  };
  const Case cases[] = {
      {"429",
       loopback::Answer(
           429, R"({"message": "You are being rate limited.", "retry_after": 9, "global": true})",
           {"Retry-After: 2.5"}),
       Outcome::kPaused, DiscordUser{}, Source::kRateLimited},
      {"bucket spent",
       loopback::Answer(200, kProfile,
                        {"X-RateLimit-Remaining: 0", "X-RateLimit-Reset-After: 2.500"}),
       Outcome::kFound, FullProfile(), Source::kAsked},
  };
  for (const Case& row : cases) {
    const std::string cached = "cached-" + std::to_string(&row - cases);
    const std::string first = "first-" + std::to_string(&row - cases);
    const std::string other = "other-" + std::to_string(&row - cases);
    log_.clear();
    Answer(Reply{loopback::Answer(200, kProfile)});
    ASSERT_EQ(Lookup(cached).outcome, Outcome::kFound) << row.name;

    now_ += 1s;
    Answer(Reply{row.answer});
    const ProfileLookup limited = Lookup(first);
    EXPECT_EQ(limited.outcome, row.outcome) << row.name;
    EXPECT_EQ(limited.user, row.user) << row.name;
    EXPECT_EQ(limited.source, row.source) << row.name;
    EXPECT_EQ(log_, "Discord rate limit reached; pausing lookups for 2.50s\n") << row.name;

    Answer(Reply{loopback::Answer(200, kProfile)});
    for (std::chrono::milliseconds after : {0ms, 1000ms, 2499ms}) {
      const TimePoint limited_at = now_;
      now_ += after;
      EXPECT_EQ(profiles_.PauseLeft(), 2500ms - after) << row.name << " " << after.count();
      // Only a profile the bucket's last answer brought, or one kept before, is shown.
      EXPECT_EQ(Lookup(first).outcome, row.outcome) << row.name << " " << after.count();
      const ProfileLookup paused = Lookup(other);
      EXPECT_EQ(paused.outcome, Outcome::kPaused) << row.name << " " << after.count();
      EXPECT_EQ(paused.source, Source::kRateLimited) << row.name << " " << after.count();
      ProfileLookup kept = Lookup(cached);
      EXPECT_EQ(kept.outcome, Outcome::kFound) << row.name << " " << after.count();
      EXPECT_EQ(kept.user, FullProfile()) << row.name << " " << after.count();
      now_ = limited_at;
    }
    EXPECT_EQ(Asked(first), 1u) << row.name;
    EXPECT_EQ(Asked(other), 0u) << row.name;
    EXPECT_EQ(Asked(cached), 1u) << row.name;

    now_ += 2500ms;
    EXPECT_EQ(profiles_.PauseLeft(), 0ms) << row.name;
    ProfileLookup after_pause = Lookup(other);
    EXPECT_EQ(after_pause.outcome, Outcome::kFound) << row.name;
    EXPECT_EQ(after_pause.user, FullProfile()) << row.name;
    EXPECT_EQ(Asked(other), 1u) << row.name;
    // The pause was logged once, when it began.
    EXPECT_EQ(log_, "Discord rate limit reached; pausing lookups for 2.50s\n") << row.name;
    now_ += 60s;
  }
}

// A refused token pauses every lookup the cache cannot serve for a minute, however many lookups
// under way when it came are refused too, and is logged once; then one lookup at a time asks.
TEST_F(DiscordProfilesTest, RefusedTokenPausesLookupsForAMinuteThenOneAsks) {
  using Outcome = ProfileLookup::Outcome;
  struct Case {
    int status;
    std::string body;
    std::string logged;
  };
  const Case cases[] = {
      {401, kRefusedToken, "Discord refused the bot token: status 401, \"401: Unauthorized\"\n"},
      {403, R"({"message": "Missing Access", "code": 50001})",
       "Discord refused the bot token: status 403, \"Missing Access\"\n"},
      {403, "<html>Forbidden</html>", "Discord refused the bot token: status 403\n"},
      {401, R"({"message": "a\nb"})", "Discord refused the bot token: status 401, \"a\\nb\"\n"},
  };
  for (const Case& row : cases) {
    // The Discord IDs of the row begin with its number.
    const std::string tag = std::to_string(&row - cases) + "-";
    log_.clear();
    Answer(Reply{loopback::Answer(200, kProfile)});
    ASSERT_EQ(Lookup(tag + "cached").outcome, Outcome::kFound);

    Answer(Reply{loopback::Answer(row.status, row.body)});
    for (const ProfileLookup& refused : LookupTogether({tag + "a", tag + "b", tag + "c"})) {
      EXPECT_EQ(refused.outcome, Outcome::kPaused) << tag;
      EXPECT_EQ(refused.source, ProfileLookup::Source::kRefused) << tag;
    }
    EXPECT_EQ(log_, row.logged) << tag;

    Answer(Reply{loopback::Answer(200, kProfile)});
    for (std::chrono::milliseconds after : {1000ms, 59999ms}) {
      const TimePoint refused_at = now_;
      now_ += after;
      EXPECT_EQ(profiles_.PauseLeft(), 60s - after) << tag << after.count();
      const ProfileLookup paused = Lookup(tag + "a");
      EXPECT_EQ(paused.outcome, Outcome::kPaused) << tag << after.count();
      EXPECT_EQ(paused.source, ProfileLookup::Source::kRefused) << tag << after.count();
      EXPECT_EQ(Lookup(tag + "d").outcome, Outcome::kPaused) << tag << after.count();
      EXPECT_EQ(Lookup(tag + "cached").user, FullProfile()) << tag << after.count();
      now_ = refused_at;
    }
    // Nothing refused is kept.
    EXPECT_EQ(Asked(tag + "a"), 1u) << tag;
    EXPECT_EQ(Asked(tag + "d"), 0u) << tag;

    // A minute on, the first lookup asks, refused again, and the refusal is logged again; the
    // lookups that come while it is under way ask nothing.
    now_ += 60s;
    Answer(Reply{loopback::Answer(row.status, row.body)});
    for (const ProfileLookup& refused : LookupTogether({tag + "a", tag + "b"})) {
      EXPECT_EQ(refused.outcome, Outcome::kPaused) << tag;
    }
    EXPECT_EQ(Asked(tag + "a"), 2u) << tag;
    EXPECT_EQ(Asked(tag + "b"), 1u) << tag;
    EXPECT_EQ(log_, row.logged + row.logged) << tag;

    // Once a lookup is answered otherwise, lookups ask together again.
    now_ += 60s;
    Answer(Reply{loopback::Answer(200, kProfile)});
    EXPECT_EQ(LookupTogether({tag + "a"})[0].user, FullProfile()) << tag;
    for (const ProfileLookup& found : LookupTogether({tag + "b", tag + "c", tag + "d"})) {
      EXPECT_EQ(found.user, FullProfile()) << tag;
    }
    EXPECT_EQ(Asked(tag + "b"), 2u) << tag;
    EXPECT_EQ(Asked(tag + "c"), 2u) << tag;
    EXPECT_EQ(Asked(tag + "d"), 1u) << tag;
    EXPECT_EQ(log_, row.logged + row.logged) << tag;
    now_ += 60s;
  }
}

TEST_F(DiscordProfilesTest, InvalidAnswersAreLoggedAtEachHundred) {
  // A 429 asking for no wait at all lets each lookup ask and be refused.
  Answer(Reply{loopback::Answer(429, R"({"retry_after": 0})", {"Retry-After: 0"})});
  const std::string line = "Discord: 100 invalid answers in the last 10 minutes\n";
  for (int i = 0; i < 99; ++i) Lookup(std::to_string(i));
  EXPECT_EQ(log_.find("invalid answers"), std::string::npos);
  Lookup("99");
  EXPECT_NE(log_.find(line), std::string::npos);
  log_.clear();
  for (int i = 100; i < 150; ++i) Lookup(std::to_string(i));
  EXPECT_EQ(log_.find("invalid answers"), std::string::npos);
}

// Lookups of one member under way together, on loops of several threads, wait for the first
// one's request. Discord answers only once every thread has begun its lookup, and with a profile
// that is not kept, so that a lookup that did not wait would ask again.
TEST(DiscordProfilesAcrossLoops, LookupsOfOneMemberShareOneRequest) {
  constexpr int kThreads = 8;
  std::atomic<int> started{0};
  LoopbackServer discord([&](const ReceivedRequest&) {
    for (int i = 0; i < 500 && started < kThreads; ++i) std::this_thread::sleep_for(10ms);
    std::this_thread::sleep_for(200ms);
    return Reply{loopback::Answer(500, kProfile)};
  });
  DiscordProfiles profiles(DiscordBot{discord.URL(""), "Bot t", kUserAgent}, 0);
  std::atomic<int> found{0};
  std::vector<std::thread> workers;
  for (int t = 0; t < kThreads; ++t) {
    workers.emplace_back([&] {
      ++started;
      const ProfileLookup lookup = Await(profiles.Lookup("80351110224678912"));
      found += lookup.outcome == ProfileLookup::Outcome::kFound && lookup.user == FullProfile();
    });
  }
  for (std::thread& worker : workers) worker.join();

  EXPECT_EQ(found, kThreads);
  EXPECT_EQ(discord.requests().size(), 1u);
}

// Each thread looks up on loops of its own, so that lookups of several loops meet in the cache
// and in the requests under way: each member is asked for once.
TEST_F(DiscordProfilesTest, ConcurrentLookupsShareOneCache) {
  constexpr int kThreads = 8;
  constexpr int kLookups = 20;
  constexpr int kMembers = 4;
  Answer(Reply{loopback::Answer(200, kProfile)});
  std::atomic<int> found{0};
  std::vector<std::thread> workers;
  for (int t = 0; t < kThreads; ++t) {
    workers.emplace_back([&, t] {
      for (int i = 0; i < kLookups; ++i) {
        const ProfileLookup lookup = Await(profiles_.Lookup(std::to_string((t + i) % kMembers)));
        if (lookup.outcome == ProfileLookup::Outcome::kFound && lookup.user == FullProfile()) {
          ++found;
        }
      }
    });
  }
  for (std::thread& worker : workers) worker.join();

  EXPECT_EQ(found, kThreads * kLookups);
  for (int member = 0; member < kMembers; ++member) {
    EXPECT_EQ(Asked(std::to_string(member)), 1u) << member;
  }
}

TEST_F(DiscordProfilesTest, LookupsOfOneMemberOnOneLoopShareOneRequest) {
  Answer(Reply{loopback::Answer(500, kProfile)});
  const std::vector<ProfileLookup> found = LookupTogether(std::vector<std::string>(20, "1"));
  for (const ProfileLookup& lookup : found) {
    EXPECT_EQ(lookup.user, FullProfile());
    // Each has the outcome of the one request, and its source.
    EXPECT_EQ(lookup.source, ProfileLookup::Source::kFailed);
  }
  EXPECT_EQ(Asked("1"), 1u);
  // Once the request is over, the next lookup asks again, as its answer was not kept.
  Lookup("1");
  EXPECT_EQ(Asked("1"), 2u);
}

// Lookups on one loop that miss the cache ask Discord at the same time: none keeps the loop or
// the cache's lock while it waits for the answer. Discord answers only once all have asked, or
// with 503 and no profile after five seconds.
TEST(DiscordProfilesOnOneLoop, LookupsAskDiscordTogether) {
  constexpr int kLookups = 4;
  std::mutex mutex;
  std::condition_variable asked;
  int waiting = 0;
  LoopbackServer discord([&](const ReceivedRequest&) {
    std::unique_lock lock(mutex);
    ++waiting;
    asked.notify_all();
    const bool together = asked.wait_for(lock, 5s, [&] { return waiting >= kLookups; });
    return Reply{together ? loopback::Answer(200, kProfile) : loopback::Answer(503, "{}")};
  });
  DiscordProfiles profiles(DiscordBot{discord.URL(""), "Bot t", kUserAgent}, 0);
  std::vector<ProfileLookup> found(kLookups);

  asio::io_context loop;
  for (int i = 0; i < kLookups; ++i) {
    asio::co_spawn(loop, LookUpInto(profiles, std::to_string(i), found[i]), asio::detached);
  }
  loop.run();

  for (const ProfileLookup& lookup : found) {
    EXPECT_EQ(lookup.outcome, ProfileLookup::Outcome::kFound);
    EXPECT_EQ(lookup.user, FullProfile());
  }
}

}  // namespace

}  // namespace discord

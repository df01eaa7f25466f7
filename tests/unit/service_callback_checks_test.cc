#include "service/callback_checks.h"

#include <gtest/gtest.h>

namespace service {

namespace {

const SteamCommunity kSteam{"https://steamcommunity.com/openid/login", "steamcommunity.com"};

TEST(SteamIdOf, AcceptsOnlyTheIdentityPrefixFollowedByDigits) {
  struct Case {
    std::string claimed_id;
    std::optional<uint64_t> id;
  };
  const Case cases[] = {
      {"https://steamcommunity.com/openid/id/76561197960265729", 76561197960265729u},
      {"http://steamcommunity.com/openid/id/76561197960265729", 76561197960265729u},
      {"https://steamcommunity.com/openid/id/9223372036854775807", 9223372036854775807u},
      {"https://steamcommunity.com/openid/id/9223372036854775808", std::nullopt},
      {"https://steamcommunity.com/openid/id/", std::nullopt},
      {"https://steamcommunity.com/openid/id/123/", std::nullopt},
      {"https://steamcommunity.com/openid/id/123#x", std::nullopt},
      {"https://steamcommunity.com/openid/id/-1", std::nullopt},
      {"https://steamcommunity.com/openid/id/+1", std::nullopt},
      {"https://steamcommunity.com.evil.example/openid/id/1", std::nullopt},
      {"https://evil.example/openid/id/1", std::nullopt},
      {"https://user@steamcommunity.com/openid/id/1", std::nullopt},
      {"ftp://steamcommunity.com/openid/id/1", std::nullopt},
      {"HTTPS://steamcommunity.com/openid/id/1", std::nullopt},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(SteamIdOf(c.claimed_id, kSteam), c.id) << c.claimed_id;
  }
}

TEST(CheckSteamSender, RefusesForeignOrAmbiguousAssertions) {
  struct Case {
    std::string query;
    bool accepted;
  };
  const Case cases[] = {
      {"", true},
      {"openid.mode=cancel&openid.ns=http%3A%2F%2Fspecs.openid.net%2Fauth%2F2.0", true},
      {"openid.op_endpoint=https%3A%2F%2Fsteamcommunity.com%2Fopenid%2Flogin"
       "&openid.claimed_id=https%3A%2F%2Fsteamcommunity.com%2Fopenid%2Fid%2F1",
       true},
      {"openid.op_endpoint=&openid.claimed_id=", true},
      {"openid.op_endpoint=https%3A%2F%2Fevil.example%2Fopenid%2Flogin", false},
      {"openid.op_endpoint=https%3A%2F%2Fsteamcommunity.com%2Fopenid%2Flogin%2F", false},
      {"openid.claimed_id=https%3A%2F%2Fevil.example%2Fopenid%2Fid%2F1", false},
      {"openid.claimed_id=https%3A%2F%2Fsteamcommunity.com%2Fopenid%2Fid%2F1x", false},
      // The same parameter twice, also when spelled with an escape.
      {"openid.mode=id_res&openid.mode=id_res", false},
      {"openid.claimed_id=a&openid%2Eclaimed_id=b", false},
      // Control bytes in a name or an openid value.
      {"openid.identity%00x=1", false},
      {"x%0A=1", false},
      {"openid.return_to=http%3A%2F%2Fa%0D%0A", false},
      // Repeats outside the openid namespace are the return address's own business.
      {"a=1&a=2", true},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(CheckSteamSender(c.query, kSteam).ok(), c.accepted) << c.query;
  }
}

TEST(IsCancelledSignIn, OnlyACancelAnswer) {
  struct Case {
    std::string query;
    bool cancelled;
  };
  const Case cases[] = {
      {"openid.mode=cancel&openid.ns=http%3A%2F%2Fspecs.openid.net%2Fauth%2F2.0", true},
      {"openid.ns=http%3A%2F%2Fspecs.openid.net%2Fauth%2F2.0&openid.mode=cancel", true},
      {"openid.mode=id_res", false},
      {"openid.mode=Cancel", false},
      {"mode=cancel", false},
      {"", false},
      {"openid.mode=cancel&broken=%zz", false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(IsCancelledSignIn(c.query), c.cancelled) << c.query;
  }
}

}  // namespace

}  // namespace service

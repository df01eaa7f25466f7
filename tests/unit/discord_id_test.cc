#include "discord/discord_id.h"

#include <gtest/gtest.h>

#include <string>
#include <string_view>

namespace discord {

namespace {

TEST(DiscordIdTest, Rule) {
  using namespace std::string_view_literals;
  struct Case {
    std::string_view text;
    bool accepted;
  };
  const Case kCases[] = {
      {"10000000000000000", true},       // 17 digits, the smallest
      {"99999999999999999", true},       // 17 digits, the largest
      {"123456789012345678", true},      // 18
      {"1234567890123456789", true},     // 19, as accounts made since 2022 have
      {"18446744073709551615", true},    // 20, 2^64 - 1
      {"9999999999999999", false},       // 16
      {"18446744073709551616", false},   // 2^64
      {"99999999999999999999", false},   // 20 digits beyond 2^64
      {"100000000000000000000", false},  // 21
      {"", false},
      {"012345678901234567", false},  // leading zero
      {"00000000000000000", false},
      {"+12345678901234567", false},
      {"-12345678901234567", false},
      {" 12345678901234567", false},
      {"12345678901234567 ", false},
      {"\r\n1234567890123456", false},
      {"1234567890123456\0"sv
       "7",
       false},
      {"12345678901234567x", false},
      {"0x1234567890123456", false},
      {"aaaaaaaaaaaaaaaaaa", false},
      {"\xd9\xa1\xd9\xa1\xd9\xa1\xd9\xa1\xd9\xa1\xd9\xa1\xd9\xa1\xd9\xa1\xd9\xa1", false},
  };
  for (const Case& c : kCases) {
    EXPECT_EQ(IsDiscordId(c.text), c.accepted) << '"' << std::string(c.text) << '"';
  }
}

}  // namespace

}  // namespace discord

#include "base/user_info.h"

#include <gtest/gtest.h>

#include <string>

namespace {

TEST(WithoutUserInfoTest, HidesUserNameAndPassword) {
  const std::pair<std::string, std::string> cases[] = {
      {"https://discord.com/api", "https://discord.com/api"},
      {"https://user:pass@example.com:8443/x", "https://***@example.com:8443/x"},
      {"http://user@example.com", "http://***@example.com"},
      {"http://:pass@example.com", "http://***@example.com"},
      {"HTTP+X.1-y://u:p@h", "HTTP+X.1-y://***@h"},
      // What is not a well-formed URL is treated alike.
      {"http://user:pa/ss?#@[bad", "http://***@[bad"},
      {"http://u:p@ss@host/", "http://***@host/"},
      {"user:pass@proxy:3128", "***@proxy:3128"},
      {"user:pa://ss@host", "***@host"},
      {"1http://u:p@host", "***@host"},
      {"discord.com", "discord.com"},
      {"", ""},
      // An "@" after the host hides more than the user information.
      {"https://example.com/users/@me", "https://***@me"},
  };
  for (const auto& [url, shown] : cases) EXPECT_EQ(base::WithoutUserInfo(url), shown) << url;
}

}  // namespace

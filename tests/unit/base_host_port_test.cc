#include "base/host_port.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace {

using base::PortRule;

TEST(SplitHostPortTest, Addresses) {
  struct Case {
    std::string address;
    PortRule rule;
    std::string host;
    std::optional<std::string> port;
  };
  const Case cases[] = {
      {"db:3307", PortRule::kRequired, "db", "3307"},
      {":80", PortRule::kRequired, "", "80"},
      {"[::1]:80", PortRule::kRequired, "::1", "80"},
      {"[db]:80", PortRule::kRequired, "db", "80"},
      {"db:", PortRule::kRequired, "db", ""},
      {"db:http", PortRule::kRequired, "db", "http"},
      {"db:3307", PortRule::kOptional, "db", "3307"},
      {"db", PortRule::kOptional, "db", std::nullopt},
      {"", PortRule::kOptional, "", std::nullopt},
      {"::1", PortRule::kOptional, "::1", std::nullopt},
      {"fe80::1:2", PortRule::kOptional, "fe80::1:2", std::nullopt},
      {"[::1]", PortRule::kOptional, "::1", std::nullopt},
      {"[::1]:3307", PortRule::kOptional, "::1", "3307"},
      {":3310", PortRule::kOptional, "", "3310"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.address);
    base::Result<base::HostPort> parts = base::SplitHostPort(c.address, c.rule);
    ASSERT_TRUE(parts.ok()) << parts.error.message();
    EXPECT_EQ(parts.value.host, c.host);
    EXPECT_EQ(parts.value.port, c.port);
  }
}

TEST(SplitHostPortTest, Faults) {
  struct Case {
    std::string address;
    PortRule rule;
    std::string error;
  };
  const Case cases[] = {
      {"8383", PortRule::kRequired, "missing port in address"},
      {"", PortRule::kRequired, "missing port in address"},
      {"[::1]", PortRule::kRequired, "missing port in address"},
      {"[abc", PortRule::kRequired, "missing port in address"},
      {"[::1", PortRule::kRequired, "missing ']' in address"},
      {"1:2:3", PortRule::kRequired, "too many colons in address"},
      {"[::1]:80:81", PortRule::kRequired, "too many colons in address"},
      {"[::1]x:80", PortRule::kRequired, "missing port in address"},
      {"a]:80", PortRule::kRequired, "unexpected bracket in address"},
      {"[a[b]:80", PortRule::kRequired, "unexpected bracket in address"},
      {"a:80]", PortRule::kRequired, "unexpected bracket in address"},
      {"[::1", PortRule::kOptional, "missing ']' in address"},
      {"[::1]x", PortRule::kOptional, "missing port in address"},
      {"[::1]:1:2", PortRule::kOptional, "too many colons in address"},
      {"a]b:1", PortRule::kOptional, "unexpected bracket in address"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.address);
    EXPECT_EQ(base::SplitHostPort(c.address, c.rule).error.message(), c.error);
  }
}

TEST(ParsePortTest, Numbers) {
  struct Case {
    std::string digits;
    uint16_t lowest;
    std::optional<uint16_t> port;
  };
  const Case cases[] = {
      {"80", 1, 80},
      {"65535", 1, 65535},
      {"0", 0, 0},
      {"0", 1, std::nullopt},
      {"00080", 1, 80},
      {"0000000003307", 1, 3307},
      {"65536", 0, std::nullopt},
      {"4294967377", 0, std::nullopt},
      {"99999999999999999999", 0, std::nullopt},
      {"", 0, std::nullopt},
      {"+80", 0, std::nullopt},
      {"-0", 0, std::nullopt},
      {" 80", 0, std::nullopt},
      {"80a", 0, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.digits);
    EXPECT_EQ(base::ParsePort(c.digits, c.lowest), c.port);
  }
}

}  // namespace

#include "mysql/connection_text.h"

#include <gtest/gtest.h>

#include <string>

using mysql::ConnectionSettings;
using mysql::ParseConnectionText;

namespace {

TEST(ConnectionTextTest, OtherTexts) {
  struct Case {
    std::string text;
    std::string host;
    unsigned port;
    std::string database;
    bool parse_time;
  };
  const Case cases[] = {
      {"", "127.0.0.1", 3306, "", false},
      {"/db", "127.0.0.1", 3306, "db", false},
      {"u@tcp(h:1)/db?parseTime=1&parseTime=0", "h", 1, "db", false},
      {"u:p@(h)/db?parseTime=True", "h", 3306, "db", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    base::Result<ConnectionSettings> settings = ParseConnectionText(c.text);
    ASSERT_TRUE(settings.ok()) << settings.error.message();
    EXPECT_EQ(settings.value.host, c.host);
    EXPECT_EQ(settings.value.port, c.port);
    EXPECT_EQ(settings.value.database, c.database);
    EXPECT_EQ(settings.value.parse_time, c.parse_time);
  }
}

TEST(ConnectionTextTest, RejectedHandWrittenTexts) {
  struct Case {
    std::string text;
    std::string error;
  };
  const Case cases[] = {
      {"user@host", "invalid DSN: no \"/\" before the database name"},
      {"u@(h)/db?", "invalid DSN: parameter \"\": no \"=\" and value"},
      {"u@(h)/db?parseTime=true&tls", "invalid DSN: parameter \"tls\": no \"=\" and value"},
      {"u@(h/db", "invalid DSN: no closing parenthesis after the address"},
      {"u@unix(/tmp/s)/db", "invalid DSN: network \"unix\": only tcp is supported"},
      {"u@udp(h)/db", "invalid DSN: network \"udp\": only tcp is supported"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(ParseConnectionText(c.text).error.message(), c.error);
  }
}

}  // namespace

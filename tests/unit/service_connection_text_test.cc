#include "mysql/connection_text.h"
#include "service/config.h"

#include <gtest/gtest.h>

#include <string>

namespace service {

using mysql::ConnectionSettings;
using mysql::ParseConnectionText;

namespace {

struct HostCase {
  std::string mysql_host;
  std::string host;
  unsigned port;
};

TEST(ConnectionTextTest, BuildsTheText) {
  Config config;
  config.MYSQL_USER = "app";
  config.MYSQL_PASS = "p@ss:w/rd";
  config.MYSQL_HOST = "db:3307";
  config.MYSQL_DB = "friendlink";
  EXPECT_EQ(BuildConnectionText(config), "app:p@ss:w/rd@(db:3307)/friendlink?parseTime=true");
  EXPECT_EQ(BuildConnectionText(Config{}), ":@()/?parseTime=true");
}

TEST(ConnectionTextTest, HostForms) {
  const HostCase cases[] = {
      {"db", "db", 3306},           {"db:3307", "db", 3307},
      {"::1", "::1", 3306},         {"fe80::1:2", "fe80::1:2", 3306},
      {"", "127.0.0.1", 3306},      {"[::1]:3307", "::1", 3307},
      {"[::1]", "::1", 3306},       {"127.0.0.1:65535", "127.0.0.1", 65535},
      {":3310", "127.0.0.1", 3310},
  };
  for (const HostCase& c : cases) {
    SCOPED_TRACE(c.mysql_host);
    Config config;
    config.MYSQL_HOST = c.mysql_host;
    base::Result<ConnectionSettings> settings = ParseConnectionText(BuildConnectionText(config));
    ASSERT_TRUE(settings.ok()) << settings.error.message();
    EXPECT_EQ(settings.value.host, c.host);
    EXPECT_EQ(settings.value.port, c.port);
  }
}

TEST(ConnectionTextTest, ReadsBackWhatWasBuilt) {
  struct Case {
    std::string user, password, database;
  };
  const Case cases[] = {
      {"app", "secret", "friendlink"}, {"", "", ""},           {"app", "p@ss:w/r)d(?&=", "db"},
      {"a@b", "x", "db-1_2"},          {"app", "", "Ünïcode"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.password);
    Config config;
    config.MYSQL_USER = c.user;
    config.MYSQL_PASS = c.password;
    config.MYSQL_DB = c.database;
    config.MYSQL_HOST = "db";
    base::Result<ConnectionSettings> settings = ParseConnectionText(BuildConnectionText(config));
    ASSERT_TRUE(settings.ok()) << settings.error.message();
    EXPECT_EQ(settings.value.user, c.user);
    EXPECT_EQ(settings.value.password, c.password);
    EXPECT_EQ(settings.value.database, c.database);
    EXPECT_TRUE(settings.value.parse_time);
  }
}

TEST(ConnectionTextTest, UserNameEndsAtTheFirstColon) {
  Config config;
  config.MYSQL_USER = "a:b";
  config.MYSQL_PASS = "c";
  base::Result<ConnectionSettings> settings = ParseConnectionText(BuildConnectionText(config));
  ASSERT_TRUE(settings.ok());
  EXPECT_EQ(settings.value.user, "a");
  EXPECT_EQ(settings.value.password, "b:c");
}

TEST(ConnectionTextTest, RejectedTexts) {
  struct Case {
    std::string name;
    Config config;
    std::string error;
  };
  auto config = [](std::string host, std::string database) {
    Config c;
    c.MYSQL_USER = "u";
    c.MYSQL_PASS = "p";
    c.MYSQL_HOST = std::move(host);
    c.MYSQL_DB = std::move(database);
    return c;
  };
  const Case cases[] = {
      {"slash in the database name", config("db", "a/b"),
       "invalid DSN: text after the closing parenthesis of the address"},
      {"slash and parenthesis in the database name", config("db", "a@(b/c"),
       "invalid DSN: no closing parenthesis after the address"},
      {"question mark in the database name", config("db", "a?b"),
       "invalid DSN: unknown parameter \"b?parseTime\""},
      {"parameter smuggled into the database name", config("db", "a?parseTime=false"),
       "invalid DSN: parameter parseTime: not a boolean: \"false?parseTime=true\""},
      {"at sign in the host", config("a@b", "db"),
       "invalid DSN: network \"b)\": only tcp is supported"},
      {"port that is no number", config("db:mysql", "db"),
       "invalid DSN: address \"db:mysql\": the port is not a number from 1 to 65535"},
      {"port out of range", config("db:65536", "db"),
       "invalid DSN: address \"db:65536\": the port is not a number from 1 to 65535"},
      {"empty port", config("db:", "db"),
       "invalid DSN: address \"db:\": the port is not a number from 1 to 65535"},
      {"unclosed bracket", config("[::1", "db"),
       "invalid DSN: address \"[::1\": no \"]\" closes the IPv6 address"},
      {"junk after bracket", config("[::1]x", "db"),
       "invalid DSN: address \"[::1]x\": only \":\" and a port may follow \"]\""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    base::Result<ConnectionSettings> settings = ParseConnectionText(BuildConnectionText(c.config));
    EXPECT_EQ(settings.error.message(), c.error);
  }
}

TEST(ConnectionTextTest, RejectedTextsNeverShowThePassword) {
  const std::string passwords[] = {"S3cr3t", "S3/cr3t", "S3@(cr3t", "S3)/cr3t?x=1", "S3:c@r3t)"};
  const std::pair<std::string, std::string> addresses[] = {
      // (MYSQL_HOST, MYSQL_DB), each rejected
      {"db", "a/b"},  {"db", "a@(b/c"}, {"db", "a?b"},   {"a@b", "db"}, {"db:mysql", "db"},
      {"[::1", "db"}, {"a@(b", "c/d"},  {"db", "a@b/c"}, {"a@b)", "c"}, {"x(y", "z/w?q"},
  };
  for (const std::string& password : passwords) {
    for (const auto& [host, database] : addresses) {
      Config config;
      config.MYSQL_USER = "u";
      config.MYSQL_PASS = password;
      config.MYSQL_HOST = host;
      config.MYSQL_DB = database;
      base::Result<ConnectionSettings> settings = ParseConnectionText(BuildConnectionText(config));
      ASSERT_FALSE(settings.ok()) << password << " " << host << " " << database;
      EXPECT_EQ(settings.error.message().find("S3"), std::string::npos) << settings.error.message();
    }
  }
}

}  // namespace

}  // namespace service

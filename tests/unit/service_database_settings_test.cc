#include "service/database_settings.h"

#include <gtest/gtest.h>

#include <string>

namespace service {

using mysql::ConnectionSettings;

namespace {

Config MySQLConfig(std::string user, std::string password, std::string host, std::string database) {
  Config config;
  config.MYSQL_USER = std::move(user);
  config.MYSQL_PASS = std::move(password);
  config.MYSQL_HOST = std::move(host);
  config.MYSQL_DB = std::move(database);
  return config;
}

TEST(DatabaseSettingsTest, TakesTheAccountAndDatabaseAsWritten) {
  struct Case {
    std::string user, password, database;
  };
  const Case cases[] = {
      {"app", "secret", "friendlink"}, {"", "", ""},           {"app", "p@ss:w/r)d(?&=", "db"},
      {"a@b", "x", "db-1_2"},          {"app", "", "Ünïcode"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.password);
    base::Result<ConnectionSettings> settings =
        DatabaseSettings(MySQLConfig(c.user, c.password, "db", c.database));
    ASSERT_TRUE(settings.ok()) << settings.error.message();
    EXPECT_EQ(settings.value.user, c.user);
    EXPECT_EQ(settings.value.password, c.password);
    EXPECT_EQ(settings.value.database, c.database);
    EXPECT_TRUE(settings.value.parse_time);
  }
}

TEST(DatabaseSettingsTest, HostForms) {
  struct Case {
    std::string mysql_host;
    std::string host;
    unsigned port;
  };
  const Case cases[] = {
      {"db", "db", 3306},           {"db:3307", "db", 3307},
      {"::1", "::1", 3306},         {"fe80::1:2", "fe80::1:2", 3306},
      {"", "127.0.0.1", 3306},      {"[::1]:3307", "::1", 3307},
      {"[::1]", "::1", 3306},       {"127.0.0.1:65535", "127.0.0.1", 65535},
      {":3310", "127.0.0.1", 3310}, {"db:003307", "db", 3307},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.mysql_host);
    base::Result<ConnectionSettings> settings =
        DatabaseSettings(MySQLConfig("u", "p", c.mysql_host, "db"));
    ASSERT_TRUE(settings.ok()) << settings.error.message();
    EXPECT_EQ(settings.value.host, c.host);
    EXPECT_EQ(settings.value.port, c.port);
  }
}

TEST(DatabaseSettingsTest, RefusedSettings) {
  struct Case {
    std::string name;
    std::string user, host, database;
    std::string error;
  };
  const Case cases[] = {
      {"colon in the user name", "a:b", "db", "db", "invalid DSN: the user name holds \":\""},
      {"slash in the database name", "u", "db", "a/b",
       "invalid DSN: the database name holds \"/\" or \"?\""},
      {"question mark in the database name", "u", "db", "a?parseTime=false",
       "invalid DSN: the database name holds \"/\" or \"?\""},
      {"at sign in the host", "u", "a@b", "db",
       "invalid DSN: address \"a@b\": the host holds \"@\""},
      {"port that is no number", "u", "db:mysql", "db",
       "invalid DSN: address \"db:mysql\": the port is not a number from 1 to 65535"},
      {"port out of range", "u", "db:65536", "db",
       "invalid DSN: address \"db:65536\": the port is not a number from 1 to 65535"},
      {"port zero", "u", "db:0", "db",
       "invalid DSN: address \"db:0\": the port is not a number from 1 to 65535"},
      {"empty port", "u", "db:", "db",
       "invalid DSN: address \"db:\": the port is not a number from 1 to 65535"},
      {"unclosed bracket", "u", "[::1", "db",
       "invalid DSN: address \"[::1\": missing ']' in address"},
      {"junk after bracket", "u", "[::1]x", "db",
       "invalid DSN: address \"[::1]x\": missing port in address"},
      {"two ports", "u", "[::1]:1:2", "db",
       "invalid DSN: address \"[::1]:1:2\": too many colons in address"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    base::Result<ConnectionSettings> settings =
        DatabaseSettings(MySQLConfig(c.user, "S3cr3t", c.host, c.database));
    EXPECT_EQ(settings.error.message(), c.error);
  }
}

}  // namespace

}  // namespace service

// ServiceConfig: the service's view of the private MariaDB server of mariadb_fixture.h.
//
// The settings of the server's account as config.yaml would hold them, for tests that open their
// pool the way the service does, from the settings its configuration gives.
#ifndef FRIENDLINK_TESTS_UNIT_SERVICE_MARIADB_FIXTURE_H_
#define FRIENDLINK_TESTS_UNIT_SERVICE_MARIADB_FIXTURE_H_

#include <string>

#include "service/config.h"
#include "tests/unit/mariadb_fixture.h"

namespace service {

using mysql::MariaDBServer;
using mysql::MariaDBTest;

inline Config ServiceConfig(const MariaDBServer& server) {
  Config config;
  config.MYSQL_DB = MariaDBServer::kDatabase;
  config.MYSQL_USER = MariaDBServer::kUser;
  config.MYSQL_PASS = MariaDBServer::kPassword;
  config.MYSQL_HOST = "127.0.0.1:" + std::to_string(server.port());
  return config;
}

}  // namespace service

#endif  // FRIENDLINK_TESTS_UNIT_SERVICE_MARIADB_FIXTURE_H_

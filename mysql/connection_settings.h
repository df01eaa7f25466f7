// ConnectionSettings: the server, account and database a MySQL session connects with.
//
// A plain value, safe to copy and to read from any thread.
#ifndef FRIENDLINK_MYSQL_CONNECTION_SETTINGS_H_
#define FRIENDLINK_MYSQL_CONNECTION_SETTINGS_H_

#include <string>

namespace mysql {

struct ConnectionSettings {
  std::string user, password;
  // A host name or address (an IPv6 address without brackets), and the server's TCP port.
  std::string host;
  unsigned port = 3306;
  // Empty: the session has no default database.
  std::string database;
  // Date and date-time columns are read as points in time rather than as the server's text.
  bool parse_time = false;
};

}  // namespace mysql

#endif  // FRIENDLINK_MYSQL_CONNECTION_SETTINGS_H_

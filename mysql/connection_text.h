// The connection text that configures the MySQL client, and its reading.
//
// A connection text has the form USER ":" PASSWORD "@(" HOST ")/" DATABASE "?parseTime=true".
// ParseConnectionText reads it: the last "/" separates the connection part from
// the database part; in the connection part the last "@" ends the credentials, whose first ":"
// ends the user name (the rest is the password); then comes a network name (empty or "tcp") and
// the address in parentheses, which must close the connection part. In the database part the
// text up to the first "?" is the database name, followed by "&"-separated key=value
// parameters, of which only parseTime is known.
//
// The address becomes a host and a TCP port: "db" is db:3306, "db:3307" is db:3307, a bare IPv6
// address "::1" is ::1 port 3306, "[::1]:3307" is ::1 port 3307, "[::1]" is ::1 port 3306 and an
// empty address is 127.0.0.1:3306. The host is handed to the client without brackets.
//
// Every error text begins "invalid DSN: ". Pure functions, safe from any thread.
#ifndef FRIENDLINK_MYSQL_CONNECTION_TEXT_H_
#define FRIENDLINK_MYSQL_CONNECTION_TEXT_H_

#include <string>
#include <string_view>

#include "base/result.h"

namespace mysql {

struct ConnectionSettings {
  std::string user, password, host;
  unsigned port = 3306;
  // Empty: the session has no default database.
  std::string database;
  // Date and date-time columns are read as points in time rather than as the server's text.
  bool parse_time = false;
};

base::Result<ConnectionSettings> ParseConnectionText(std::string_view text);

}  // namespace mysql

#endif  // FRIENDLINK_MYSQL_CONNECTION_TEXT_H_

// The connection text that configures the MySQL client, and its reading.
//
// BuildConnectionText joins the four MySQL settings as
//   MYSQL_USER ":" MYSQL_PASS "@(" MYSQL_HOST ")/" MYSQL_DB "?parseTime=true"
// ParseConnectionText reads such a text back: the last "/" separates the connection part from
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
#ifndef FRIENDLINK_SERVICE_CONNECTION_TEXT_H_
#define FRIENDLINK_SERVICE_CONNECTION_TEXT_H_

#include <string>
#include <string_view>

#include "base/result.h"
#include "service/config.h"

struct ConnectionSettings {
  std::string user, password, host;
  unsigned port = 3306;
  // Empty: the connection has no default database.
  std::string database;
  // Date and date-time columns are read as points in time rather than as the server's text.
  bool parse_time = false;
};

std::string BuildConnectionText(const Config& config);

Result<ConnectionSettings> ParseConnectionText(std::string_view text);

#endif  // FRIENDLINK_SERVICE_CONNECTION_TEXT_H_

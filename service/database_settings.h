// DatabaseSettings: the MySQL connection the four MYSQL_ settings of the configuration name.
//
// MYSQL_USER and MYSQL_PASS are the account, MYSQL_DB the session's default database (none when
// empty), and date-time columns are read as points in time. MYSQL_HOST is the server: "db" is
// db port 3306, "db:3307" is db port 3307, a bare IPv6 address "::1" is ::1 port 3306, "[::1]"
// and "[::1]:3307" likewise, and an empty host, with or without a port (":3310"), is 127.0.0.1;
// the host goes to the client without brackets. The port is a number from 1 to 65535.
//
// Refused: a MYSQL_HOST that SplitHostPort (base/host_port.h) cannot split or whose port is no
// such number; and, so that these settings keep the forms they have always been written in, the
// characters those forms cannot hold: ":" in a user name, "@" in a host, "/" or "?" in a
// database name. Every error begins "invalid DSN: " (the data source name: the four settings
// together) and never shows the password. A pure function, safe from any thread.
#ifndef FRIENDLINK_SERVICE_DATABASE_SETTINGS_H_
#define FRIENDLINK_SERVICE_DATABASE_SETTINGS_H_

#include "base/result.h"
#include "mysql/connection_settings.h"
#include "service/config.h"

namespace service {

base::Result<mysql::ConnectionSettings> DatabaseSettings(const Config& config);

}  // namespace service

#endif  // FRIENDLINK_SERVICE_DATABASE_SETTINGS_H_

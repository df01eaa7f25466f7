#include "service/database_settings.h"

#include <optional>
#include <string>
#include <string_view>

#include "base/host_port.h"
#include "base/quote.h"

namespace service {

namespace {

constexpr std::string_view kDefaultHost = "127.0.0.1";
constexpr unsigned kDefaultPort = 3306;

base::Result<mysql::ConnectionSettings> Invalid(std::string_view reason) {
  return {{}, base::Error::Failure("invalid DSN: " + std::string(reason))};
}

bool Holds(std::string_view text, std::string_view characters) {
  return text.find_first_of(characters) != std::string_view::npos;
}

}  // namespace

base::Result<mysql::ConnectionSettings> DatabaseSettings(const Config& config) {
  if (Holds(config.MYSQL_USER, ":")) return Invalid("the user name holds \":\"");
  if (Holds(config.MYSQL_DB, "/?")) return Invalid("the database name holds \"/\" or \"?\"");
  const std::string address = "address " + base::Quote(config.MYSQL_HOST) + ": ";
  if (Holds(config.MYSQL_HOST, "@")) return Invalid(address + "the host holds \"@\"");
  base::Result<base::HostPort> parts =
      base::SplitHostPort(config.MYSQL_HOST, base::PortRule::kOptional);
  if (!parts.ok()) return Invalid(address + parts.error.message());

  base::Result<mysql::ConnectionSettings> result;
  mysql::ConnectionSettings& settings = result.value;
  settings.port = kDefaultPort;
  if (parts.value.port) {
    const std::optional<uint16_t> port = base::ParsePort(*parts.value.port, 1);
    if (!port) return Invalid(address + "the port is not a number from 1 to 65535");
    settings.port = *port;
  }
  settings.host = parts.value.host.empty() ? kDefaultHost : parts.value.host;
  settings.user = config.MYSQL_USER;
  settings.password = config.MYSQL_PASS;
  settings.database = config.MYSQL_DB;
  settings.parse_time = true;
  return result;
}

}  // namespace service

#include "mysql/connection_text.h"

#include <charconv>

#include "base/quote.h"

namespace mysql {
namespace {

constexpr unsigned kDefaultPort = 3306;
constexpr std::string_view kDefaultHost = "127.0.0.1";

base::Error Invalid(std::string_view reason) {
  return base::Error::Failure("invalid DSN: " + std::string(reason));
}

base::Error ParsePort(std::string_view address, std::string_view text, unsigned& port) {
  unsigned value = 0;
  auto [end, failure] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (text.empty() || failure != std::errc() || end != text.data() + text.size() || value == 0 ||
      value > 65535) {
    return Invalid("address " + base::Quote(address) +
                   ": the port is not a number from 1 to 65535");
  }
  port = value;
  return base::Error();
}

// Splits the address into host and port, supplying the defaults where they are left out.
base::Error SplitAddress(std::string_view address, ConnectionSettings& settings) {
  settings.port = kDefaultPort;
  if (address.empty()) {
    settings.host = kDefaultHost;
    return base::Error();
  }
  if (address.front() == '[') {
    size_t close = address.find(']');
    if (close == std::string_view::npos) {
      return Invalid("address " + base::Quote(address) + ": no \"]\" closes the IPv6 address");
    }
    settings.host = address.substr(1, close - 1);
    std::string_view rest = address.substr(close + 1);
    if (rest.empty()) return base::Error();
    if (rest.front() != ':') {
      return Invalid("address " + base::Quote(address) +
                     ": only \":\" and a port may follow \"]\"");
    }
    return ParsePort(address, rest.substr(1), settings.port);
  }
  size_t colon = address.find(':');
  if (colon == std::string_view::npos || address.find(':', colon + 1) != std::string_view::npos) {
    // No port, or a bare IPv6 address.
    settings.host = address;
    return base::Error();
  }
  settings.host = address.substr(0, colon);
  if (settings.host.empty()) settings.host = kDefaultHost;
  return ParsePort(address, address.substr(colon + 1), settings.port);
}

base::Error ParseBool(std::string_view text, bool& value) {
  if (text == "1" || text == "true" || text == "TRUE" || text == "True") {
    value = true;
  } else if (text == "0" || text == "false" || text == "FALSE" || text == "False") {
    value = false;
  } else {
    return Invalid("parameter parseTime: not a boolean: " + base::Quote(text));
  }
  return base::Error();
}

base::Error ParseParameters(std::string_view parameters, ConnectionSettings& settings) {
  while (true) {
    size_t ampersand = parameters.find('&');
    std::string_view parameter = parameters.substr(0, ampersand);
    size_t equals = parameter.find('=');
    if (equals == std::string_view::npos) {
      return Invalid("parameter " + base::Quote(parameter) + ": no \"=\" and value");
    }
    if (parameter.substr(0, equals) != "parseTime") {
      return Invalid("unknown parameter " + base::Quote(parameter.substr(0, equals)));
    }
    base::Error error = ParseBool(parameter.substr(equals + 1), settings.parse_time);
    if (!error.ok()) return error;
    if (ampersand == std::string_view::npos) return base::Error();
    parameters.remove_prefix(ampersand + 1);
  }
}

}  // namespace

base::Result<ConnectionSettings> ParseConnectionText(std::string_view text) {
  base::Result<ConnectionSettings> result;
  ConnectionSettings& settings = result.value;

  std::string_view connection;
  std::string_view database_part;
  size_t slash = text.rfind('/');
  if (slash != std::string_view::npos) {
    connection = text.substr(0, slash);
    database_part = text.substr(slash + 1);
  } else if (!text.empty()) {
    result.error = Invalid("no \"/\" before the database name");
    return result;
  }

  std::string_view address_part = connection;
  size_t at = connection.rfind('@');
  if (at != std::string_view::npos) {
    std::string_view credentials = connection.substr(0, at);
    size_t colon = credentials.find(':');
    settings.user = credentials.substr(0, colon);
    if (colon != std::string_view::npos) settings.password = credentials.substr(colon + 1);
    address_part = connection.substr(at + 1);
  }

  std::string_view network = address_part;
  std::string_view address;
  size_t open = address_part.find('(');
  if (open != std::string_view::npos) {
    if (address_part.back() != ')') {
      result.error = address_part.find(')', open) != std::string_view::npos
                         ? Invalid("text after the closing parenthesis of the address")
                         : Invalid("no closing parenthesis after the address");
      return result;
    }
    network = address_part.substr(0, open);
    address = address_part.substr(open + 1, address_part.size() - open - 2);
  }
  if (!network.empty() && network != "tcp") {
    result.error = Invalid("network " + base::Quote(network) + ": only tcp is supported");
    return result;
  }
  result.error = SplitAddress(address, settings);
  if (!result.ok()) return result;

  size_t question = database_part.find('?');
  settings.database = database_part.substr(0, question);
  if (question != std::string_view::npos) {
    result.error = ParseParameters(database_part.substr(question + 1), settings);
  }
  return result;
}

}  // namespace mysql

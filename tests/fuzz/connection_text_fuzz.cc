// Fuzzes the reading of the MySQL connection text.
//
// The input is read as a connection text: a failure carries the "invalid DSN: " prefix, a
// success a port within 1..65535. Then its lines are taken as user, password, host and
// database of a configuration: the built text must read back to those settings whenever no
// setting holds a character that the text's form cannot carry (":" in the user name, "@" in the
// host, "/" or "?" in the database name); only an address that does not parse may fail it.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "mysql/connection_text.h"
#include "service/config.h"
#include "tests/fuzz/fuzz_check.h"

using mysql::ConnectionSettings;
using mysql::ParseConnectionText;

namespace {

// The next line of text, taken off its front; the whole rest when there is no line feed.
std::string TakeLine(std::string_view& text) {
  const size_t end = text.find('\n');
  std::string line(text.substr(0, end));
  text.remove_prefix(end == std::string_view::npos ? text.size() : end + 1);
  return line;
}

bool Holds(std::string_view text, std::string_view characters) {
  return text.find_first_of(characters) != std::string_view::npos;
}

void CheckParse(std::string_view text) {
  const base::Result<ConnectionSettings> parsed = ParseConnectionText(text);
  if (!parsed.ok()) {
    FUZZ_CHECK(parsed.error.message().starts_with("invalid DSN: "));
    return;
  }
  FUZZ_CHECK(parsed.value.port >= 1 && parsed.value.port <= 65535);
}

void CheckBuildAndParse(std::string_view lines) {
  service::Config config;
  config.MYSQL_USER = TakeLine(lines);
  config.MYSQL_PASS = TakeLine(lines);
  config.MYSQL_HOST = TakeLine(lines);
  config.MYSQL_DB = TakeLine(lines);
  if (Holds(config.MYSQL_USER, ":") || Holds(config.MYSQL_HOST, "@") ||
      Holds(config.MYSQL_DB, "/?")) {
    return;
  }
  const base::Result<ConnectionSettings> parsed =
      ParseConnectionText(service::BuildConnectionText(config));
  if (!parsed.ok()) {
    FUZZ_CHECK(parsed.error.message().find("address") != std::string::npos);
    return;
  }
  FUZZ_CHECK(parsed.value.user == config.MYSQL_USER);
  FUZZ_CHECK(parsed.value.password == config.MYSQL_PASS);
  FUZZ_CHECK(parsed.value.database == config.MYSQL_DB);
  FUZZ_CHECK(parsed.value.parse_time);
  if (!Holds(config.MYSQL_HOST, ":[")) {
    FUZZ_CHECK(parsed.value.host == (config.MYSQL_HOST.empty() ? "127.0.0.1" : config.MYSQL_HOST));
    FUZZ_CHECK(parsed.value.port == 3306);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  CheckParse(input);
  CheckBuildAndParse(input);
  return 0;
}

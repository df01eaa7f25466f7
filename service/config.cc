#include "service/config.h"

#include <unistd.h>

#include <algorithm>
#include <boost/url/parse.hpp>
#include <charconv>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

#include "base/ascii.h"
#include "base/duration.h"
#include "base/file.h"
#include "base/host_port.h"
#include "base/quote.h"
#include "base/user_info.h"
#include "config/yaml_document.h"

namespace service {

namespace {

using config::Described;
using config::Node;

constexpr std::string_view kDecimal = "0123456789";

// Decodes the document tree into a YAMLFile, collecting type errors instead of stopping at them.
class Decoder {
 public:
  void DecodeFile(const Node* root) {
    if (root == nullptr || root->IsNull()) return;
    if (root->kind != Node::Kind::kMapping) {
      TypeError(*root, "a mapping is expected at the top level");
      return;
    }
    for (const auto& [key_node, value] : root->entries) {
      std::string key;
      if (!DecodeText(*key_node, key)) continue;
      if (key == "config") DecodeConfig(*value);
    }
  }

  YAMLFile& file() { return file_; }
  const std::vector<std::string>& type_errors() const { return type_errors_; }

 private:
  void DecodeConfig(const Node& node) {
    if (node.IsNull()) {
      file_.config = Config{};
      return;
    }
    if (node.kind != Node::Kind::kMapping) {
      TypeError(node, "a mapping is expected under config");
      return;
    }
    for (const auto& [key_node, value] : node.entries) {
      std::string key;
      if (!DecodeText(*key_node, key)) continue;
      for (const ConfigKey& field : kConfigKeys) {
        if (key != field.key) continue;
        DecodeText(*value, file_.config.*field.field);
        break;
      }
    }
  }

  // Sets out from a scalar or null node; records a type error for anything else.
  bool DecodeText(const Node& node, std::string& out) {
    if (node.IsNull()) {
      out.clear();
      return true;
    }
    if (node.kind == Node::Kind::kScalar) {
      out = node.text;
      return true;
    }
    TypeError(node, "text is expected");
    return false;
  }

  // Records a type error at node: what it is, then expected, such as "text is expected".
  void TypeError(const Node& node, std::string_view expected) {
    type_errors_.push_back("line " + std::to_string(node.line) + ": " + Described(node) +
                           " where " + std::string(expected));
  }

  YAMLFile file_;
  std::vector<std::string> type_errors_;
};

bool IsAbsoluteHTTPURL(const std::string& text) {
  boost::system::result<boost::urls::url_view> url = boost::urls::parse_absolute_uri(text);
  if (!url) return false;
  if (url->scheme_id() != boost::urls::scheme::http &&
      url->scheme_id() != boost::urls::scheme::https) {
    return false;
  }
  return url->has_authority() && !url->encoded_host().empty();
}

bool HasUserInfo(const std::string& url) {
  boost::system::result<boost::urls::url_view> parsed = boost::urls::parse_absolute_uri(url);
  return parsed && parsed->has_userinfo();
}

std::string_view KeyOf(std::string Config::*field) {
  for (const ConfigKey& known : kConfigKeys) {
    if (known.field == field) return known.key;
  }
  return {};
}

// Fills in the defaults of the outside-service fields and checks the ones given. None of these
// services takes a password in its address, and some of the addresses reach browsers.
base::Error FinishServiceURLs(Config& config) {
  const Config defaults;
  for (std::string Config::*field : kServiceURLFields) {
    std::string& value = config.*field;
    if (value.empty()) {
      value = defaults.*field;
      continue;
    }
    if (!IsAbsoluteHTTPURL(value)) {
      return base::Error::Failure(
          "config: " + std::string(KeyOf(field)) +
          ": not an absolute http or https URL: " + base::Quote(base::WithoutUserInfo(value)));
    }
    if (HasUserInfo(value)) {
      return base::Error::Failure("config: " + std::string(KeyOf(field)) +
                                  ": user information is not allowed in the URL: " +
                                  base::Quote(base::WithoutUserInfo(value)));
    }
  }
  return base::Error();
}

// The key is sent as it stands after "Bearer " in a header, which cannot carry every byte.
base::Error FinishAPIKey(const Config& config) {
  for (char c : config.API_KEY) {
    if (c < '!' || c > '~') {
      return base::Error::Failure(
          "config: API_KEY: only visible ASCII characters, without spaces, can be sent in an "
          "Authorization header (the value is not shown)");
    }
  }
  return base::Error();
}

bool IsHostNameChar(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
         c == '.';
}

// The origin text names, normalised, or why it is not one.
base::Result<std::string> ParseOrigin(std::string_view text) {
  boost::system::result<boost::urls::url_view> url = boost::urls::parse_uri(text);
  if (!url) {
    return {{}, base::Error::Failure("not a URL")};
  }
  if (url->scheme_id() != boost::urls::scheme::http &&
      url->scheme_id() != boost::urls::scheme::https) {
    return {{}, base::Error::Failure("the scheme is not http or https")};
  }
  if (url->has_userinfo()) {
    return {{}, base::Error::Failure("it holds user information")};
  }
  const std::string_view host = url->encoded_host();
  const bool is_name = url->host_type() == boost::urls::host_type::name;
  const bool is_address = url->host_type() == boost::urls::host_type::ipv4 ||
                          url->host_type() == boost::urls::host_type::ipv6;
  if (!url->has_authority() || host.empty() || !(is_address || is_name) ||
      (is_name && !std::all_of(host.begin(), host.end(), IsHostNameChar))) {
    return {{}, base::Error::Failure("no host name or IP address")};
  }
  const std::optional<uint16_t> port = base::ParsePort(url->port(), 1);
  if (url->has_port() && !port) {
    return {{}, base::Error::Failure("the port is not a number from 1 to 65535")};
  }
  if (!url->encoded_path().empty() && url->encoded_path() != "/") {
    return {{}, base::Error::Failure("it has a path")};
  }
  if (url->has_query()) {
    return {{}, base::Error::Failure("it has a query")};
  }
  if (url->has_fragment()) {
    return {{}, base::Error::Failure("it has a fragment")};
  }
  std::string origin = base::LowerASCII(url->scheme()) + "://" + base::LowerASCII(host);
  if (url->has_port()) origin += ":" + std::to_string(*port);
  return {std::move(origin), base::Error()};
}

// Checks and normalises PUBLIC_URL when it is given.
base::Error FinishPublicURL(Config& config) {
  if (config.PUBLIC_URL.empty()) return base::Error();
  base::Result<std::string> origin = ParseOrigin(config.PUBLIC_URL);
  if (!origin.ok()) {
    return base::Error::Failure("config: PUBLIC_URL: " + origin.error.message() +
                                "; expected http://HOST[:PORT] or https://HOST[:PORT]: " +
                                base::Quote(base::WithoutUserInfo(config.PUBLIC_URL)));
  }
  config.PUBLIC_URL = std::move(origin.value);
  return base::Error();
}

// Reads TOKEN_LIFETIME into token_lifetime: empty or zero is no limit; a lifetime below a
// microsecond counts as one, so that every positive value limits.
base::Error FinishTokenLifetime(Config& config) {
  if (config.TOKEN_LIFETIME.empty()) return base::Error();
  base::Result<std::chrono::nanoseconds> lifetime = base::ParseDuration(config.TOKEN_LIFETIME);
  if (!lifetime.ok()) {
    return base::Error::Failure("config: TOKEN_LIFETIME: " + lifetime.error.message());
  }
  if (lifetime.value.count() < 0) {
    return base::Error::Failure("config: TOKEN_LIFETIME: negative duration " +
                                base::Quote(config.TOKEN_LIFETIME));
  }
  config.token_lifetime = std::chrono::ceil<std::chrono::microseconds>(lifetime.value);
  return base::Error();
}

// Reads DATABASE_TIMEOUT into database_timeout, rounded up to whole milliseconds so that every
// positive value is a limit; empty keeps the default.
base::Error FinishDatabaseTimeout(Config& config) {
  if (config.DATABASE_TIMEOUT.empty()) return base::Error();
  base::Result<std::chrono::nanoseconds> timeout = base::ParseDuration(config.DATABASE_TIMEOUT);
  if (!timeout.ok()) {
    return base::Error::Failure("config: DATABASE_TIMEOUT: " + timeout.error.message());
  }
  if (timeout.value.count() <= 0) {
    return base::Error::Failure("config: DATABASE_TIMEOUT: must be more than zero: " +
                                base::Quote(config.DATABASE_TIMEOUT));
  }
  config.database_timeout = std::chrono::ceil<std::chrono::milliseconds>(timeout.value);
  return base::Error();
}

// Checks the webhook's pair of keys: an address, when given, that can be posted to and a key to
// sign with.
base::Error CheckWebhook(const Config& config) {
  if (config.LINK_WEBHOOK_URL.empty()) return base::Error();
  if (!IsAbsoluteHTTPURL(config.LINK_WEBHOOK_URL)) {
    return base::Error::Failure("config: LINK_WEBHOOK_URL: not an absolute http or https URL");
  }
  if (config.LINK_WEBHOOK_SECRET.empty()) {
    return base::Error::Failure(
        "config: LINK_WEBHOOK_SECRET: required when LINK_WEBHOOK_URL is set");
  }
  return base::Error();
}

// Reads EVENT_LOOPS into event_loops: a decimal count from 1 to 1024, or empty for the default.
base::Error FinishEventLoops(Config& config) {
  if (config.EVENT_LOOPS.empty()) return base::Error();
  constexpr size_t kMostLoops = 1024;
  const std::string_view text = config.EVENT_LOOPS;
  size_t count = 0;
  const auto [end, failure] = std::from_chars(text.data(), text.data() + text.size(), count);
  if (failure != std::errc() || end != text.data() + text.size() || count < 1 ||
      count > kMostLoops) {
    return base::Error::Failure("config: EVENT_LOOPS: expected a number from 1 to " +
                                std::to_string(kMostLoops) + ": " +
                                base::Quote(config.EVENT_LOOPS));
  }
  config.event_loops = count;
  return base::Error();
}

// Checks that NONCE_STORE names a store there is.
base::Error CheckNonceStore(const Config& config) {
  if (config.NONCE_STORE.empty() || config.NONCE_STORE == "memory" ||
      config.NONCE_STORE == "database") {
    return base::Error();
  }
  return base::Error::Failure("config: NONCE_STORE: expected memory or database: " +
                              base::Quote(config.NONCE_STORE));
}

// Reads DISCORD_LOOKUPS_PER_SECOND into discord_lookups_per_second; empty keeps the default.
base::Error FinishDiscordLookups(Config& config) {
  const std::string& text = config.DISCORD_LOOKUPS_PER_SECOND;
  if (text.empty()) return base::Error();
  // Five digits at most, so that the number cannot overflow on its way to the limit.
  const bool digits = text.size() <= 5 && text.find_first_not_of(kDecimal) == std::string::npos;
  size_t count = 0;
  if (digits) {
    for (char c : text) count = count * 10 + static_cast<size_t>(c - '0');
  }
  if (!digits || count > Config::kMaxDiscordLookupsPerSecond) {
    return base::Error::Failure(
        "config: DISCORD_LOOKUPS_PER_SECOND: expected a whole number from 0 to " +
        std::to_string(Config::kMaxDiscordLookupsPerSecond) + ": " + base::Quote(text));
  }
  config.discord_lookups_per_second = count;
  return base::Error();
}

// Reads REQUEST_BUFFER_LIMIT into request_buffer_limit: digits, then optionally a space and a
// binary suffix.
base::Error FinishRequestBufferLimit(Config& config) {
  const std::string& text = config.REQUEST_BUFFER_LIMIT;
  if (text.empty()) return base::Error();
  constexpr std::pair<std::string_view, unsigned> kSuffixes[] = {
      {"KiB", 10}, {"MiB", 20}, {"GiB", 30}};
  std::string_view digits = text;
  unsigned shift = 0;
  for (const auto& [suffix, suffix_shift] : kSuffixes) {
    if (!digits.ends_with(suffix)) continue;
    digits.remove_suffix(suffix.size());
    if (digits.ends_with(' ')) digits.remove_suffix(1);
    shift = suffix_shift;
    break;
  }
  size_t bytes = 0;
  const char* const end = digits.data() + digits.size();
  const auto [parsed_end, error] = std::from_chars(digits.data(), end, bytes);
  const bool valid = error == std::errc() && parsed_end == end && !digits.empty() && bytes != 0 &&
                     bytes <= (SIZE_MAX >> shift);
  if (!valid) {
    return base::Error::Failure(
        "config: REQUEST_BUFFER_LIMIT: expected a positive byte count such as 268435456, 512KiB, "
        "256MiB or 1GiB: " +
        base::Quote(text));
  }
  config.request_buffer_limit = bytes << shift;
  return base::Error();
}

// Reads LOG_FORMAT into log_format.
base::Error FinishLogFormat(Config& config) {
  if (config.LOG_FORMAT.empty() || config.LOG_FORMAT == "text") return base::Error();
  if (config.LOG_FORMAT == "json") {
    config.log_format = base::LogFormat::kJSON;
    return base::Error();
  }
  return base::Error::Failure("config: LOG_FORMAT: expected text or json: " +
                              base::Quote(config.LOG_FORMAT));
}

// Reads LOG_REQUESTS into log_requests.
base::Error FinishLogRequests(Config& config) {
  if (config.LOG_REQUESTS.empty() || config.LOG_REQUESTS == "false") return base::Error();
  if (config.LOG_REQUESTS == "true") {
    config.log_requests = true;
    return base::Error();
  }
  return base::Error::Failure("config: LOG_REQUESTS: expected true or false: " +
                              base::Quote(config.LOG_REQUESTS));
}

// Values from the environment.

constexpr std::string_view kEnvironmentPrefix = "FRIENDLINK_";
// Far more than any setting needs; a file named by mistake (a device, a log) is refused.
constexpr size_t kMaxValueFileBytes = 64 << 10;

// The value of the variable name, or null when it is not set or empty.
const std::string* Variable(const EnvironmentVariables& environment, const std::string& name) {
  auto found = environment.find(name);
  return found == environment.end() || found->second.empty() ? nullptr : &found->second;
}

// Sets each field whose FRIENDLINK_<KEY> or FRIENDLINK_<KEY>_FILE variable is set. Errors name
// the variables and the file, never a value.
base::Error ApplyEnvironment(Config& config, const EnvironmentVariables& environment) {
  for (const ConfigKey& key : kConfigKeys) {
    const std::string plain = std::string(kEnvironmentPrefix) + std::string(key.key);
    const std::string file = plain + "_FILE";
    const std::string* value = Variable(environment, plain);
    const std::string* path = Variable(environment, file);
    if (value != nullptr && path != nullptr) {
      return base::Error::Failure("config: " + plain + " and " + file +
                                  " are both set; set only one");
    }
    if (value != nullptr) config.*key.field = *value;
    if (path != nullptr) {
      base::Result<std::string> content = base::ReadWholeFile(*path, kMaxValueFileBytes);
      if (!content.ok()) {
        return base::Error::Failure("config: " + file + ": " + content.error.message());
      }
      if (content.value.ends_with('\n')) content.value.pop_back();
      config.*key.field = std::move(content.value);
    }
  }
  return base::Error();
}

}  // namespace

EnvironmentVariables ProcessEnvironment() {
  EnvironmentVariables variables;
  for (char** entry = environ; *entry != nullptr; ++entry) {
    const std::string_view text = *entry;
    const size_t equals = text.find('=');
    if (!text.starts_with(kEnvironmentPrefix) || equals == std::string_view::npos) continue;
    variables.emplace(text.substr(0, equals), text.substr(equals + 1));
  }
  return variables;
}

base::Result<Config> DecodeConfig(std::string_view yaml_text,
                                  const EnvironmentVariables& environment) {
  base::Result<Config> result;
  base::Result<std::shared_ptr<const Node>> root = config::ReadYAMLDocument(yaml_text);
  if (!root.ok()) {
    result.error = root.error;
    return result;
  }
  Decoder decoder;
  decoder.DecodeFile(root.value.get());
  result.value = std::move(decoder.file().config);
  if (!decoder.type_errors().empty()) {
    std::string message = "yaml: unmarshal errors:";
    for (const std::string& line : decoder.type_errors()) message += "\n  " + line;
    result.error = base::Error::Failure(std::move(message));
    return result;
  }
  result.error = ApplyEnvironment(result.value, environment);
  if (!result.ok()) return result;
  result.error = FinishServiceURLs(result.value);
  if (!result.ok()) return result;
  result.error = FinishPublicURL(result.value);
  if (result.ok()) result.error = FinishTokenLifetime(result.value);
  if (result.ok()) result.error = FinishDatabaseTimeout(result.value);
  if (result.ok()) result.error = CheckWebhook(result.value);
  if (result.ok()) result.error = CheckNonceStore(result.value);
  if (result.ok()) result.error = FinishEventLoops(result.value);
  if (result.ok()) result.error = FinishDiscordLookups(result.value);
  if (result.ok()) result.error = FinishRequestBufferLimit(result.value);
  if (result.ok()) result.error = FinishAPIKey(result.value);
  if (result.ok()) result.error = FinishLogFormat(result.value);
  if (result.ok()) result.error = FinishLogRequests(result.value);
  return result;
}

base::Result<Config> ReadConfigFile(const std::string& path,
                                    const EnvironmentVariables& environment) {
  base::Result<std::string> text = base::ReadWholeFile(path);
  if (!text.ok()) return {Config{}, text.error};
  return DecodeConfig(text.value, environment);
}

base::Result<Config> ReadConfig() { return ReadConfigFile("./config.yaml", ProcessEnvironment()); }

std::string PublicOrigin(const Config& config) {
  if (config.PUBLIC_URL.empty()) return "http://" + config.DOMAIN;
  return config.PUBLIC_URL;
}

}  // namespace service

#include "service/config.h"

#include <fcntl.h>
#include <unistd.h>
#include <yaml-cpp/yaml.h>

#include <array>
#include <boost/url/parse.hpp>
#include <cerrno>
#include <limits>
#include <system_error>
#include <utility>
#include <vector>

#include "base/quote.h"
#include "base/user_info.h"

namespace {

bool IsOneOf(std::string_view text, std::initializer_list<std::string_view> words) {
  for (std::string_view word : words) {
    if (text == word) return true;
  }
  return false;
}

// Whether text, from position at, holds one or more characters of digits or "_"; the first, where
// first_digit is set, must be a digit. Moves at past them.
bool SkipDigits(std::string_view text, size_t& at, std::string_view digits, bool first_digit) {
  const size_t start = at;
  while (at < text.size() && (digits.find(text[at]) != std::string_view::npos ||
                              (text[at] == '_' && !(first_digit && at == start)))) {
    ++at;
  }
  return at > start;
}

constexpr std::string_view kDecimal = "0123456789";

std::string_view WithoutSign(std::string_view text) {
  if (!text.empty() && (text[0] == '-' || text[0] == '+')) text.remove_prefix(1);
  return text;
}

// [-+]?(0b[01_]+|0x[0-9a-fA-F_]+|[0-9][0-9_]*)
bool IsYAMLInteger(std::string_view text) {
  text = WithoutSign(text);
  size_t at = 0;
  if (text.starts_with("0b")) {
    at = 2;
    return SkipDigits(text, at, "01", false) && at == text.size();
  }
  if (text.starts_with("0x")) {
    at = 2;
    return SkipDigits(text, at, "0123456789abcdefABCDEF", false) && at == text.size();
  }
  return SkipDigits(text, at, kDecimal, true) && at == text.size();
}

// [-+]?(\.[0-9]+|[0-9][0-9_]*(\.[0-9_]*)?)([eE][-+]?[0-9]+)?, and the infinities and NaNs.
bool IsYAMLFloat(std::string_view text) {
  if (IsOneOf(text, {".nan", ".NaN", ".NAN"})) return true;
  text = WithoutSign(text);
  if (IsOneOf(text, {".inf", ".Inf", ".INF"})) return true;
  size_t at = 0;
  if (text.starts_with(".")) {
    at = 1;
    size_t digits = at;
    while (at < text.size() && kDecimal.find(text[at]) != std::string_view::npos) ++at;
    if (at == digits) return false;
  } else {
    if (!SkipDigits(text, at, kDecimal, true)) return false;
    if (at < text.size() && text[at] == '.') {
      ++at;
      SkipDigits(text, at, kDecimal, false);
    }
  }
  if (at < text.size() && (text[at] == 'e' || text[at] == 'E')) {
    ++at;
    if (at < text.size() && (text[at] == '-' || text[at] == '+')) ++at;
    size_t digits = at;
    while (at < text.size() && kDecimal.find(text[at]) != std::string_view::npos) ++at;
    if (at == digits) return false;
  }
  return at == text.size();
}

// The YAML 1.1 type an untagged plain scalar resolves to, as a short tag.
std::string_view ResolvePlainTag(const std::string& text) {
  if (IsOneOf(text, {"", "~", "null", "Null", "NULL"})) return "!!null";
  if (IsOneOf(text,
              {"y",    "Y",    "yes",   "Yes",   "YES",   "n",  "N",  "no", "No",  "NO",  "true",
               "True", "TRUE", "false", "False", "FALSE", "on", "On", "ON", "off", "Off", "OFF"})) {
    return "!!bool";
  }
  if (IsYAMLInteger(text)) return "!!int";
  if (IsYAMLFloat(text)) return "!!float";
  return "!!str";
}

// The tag of a scalar in the short form used in type errors.
std::string ScalarTag(const YAML::Node& node) {
  const std::string& tag = node.Tag();
  if (tag == "?") return std::string(ResolvePlainTag(node.Scalar()));
  if (tag == "!") return "!!str";
  constexpr std::string_view kStandardPrefix = "tag:yaml.org,2002:";
  if (tag.starts_with(kStandardPrefix)) return "!!" + tag.substr(kStandardPrefix.size());
  return tag;
}

// Decodes the document tree into a YAMLFile, collecting type errors instead of stopping at them.
class Decoder {
 public:
  void DecodeFile(const YAML::Node& root) {
    if (root.IsNull()) return;
    if (!root.IsMap()) {
      TypeError(root, "main.YAMLFile");
      return;
    }
    for (const auto& entry : root) {
      std::string key;
      if (!DecodeText(entry.first, key)) continue;
      if (key == "config") DecodeConfig(entry.second);
    }
  }

  YAMLFile& file() { return file_; }
  const std::vector<std::string>& type_errors() const { return type_errors_; }

 private:
  void DecodeConfig(const YAML::Node& node) {
    if (node.IsNull()) {
      file_.config = Config{};
      return;
    }
    if (!node.IsMap()) {
      TypeError(node, "main.Config");
      return;
    }
    for (const auto& entry : node) {
      std::string key;
      if (!DecodeText(entry.first, key)) continue;
      for (const ConfigKey& field : kConfigKeys) {
        if (key != field.key) continue;
        DecodeText(entry.second, file_.config.*field.field);
        break;
      }
    }
  }

  // Sets out from a scalar or null node; records a type error for anything else.
  bool DecodeText(const YAML::Node& node, std::string& out) {
    if (node.IsNull()) {
      out.clear();
      return true;
    }
    if (node.IsScalar()) {
      out = node.Scalar();
      return true;
    }
    TypeError(node, "string");
    return false;
  }

  void TypeError(const YAML::Node& node, std::string_view target) {
    std::string what;
    if (node.IsMap()) {
      what = "!!map";
    } else if (node.IsSequence()) {
      what = "!!seq";
    } else {
      std::string value = node.Scalar();
      if (value.size() > 10) value = value.substr(0, 7) + "...";
      what = ScalarTag(node) + " `" + value + "`";
    }
    type_errors_.push_back("line " + std::to_string(node.Mark().line + 1) + ": cannot unmarshal " +
                           what + " into " + std::string(target));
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
Error FinishServiceURLs(Config& config) {
  const Config defaults;
  for (std::string Config::*field : kServiceURLFields) {
    std::string& value = config.*field;
    if (value.empty()) {
      value = defaults.*field;
      continue;
    }
    if (!IsAbsoluteHTTPURL(value)) {
      return Error::Failure(
          "config: " + std::string(KeyOf(field)) +
          ": not an absolute http or https URL: " + Quote(WithoutUserInfo(value)));
    }
    if (HasUserInfo(value)) {
      return Error::Failure(
          "config: " + std::string(KeyOf(field)) +
          ": user information is not allowed in the URL: " + Quote(WithoutUserInfo(value)));
    }
  }
  return Error();
}

// The key is sent as it stands after "Bearer " in a header, which cannot carry every byte.
Error FinishAPIKey(const Config& config) {
  for (char c : config.API_KEY) {
    if (c < '!' || c > '~') {
      return Error::Failure(
          "config: API_KEY: only visible ASCII characters, without spaces, can be sent in an "
          "Authorization header (the value is not shown)");
    }
  }
  return Error();
}

// The system's text for errno, written in lower case the way file errors are reported.
std::string ErrnoText(int number) {
  std::string text = std::generic_category().message(number);
  if (!text.empty() && text[0] >= 'A' && text[0] <= 'Z') text[0] = static_cast<char>(text[0] + 32);
  return text;
}

class FileDescriptor {
 public:
  explicit FileDescriptor(int fd) : fd_(fd) {}
  FileDescriptor(const FileDescriptor&) = delete;
  FileDescriptor& operator=(const FileDescriptor&) = delete;
  ~FileDescriptor() {
    if (fd_ >= 0) ::close(fd_);
  }
  int get() const { return fd_; }

 private:
  int fd_;
};

// The content of the file at path, of at most limit bytes.
Result<std::string> ReadWholeFile(const std::string& path,
                                  size_t limit = std::numeric_limits<size_t>::max()) {
  Result<std::string> result;
  FileDescriptor file(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (file.get() < 0) {
    result.error = Error::Failure("open " + path + ": " + ErrnoText(errno));
    return result;
  }
  char buffer[16384];
  while (true) {
    ssize_t count = ::read(file.get(), buffer, sizeof buffer);
    if (count == 0) return result;
    if (count < 0) {
      if (errno == EINTR) continue;
      result.error = Error::Failure("read " + path + ": " + ErrnoText(errno));
      return result;
    }
    if (static_cast<size_t>(count) > limit - result.value.size()) {
      result.error =
          Error::Failure("read " + path + ": longer than " + std::to_string(limit) + " bytes");
      return result;
    }
    result.value.append(buffer, static_cast<size_t>(count));
  }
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
Error ApplyEnvironment(Config& config, const EnvironmentVariables& environment) {
  for (const ConfigKey& key : kConfigKeys) {
    const std::string plain = std::string(kEnvironmentPrefix) + std::string(key.key);
    const std::string file = plain + "_FILE";
    const std::string* value = Variable(environment, plain);
    const std::string* path = Variable(environment, file);
    if (value != nullptr && path != nullptr) {
      return Error::Failure("config: " + plain + " and " + file + " are both set; set only one");
    }
    if (value != nullptr) config.*key.field = *value;
    if (path != nullptr) {
      Result<std::string> content = ReadWholeFile(*path, kMaxValueFileBytes);
      if (!content.ok()) return Error::Failure("config: " + file + ": " + content.error.message());
      if (content.value.ends_with('\n')) content.value.pop_back();
      config.*key.field = std::move(content.value);
    }
  }
  return Error();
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

Result<Config> DecodeConfig(std::string_view yaml_text, const EnvironmentVariables& environment) {
  Result<Config> result;
  Decoder decoder;
  try {
    decoder.DecodeFile(YAML::Load(std::string(yaml_text)));
  } catch (const YAML::Exception& e) {
    std::string message = "yaml: ";
    if (!e.mark.is_null()) message += "line " + std::to_string(e.mark.line + 1) + ": ";
    result.error = Error::Failure(message + e.msg);
    return result;
  }
  result.value = std::move(decoder.file().config);
  if (!decoder.type_errors().empty()) {
    std::string message = "yaml: unmarshal errors:";
    for (const std::string& line : decoder.type_errors()) message += "\n  " + line;
    result.error = Error::Failure(std::move(message));
    return result;
  }
  result.error = ApplyEnvironment(result.value, environment);
  if (!result.ok()) return result;
  result.error = FinishServiceURLs(result.value);
  if (result.ok()) result.error = FinishAPIKey(result.value);
  return result;
}

Result<Config> ReadConfigFile(const std::string& path, const EnvironmentVariables& environment) {
  Result<std::string> text = ReadWholeFile(path);
  if (!text.ok()) return {Config{}, text.error};
  return DecodeConfig(text.value, environment);
}

Result<Config> ReadConfig() { return ReadConfigFile("./config.yaml", ProcessEnvironment()); }

// Fuzzes the decoding of the configuration file.
//
// Every failure is a YAML error or a refused setting (a bad service or webhook address, a webhook
// without its secret), in the documented forms. A decoded configuration has its service addresses
// set to http or https URLs (SITE_URL, which has no default, may be empty), and writing it back as
// a YAML file of double-quoted, fully escaped values must decode to the same settings.
#include <array>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string>
#include <string_view>
#include <utility>

#include "base/utf8.h"
#include "service/config.h"
#include "tests/fuzz/fuzz_check.h"
#include "tests/fuzz/utf8_form.h"

namespace {

bool StartsWithFolded(std::string_view text, std::string_view prefix) {
  if (text.size() < prefix.size()) return false;
  for (size_t i = 0; i < prefix.size(); ++i) {
    char c = text[i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != prefix[i]) return false;
  }
  return true;
}

// text (valid UTF-8) as a YAML double-quoted scalar of printable ASCII only.
std::string QuoteYAML(std::string_view text) {
  std::string out = "\"";
  while (!text.empty()) {
    const base::DecodedRune decoded = base::DecodeRune(text);
    text.remove_prefix(decoded.size);
    const char32_t rune = decoded.rune;
    if (rune == '"' || rune == '\\') {
      out += '\\';
      out += static_cast<char>(rune);
    } else if (rune >= 0x20 && rune < 0x7F) {
      out += static_cast<char>(rune);
    } else {
      char escape[16];
      std::snprintf(escape, sizeof escape, "\\U%08X", static_cast<unsigned>(rune));
      out += escape;
    }
  }
  return out + "\"";
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const base::Result<service::Config> decoded = service::DecodeConfig(text);
  if (!decoded.ok()) {
    const std::string& message = decoded.error.message();
    FUZZ_CHECK(message.starts_with("yaml: ") || message.starts_with("config: "));
    return 0;
  }
  for (std::string service::Config::*field : service::kServiceURLFields) {
    const std::string& url = decoded.value.*field;
    // SITE_URL has no default: it stays empty when it is not given.
    if (field == &service::Config::SITE_URL && url.empty()) continue;
    FUZZ_CHECK(StartsWithFolded(url, "http://") || StartsWithFolded(url, "https://"));
  }

  std::string file = "config:\n";
  for (const service::ConfigKey& entry : service::kConfigKeys) {
    const std::string& value = decoded.value.*entry.field;
    // Bytes that are not UTF-8 have no escape in YAML; such a value cannot be written back.
    if (!IsValidUTF8(value)) return 0;
    file.append("  ").append(entry.key).append(": ").append(QuoteYAML(value)) += '\n';
  }
  const base::Result<service::Config> reread = service::DecodeConfig(file);
  FUZZ_CHECK(reread.ok());
  for (const service::ConfigKey& entry : service::kConfigKeys) {
    FUZZ_CHECK(reread.value.*entry.field == decoded.value.*entry.field);
  }
  return 0;
}

#include "base/quote.h"

#include <cstdio>

#include "base/utf8.h"

namespace base {

namespace {

// Characters outside ASCII that are not shown as they stand: the C1 controls, the separators
// and format characters that would be invisible or break a log line.
bool IsPrintable(char32_t rune) {
  if (rune < 0x20 || rune == 0x7F) return false;
  if (rune >= 0x80 && rune <= 0xA0) return false;
  if (rune == 0xAD || rune == 0x2028 || rune == 0x2029 || rune == 0xFEFF) return false;
  if (rune >= 0x200B && rune <= 0x200F) return false;
  if (rune >= 0x202A && rune <= 0x202E) return false;
  if (rune >= 0x2060 && rune <= 0x206F) return false;
  if (rune >= 0xE000 && rune <= 0xF8FF) return false;
  return (rune & 0xFFFE) != 0xFFFE;
}

void AppendEscape(std::string& out, const char* format, unsigned value) {
  char buffer[16];
  int length = std::snprintf(buffer, sizeof buffer, format, value);
  out.append(buffer, static_cast<size_t>(length));
}

}  // namespace

std::string Quote(std::string_view text) {
  std::string out = "\"";
  while (!text.empty()) {
    DecodedRune decoded = DecodeRune(text);
    char32_t rune = decoded.rune;
    if (rune == kInvalidRune && decoded.size == 1) {
      AppendEscape(out, "\\x%02x", static_cast<unsigned char>(text[0]));
    } else if (rune == '"' || rune == '\\') {
      out.push_back('\\');
      out.push_back(static_cast<char>(rune));
    } else if (IsPrintable(rune)) {
      out.append(text.substr(0, decoded.size));
    } else {
      switch (rune) {
        case '\a':
          out += "\\a";
          break;
        case '\b':
          out += "\\b";
          break;
        case '\f':
          out += "\\f";
          break;
        case '\n':
          out += "\\n";
          break;
        case '\r':
          out += "\\r";
          break;
        case '\t':
          out += "\\t";
          break;
        case '\v':
          out += "\\v";
          break;
        default:
          if (rune < 0x20 || rune == 0x7F) {
            AppendEscape(out, "\\x%02x", static_cast<unsigned>(rune));
          } else if (rune < 0x10000) {
            AppendEscape(out, "\\u%04x", static_cast<unsigned>(rune));
          } else {
            AppendEscape(out, "\\U%08x", static_cast<unsigned>(rune));
          }
      }
    }
    text.remove_prefix(decoded.size);
  }
  out.push_back('"');
  return out;
}

}  // namespace base

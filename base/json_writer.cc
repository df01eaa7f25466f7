#include "base/json_writer.h"

#include <array>
#include <charconv>

#include "base/utf8.h"

namespace base {

namespace {

// The bytes that stand for themselves in a JSON string: printable ASCII other than the quotation
// mark, the backslash and the characters escaped for HTML.
constexpr std::array<bool, 256> kPlainBytes = [] {
  std::array<bool, 256> plain{};
  for (int byte = 0x20; byte < 0x80; ++byte) plain[byte] = true;
  for (unsigned char escaped : {'"', '\\', '<', '>', '&'}) plain[escaped] = false;
  return plain;
}();

}  // namespace

void AppendJSONString(std::string& out, std::string_view text) {
  static constexpr char kHex[] = "0123456789abcdef";
  out.push_back('"');
  while (!text.empty()) {
    // Runs of plain bytes are copied at once; the others are decoded one rune at a time.
    size_t plain = 0;
    while (plain < text.size() && kPlainBytes[static_cast<unsigned char>(text[plain])]) ++plain;
    out.append(text.data(), plain);
    text.remove_prefix(plain);
    if (text.empty()) break;
    DecodedRune decoded = DecodeRune(text);
    char32_t rune = decoded.rune;
    switch (rune) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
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
      case '<':
        out += "\\u003c";
        break;
      case '>':
        out += "\\u003e";
        break;
      case '&':
        out += "\\u0026";
        break;
      case 0x2028:
        out += "\\u2028";
        break;
      case 0x2029:
        out += "\\u2029";
        break;
      default:
        if (rune < 0x20) {
          out += "\\u00";
          out.push_back(kHex[rune >> 4]);
          out.push_back(kHex[rune & 0xF]);
        } else if (rune == kInvalidRune && decoded.size == 1) {
          out += "\\ufffd";
        } else {
          out.append(text.substr(0, decoded.size));
        }
    }
    text.remove_prefix(decoded.size);
  }
  out.push_back('"');
}

void JSONWriter::BeginValue() {
  if (after_key_) {
    after_key_ = false;
    return;
  }
  if (container_has_element_.empty()) return;
  if (container_has_element_.back()) text_.push_back(',');
  container_has_element_.back() = true;
}

void JSONWriter::BeginArray() {
  BeginValue();
  text_.push_back('[');
  container_has_element_.push_back(false);
}

void JSONWriter::EndArray() {
  container_has_element_.pop_back();
  text_.push_back(']');
}

void JSONWriter::BeginObject() {
  BeginValue();
  text_.push_back('{');
  container_has_element_.push_back(false);
}

void JSONWriter::EndObject() {
  container_has_element_.pop_back();
  text_.push_back('}');
}

void JSONWriter::Key(std::string_view name) {
  BeginValue();
  AppendJSONString(text_, name);
  text_.push_back(':');
  after_key_ = true;
}

void JSONWriter::String(std::string_view text) {
  BeginValue();
  AppendJSONString(text_, text);
}

void JSONWriter::Int(int64_t value) {
  BeginValue();
  char digits[24];
  const std::to_chars_result written = std::to_chars(digits, digits + sizeof digits, value);
  text_.append(digits, written.ptr);
}

void JSONWriter::Null() {
  BeginValue();
  text_ += "null";
}

}  // namespace base

// JSON writing for the service's answers: one value in compact form, no whitespace anywhere.
//
// Strings are escaped so that the text is safe to embed in HTML: the quotation mark and the
// backslash get a backslash, LF, CR and TAB are written \n, \r and \t, every other byte below
// 0x20 as \u00xx (lower-case hex), "<", ">" and "&" as \u003c, \u003e and \u0026, U+2028 and
// U+2029 as \u2028 and \u2029, and each byte that is not part of valid UTF-8 as \ufffd. Other
// characters stand as they are. Integers are written in decimal.
//
// JSONWriter builds one value into a text of its own and places the commas and colons; the
// caller is responsible for a well-formed sequence of calls (a Key before each member value,
// containers closed in order). A JSONWriter is not safe for concurrent use; AppendJSONString is
// pure.
#ifndef FRIENDLINK_BASE_JSON_WRITER_H_
#define FRIENDLINK_BASE_JSON_WRITER_H_

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace base {

// Appends text to out as one quoted, escaped JSON string.
void AppendJSONString(std::string& out, std::string_view text);

class JSONWriter {
 public:
  void BeginArray();
  void EndArray();
  void BeginObject();
  void EndObject();
  // Writes a member name; the next value written is that member's value.
  void Key(std::string_view name);
  void String(std::string_view text);
  void Int(int64_t value);
  void Null();

  // The value written so far.
  const std::string& text() const { return text_; }
  // Gives up the value written so far, leaving the writer's text empty.
  std::string TakeText() {
    std::string taken = std::move(text_);
    text_.clear();
    return taken;
  }

 private:
  // Writes the comma that separates this value from the previous one in its container.
  void BeginValue();

  std::string text_;
  // One entry per open container: true once it holds an element.
  std::vector<bool> container_has_element_;
  bool after_key_ = false;
};

}  // namespace base

#endif  // FRIENDLINK_BASE_JSON_WRITER_H_

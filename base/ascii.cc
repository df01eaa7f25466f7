#include "base/ascii.h"

#include <algorithm>

namespace base {

std::string_view TrimLeft(std::string_view text, std::string_view set) {
  text.remove_prefix(std::min(text.find_first_not_of(set), text.size()));
  return text;
}

std::string_view TrimRight(std::string_view text, std::string_view set) {
  const size_t last = text.find_last_not_of(set);
  text.remove_suffix(last == std::string_view::npos ? text.size() : text.size() - last - 1);
  return text;
}

std::string_view Trim(std::string_view text, std::string_view set) {
  return TrimRight(TrimLeft(text, set), set);
}

char LowerASCII(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

std::string LowerASCII(std::string_view text) {
  std::string lower(text);
  for (char& c : lower) c = LowerASCII(c);
  return lower;
}

bool EqualFoldASCII(std::string_view a, std::string_view b) {
  return std::ranges::equal(a, b, [](char x, char y) { return LowerASCII(x) == LowerASCII(y); });
}

}  // namespace base

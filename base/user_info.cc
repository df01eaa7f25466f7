#include "base/user_info.h"

namespace base {

namespace {

bool IsLetter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

// Whether text is a URL scheme: a letter, then letters, digits, "+", "-" or ".".
bool IsScheme(std::string_view text) {
  if (text.empty() || !IsLetter(text.front())) return false;
  for (char c : text) {
    if (!IsLetter(c) && !(c >= '0' && c <= '9') && c != '+' && c != '-' && c != '.') return false;
  }
  return true;
}

}  // namespace

std::string WithoutUserInfo(std::string_view url) {
  size_t start = url.find("://");
  start = start != std::string_view::npos && IsScheme(url.substr(0, start)) ? start + 3 : 0;
  const size_t at = url.rfind('@');
  if (at == std::string_view::npos || at < start) return std::string(url);
  return std::string(url.substr(0, start)) + "***" + std::string(url.substr(at));
}

}  // namespace base

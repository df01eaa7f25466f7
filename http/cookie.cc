#include "http/cookie.h"

#include "base/ascii.h"
#include "http/date.h"

namespace http {
namespace {

bool IsTokenChar(unsigned char c) {
  if ((c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z')) return true;
  return std::string_view("!#$%&'*+-.^_`|~").find(static_cast<char>(c)) != std::string_view::npos;
}

bool IsToken(std::string_view text) {
  if (text.empty()) return false;
  for (char c : text) {
    if (!IsTokenChar(static_cast<unsigned char>(c))) return false;
  }
  return true;
}

// Printable ASCII apart from the quotation mark, the separator ";" and the backslash.
bool IsCookieValueByte(unsigned char c) {
  return c >= 0x20 && c < 0x7F && c != '"' && c != ';' && c != '\\';
}

// The value of pair when it is a well-formed cookie called name.
std::optional<std::string_view> CookieValue(std::string_view pair, std::string_view name) {
  size_t equals = pair.find('=');
  if (equals == std::string_view::npos || pair.substr(0, equals) != name) return std::nullopt;
  std::string_view value = pair.substr(equals + 1);
  if (value.size() >= 2 && value.front() == '"' && value.back() == '"') {
    value = value.substr(1, value.size() - 2);
  }
  for (char c : value) {
    if (!IsCookieValueByte(static_cast<unsigned char>(c))) return std::nullopt;
  }
  return value;
}

}  // namespace

std::optional<std::string> FindCookie(const Fields& headers, std::string_view name) {
  if (!IsToken(name)) return std::nullopt;
  for (std::string_view rest : headers.Values("Cookie")) {
    while (!rest.empty()) {
      size_t end = rest.find(';');
      std::optional<std::string_view> value =
          CookieValue(base::Trim(rest.substr(0, end), base::kHTTPWhitespace), name);
      if (value) return std::string(*value);
      rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 1);
    }
  }
  return std::nullopt;
}

void SetCookie(ResponseWriter& writer, std::string_view name, std::string_view value,
               std::chrono::system_clock::time_point expires, const CookieAttributes& attributes) {
  std::string cookie(name);
  cookie.push_back('=');
  for (char c : value) {
    if (IsCookieValueByte(static_cast<unsigned char>(c)) && c != ' ' && c != ',') {
      cookie.push_back(c);
    }
  }
  cookie.append("; Expires=").append(FormatHTTPDate(expires));
  if (attributes.secure) cookie.append("; Secure");
  if (attributes.http_only) cookie.append("; HttpOnly");
  if (attributes.same_site == SameSite::kLax) cookie.append("; SameSite=Lax");
  writer.Header().insert(boost::beast::http::field::set_cookie, cookie);
}

}  // namespace http

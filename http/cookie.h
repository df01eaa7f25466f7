// Cookies: reading one from a request's Cookie headers and setting one on an answer.
//
// Reading follows the cookie-string of RFC 6265: pairs name=value separated by ";" and optional
// white space, in every Cookie header in order. A pair whose name is not an HTTP token, or whose
// value (after removing one pair of enclosing quotation marks) holds a control character, a
// quotation mark, a backslash or a byte outside ASCII, is skipped.
//
// Setting writes one Set-Cookie header "NAME=VALUE; Expires=DATE" with the date as an
// IMF-fixdate in GMT, followed by the attributes asked for, in the order "; Secure", "; HttpOnly",
// "; SameSite=Lax". Bytes a cookie value may not hold are left out.
//
// Pure functions of their arguments; the writer is the caller's and not shared.
#ifndef FRIENDLINK_HTTP_COOKIE_H_
#define FRIENDLINK_HTTP_COOKIE_H_

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

#include "http/fields.h"
#include "http/response_writer.h"

namespace http {

// The value of the first well-formed cookie called name in headers, if there is one.
std::optional<std::string> FindCookie(const Fields& headers, std::string_view name);

// The SameSite attribute of a cookie: left out, or Lax (sent on top-level navigations from other
// sites, such as a sign-in provider's redirect back, and withheld from their embedded requests).
enum class SameSite { kNotSet, kLax };

// The attributes a cookie carries beyond its expiry.
struct CookieAttributes {
  bool secure = false;     // the browser sends it back only over https
  bool http_only = false;  // the page's scripts cannot read it
  SameSite same_site = SameSite::kNotSet;
};

// Adds a Set-Cookie header for name with value, expiring at expires, with attributes.
void SetCookie(ResponseWriter& writer, std::string_view name, std::string_view value,
               std::chrono::system_clock::time_point expires,
               const CookieAttributes& attributes = {});

}  // namespace http

#endif  // FRIENDLINK_HTTP_COOKIE_H_

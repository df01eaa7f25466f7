#include "http/target.h"

#include <boost/url/pct_string_view.hpp>

namespace http {
namespace {

bool IsSchemeChar(char c, bool first) {
  bool letter = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
  if (first) return letter;
  return letter || (c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.';
}

// The length of the "scheme://" prefix of target, or 0 if it has none.
size_t SchemePrefixLength(std::string_view target) {
  size_t colon = target.find("://");
  if (colon == 0 || colon == std::string_view::npos) return 0;
  for (size_t i = 0; i < colon; ++i) {
    if (!IsSchemeChar(target[i], i == 0)) return 0;
  }
  return colon + 3;
}

// The characters RFC 3986 allows in an authority: user information, host and port.
bool IsAuthorityChar(char c) {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
  return std::string_view("-._~%!$&'()*+,;=:@[]").find(c) != std::string_view::npos;
}

}  // namespace

base::Result<RequestTarget> ParseRequestTarget(std::string_view target) {
  base::Result<RequestTarget> result;
  RequestTarget& parts = result.value;
  std::string_view rest = target;
  if (target == "*") {
    parts.raw_path = parts.path = "*";
    return result;
  }
  if (size_t prefix = SchemePrefixLength(target); prefix != 0) {
    rest.remove_prefix(prefix);
    size_t authority_end = rest.find_first_of("/?");
    std::string_view authority = rest.substr(0, authority_end);
    // A "#" or a backslash here would let what looks like user information hide the real host.
    for (char c : authority) {
      if (!IsAuthorityChar(c)) {
        result.error = base::Error::Failure("invalid authority in \"" + std::string(target) + "\"");
        return result;
      }
    }
    if (size_t at = authority.rfind('@'); at != std::string_view::npos) {
      authority.remove_prefix(at + 1);
    }
    parts.authority = std::string(authority);
    rest =
        authority_end == std::string_view::npos ? std::string_view() : rest.substr(authority_end);
  } else if (!target.starts_with('/')) {
    result.error = base::Error::Failure("invalid request target \"" + std::string(target) + "\"");
    return result;
  }
  size_t question = rest.find('?');
  parts.raw_path = std::string(rest.substr(0, question));
  if (question != std::string_view::npos) {
    parts.has_query = true;
    parts.raw_query = std::string(rest.substr(question + 1));
  }
  auto decoded = boost::urls::make_pct_string_view(parts.raw_path);
  if (!decoded) {
    result.error = base::Error::Failure("invalid escape in path \"" + parts.raw_path + "\"");
    return result;
  }
  parts.path = decoded->decode();
  return result;
}

}  // namespace http

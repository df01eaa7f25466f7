// Request targets: splitting the target of a request line into the parts a Request carries.
//
// Three forms are understood: origin form ("/path?query"), absolute form
// ("scheme://authority/path?query", whose authority becomes the request's Host value, without
// any user information) and the asterisk form ("*"). The path is percent-decoded; a "%" that
// does not start a two-digit hexadecimal escape makes the target malformed, as does any other
// form. The query is kept as received.
//
// A pure function; safe to call from any thread.
#ifndef FRIENDLINK_HTTP_TARGET_H_
#define FRIENDLINK_HTTP_TARGET_H_

#include <string>
#include <string_view>

#include "base/result.h"

namespace http {

struct RequestTarget {
  // The authority of an absolute-form target; empty for the other forms.
  std::string authority;
  // The path as received and percent-decoded.
  std::string raw_path;
  std::string path;
  // The query without its "?"; has_query tells an empty query from none.
  std::string raw_query;
  bool has_query = false;
};

// Splits target; fails with a message naming the fault when it is malformed.
base::Result<RequestTarget> ParseRequestTarget(std::string_view target);

}  // namespace http

#endif  // FRIENDLINK_HTTP_TARGET_H_

// Request: what a handler sees of one HTTP request.
//
// The server fills a Request from the request head before it calls the handler; the body is read
// only when the handler asks for it. A Request belongs to the coroutine serving its connection
// and is not shared between threads.
#ifndef FRIENDLINK_HTTP_REQUEST_H_
#define FRIENDLINK_HTTP_REQUEST_H_

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/address.hpp>
#include <cstddef>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "base/result.h"
#include "http/fields.h"

namespace http {

// Where a request's body comes from; the server supplies one per request.
class BodySource {
 public:
  virtual ~BodySource() = default;
  // Reads the whole body. Fails with the read error's text when the connection breaks, the
  // transfer encoding is malformed, or the body is longer than limit bytes.
  virtual boost::asio::awaitable<base::Result<std::string>> ReadAll(size_t limit) = 0;
};

struct Request {
  std::string method;
  // The request target as received: origin form ("/path?query") or absolute form.
  std::string target;
  // The Host header, or the authority of an absolute-form target where there is one.
  std::string host;
  // The target's path as received (still percent-encoded) and percent-decoded.
  std::string raw_path;
  std::string path;
  // The query without its "?"; has_query tells an empty query from none.
  std::string raw_query;
  bool has_query = false;
  // The header fields of the request head, in order; a chunked body's trailer fields are not
  // among them.
  Fields headers;
  boost::asio::ip::address remote_address;
  // Path variables of the matched route, by name; filled by the router.
  std::map<std::string, std::string, std::less<>> vars;
  // The pattern of the matched route, such as "/{token}", set by the router before it runs the
  // route's handler: text of the router's, valid while it lives; empty when no route matched.
  std::string_view route;
  BodySource* body = nullptr;

  // The path variable name, or empty text when the matched route has none of that name.
  std::string Var(std::string_view name) const;
  // The value of the first cookie called name in the Cookie headers, if any.
  std::optional<std::string> Cookie(std::string_view name) const;
  // The path and, when there is one, "?" and the query, as received.
  std::string RequestURI() const;
  // Reads the whole body (see BodySource::ReadAll); a request without a body gives empty text.
  boost::asio::awaitable<base::Result<std::string>> ReadBody(size_t limit) const;
};

}  // namespace http

#endif  // FRIENDLINK_HTTP_REQUEST_H_

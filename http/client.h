// The outgoing HTTP client, on libcurl.
//
// AsyncFetch sends one request and reads the whole answer into memory. TLS certificates and host
// names are verified; only http and https are spoken, also after a redirect; redirects are
// followed, at most 10 in a row, unless the request says not to; every request has a time limit
// (ClientRequest::timeout for the whole exchange, at most 10 seconds of it for connecting). An
// answer body is read into memory up to ClientRequest::max_body_bytes decoded bytes; by default
// there is no limit.
//
// Proxies come from the environment, read on every request by the scheme of the request's
// address: http_proxy or HTTP_PROXY for http, https_proxy or HTTPS_PROXY for https, and
// no_proxy or NO_PROXY for the hosts reached directly; where both spellings are set, the lower
// case one wins. Loopback hosts (localhost, 127.0.0.0/8, ::1) are always reached directly. The
// proxy chosen for the first address also serves the redirects that follow it. Error texts name
// the request's address and the proxy without their user information (base/user_info.h).
//
// GET and HEAD requests on one loop share connections: a connection stays open for later ones to
// the same server (through the same proxy), and over TLS, where the server speaks HTTP/2, those
// under way together share one connection instead of opening one each. A request of any other
// method has a connection of its own: libcurl sends a request once more when a kept connection
// turns out closed, which only a GET or HEAD may bear. AsyncFetch waits on the event loop of the
// awaiting coroutine (http/curl_multi.h: one libcurl multi handle per io_context, run by one
// thread), so that many requests on one loop are under way at once and none blocks the loop;
// coroutines on several loops may fetch at the same time. It never throws: every failure, running
// out of file descriptors or a socket the loop cannot watch included, ends the awaited call with an
// error.
#ifndef FRIENDLINK_HTTP_CLIENT_H_
#define FRIENDLINK_HTTP_CLIENT_H_

#include <chrono>
#include <cstddef>
#include <limits>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "base/result.h"

namespace http {

struct ClientRequest {
  std::string method = "GET";
  std::string url;
  // Headers sent as given, in order, besides the client's own defaults (Host, User-Agent,
  // Accept, Accept-Encoding, Content-Length); one named like a default is sent in its place, so
  // a request can carry a User-Agent of its own instead of "friendlink/VERSION" (the build's
  // version). A request with a body carries no Content-Type unless one is given here. Names and
  // values holding CR, LF or NUL make AsyncFetch fail.
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  // The limit for the whole exchange; it must be positive.
  std::chrono::milliseconds timeout{10000};
  // The most bytes of answer body kept, counted after content decoding, so that a small
  // compressed answer cannot inflate past it. A longer body breaks off there: the transfer
  // stops, the answer's body holds its first max_body_bytes bytes and body_error says so.
  size_t max_body_bytes = std::numeric_limits<size_t>::max();
  // Whether a 3xx answer with a Location is followed. When it is not, that answer is the
  // response, like any other status, and nothing more is sent.
  bool follow_redirects = true;
};

struct ClientResponse {
  int status = 0;
  // The final answer's headers, in order as received; names as the server wrote them.
  std::vector<std::pair<std::string, std::string>> headers;
  // The body, decoded from any content coding the server applied.
  std::string body;
  // The address finally reached, after redirects.
  std::string final_url;
  // Set when the answer's head arrived but its body broke off (connection lost, short body,
  // time limit, broken content coding, more than max_body_bytes); body then holds the bytes
  // read.
  base::Error body_error;

  // The first header called name, compared without regard to letter case; empty if none.
  std::string Header(std::string_view name) const;
};

// Sends request. Fails, with the client's message, when no complete answer head arrived: name
// resolution, connection, TLS or protocol failure, too many redirects, a redirect to a scheme
// other than http or https, the time limit, or a malformed address or header. request must stay
// alive until the awaited call returns.
boost::asio::awaitable<base::Result<ClientResponse>> AsyncFetch(const ClientRequest& request);

}  // namespace http

#endif  // FRIENDLINK_HTTP_CLIENT_H_

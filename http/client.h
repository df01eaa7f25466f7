// The outgoing HTTP client, on libcurl.
//
// Fetch sends one request and reads the whole answer into memory. TLS certificates are
// verified; redirects are followed, at most 10 in a row; the proxy variables HTTP_PROXY,
// HTTPS_PROXY and NO_PROXY are honoured in upper and lower case; every request has a time limit.
// Fetch blocks the calling thread until the answer is read or the exchange fails, and is safe to
// call from many threads at once.
#ifndef FRIENDLINK_HTTP_CLIENT_H_
#define FRIENDLINK_HTTP_CLIENT_H_

#include <chrono>
#include <string>
#include <utility>
#include <vector>

#include "base/result.h"

namespace http {

struct ClientRequest {
  std::string method = "GET";
  std::string url;
  // Headers sent as given, in order, besides the client's own defaults.
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  std::chrono::milliseconds timeout{10000};
};

struct ClientResponse {
  int status = 0;
  // The final answer's headers, in order as received; names as the server wrote them.
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  // The address finally reached, after redirects.
  std::string final_url;
  // Set when the answer's head arrived but its body broke off; body then holds the bytes read.
  Error body_error;

  // The first header called name, compared without regard to letter case; empty if none.
  std::string Header(std::string_view name) const;
};

// Sends request. Fails, with the client's message, when no complete answer head arrived: name
// resolution, connection, TLS or protocol failure, too many redirects, or the time limit.
Result<ClientResponse> Fetch(const ClientRequest& request);

}  // namespace http

#endif  // FRIENDLINK_HTTP_CLIENT_H_

// The HTTP server: plain HTTP/1.1 over TCP, one worker thread per connection.
//
// ListenAndServe listens on address and serves every accepted connection on a detached worker
// thread of its own (see connection.h for what a connection does), calling handler for each
// request, from many workers at once. The address has the form host:port; an empty host (":80")
// means every local address (IPv6 and IPv4 alike where the system has both; IPv4 clients then
// appear as IPv4-mapped IPv6 addresses), a host name is resolved and its first IPv4 address
// preferred, and the port is a number from 0 to 65535 or a TCP service name ("http"). An empty
// address means ":http". There are no time limits on reading, writing or idle connections.
//
// The server's own diagnostics go to the process log: an accept failure that may pass (too many
// open files, for instance) is logged and retried after a short pause, and a handler that
// throws is logged as "http: panic serving ADDR: WHAT" and its connection closed.
#ifndef FRIENDLINK_HTTP_SERVER_H_
#define FRIENDLINK_HTTP_SERVER_H_

#include <string>

#include "base/result.h"
#include "http/handler.h"

namespace http {

// Serves until the listener fails. Returns only with an error: the listener cannot open (an
// address without a port such as "8383", a port number beyond 65535, an unknown host or service,
// an address in use, no permission), or accepting fails for good.
::Error ListenAndServe(const std::string& address, const Handler& handler);

}  // namespace http

#endif  // FRIENDLINK_HTTP_SERVER_H_

// The HTTP server: plain HTTP/1.1 over TCP, a coroutine per connection on one event loop per CPU.
//
// ListenAndServe runs options.event_loops event loops (0: as many as the process may use CPUs,
// its CPU quota included, see base/cpu_limit.h), each on a thread of its own (the calling thread
// runs the first), and listens on address with one socket. Every accepted connection goes to the
// next loop in turn and is served there by a coroutine of its own (see connection.h for what a
// connection does), which runs handler for each request; so handlers run for many connections at
// once, on several loops. The address has the form host:port; an empty host
// (":80") means every local address (IPv6 and IPv4 alike where the system has both; IPv4 clients
// then appear as IPv4-mapped IPv6 addresses), a host name is resolved and its first IPv4 address
// preferred, and the port is a number from 0 to 65535 or a TCP service name ("http"). An empty
// address means ":http". A client's time is bounded by options.limits (http/time_limits.h), and
// what all clients together make the server hold for their requests by options.buffer_limit bytes
// (http/request_budget.h); once a burst that took much of it is over, the memory it took is given
// back to the system.
//
// The server's own diagnostics go to the process log: an accept failure that may pass (too many
// open files, for instance) is logged and retried after a short pause, and a handler that
// throws is logged as "http: panic serving ADDR: WHAT" and its connection closed. A second
// server cannot listen on an address in use: the listening socket does not share its port.
#ifndef FRIENDLINK_HTTP_SERVER_H_
#define FRIENDLINK_HTTP_SERVER_H_

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>

#include "base/result.h"
#include "http/handler.h"
#include "http/request_budget.h"
#include "http/time_limits.h"

namespace http {

// What a server is given besides its address and handler.
struct ServeOptions {
  // What a client owes the server, and by when.
  TimeLimits limits;
  // How many event loops serve connections; 0 for one per CPU the process may use.
  size_t event_loops = 0;
  // The most bytes all connections together may hold for requests not yet answered.
  size_t buffer_limit = kDefaultRequestBufferLimit;
  // Called with the port the listener is bound to (the one chosen for port 0 included) once it
  // is open, on the calling thread before any event loop runs; may be empty.
  std::function<void(uint16_t port)> on_listening;
};

// Serves until the listener fails. Returns only with an error: the listener cannot open (an
// address without a port such as "8383", a port number beyond 65535, an unknown host or service,
// an address in use, no permission), or accepting fails for good.
base::Error ListenAndServe(const std::string& address, const Handler& handler,
                           const ServeOptions& options = {});

}  // namespace http

#endif  // FRIENDLINK_HTTP_SERVER_H_

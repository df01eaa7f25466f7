// Serving one accepted connection: its requests, one after another.
//
// ServeConnection waits for a request, drops up to four empty lines before it (a fifth is
// answered 400), reads its head of at most 1 MiB and 1000 header fields (a larger one is
// answered 431 and ends the connection), builds the Request (a malformed head or
// target, an HTTP/1.1 request without a Host header, or one with several, is answered 400 and
// ends the connection), runs the handler, sends its answer and goes on with the next request
// while the connection stays open: HTTP/1.1 keeps it unless either side says "Connection: close",
// HTTP/1.0 only on "Connection: keep-alive". An unread or failed request body ends the connection
// after the answer, unless what remains is small enough to read and drop.
//
// The client's time is limited by limits (http/time_limits.h): a connection idle past the idle
// limit is closed without an answer, a head not complete within the head limit of its first byte
// is answered 408, and so is a request whose handler read a body that did not arrive whole in
// its time; an answer the client does not take within the progress limit is dropped with the
// connection.
//
// What the connection holds for its requests, its read buffer, a parsed head until its answer and
// the room of a body being read, is taken from budget (http/request_budget.h). A request whose
// head, or whose body as the handler reads it, the budget cannot take is answered 503 (in place of
// the handler's answer), and the connection then ends. Between requests a connection keeps at
// most a small read buffer.
//
// A body is framed by Content-Length or by the chunked coding alone. Transfer-Encoding in an
// HTTP/1.0 request, beside Content-Length, with parameters or other than a plain list, or with a
// last coding other than one "chunked" is answered 400; chunked after other codings 501. Either
// ends the connection unread, so that no part of the body can pass for the next request. A chunked
// body found to end a line with a bare line feed, or whose chunk extensions or trailer fields take
// the head past its limits, is answered 400 (431 for trailer fields) in place of the handler's
// answer, whether the handler read the body or not, and ends the connection too.
//
// It ends when the client closes the connection, an answer ends it, a limit passes or a read or
// write fails; the connection is then shut down so the client still receives the last answer. A
// handler that sets a header too long to hold (a name or value beyond 65533 bytes) is logged and
// answered 500, and the connection then ends. Any other exception thrown by the handler passes to
// the awaiting caller.
#ifndef FRIENDLINK_HTTP_CONNECTION_H_
#define FRIENDLINK_HTTP_CONNECTION_H_

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "http/handler.h"
#include "http/request_budget.h"
#include "http/time_limits.h"

namespace http {

boost::asio::awaitable<void> ServeConnection(boost::asio::ip::tcp::socket socket,
                                             const Handler& handler, const TimeLimits& limits,
                                             RequestBudget& budget);

}  // namespace http

#endif  // FRIENDLINK_HTTP_CONNECTION_H_

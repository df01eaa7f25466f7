// Serving one accepted connection: its requests, one after another.
//
// ServeConnection reads a request head of at most 1 MiB (a larger one is answered 431 and ends
// the connection), builds the Request (a malformed head or target, an HTTP/1.1 request without
// a Host header, or one with several, is answered 400 and ends the connection), runs the
// handler, finishes its answer and goes on with the next request while the connection stays
// open: HTTP/1.1 keeps it unless either side says "Connection: close", HTTP/1.0 only on
// "Connection: keep-alive". An unread or failed request body ends the connection after the
// answer, unless what remains is small enough to read and drop. There are no time limits.
//
// It returns when the client closes the connection, an answer ends it, or a read or write
// fails; the connection is then shut down so the client still receives the last answer. It
// blocks the calling thread throughout. An exception thrown by the handler passes to the caller.
#ifndef FRIENDLINK_HTTP_CONNECTION_H_
#define FRIENDLINK_HTTP_CONNECTION_H_

#include <boost/asio/ip/tcp.hpp>

#include "http/handler.h"

namespace http {

// The largest request head accepted: request line, header fields and the blank line.
inline constexpr size_t kMaxHeadBytes = 1 << 20;

void ServeConnection(boost::asio::ip::tcp::socket& socket, const Handler& handler);

}  // namespace http

#endif  // FRIENDLINK_HTTP_CONNECTION_H_

// Serving one accepted connection: its requests, one after another.
//
// ServeConnection reads a request head of at most 1 MiB and 1000 header fields (a larger one is
// answered 431 and ends the connection), builds the Request (a malformed head or target, an
// HTTP/1.1 request without a Host header, or one with several, is answered 400 and ends the
// connection), runs the handler, finishes its answer and goes on with the next request while the
// connection stays open: HTTP/1.1 keeps it unless either side says "Connection: close", HTTP/1.0
// only on "Connection: keep-alive". An unread or failed request body ends the connection after
// the answer, unless what remains is small enough to read and drop. There are no time limits.
//
// A body is framed by Content-Length or by the chunked coding alone. Transfer-Encoding in an
// HTTP/1.0 request, beside Content-Length, or with a last coding other than one "chunked" is
// answered 400; chunked after other codings 501. Either ends the connection unread, so that no
// part of the body can pass for the next request.
//
// It returns when the client closes the connection, an answer ends it, or a read or write
// fails; the connection is then shut down so the client still receives the last answer. It
// blocks the calling thread throughout. A handler that sets a header too long to hold (a name or
// value beyond 65533 bytes) is logged and answered 500, or cut off if its answer is under way;
// the connection then ends. Any other exception thrown by the handler passes to the caller.
#ifndef FRIENDLINK_HTTP_CONNECTION_H_
#define FRIENDLINK_HTTP_CONNECTION_H_

#include <boost/asio/ip/tcp.hpp>

#include "http/handler.h"

namespace http {

void ServeConnection(boost::asio::ip::tcp::socket& socket, const Handler& handler);

}  // namespace http

#endif  // FRIENDLINK_HTTP_CONNECTION_H_

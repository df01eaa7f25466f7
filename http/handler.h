// Handler: what serves a request. It receives the request and the writer for its answer, and
// has written the whole answer when its coroutine is done; the server sends it then. The server
// runs one handler for many connections at once, on several event loops, so a handler must be
// safe to run concurrently, and must never block its loop: it waits only by co_await.
#ifndef FRIENDLINK_HTTP_HANDLER_H_
#define FRIENDLINK_HTTP_HANDLER_H_

#include <boost/asio/awaitable.hpp>
#include <functional>

#include "http/request.h"
#include "http/response_writer.h"

namespace http {

using Handler = std::function<boost::asio::awaitable<void>(ResponseWriter&, Request&)>;

}  // namespace http

#endif  // FRIENDLINK_HTTP_HANDLER_H_

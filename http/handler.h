// Handler: what serves a request. It receives the request and the writer for its answer and
// writes the whole answer before it returns. The server calls one handler from many workers at
// once, so a handler must be safe to call concurrently.
#ifndef FRIENDLINK_HTTP_HANDLER_H_
#define FRIENDLINK_HTTP_HANDLER_H_

#include <functional>

#include "http/request.h"
#include "http/response_writer.h"

namespace http {

using Handler = std::function<void(ResponseWriter&, Request&)>;

}  // namespace http

#endif  // FRIENDLINK_HTTP_HANDLER_H_

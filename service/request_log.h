// The request log: one entry for each request a handler serves, with the method, the pattern of
// the route that took it (never the path, which may carry a link token, a credential), the status
// answered, how long the handler took and the client's address, as in
//
//   Request: GET /{token} 200 1.250ms 127.0.0.1
//
// where "-" stands for the route of a request that no route took. The entries go through the
// process log (base/log.h) like any other, so a flood of requests makes the log drop entries and
// count them, never wait. Without LoggingRequests nothing of this runs.
//
// The handler returned is safe to run concurrently as far as handler is; it keeps handler, which
// its requests use while they are served, so it must outlive them, as the server's handler does.
#ifndef FRIENDLINK_SERVICE_REQUEST_LOG_H_
#define FRIENDLINK_SERVICE_REQUEST_LOG_H_

#include "http/handler.h"

namespace service {

// handler, with each request it serves logged once it has answered.
http::Handler LoggingRequests(http::Handler handler);

}  // namespace service

#endif  // FRIENDLINK_SERVICE_REQUEST_LOG_H_

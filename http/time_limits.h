// TimeLimits: how long the server waits for what a client owes it.
//
// A client that sends half a request, or never reads its answer, would otherwise hold its
// connection and its memory for good. Reading a request head may take head_limit from its first
// byte; reading a body and writing an answer may each go progress_limit without moving a byte; a
// keep-alive connection may wait idle_limit for its next request. Past a limit the connection is
// closed: a head that ran out of time is answered 408 first, a body that did is reported to the
// handler as a failed read. The server's time spent in handlers is not limited.
#ifndef FRIENDLINK_HTTP_TIME_LIMITS_H_
#define FRIENDLINK_HTTP_TIME_LIMITS_H_

#include <chrono>

namespace http {

struct TimeLimits {
  std::chrono::steady_clock::duration head_limit = std::chrono::seconds(60);
  std::chrono::steady_clock::duration progress_limit = std::chrono::seconds(60);
  std::chrono::steady_clock::duration idle_limit = std::chrono::minutes(5);
};

}  // namespace http

#endif  // FRIENDLINK_HTTP_TIME_LIMITS_H_

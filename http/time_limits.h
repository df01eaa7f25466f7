// TimeLimits: how long the server waits for what a client owes it.
//
// A client that sends half a request, or never reads its answer, would otherwise hold its
// connection and its memory for good. Reading a request head may take head_limit from its first
// byte; reading a body and writing an answer may each go progress_limit without moving a byte; a
// keep-alive connection may wait idle_limit for its next request. A whole body, besides, may take
// body_limit from the start of its reading, and body_step_time more for every kBodyStep bytes of
// its declared length (or, for a chunked body, of what it has sent so far), so that a body that
// keeps moving a byte at a time still ends. Past a limit the connection is closed: a head, or a
// body the handler reads, that ran out of its whole time is answered 408 first; a body that
// stopped moving is reported to the handler as a failed read. The server's time spent in
// handlers is not limited.
#ifndef FRIENDLINK_HTTP_TIME_LIMITS_H_
#define FRIENDLINK_HTTP_TIME_LIMITS_H_

#include <algorithm>
#include <chrono>
#include <cstdint>

namespace http {

struct TimeLimits {
  using Duration = std::chrono::steady_clock::duration;
  static constexpr uint64_t kBodyStep = 64 * 1024;

  Duration head_limit = std::chrono::seconds(60);
  Duration progress_limit = std::chrono::seconds(60);
  Duration idle_limit = std::chrono::minutes(5);
  Duration body_limit = std::chrono::seconds(60);
  Duration body_step_time = std::chrono::seconds(1);

  // The time bytes of a body add to body_limit: body_step_time for every kBodyStep of them.
  Duration BodyTime(uint64_t bytes) const {
    // Beyond a tebibyte, whose time is days, the product would outgrow the clock's range.
    bytes = std::min<uint64_t>(bytes, uint64_t{1} << 40);
    const auto steps = static_cast<int64_t>(bytes / kBodyStep);
    const auto rest = static_cast<int64_t>(bytes % kBodyStep);
    return body_step_time * steps + body_step_time * rest / static_cast<int64_t>(kBodyStep);
  }
};

}  // namespace http

#endif  // FRIENDLINK_HTTP_TIME_LIMITS_H_

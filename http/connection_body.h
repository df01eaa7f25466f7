// ConnectionBody: a request's body, read from its connection when the handler asks for it.
//
// The request's head has been parsed; the body follows on the connection, maybe partly in the
// read buffer already. ReadAll reads it whole, by its Content-Length or its chunked encoding,
// first sending the interim answer "100 Continue" when the client asked for one with
// "Expect: 100-continue". It fails with "http: request body too large" when the body exceeds the
// limit (a declared length is refused before anything is read), "unexpected EOF" when the
// connection ends early, "i/o timeout" when the client sends nothing for the progress limit or
// the whole body takes longer than its time (http/time_limits.h), "http: request buffer budget
// exhausted" when its room would take the server's budget past its limit (http/request_budget.h),
// and the parser's message for malformed framing. The body is read once: later calls give empty
// text, or the same error after a failure. The body's room grows with what arrives, so a
// declared length takes nothing from the budget until its bytes come; the room stays taken from
// the budget until the body source is destroyed, after the answer.
//
// After the handler, Drain reads and drops the rest of a small unread body, so that the next
// request on the connection can be read.
//
// Either read ends at a bare line feed in a chunked body's framing, and holds no more of a chunk
// line or trailer section than the head's limit leaves room for; the status the server answers
// such a body with, in place of the handler, is then refusal().
//
// Not thread-safe: it belongs to the coroutine serving its request.
#ifndef FRIENDLINK_HTTP_CONNECTION_BODY_H_
#define FRIENDLINK_HTTP_CONNECTION_BODY_H_

#include <boost/asio/awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <cstdint>
#include <string>

#include "base/result.h"
#include "http/request.h"
#include "http/request_budget.h"
#include "http/request_parser.h"
#include "http/timed_stream.h"

namespace http {

class ConnectionBody final : public BodySource {
 public:
  // The largest unread body Drain reads to keep the connection.
  static constexpr uint64_t kDrainLimit = 256 * 1024;

  // The body of the request whose head parser holds, read from stream through buffer, its room
  // taken from budget. What the body's reading needs of the head is taken now, so its fields may
  // be moved out afterwards.
  ConnectionBody(TimedStream& stream, RequestBuffer& buffer, RequestParser& parser,
                 RequestBudget& budget);

  boost::asio::awaitable<base::Result<std::string>> ReadAll(size_t limit) override;

  // Reads and drops the rest of an unread body of at most kDrainLimit bytes, unless the client
  // is still waiting for "100 Continue". Gives true iff the body has been read to its end.
  boost::asio::awaitable<bool> Drain();

  // The status that answers the request in place of the handler's answer, or 0: 400 when a read
  // failed at a bare line feed or at chunk extensions beyond the head's limit, 431 at trailer
  // fields beyond its limits, 408 when the whole body ran out of time, 503 when the budget
  // refused its room.
  int refusal() const { return refusal_; }

 private:
  enum class State { kUnread, kRead, kFailed };

  // Reads the rest of the body into the parser, allowing at most limit more bytes.
  boost::asio::awaitable<void> ReadRest(uint64_t limit);
  // Reads and parses until the body's end or the first error, growing the body's room within
  // limit as it goes; buffer_overflow when the budget refuses it.
  boost::asio::awaitable<boost::system::error_code> Parse(uint64_t limit);
  // Grows the body's room, within limit, to take what the next read can bring. Returns false
  // when the budget refuses.
  bool MakeRoom(uint64_t limit);
  void Fail(base::Error error);

  TimedStream& stream_;
  RequestBuffer& buffer_;
  RequestParser& parser_;
  BudgetShare room_;
  State state_ = State::kUnread;
  base::Error error_;
  int refusal_ = 0;
  // The client waits for "100 Continue" before it sends the body.
  const bool expects_continue_;
  bool continue_sent_ = false;
};

}  // namespace http

#endif  // FRIENDLINK_HTTP_CONNECTION_BODY_H_

#include "http/connection_body.h"

#include <algorithm>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/read_size.hpp>
#include <boost/beast/core/string.hpp>
#include <boost/beast/http/error.hpp>
#include <cstdint>
#include <string_view>
#include <tuple>

namespace http {
namespace {

namespace beast_http = boost::beast::http;

constexpr auto kAwait = boost::asio::as_tuple(boost::asio::use_awaitable);
constexpr std::string_view kContinue = "HTTP/1.1 100 Continue\r\n\r\n";
// The most a body read takes at once. The head is read in small steps, and the read buffer
// keeps their size unless made larger; a long body read in them would cost a call into the
// kernel and a trip through the event loop for every 512 bytes.
constexpr uint64_t kBodyReadStep = 64 * 1024;

std::string DescribeReadError(const boost::system::error_code& error) {
  if (error == beast_http::error::body_limit) return "http: request body too large";
  // The read buffer's growth refused by the budget.
  if (error == beast_http::error::buffer_overflow) return "http: request buffer budget exhausted";
  if (error == beast_http::error::end_of_stream || error == beast_http::error::partial_message ||
      error == boost::asio::error::eof) {
    return "unexpected EOF";
  }
  if (error == boost::beast::error::timeout) return "i/o timeout";
  return error.message();
}

// The error a failed read gives: kTooLarge for a body beyond its limit, so that the handler can
// tell it from a body that is malformed, cut off or too slow.
base::Error ReadError(const boost::system::error_code& error) {
  if (error == beast_http::error::body_limit) {
    return base::Error::TooLarge(DescribeReadError(error));
  }
  return base::Error::Failure(DescribeReadError(error));
}

// The status that answers a body the parser refused for fault, or 0 when the handler's answer
// stands: a body over its limit, malformed in Beast's eyes, cut off or too slow is the handler's
// to answer.
int RefusedStatus(RequestParser::BodyFault fault) {
  switch (fault) {
    case RequestParser::BodyFault::kNone:
      return 0;
    case RequestParser::BodyFault::kTrailerTooLarge:
      return 431;
    case RequestParser::BodyFault::kBareLineFeed:
    case RequestParser::BodyFault::kExtensionsTooLarge:
      return 400;
  }
  return 0;
}

}  // namespace

ConnectionBody::ConnectionBody(TimedStream& stream, RequestBuffer& buffer, RequestParser& parser,
                               RequestBudget& budget)
    : stream_(stream),
      buffer_(buffer),
      parser_(parser),
      room_(budget),
      expects_continue_(parser.version() >= 11 &&
                        boost::beast::iequals(parser.fields().Get("Expect"), "100-continue")) {}

boost::asio::awaitable<base::Result<std::string>> ConnectionBody::ReadAll(size_t limit) {
  if (state_ == State::kUnread) {
    auto length = parser_.content_length();
    if (length && *length > limit) {
      Fail(ReadError(beast_http::error::body_limit));
    } else {
      co_await ReadRest(limit);
    }
    if (state_ == State::kRead) co_return base::Result<std::string>{std::move(parser_.body()), {}};
  }
  // Read before, or failed: error_ tells which.
  co_return base::Result<std::string>{{}, error_};
}

boost::asio::awaitable<bool> ConnectionBody::Drain() {
  if (state_ == State::kUnread && !parser_.is_done()) {
    auto length = parser_.content_length();
    if ((expects_continue_ && !continue_sent_) || (length && *length > kDrainLimit)) {
      co_return false;
    }
    co_await ReadRest(kDrainLimit);
  }
  // A request without a body stays kUnread with its parser done, and that counts as read.
  co_return state_ != State::kFailed;
}

boost::asio::awaitable<void> ConnectionBody::ReadRest(uint64_t limit) {
  boost::system::error_code error;
  if (!parser_.is_done()) {
    // A declared length earns its time at once; a chunked body earns it as its bytes arrive.
    const TimeLimits& limits = stream_.limits();
    const boost::optional<uint64_t> declared = parser_.content_length();
    stream_.LimitBody(limits.body_limit + limits.BodyTime(declared.value_or(0)), !declared);
    if (expects_continue_ && !continue_sent_) {
      continue_sent_ = true;
      std::tie(error, std::ignore) =
          co_await boost::asio::async_write(stream_, boost::asio::buffer(kContinue), kAwait);
    }
    if (!error) {
      parser_.body_limit(limit);
      error = co_await Parse(limit);
    }
    if (error == boost::beast::error::timeout && stream_.PastBodyEnd()) refusal_ = 408;
    stream_.Lift();
  }
  if (error == beast_http::error::buffer_overflow) {
    refusal_ = 503;
    Fail(ReadError(error));
  } else if (error) {
    if (refusal_ == 0) refusal_ = RefusedStatus(parser_.body_fault());
    Fail(ReadError(error));
  } else {
    state_ = State::kRead;
  }
}

// Beast's reader would keep reading while the parser waits for the end of a chunk line or of the
// trailer section, however long that takes; so what the parser left is checked as it grows.
boost::asio::awaitable<boost::system::error_code> ConnectionBody::Parse(uint64_t limit) {
  parser_.eager(true);
  // The bytes at the start of the buffer that CheckIncomplete has seen.
  size_t checked = 0;
  for (;;) {
    boost::system::error_code error;
    if (buffer_.size() != 0) {
      const size_t used = parser_.put(buffer_.data(), error);
      buffer_.consume(used);
      if (used != 0) checked = 0;
      const std::string_view pending(static_cast<const char*>(buffer_.data().data()),
                                     buffer_.size());
      if (error == beast_http::error::need_more) {
        error = parser_.CheckIncomplete(pending, checked);
        checked = pending.size();
      } else if (error) {
        parser_.CheckFailed(pending);
      }
      if (error || parser_.is_done()) co_return error;
    }
    // The room for what the next read brings, in the buffer and in the body, from the budget.
    const size_t step = boost::beast::read_size(buffer_, kBodyReadStep);
    if (!MakeRoom(limit) || !ReserveWithin(buffer_, buffer_.size() + step)) {
      co_return beast_http::error::buffer_overflow;
    }
    auto [read_error, size] = co_await stream_.async_read_some(buffer_.prepare(step), kAwait);
    buffer_.commit(size);
    if (read_error == boost::asio::error::eof) {
      parser_.put_eof(error);
      co_return error;
    }
    if (read_error) co_return read_error;
  }
}

bool ConnectionBody::MakeRoom(uint64_t limit) {
  std::string& body = parser_.body();
  const uint64_t most = std::min(parser_.content_length().value_or(limit), limit);
  // A read takes at most kBodyReadStep more from the connection; what it parses out of the
  // buffer grows the body by at most the buffer's content besides.
  const uint64_t wanted = std::min<uint64_t>(most, body.size() + buffer_.size() + kBodyReadStep);
  if (body.capacity() < wanted) {
    // Doubling, as the body would grow by itself, up to the most it can hold.
    const auto grown = static_cast<size_t>(
        std::min<uint64_t>(most, std::max<uint64_t>(wanted, 2 * body.capacity())));
    if (!room_.Hold(grown)) return false;
    body.reserve(grown);
  }
  // The room the body has, also where a read outgrew what was made for it.
  return room_.Hold(body.capacity());
}

void ConnectionBody::Fail(base::Error error) {
  state_ = State::kFailed;
  error_ = std::move(error);
}

}  // namespace http

#include "http/connection_body.h"

#include <algorithm>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/string.hpp>
#include <boost/beast/http/read.hpp>
#include <cstdint>
#include <tuple>

namespace http {
namespace {

namespace beast_http = boost::beast::http;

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
      Fail(DescribeReadError(beast_http::error::body_limit));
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
  co_return state_ != State::kFailed;
}

boost::asio::awaitable<void> ConnectionBody::ReadRest(uint64_t limit) {
  constexpr auto kAwait = boost::asio::as_tuple(boost::asio::use_awaitable);
  boost::system::error_code error;
  bool refused = false;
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
      // Room for the rest of a declared length, or a step of a chunked body; the connection
      // gives a larger buffer back after the request.
      const uint64_t rest = parser_.content_length_remaining().value_or(kBodyReadStep);
      const size_t wanted = buffer_.size() + static_cast<size_t>(std::min(rest, kBodyReadStep));
      refused = !ReserveWithin(buffer_, wanted);
      parser_.body_limit(limit);
    }
    while (!error && !refused && !parser_.is_done()) {
      refused = !MakeRoom(limit);
      if (!refused) {
        std::tie(error, std::ignore) =
            co_await beast_http::async_read_some(stream_, buffer_, parser_, kAwait);
      }
    }
    if (error == boost::beast::error::timeout && stream_.PastBodyEnd()) refusal_ = 408;
    stream_.Lift();
  }
  if (refused || error == beast_http::error::buffer_overflow) {
    refusal_ = 503;
    Fail(DescribeReadError(beast_http::error::buffer_overflow));
  } else if (error) {
    Fail(DescribeReadError(error));
  } else {
    state_ = State::kRead;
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

void ConnectionBody::Fail(std::string message) {
  state_ = State::kFailed;
  error_ = base::Error::Failure(std::move(message));
}

}  // namespace http

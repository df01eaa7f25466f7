#include "http/connection_body.h"

#include <boost/asio/write.hpp>
#include <boost/beast/core/string.hpp>
#include <boost/beast/http/read.hpp>

namespace http {
namespace {

namespace beast_http = boost::beast::http;

constexpr std::string_view kContinue = "HTTP/1.1 100 Continue\r\n\r\n";

std::string DescribeReadError(const boost::system::error_code& error) {
  if (error == beast_http::error::body_limit) return "http: request body too large";
  if (error == beast_http::error::end_of_stream || error == beast_http::error::partial_message ||
      error == boost::asio::error::eof) {
    return "unexpected EOF";
  }
  return error.message();
}

}  // namespace

ConnectionBody::ConnectionBody(boost::asio::ip::tcp::socket& socket,
                               boost::beast::flat_buffer& buffer, RequestParser& parser)
    : socket_(socket),
      buffer_(buffer),
      parser_(parser),
      expects_continue_(parser.version() >= 11 &&
                        boost::beast::iequals(parser.fields().Get("Expect"), "100-continue")) {}

Result<std::string> ConnectionBody::ReadAll(size_t limit) {
  if (state_ == State::kUnread) {
    auto length = parser_.content_length();
    if (length && *length > limit) {
      Fail(DescribeReadError(beast_http::error::body_limit));
    } else {
      ReadRest(limit);
    }
    if (state_ == State::kRead) return {std::move(parser_.body()), {}};
  }
  // Read before, or failed: error_ tells which.
  return {{}, error_};
}

bool ConnectionBody::Drain() {
  if (state_ == State::kUnread && !parser_.is_done()) {
    auto length = parser_.content_length();
    if ((expects_continue_ && !continue_sent_) || (length && *length > kDrainLimit)) return false;
    ReadRest(kDrainLimit);
  }
  return state_ != State::kFailed;
}

void ConnectionBody::ReadRest(uint64_t limit) {
  boost::system::error_code error;
  if (!parser_.is_done()) {
    if (expects_continue_ && !continue_sent_) {
      continue_sent_ = true;
      boost::asio::write(socket_, boost::asio::buffer(kContinue), error);
    }
    if (!error) {
      parser_.body_limit(limit);
      beast_http::read(socket_, buffer_, parser_, error);
    }
  }
  if (error) {
    Fail(DescribeReadError(error));
  } else {
    state_ = State::kRead;
  }
}

void ConnectionBody::Fail(std::string message) {
  state_ = State::kFailed;
  error_ = ::Error::Failure(std::move(message));
}

}  // namespace http

#include "http/connection_body.h"

#include <boost/asio/write.hpp>
#include <boost/beast/core/string.hpp>
#include <boost/beast/http/read.hpp>
#include <stdexcept>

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

void RequestParser::on_field_impl(beast_http::field name, boost::beast::string_view name_string,
                                  boost::beast::string_view value,
                                  boost::beast::error_code& error) {
  if (++fields_ > kMaxFields) {
    error = beast_http::error::header_limit;
    return;
  }
  // What the base parser does with a field.
  get().insert(name, name_string, value);
}

ConnectionBody::ConnectionBody(boost::asio::ip::tcp::socket& socket,
                               boost::beast::flat_buffer& buffer, Parser& parser)
    : socket_(socket),
      buffer_(buffer),
      parser_(parser),
      expects_continue_(
          parser.get().version() >= 11 &&
          boost::beast::iequals(parser.get()[beast_http::field::expect], "100-continue")) {}

Result<std::string> ConnectionBody::ReadAll(size_t limit) {
  if (state_ == State::kUnread) {
    auto length = parser_.content_length();
    if (length && *length > limit) {
      Fail(DescribeReadError(beast_http::error::body_limit));
    } else {
      ReadRest(limit);
    }
    if (state_ == State::kRead) return {std::move(parser_.get().body()), {}};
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
      try {
        beast_http::read(socket_, buffer_, parser_, error);
      } catch (const std::length_error& too_long) {
        // A trailer field too long to keep.
        return Fail(too_long.what());
      }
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

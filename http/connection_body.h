// ConnectionBody: a request's body, read from its connection when the handler asks for it.
//
// The request's head has been parsed; the body follows on the connection, maybe partly in the
// read buffer already. ReadAll reads it whole, by its Content-Length or its chunked encoding,
// first sending the interim answer "100 Continue" when the client asked for one with
// "Expect: 100-continue". It fails with "http: request body too large" when the body exceeds the
// limit (a declared length is refused before anything is read), "unexpected EOF" when the
// connection ends early, and the parser's message for malformed framing. The body is read once:
// later calls give empty text, or the same error after a failure.
//
// After the handler, Drain reads and drops the rest of a small unread body, so that the next
// request on the connection can be read.
//
// RequestParser is the parser of one request; it stops at the 1001st header or trailer field.
//
// Not thread-safe: it belongs to the worker serving its request.
#ifndef FRIENDLINK_HTTP_CONNECTION_BODY_H_
#define FRIENDLINK_HTTP_CONNECTION_BODY_H_

#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/string_body.hpp>
#include <cstdint>
#include <string>

#include "base/result.h"
#include "http/request.h"

namespace http {

// Beast's request parser, holding at most kMaxFields header fields, trailer fields included.
// The fields are counted as the parser meets them, before they are stored: one more fails the
// parse with error::header_limit, so a head of many small fields costs no more than 1000.
class RequestParser final
    : public boost::beast::http::request_parser<boost::beast::http::string_body> {
 public:
  static constexpr size_t kMaxFields = 1000;

 private:
  void on_field_impl(boost::beast::http::field name, boost::beast::string_view name_string,
                     boost::beast::string_view value, boost::beast::error_code& error) override;

  size_t fields_ = 0;
};

class ConnectionBody final : public BodySource {
 public:
  using Parser = RequestParser;

  // The largest unread body Drain reads to keep the connection.
  static constexpr uint64_t kDrainLimit = 256 * 1024;

  // The body of the request whose head parser holds, read from socket through buffer. What the
  // body's reading needs of the head is taken now, so its fields may be moved out afterwards.
  ConnectionBody(boost::asio::ip::tcp::socket& socket, boost::beast::flat_buffer& buffer,
                 Parser& parser);

  Result<std::string> ReadAll(size_t limit) override;

  // Reads and drops the rest of an unread body of at most kDrainLimit bytes, unless the client
  // is still waiting for "100 Continue". Returns true iff the body has been read to its end.
  bool Drain();

 private:
  enum class State { kUnread, kRead, kFailed };

  // Reads the rest of the body into the parser, allowing at most limit more bytes.
  void ReadRest(uint64_t limit);
  void Fail(std::string message);

  boost::asio::ip::tcp::socket& socket_;
  boost::beast::flat_buffer& buffer_;
  Parser& parser_;
  State state_ = State::kUnread;
  ::Error error_;
  // The client waits for "100 Continue" before it sends the body.
  const bool expects_continue_;
  bool continue_sent_ = false;
};

}  // namespace http

#endif  // FRIENDLINK_HTTP_CONNECTION_BODY_H_

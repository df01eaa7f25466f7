// ConnectionWriter: the ResponseWriter the server gives a handler, for its connection.
//
// Only the first status takes effect and a Write without one sets 200; the headers are fixed
// when the status is set. Write keeps the body in memory and never waits: the answer goes out
// when the server calls Finish, after the handler has returned, completed by the writer:
// Content-Type sniffed from the first 512 bytes when the handler set none (and the status allows a
// body), Date unless the handler set one, and the framing, which is the writer's alone
// (Content-Length and Transfer-Encoding values set by the handler are dropped). A body of at most
// 2048 bytes gets Content-Length; a longer one goes chunked to an HTTP/1.1 client and, to an
// HTTP/1.0 client, ends by closing the connection. A HEAD answer has the head the GET answer would
// have and no body. CR and LF in header values are sent as spaces, so no value can start a header
// line of its own.
//
// A status outside 100 to 999 is a programming error: WriteHeader throws std::invalid_argument.
// After a failed write the connection is not reused. Not thread-safe: the writer belongs to the
// coroutine serving its request.
#ifndef FRIENDLINK_HTTP_CONNECTION_WRITER_H_
#define FRIENDLINK_HTTP_CONNECTION_WRITER_H_

#include <boost/asio/awaitable.hpp>
#include <boost/beast/http/fields.hpp>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "http/response_writer.h"
#include "http/timed_stream.h"

namespace http {

class ConnectionWriter final : public ResponseWriter {
 public:
  // The largest body that is sent with Content-Length.
  static constexpr size_t kBufferSize = 2048;

  // Answers a request: head tells a HEAD request, http11 a client of HTTP/1.1 or later, and
  // keep_alive whether the client wants the connection kept open after this answer.
  ConnectionWriter(bool head, bool http11, bool keep_alive);

  boost::beast::http::fields& Header() override;
  void WriteHeader(int status) override;
  void Write(std::string_view bytes) override;
  void WriteOwned(std::string bytes) override;

  // Sends the answer on stream, each write within the stream's progress limit. body_consumed
  // tells whether the request body has been read to its end. Gives true iff the connection can
  // carry another request: the client wants that, the body was consumed, the handler did not ask
  // for "Connection: close", the answer's end was marked without closing, and every write
  // succeeded.
  boost::asio::awaitable<bool> Finish(TimedStream& stream, bool body_consumed);

  // Replaces the handler's answer, after the handler or its request's body failed, by the
  // standard error reply for status; the connection is then not reused.
  void Abandon(int status);

 private:
  // The headers the answer goes out with: those of the moment the status was set.
  boost::beast::http::fields& AnswerHeader();
  // The head's text: the headers of the answer completed for the whole body.
  std::string CompleteHead();

  const bool head_;
  const bool http11_;
  bool keep_alive_;
  boost::beast::http::fields header_;
  // Set by the first WriteHeader.
  std::optional<int> status_;
  // The headers as they were when the status was set, copied only when the handler looks at the
  // headers again after that; until then header_ itself holds them. Rarely made, so kept out of
  // line: the writer waits in the connection's frame for as long as its handler runs.
  std::unique_ptr<boost::beast::http::fields> sent_header_;
  // The body written so far; for a HEAD request only as much as tells its framing.
  std::string body_;
  bool chunked_ = false;
};

}  // namespace http

#endif  // FRIENDLINK_HTTP_CONNECTION_WRITER_H_

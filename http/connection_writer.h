// ConnectionWriter: the ResponseWriter the server gives a handler, writing to its connection.
//
// Only the first status takes effect and a Write without one sets 200; the headers are fixed
// when the status is set. Up to 2048 bytes of body are buffered. The head goes out when the
// buffer overflows or the answer finishes, completed by the writer: Content-Type sniffed from
// the first 512 bytes when the handler set none (and the status allows a body), Date unless the
// handler set one, and the framing, which is the writer's alone (Content-Length and
// Transfer-Encoding values set by the handler are dropped). An answer that finishes within the
// buffer gets Content-Length; a longer one goes in chunks to an HTTP/1.1 client and, to an
// HTTP/1.0 client, ends by closing the connection. A HEAD answer has the head the GET answer
// would have and no body. CR and LF in header values are sent as spaces, so no value can start
// a header line of its own.
//
// A status outside 100 to 999 is a programming error: WriteHeader throws std::invalid_argument.
// Writes block. After a failed write the rest of the answer is dropped and the connection is not
// reused. Not thread-safe: the writer belongs to the worker serving its request.
#ifndef FRIENDLINK_HTTP_CONNECTION_WRITER_H_
#define FRIENDLINK_HTTP_CONNECTION_WRITER_H_

#include <array>
#include <boost/asio/buffer.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/http/fields.hpp>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "http/response_writer.h"

namespace http {

class ConnectionWriter final : public ResponseWriter {
 public:
  // The largest body that is sent with Content-Length; the size of each chunk beyond it.
  static constexpr size_t kBufferSize = 2048;

  // Answers on socket. head tells a HEAD request, http11 a client of HTTP/1.1 or later, and
  // keep_alive whether the client wants the connection kept open after this answer.
  ConnectionWriter(boost::asio::ip::tcp::socket& socket, bool head, bool http11, bool keep_alive);

  boost::beast::http::fields& Header() override;
  void WriteHeader(int status) override;
  void Write(std::string_view bytes) override;

  // Sends the rest of the answer. body_consumed tells whether the request body has been read to
  // its end. Returns true iff the connection can carry another request: the client wants that,
  // the body was consumed, the handler did not ask for "Connection: close", the answer's end was
  // marked without closing, and every write succeeded.
  bool Finish(bool body_consumed);

  // Gives up the handler's answer after the handler failed. One whose head has not gone out is
  // replaced by the standard error reply for status; one under way is cut off, so the client
  // sees it end early. Either way the connection is not reused.
  void Abandon(int status);

 private:
  // The pieces of one write: at most the head, a chunk size, the body and the chunk's end and
  // the last chunk.
  class Pieces {
   public:
    void Add(boost::asio::const_buffer piece) { pieces_[count_++] = piece; }
    bool empty() const { return count_ == 0; }
    std::span<const boost::asio::const_buffer> view() const { return {pieces_.data(), count_}; }

   private:
    std::array<boost::asio::const_buffer, 5> pieces_;
    size_t count_ = 0;
  };

  // The headers the answer goes out with: those of the moment the status was set.
  boost::beast::http::fields& AnswerHeader();
  // Completes the headers and sends them with the buffered body; finished tells whether the
  // handler has ended, so the whole body is known.
  void SendHead(bool finished);
  // Sends the buffered body, as a chunk when the answer is chunked.
  void SendBuffered(bool last);
  // Adds the buffered body to pieces, framed as the answer needs; chunk_size holds the text of a
  // chunk's size.
  void FrameBuffered(Pieces& pieces, std::string& chunk_size);
  void Send(const Pieces& pieces);

  boost::asio::ip::tcp::socket& socket_;
  const bool head_;
  const bool http11_;
  bool keep_alive_;
  boost::beast::http::fields header_;
  // Set by the first WriteHeader.
  std::optional<int> status_;
  // The headers as they were when the status was set, copied only when the handler looks at the
  // headers again after that; until then header_ itself holds them.
  std::optional<boost::beast::http::fields> sent_header_;
  // Body bytes not sent yet.
  std::string buffer_;
  bool head_sent_ = false;
  bool chunked_ = false;
  bool failed_ = false;
};

}  // namespace http

#endif  // FRIENDLINK_HTTP_CONNECTION_WRITER_H_

#include "http/connection.h"

#include <sys/socket.h>
#include <sys/time.h>

#include <cerrno>

#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/rfc7230.hpp>
#include <cstddef>
#include <iterator>
#include <stdexcept>
#include <string_view>
#include <vector>

#include "base/log.h"
#include "http/connection_body.h"
#include "http/connection_writer.h"
#include "http/replies.h"
#include "http/request_parser.h"
#include "http/target.h"
#include "http/thread_stack.h"

namespace http {
namespace {

namespace beast_http = boost::beast::http;
using boost::asio::ip::tcp;

// The read buffer a connection keeps between requests; a larger one, left by a long head, is
// given back.
constexpr size_t kIdleBufferCapacity = 64 * 1024;
// How long a connection waits for its next request before its worker hands back the stack
// pages the last handler used; a busy connection keeps them, as giving them back costs time.
constexpr long kIdleMilliseconds = 1000;
// How much a closing connection reads and drops of what the client still sends.
constexpr size_t kLingerReadLimit = 256 * 1024;

// Returns true iff error tells a malformed request head, rather than a connection that ended
// or failed.
bool IsMalformedHead(const boost::system::error_code& error) {
  return error.category() ==
             beast_http::make_error_code(beast_http::error::bad_target).category() &&
         error != beast_http::error::end_of_stream && error != beast_http::error::partial_message;
}

// The connection's socket as the head reader sees it. A read that finds no request within
// kIdleMilliseconds hands back the stack pages the worker's last handler used, then waits on
// without a limit. A busy connection pays nothing for this: the kernel keeps the time limit, and
// it is lifted and set again only around an idle spell.
class IdleAwareStream {
 public:
  using executor_type = tcp::socket::executor_type;

  explicit IdleAwareStream(tcp::socket& socket) : socket_(socket) { SetReadLimit(true); }

  executor_type get_executor() { return socket_.get_executor(); }

  template <typename Buffers>
  size_t read_some(const Buffers& buffers, boost::system::error_code& error) {
    const boost::asio::mutable_buffer into = *boost::asio::buffer_sequence_begin(buffers);
    for (;;) {
      ssize_t received = ::recv(socket_.native_handle(), into.data(), into.size(), 0);
      if (received > 0) {
        if (!limited_) SetReadLimit(true);
        error = {};
        return static_cast<size_t>(received);
      }
      if (received == 0) {
        error = boost::asio::error::eof;
        return 0;
      }
      if (errno == EINTR) continue;
      if ((errno == EAGAIN || errno == EWOULDBLOCK) && limited_) {
        ReleaseUnusedStack();
        SetReadLimit(false);
        continue;
      }
      error = boost::system::error_code(errno, boost::system::system_category());
      return 0;
    }
  }

  template <typename Buffers>
  size_t read_some(const Buffers& buffers) {
    boost::system::error_code error;
    size_t size = read_some(buffers, error);
    if (error) throw boost::system::system_error(error);
    return size;
  }

 private:
  void SetReadLimit(bool on) {
    timeval limit{};
    if (on) limit = {kIdleMilliseconds / 1000, kIdleMilliseconds % 1000 * 1000};
    ::setsockopt(socket_.native_handle(), SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    limited_ = on;
  }

  tcp::socket& socket_;
  bool limited_ = false;
};

// Reads a request head of at most RequestParser::kMaxHeadBytes. The parser bounds what it keeps
// of the head; the bytes the head took on the wire, white space included, are checked here.
void ReadHead(IdleAwareStream& socket, boost::beast::flat_buffer& buffer, RequestParser& parser,
              boost::system::error_code& error) {
  size_t size = beast_http::read_header(socket, buffer, parser, error);
  if (!error && size > RequestParser::kMaxHeadBytes) error = beast_http::error::header_limit;
}

// Sends the standard error reply for status, with its reason phrase, and asks to close.
void ReplyAndClose(tcp::socket& socket, int status) {
  ConnectionWriter writer(socket, false, true, false);
  StatusError(writer, status);
  writer.Finish(false);
}

// The status that refuses the body framing of the request whose head parser holds, or 0 when
// the body can be read. A body whose end this server and a proxy before it could find in
// different places would let a second request hide inside the first, so doubtful framing is
// refused: Transfer-Encoding from an HTTP/1.0 client, or beside Content-Length, or whose last
// coding is not the one "chunked", is answered 400; chunked after other codings, which this
// server cannot undo, 501.
int RefusedFraming(const RequestParser& parser) {
  const Fields& fields = parser.fields();
  std::vector<std::string_view> transfer_encodings = fields.Values("Transfer-Encoding");
  if (transfer_encodings.empty()) return 0;
  if (parser.version() < 11 || fields.Count("Content-Length") != 0 || !parser.chunked()) {
    return 400;
  }
  std::ptrdiff_t codings = 0;
  for (std::string_view value : transfer_encodings) {
    beast_http::token_list list(value);
    codings += std::distance(list.begin(), list.end());
  }
  return codings == 1 ? 0 : 501;
}

// Fills a Request from the head parser holds, whose parts are moved into it.
Request MakeRequest(RequestParser& parser, RequestTarget target,
                    const boost::asio::ip::address& remote_address) {
  Request request;
  request.method = std::move(parser.method());
  request.target = std::move(parser.target());
  request.host = target.authority.empty() ? std::string(parser.fields().Get("Host"))
                                          : std::move(target.authority);
  request.raw_path = std::move(target.raw_path);
  request.path = std::move(target.path);
  request.raw_query = std::move(target.raw_query);
  request.has_query = target.has_query;
  request.headers = std::move(parser.fields());
  request.remote_address = remote_address;
  return request;
}

// Serves the request whose head parser holds. Returns true iff the connection can carry
// another request.
bool ServeRequest(tcp::socket& socket, boost::beast::flat_buffer& buffer, RequestParser& parser,
                  const boost::asio::ip::address& remote_address, const Handler& handler) {
  Result<RequestTarget> target = ParseRequestTarget(parser.target());
  size_t hosts = parser.fields().Count("Host");
  if (!target.ok() || hosts > 1 || (hosts == 0 && parser.version() >= 11)) {
    ReplyAndClose(socket, 400);
    return false;
  }
  if (int refused = RefusedFraming(parser); refused != 0) {
    ReplyAndClose(socket, refused);
    return false;
  }
  const bool keep_alive = parser.keep_alive();
  const bool http11 = parser.version() >= 11;
  ConnectionBody body(socket, buffer, parser);
  Request request = MakeRequest(parser, std::move(target.value), remote_address);
  request.body = &body;
  ConnectionWriter writer(socket, request.method == "HEAD", http11, keep_alive);
  try {
    handler(writer, request);
  } catch (const std::length_error& too_long) {
    // A header name or value beyond what Beast's fields hold: their sizes are 16-bit.
    Log("http: answer too large to send serving " + remote_address.to_string() + ": " +
        too_long.what());
    writer.Abandon(500);
  }
  return writer.Finish(keep_alive && body.Drain());
}

// Ends the connection so that the last answer survives it: closing a socket with unread input
// makes the kernel reset the connection, and the client may then lose the answer. So the
// sending side is shut down first and what the client still sends is dropped until it closes.
void CloseGracefully(tcp::socket& socket) {
  boost::system::error_code error;
  socket.shutdown(tcp::socket::shutdown_send, error);
  char discard[4096];
  for (size_t total = 0; !error && total < kLingerReadLimit;) {
    total += socket.read_some(boost::asio::buffer(discard), error);
  }
  socket.close(error);
}

}  // namespace

void ServeConnection(tcp::socket& socket, const Handler& handler) {
  boost::system::error_code error;
  const boost::asio::ip::address remote_address = socket.remote_endpoint(error).address();
  boost::beast::flat_buffer buffer;
  IdleAwareStream head_reader(socket);
  for (;;) {
    RequestParser parser;
    ReadHead(head_reader, buffer, parser, error);
    if (error == beast_http::error::header_limit) {
      ReplyAndClose(socket, 431);
      break;
    }
    if (error) {
      if (IsMalformedHead(error)) ReplyAndClose(socket, 400);
      break;
    }
    if (!ServeRequest(socket, buffer, parser, remote_address, handler)) break;
    if (buffer.capacity() > kIdleBufferCapacity) buffer.shrink_to_fit();
  }
  CloseGracefully(socket);
}

}  // namespace http

#include "http/connection.h"

#include <algorithm>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/rfc7230.hpp>
#include <chrono>
#include <cstddef>
#include <iterator>
#include <stdexcept>
#include <string_view>
#include <tuple>
#include <vector>

#include "base/ascii.h"
#include "base/log.h"
#include "http/connection_body.h"
#include "http/connection_writer.h"
#include "http/replies.h"
#include "http/request_budget.h"
#include "http/request_parser.h"
#include "http/target.h"
#include "http/timed_stream.h"

namespace http {
namespace {

namespace beast_http = boost::beast::http;
using boost::asio::ip::tcp;

using boost::asio::awaitable;
constexpr auto kAwait = boost::asio::as_tuple(boost::asio::use_awaitable);

// The read buffer a connection keeps between requests; a larger one, left by a long head, is
// given back.
constexpr size_t kIdleBufferCapacity = 4096;
// What a connection reads of a request at first; a longer head is read on in larger steps.
constexpr size_t kFirstRead = 512;
// The empty lines dropped before a request line, such as a client may send after a body.
constexpr int kMaxEmptyLines = 4;
// How much, and how long, a closing connection reads and drops of what the client still sends.
constexpr size_t kLingerReadLimit = 256 * 1024;
constexpr std::chrono::seconds kLingerTime{1};

// Returns true iff error tells a malformed request head, rather than a connection that ended
// or failed.
bool IsMalformedHead(const boost::system::error_code& error) {
  return error.category() ==
             beast_http::make_error_code(beast_http::error::bad_target).category() &&
         error != beast_http::error::end_of_stream && error != beast_http::error::partial_message;
}

// How reading a request head ended: kOverBudget when the budget refused the read buffer's growth.
enum class Head { kRead, kGone, kMalformed, kTooLarge, kTimedOut, kOverBudget };

// Parses what buffer holds of a request head into parser, dropping from buffer what was parsed.
// Gives the bytes parsed; error is beast_http::error::need_more while the head is incomplete.
size_t ParseBuffered(RequestBuffer& buffer, RequestParser& parser,
                     boost::system::error_code& error) {
  const size_t used = parser.put(buffer.data(), error);
  buffer.consume(used);
  return used;
}

// The bytes of the empty line, ended by CRLF or a bare LF, that text starts with: 0 when it
// starts otherwise or with a CR alone.
size_t EmptyLineAtStart(std::string_view text) {
  if (text.starts_with("\r\n")) return 2;
  return text.starts_with('\n') ? 1 : 0;
}

// Waits for the start of the next request, each read within the idle limit, and drops up to
// kMaxEmptyLines empty lines before it. Gives Head::kRead once buffer starts with something else,
// Head::kMalformed at one empty line more.
awaitable<Head> AwaitRequest(TimedStream& stream, RequestBuffer& buffer) {
  for (int empty_lines = 0;;) {
    const std::string_view start(static_cast<const char*>(buffer.data().data()), buffer.size());
    if (start.empty() || start == "\r") {
      if (start.empty() && buffer.capacity() > kIdleBufferCapacity) buffer.shrink_to_fit();
      stream.LimitTotal(stream.limits().idle_limit);
      // A read rather than a wait for input: on a busy connection the request is often there
      // already, and a wait would cost the event loop a call into the kernel of its own.
      auto [waited, size] = co_await stream.async_read_some(buffer.prepare(kFirstRead), kAwait);
      if (waited) co_return Head::kGone;
      buffer.commit(size);
      continue;
    }
    const size_t empty_line = EmptyLineAtStart(start);
    if (empty_line == 0) co_return Head::kRead;
    if (++empty_lines > kMaxEmptyLines) co_return Head::kMalformed;
    buffer.consume(empty_line);
  }
}

// Waits for the next request, within the idle limit, then reads its head of at most
// RequestParser::kMaxHeadBytes within the head limit. The parser bounds what it keeps of the head;
// the bytes the head took on the wire, white space included, are checked here and given in
// head_bytes. A head that arrived whole with the first read is parsed at once; Beast's reader,
// which hands its result over through the event loop, reads the rest of one that did not.
awaitable<Head> ReadHead(TimedStream& stream, RequestBuffer& buffer, RequestParser& parser,
                         size_t& head_bytes) {
  if (const Head awaited = co_await AwaitRequest(stream, buffer); awaited != Head::kRead) {
    co_return awaited;
  }
  stream.LimitTotal(stream.limits().head_limit);
  boost::system::error_code error;
  size_t size = ParseBuffered(buffer, parser, error);
  if (error == beast_http::error::need_more) {
    size_t more = 0;
    std::tie(error, more) = co_await beast_http::async_read_header(stream, buffer, parser, kAwait);
    size += more;
  }
  head_bytes = size;
  if (error == boost::beast::error::timeout) co_return Head::kTimedOut;
  if (error == beast_http::error::buffer_overflow) co_return Head::kOverBudget;
  if (error == beast_http::error::header_limit || (!error && size > RequestParser::kMaxHeadBytes)) {
    co_return Head::kTooLarge;
  }
  if (error) co_return IsMalformedHead(error) ? Head::kMalformed : Head::kGone;
  co_return Head::kRead;
}

// Sends the standard error reply for status, with its reason phrase, and asks to close.
awaitable<void> ReplyAndClose(TimedStream& stream, int status) {
  ConnectionWriter writer(false, true, false);
  StatusError(writer, status);
  co_await writer.Finish(stream, false);
}

// Returns true iff value is a plain list of names: tokens separated by commas, with nothing but
// spaces and tabs around them and no parameters. Empty elements are allowed, as in any list.
bool IsPlainList(std::string_view value) {
  static constexpr std::string_view kTokenPunctuation = "!#$%&'*+-.^_`|~";
  for (std::string_view rest = value; !rest.empty();) {
    const size_t comma = rest.find(',');
    const std::string_view name = base::Trim(rest.substr(0, comma), base::kHTTPWhitespace);
    for (const char c : name) {
      const bool alphanumeric =
          (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
      if (!alphanumeric && kTokenPunctuation.find(c) == std::string_view::npos) return false;
    }
    rest = comma == std::string_view::npos ? std::string_view() : rest.substr(comma + 1);
  }
  return true;
}

// The status that refuses the body framing of the request whose head parser holds, or 0 when
// the body can be read. A body whose end this server and a proxy before it could find in
// different places would let a second request hide inside the first, so doubtful framing is
// refused: Transfer-Encoding from an HTTP/1.0 client, or beside Content-Length, or that is no
// plain list of codings (a parameter, or a stray character, as in "chunked;q=1" or "chunked ;"),
// or whose last coding is not the one "chunked", is answered 400; chunked after other codings,
// which this server cannot undo, 501.
int RefusedFraming(const RequestParser& parser) {
  const Fields& fields = parser.fields();
  std::vector<std::string_view> transfer_encodings = fields.Values("Transfer-Encoding");
  if (transfer_encodings.empty()) return 0;
  if (parser.version() < 11 || fields.Count("Content-Length") != 0 || !parser.chunked() ||
      !std::all_of(transfer_encodings.begin(), transfer_encodings.end(), IsPlainList)) {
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

// The status that refuses the request whose head parser holds, or 0 when it is served; request
// is then filled from the head. Kept out of the coroutine below, whose frame would otherwise hold
// the parsed target besides the request for the whole of the handler's work.
int Admit(RequestParser& parser, const boost::asio::ip::address& remote_address, Request& request) {
  base::Result<RequestTarget> target = ParseRequestTarget(parser.target());
  size_t hosts = parser.fields().Count("Host");
  if (!target.ok() || hosts > 1 || (hosts == 0 && parser.version() >= 11)) return 400;
  if (int refused = RefusedFraming(parser); refused != 0) return refused;
  request = MakeRequest(parser, std::move(target.value), remote_address);
  return 0;
}

// Serves the request whose head parser holds, head_bytes on the wire. Gives true iff the
// connection can carry another request.
awaitable<bool> ServeRequest(TimedStream& stream, RequestBuffer& buffer, RequestParser& parser,
                             size_t head_bytes, const boost::asio::ip::address& remote_address,
                             const Handler& handler, RequestBudget& budget) {
  // Made first: it reads the head's fields, which Admit moves into the request.
  ConnectionBody body(stream, buffer, parser, budget);
  Request request;
  if (const int refused = Admit(parser, remote_address, request); refused != 0) {
    co_await ReplyAndClose(stream, refused);
    co_return false;
  }
  const bool keep_alive = parser.keep_alive();
  const bool http11 = parser.version() >= 11;
  request.body = &body;
  ConnectionWriter writer(request.method == "HEAD", http11, keep_alive);
  stream.Lift();
  // A handler may wait long, on the database or a remote service, beside many others. Its
  // request's head has been parsed, and a buffer holding no body bytes is given back meanwhile;
  // the next read makes a new one. The parsed head takes its share of the budget instead, until
  // the answer.
  if (buffer.size() == 0) buffer.shrink_to_fit();
  BudgetShare head(budget);
  if (!head.Hold(head_bytes)) {
    co_await ReplyAndClose(stream, 503);
    co_return false;
  }
  try {
    co_await handler(writer, request);
  } catch (const std::length_error& too_long) {
    // A header name or value beyond what Beast's fields hold: their sizes are 16-bit.
    base::Log(base::LogLevel::kError, "http: answer too large to send serving " +
                                          remote_address.to_string() + ": " + too_long.what());
    writer.Abandon(500);
  }
  if (const int refused = body.refusal(); refused != 0) writer.Abandon(refused);
  const bool drained = keep_alive && co_await body.Drain();
  if (const int refused = body.refusal(); refused != 0) writer.Abandon(refused);
  co_return co_await writer.Finish(stream, drained);
}

// Ends the connection so that the last answer survives it: closing a socket with unread input
// makes the kernel reset the connection, and the client may then lose the answer. So the
// sending side is shut down first and what the client still sends is dropped until it closes,
// for a short while.
awaitable<void> CloseGracefully(TimedStream& stream) {
  boost::system::error_code error;
  stream.socket().shutdown(tcp::socket::shutdown_send, error);
  stream.LimitTotal(std::min<TimedStream::Duration>(kLingerTime, stream.limits().progress_limit));
  char discard[4096];
  for (size_t total = 0; !error && total < kLingerReadLimit;) {
    size_t size = 0;
    std::tie(error, size) = co_await stream.async_read_some(boost::asio::buffer(discard), kAwait);
    total += size;
  }
  stream.socket().close(error);
}

}  // namespace

awaitable<void> ServeConnection(tcp::socket socket, const Handler& handler,
                                const TimeLimits& limits, RequestBudget& budget) {
  boost::system::error_code error;
  const boost::asio::ip::address remote_address = socket.remote_endpoint(error).address();
  TimedStream stream(std::move(socket), limits);
  RequestBuffer buffer{BudgetAllocator<char>(budget)};
  for (;;) {
    RequestParser parser;
    size_t head_bytes = 0;
    Head head = co_await ReadHead(stream, buffer, parser, head_bytes);
    if (head == Head::kOverBudget) {
      // What the head took so far goes back to the budget at once, not after the answer.
      buffer.clear();
      buffer.shrink_to_fit();
      co_await ReplyAndClose(stream, 503);
    }
    if (head == Head::kTooLarge) co_await ReplyAndClose(stream, 431);
    if (head == Head::kMalformed) co_await ReplyAndClose(stream, 400);
    if (head == Head::kTimedOut) co_await ReplyAndClose(stream, 408);
    if (head != Head::kRead) break;
    if (!co_await ServeRequest(stream, buffer, parser, head_bytes, remote_address, handler,
                               budget)) {
      break;
    }
  }
  co_await CloseGracefully(stream);
}

}  // namespace http

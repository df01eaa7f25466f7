#include "http/connection_writer.h"

#include <array>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/http/rfc7230.hpp>
#include <charconv>
#include <chrono>
#include <cstdio>
#include <span>
#include <stdexcept>
#include <tuple>

#include "http/date.h"
#include "http/replies.h"
#include "http/sniff.h"
#include "http/status.h"

namespace http {
namespace {

namespace beast_http = boost::beast::http;

constexpr std::string_view kLastChunk = "0\r\n\r\n";
// The first line end closes the data chunk; the zero-size chunk then ends the body.
constexpr std::string_view kChunkEndAndLastChunk = "\r\n0\r\n\r\n";
constexpr std::string_view kLineEnd = "\r\n";

// Appends text with CR and LF as spaces, copying the runs between them whole.
void AppendHeaderText(std::string& out, std::string_view text) {
  size_t run = 0;
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '\r' || text[i] == '\n') {
      out.append(text.data() + run, i - run).push_back(' ');
      run = i + 1;
    }
  }
  out.append(text.data() + run, text.size() - run);
}

void AppendField(std::string& out, std::string_view name, std::string_view value) {
  AppendHeaderText(out, name);
  out.append(": ");
  AppendHeaderText(out, value);
  out.append(kLineEnd);
}

// The Date header's text for now. Each thread keeps the text of the latest second it wrote, so
// that the answers of one second format it once.
std::string_view CurrentHTTPDate() {
  struct Cached {
    std::chrono::sys_seconds second;
    std::string text;
  };
  thread_local Cached cached;
  const auto second = std::chrono::floor<std::chrono::seconds>(std::chrono::system_clock::now());
  if (cached.text.empty() || cached.second != second) {
    cached.text = FormatHTTPDate(second);
    cached.second = second;
  }
  return cached.text;
}

}  // namespace

ConnectionWriter::ConnectionWriter(bool head, bool http11, bool keep_alive)
    : head_(head), http11_(http11), keep_alive_(keep_alive) {}

beast_http::fields& ConnectionWriter::Header() {
  if (status_ && !sent_header_) sent_header_ = std::make_unique<beast_http::fields>(header_);
  return header_;
}

beast_http::fields& ConnectionWriter::AnswerHeader() {
  return sent_header_ ? *sent_header_ : header_;
}

void ConnectionWriter::WriteHeader(int status) {
  // Comes before the range check, so a second call with a bad status is ignored and does not
  // throw.
  if (status_) return;
  if (status < 100 || status > 999) {
    throw std::invalid_argument("invalid WriteHeader code " + std::to_string(status));
  }
  status_ = status;
}

void ConnectionWriter::Write(std::string_view bytes) {
  WriteHeader(200);
  if (!StatusAllowsBody(*status_)) return;
  // A HEAD answer keeps no more of its body than tells whether it has a length.
  if (head_ && body_.size() > kBufferSize) return;
  // For HEAD the size is tested before appending: writes of 2000 and 100 bytes leave 2100, enough
  // for CompleteHead to see a body over kBufferSize.
  body_.append(bytes);
}

void ConnectionWriter::WriteOwned(std::string bytes) {
  // A HEAD answer keeps only the start of its body, and a later text joins the earlier ones.
  if (head_ || !body_.empty()) {
    Write(bytes);
    return;
  }
  WriteHeader(200);
  if (StatusAllowsBody(*status_)) body_ = std::move(bytes);
}

void ConnectionWriter::Abandon(int status) {
  keep_alive_ = false;
  header_.clear();
  sent_header_.reset();
  // Without this reset, WriteHeader would ignore the error reply's status.
  status_.reset();
  body_.clear();
  StatusError(*this, status);
}

// The writer's own fields are written after the handler's, in the order Content-Type, Date,
// the framing and Connection, straight into the text rather than into the fields first; a
// Connection field of the writer's replaces the handler's.
std::string ConnectionWriter::CompleteHead() {
  WriteHeader(200);
  const beast_http::fields& fields = AnswerHeader();
  const bool body_allowed = StatusAllowsBody(*status_);
  if (beast_http::token_list(fields[beast_http::field::connection]).exists("close")) {
    keep_alive_ = false;
  }
  // A short body gets its length; a longer one goes in chunks or, to an HTTP/1.0 client, ends
  // with the connection. A HEAD answer has the head its GET answer would have.
  const bool sized = body_allowed && body_.size() <= kBufferSize;
  if (body_allowed && !sized && !head_) {
    if (http11_) {
      chunked_ = true;
    } else {
      keep_alive_ = false;
    }
  }
  const bool own_connection = !keep_alive_ || !http11_;

  std::string head;
  // Room for a body that goes out with its length in the same buffer (see Finish).
  head.reserve(256 + (sized && !head_ ? body_.size() : 0));
  head.append("HTTP/1.1 ").append(std::to_string(*status_)).append(" ");
  head.append(StatusText(*status_)).append(kLineEnd);
  for (const auto& field : fields) {
    const beast_http::field name = field.name();
    if (name == beast_http::field::content_length || name == beast_http::field::transfer_encoding ||
        (own_connection && name == beast_http::field::connection)) {
      continue;
    }
    AppendField(head, field.name_string(), field.value());
  }
  if (body_allowed && fields.count(beast_http::field::content_type) == 0) {
    AppendField(head, "Content-Type", DetectContentType(body_));
  }
  if (fields.count(beast_http::field::date) == 0) AppendField(head, "Date", CurrentHTTPDate());
  if (sized) {
    char length[24];
    const char* end = std::to_chars(length, length + sizeof length, body_.size()).ptr;
    AppendField(head, "Content-Length", std::string_view(length, end - length));
  } else if (chunked_) {
    AppendField(head, "Transfer-Encoding", "chunked");
  }
  if (!keep_alive_) {
    AppendField(head, "Connection", "close");
  } else if (!http11_) {
    AppendField(head, "Connection", "keep-alive");
  }
  head.append(kLineEnd);
  return head;
}

boost::asio::awaitable<bool> ConnectionWriter::Finish(TimedStream& stream, bool body_consumed) {
  constexpr auto kAwait = boost::asio::as_tuple(boost::asio::use_awaitable);
  keep_alive_ = keep_alive_ && body_consumed;
  std::string head = CompleteHead();
  stream.LimitEach(stream.limits().progress_limit);
  boost::system::error_code error;
  if (!chunked_ && (head_ || body_.size() <= kBufferSize)) {
    // The head and a body sent with its length go out as one buffer, a single piece to write.
    if (!head_) head.append(body_);
    std::tie(error, std::ignore) =
        co_await boost::asio::async_write(stream, boost::asio::buffer(head), kAwait);
    co_return keep_alive_ && !error;
  }
  std::array<boost::asio::const_buffer, 4> pieces;
  size_t count = 0;
  pieces[count++] = boost::asio::buffer(head);
  char chunk_size[32];
  if (!head_ && !body_.empty()) {
    if (chunked_) {
      int length = std::snprintf(chunk_size, sizeof chunk_size, "%zx\r\n", body_.size());
      pieces[count++] = boost::asio::buffer(chunk_size, static_cast<size_t>(length));
    }
    pieces[count++] = boost::asio::buffer(body_);
  }
  if (chunked_) {
    // The chunk's end, when there was one, and the last chunk.
    pieces[count++] = boost::asio::buffer(body_.empty() ? kLastChunk : kChunkEndAndLastChunk);
  }
  std::tie(error, std::ignore) =
      co_await boost::asio::async_write(stream, std::span(pieces.data(), count), kAwait);
  co_return keep_alive_ && !error;
}

}  // namespace http

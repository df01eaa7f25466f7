/*
 * Collects an answer in memory and sends it in one gathered write. The handler's calls fill
 * header_, status_ and body_; Finish then has CompleteHead choose the framing and lines up head,
 * chunk size, body and end mark. CompleteHead has to run first, because it sets chunked_ and may
 * clear keep_alive_, and Finish depends on both.
 */
#include "http/connection_writer.h"

#include <array>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/http/rfc7230.hpp>
#include <chrono>
#include <cstdio>
#include <span>
#include <stdexcept>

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

// Each CR or LF becomes one space, in names as well as values, so a CR LF pair leaves two.
void AppendHeaderText(std::string& out, std::string_view text) {
  for (char c : text) out.push_back(c == '\r' || c == '\n' ? ' ' : c);
}

std::string FormatHead(int status, const beast_http::fields& headers) {
  std::string head;
  head.reserve(256);
  head.append("HTTP/1.1 ").append(std::to_string(status)).append(" ");
  head.append(StatusText(status)).append(kLineEnd);
  for (const auto& field : headers) {
    AppendHeaderText(head, field.name_string());
    head.append(": ");
    AppendHeaderText(head, field.value());
    head.append(kLineEnd);
  }
  head.append(kLineEnd);
  return head;
}

}  // namespace

ConnectionWriter::ConnectionWriter(bool head, bool http11, bool keep_alive)
    : head_(head), http11_(http11), keep_alive_(keep_alive) {}

beast_http::fields& ConnectionWriter::Header() {
  // The first look after the status is set saves a copy, so changes made through this call no
  // longer reach the answer.
  if (status_ && !sent_header_) sent_header_ = header_;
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

void ConnectionWriter::Abandon(int status) {
  keep_alive_ = false;
  header_.clear();
  sent_header_.reset();
  // Without this reset, WriteHeader would ignore the error reply's status.
  status_.reset();
  body_.clear();
  StatusError(*this, status);
}

std::string ConnectionWriter::CompleteHead() {
  WriteHeader(200);
  beast_http::fields& head = AnswerHeader();
  head.erase(beast_http::field::content_length);
  head.erase(beast_http::field::transfer_encoding);
  bool body_allowed = StatusAllowsBody(*status_);
  if (body_allowed && head.count(beast_http::field::content_type) == 0) {
    head.set(beast_http::field::content_type, DetectContentType(body_));
  }
  if (head.count(beast_http::field::date) == 0) {
    head.set(beast_http::field::date, FormatHTTPDate(std::chrono::system_clock::now()));
  }
  if (beast_http::token_list(head[beast_http::field::connection]).exists("close")) {
    keep_alive_ = false;
  }
  // A short body gets its length; a longer one goes in chunks or, to an HTTP/1.0 client, ends
  // with the connection. A HEAD answer has the head its GET answer would have.
  if (body_allowed && body_.size() <= kBufferSize) {
    head.set(beast_http::field::content_length, std::to_string(body_.size()));
  } else if (body_allowed && !head_) {
    if (http11_) {
      head.set(beast_http::field::transfer_encoding, "chunked");
      chunked_ = true;
    } else {
      keep_alive_ = false;
    }
  }
  // Decided last, since the handler's "close" and the framing above can both clear keep_alive_.
  // HTTP/1.0 closes by default, so keeping the connection must be said.
  if (!keep_alive_) {
    head.set(beast_http::field::connection, "close");
  } else if (!http11_) {
    head.set(beast_http::field::connection, "keep-alive");
  }
  return FormatHead(*status_, head);
}

boost::asio::awaitable<bool> ConnectionWriter::Finish(TimedStream& stream, bool body_consumed) {
  // Must precede CompleteHead, which writes the Connection header from keep_alive_.
  keep_alive_ = keep_alive_ && body_consumed;
  const std::string head = CompleteHead();
  std::array<boost::asio::const_buffer, 4> pieces;
  size_t count = 0;
  pieces[count++] = boost::asio::buffer(head);
  char chunk_size[32];
  if (!head_ && !body_.empty()) {
    if (chunked_) {
      // The size is in hexadecimal: a body of 3000 bytes is announced as "bb8".
      int length = std::snprintf(chunk_size, sizeof chunk_size, "%zx\r\n", body_.size());
      pieces[count++] = boost::asio::buffer(chunk_size, static_cast<size_t>(length));
    }
    pieces[count++] = boost::asio::buffer(body_);
  }
  if (chunked_) {
    // The chunk's end, when there was one, and the last chunk.
    pieces[count++] = boost::asio::buffer(body_.empty() ? kLastChunk : kChunkEndAndLastChunk);
  }
  stream.LimitEach(stream.limits().progress_limit);
  auto [error, written] = co_await boost::asio::async_write(
      stream, std::span(pieces.data(), count), boost::asio::as_tuple(boost::asio::use_awaitable));
  co_return keep_alive_ && !error;
}

}  // namespace http

#include "http/connection_writer.h"

#include <boost/asio/write.hpp>
#include <boost/beast/http/rfc7230.hpp>
#include <chrono>
#include <cstdio>
#include <stdexcept>

#include "http/date.h"
#include "http/replies.h"
#include "http/sniff.h"
#include "http/status.h"

namespace http {
namespace {

namespace beast_http = boost::beast::http;

constexpr std::string_view kLastChunk = "0\r\n\r\n";
constexpr std::string_view kLineEnd = "\r\n";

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

ConnectionWriter::ConnectionWriter(boost::asio::ip::tcp::socket& socket, bool head, bool http11,
                                   bool keep_alive)
    : socket_(socket), head_(head), http11_(http11), keep_alive_(keep_alive) {}

beast_http::fields& ConnectionWriter::Header() {
  if (status_ && !sent_header_) sent_header_ = header_;
  return header_;
}

beast_http::fields& ConnectionWriter::AnswerHeader() {
  return sent_header_ ? *sent_header_ : header_;
}

void ConnectionWriter::WriteHeader(int status) {
  if (status_) return;
  if (status < 100 || status > 999) {
    throw std::invalid_argument("invalid WriteHeader code " + std::to_string(status));
  }
  status_ = status;
}

void ConnectionWriter::Write(std::string_view bytes) {
  WriteHeader(200);
  if (failed_ || !StatusAllowsBody(*status_) || (head_ && head_sent_)) return;
  buffer_.append(bytes);
  if (buffer_.size() <= kBufferSize) return;
  if (head_sent_) {
    SendBuffered(false);
  } else {
    SendHead(false);
  }
}

bool ConnectionWriter::Finish(bool body_consumed) {
  keep_alive_ = keep_alive_ && body_consumed;
  if (!head_sent_) {
    SendHead(true);
  } else if (!head_) {
    SendBuffered(true);
  }
  return keep_alive_ && !failed_;
}

void ConnectionWriter::Abandon(int status) {
  keep_alive_ = false;
  if (head_sent_) {
    failed_ = true;
    return;
  }
  header_.clear();
  sent_header_.reset();
  status_.reset();
  buffer_.clear();
  StatusError(*this, status);
}

void ConnectionWriter::SendHead(bool finished) {
  WriteHeader(200);
  beast_http::fields& head = AnswerHeader();
  head.erase(beast_http::field::content_length);
  head.erase(beast_http::field::transfer_encoding);
  bool body_allowed = StatusAllowsBody(*status_);
  if (body_allowed && head.count(beast_http::field::content_type) == 0) {
    head.set(beast_http::field::content_type, DetectContentType(buffer_));
  }
  if (head.count(beast_http::field::date) == 0) {
    head.set(beast_http::field::date, FormatHTTPDate(std::chrono::system_clock::now()));
  }
  if (beast_http::token_list(head[beast_http::field::connection]).exists("close")) {
    keep_alive_ = false;
  }
  // A body known whole gets its length; one still being written goes in chunks or, to an
  // HTTP/1.0 client, ends with the connection. A HEAD answer sent early has no body to frame.
  if (body_allowed && finished) {
    head.set(beast_http::field::content_length, std::to_string(buffer_.size()));
  } else if (body_allowed && !head_) {
    if (http11_) {
      head.set(beast_http::field::transfer_encoding, "chunked");
      chunked_ = true;
    } else {
      keep_alive_ = false;
    }
  }
  if (!keep_alive_) {
    head.set(beast_http::field::connection, "close");
  } else if (!http11_) {
    head.set(beast_http::field::connection, "keep-alive");
  }

  std::string text = FormatHead(*status_, head);
  head_sent_ = true;
  Pieces pieces;
  pieces.Add(boost::asio::buffer(text));
  std::string chunk_size;
  if (!head_) FrameBuffered(pieces, chunk_size);
  Send(pieces);
  buffer_.clear();
}

void ConnectionWriter::SendBuffered(bool last) {
  Pieces pieces;
  std::string chunk_size;
  FrameBuffered(pieces, chunk_size);
  if (last && chunked_) pieces.Add(boost::asio::buffer(kLastChunk));
  if (!pieces.empty()) Send(pieces);
  buffer_.clear();
}

void ConnectionWriter::FrameBuffered(Pieces& pieces, std::string& chunk_size) {
  // An empty chunk would mark the end of the body.
  if (buffer_.empty()) return;
  if (chunked_) {
    char size[32];
    int length = std::snprintf(size, sizeof size, "%zx\r\n", buffer_.size());
    chunk_size.assign(size, static_cast<size_t>(length));
    pieces.Add(boost::asio::buffer(chunk_size));
  }
  pieces.Add(boost::asio::buffer(buffer_));
  if (chunked_) pieces.Add(boost::asio::buffer(kLineEnd));
}

void ConnectionWriter::Send(const Pieces& pieces) {
  if (failed_) return;
  boost::system::error_code error;
  boost::asio::write(socket_, pieces.view(), error);
  if (error) failed_ = true;
}

}  // namespace http

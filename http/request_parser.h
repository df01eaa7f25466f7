// RequestParser: the parser of one HTTP/1.x request, keeping its head in a Fields container.
//
// It is a Beast basic_parser, fed by Beast's read functions in their blocking and asynchronous
// forms alike: read_header for the head, then read for the body. It keeps the request line, the
// header fields in order and the body, unframed from its Content-Length or chunked coding.
//
// A head may take up to kMaxHeadBytes in any layout, one long field as well as many short ones.
// A head of more than kMaxFields fields, or whose request line and fields come to more than
// kMaxHeadBytes, fails the parse with error::header_limit as soon as the parser meets the field
// that crosses the limit, before it is stored; so a head costs at most about kMaxHeadBytes
// however it arrives. What is counted is what is kept (names and values without the white space
// around them): the caller also compares the bytes read_header consumed with kMaxHeadBytes.
// A chunked body's metadata shares these limits: its chunk extensions and trailer fields count
// towards kMaxHeadBytes, the trailer fields towards kMaxFields too, and the trailer fields are
// then dropped: they never join the head's fields. Beast parses a chunk line or the trailer
// section only once it is whole, so the caller shows the parser, with CheckIncomplete, what it
// holds of one while it waits for more; a bare line feed there is refused as well. What the
// parser refused beyond Beast's own checks of the syntax, body_fault() then tells.
//
// The body has no limit until the caller sets one with body_limit. A Content-Length declared in
// the head is checked against the limit in force while the head is read; the caller checks it
// against a limit set afterwards.
//
// Not thread-safe: it belongs to the worker serving its request.
#ifndef FRIENDLINK_HTTP_REQUEST_PARSER_H_
#define FRIENDLINK_HTTP_REQUEST_PARSER_H_

#include <boost/beast/http/basic_parser.hpp>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "http/fields.h"

namespace http {

class RequestParser final : public boost::beast::http::basic_parser<true> {
 public:
  // The largest request head: request line, header fields and the blank line.
  static constexpr size_t kMaxHeadBytes = 1 << 20;
  static constexpr size_t kMaxFields = 1000;

  RequestParser();

  // The parts of the head, valid once it is read. The caller may move them out then: the parser
  // does not touch them again.
  std::string& method() { return method_; }
  std::string& target() { return target_; }
  // 10 for HTTP/1.0, 11 for HTTP/1.1.
  int version() const { return version_; }
  Fields& fields() { return fields_; }
  const Fields& fields() const { return fields_; }

  // The body read so far; whole once is_done().
  std::string& body() { return body_; }

  // What failed the parse of a chunked body besides Beast's own checks of its syntax.
  enum class BodyFault { kNone, kBareLineFeed, kExtensionsTooLarge, kTrailerTooLarge };
  BodyFault body_fault() const { return body_fault_; }

  // Checks the incomplete chunk line or trailer section the body's parse waits on: pending is
  // what put left unparsed when it asked for more, of which the first checked bytes passed this
  // check before. Fails, setting body_fault(), at a line feed without its carriage return, and at
  // more bytes than the head's limit leaves room for: trailer fields once the last chunk's line
  // is whole within that room, else extensions.
  boost::system::error_code CheckIncomplete(std::string_view pending, size_t checked);
  // After put failed at the chunk line or trailer section that pending starts with, sets
  // body_fault() if a line there ends in a bare line feed, as CheckIncomplete would have had the
  // bytes come in smaller pieces.
  void CheckFailed(std::string_view pending);

 private:
  void on_request_impl(boost::beast::http::verb method, boost::beast::string_view method_string,
                       boost::beast::string_view target, int version,
                       boost::beast::error_code& error) override;
  void on_response_impl(int status, boost::beast::string_view reason, int version,
                        boost::beast::error_code& error) override;
  void on_field_impl(boost::beast::http::field name, boost::beast::string_view name_string,
                     boost::beast::string_view value, boost::beast::error_code& error) override;
  void on_header_impl(boost::beast::error_code& error) override;
  void on_body_init_impl(const boost::optional<std::uint64_t>& content_length,
                         boost::beast::error_code& error) override;
  size_t on_body_impl(boost::beast::string_view data, boost::beast::error_code& error) override;
  void on_chunk_header_impl(std::uint64_t size, boost::beast::string_view extensions,
                            boost::beast::error_code& error) override;
  size_t on_chunk_body_impl(std::uint64_t remain, boost::beast::string_view data,
                            boost::beast::error_code& error) override;
  void on_finish_impl(boost::beast::error_code& error) override;

  std::string method_;
  std::string target_;
  int version_ = 0;
  Fields fields_;
  std::string body_;
  // Fields met so far, trailer fields included, and the bytes of the head kept so far, chunk
  // extensions and trailer fields included.
  size_t field_count_ = 0;
  size_t head_bytes_ = 0;
  BodyFault body_fault_ = BodyFault::kNone;
};

}  // namespace http

#endif  // FRIENDLINK_HTTP_REQUEST_PARSER_H_

#include "http/request_parser.h"

#include <algorithm>
#include <boost/beast/http/error.hpp>

namespace http {
namespace {

namespace beast_http = boost::beast::http;

// The bytes a request line takes beyond its method and target: two spaces, the version and
// CRLF.
constexpr size_t kRequestLineFraming = 12;
// The bytes a field takes beyond its name and value, at the least: the colon and CRLF.
constexpr size_t kFieldFraming = 3;
// The bytes an incomplete chunk line may hold beyond its extensions: the CRLF ending the chunk
// before, a size of 64 bits in hexadecimal with a few leading zeros, and the CRLF ending it.
constexpr size_t kChunkLineFraming = 32;
constexpr std::string_view kHexDigits = "0123456789abcdefABCDEF";

// Returns true iff a line feed at or after from, within the chunk line or last chunk's trailer
// section that metadata starts with, has no carriage return before it. A chunk after another
// starts with the CRLF that ended the one before; a chunk line ends at its first line feed, and
// the last chunk's (its size all zeros) at the empty line that ends its trailer section.
bool HasBareLineFeed(std::string_view metadata, size_t from) {
  const size_t start = metadata.starts_with("\r\n") ? 2 : 0;
  const size_t size_end = metadata.find_first_not_of('0', start);
  const bool last =
      size_end != start && (size_end == std::string_view::npos ||
                            kHexDigits.find(metadata[size_end]) == std::string_view::npos);
  for (size_t at = metadata.find('\n', std::max(from, start)); at != std::string_view::npos;
       at = metadata.find('\n', at + 1)) {
    if (at == 0 || metadata[at - 1] != '\r') return true;
    if (!last || (at >= 2 && metadata[at - 2] == '\n')) return false;
  }
  return false;
}

}  // namespace

RequestParser::RequestParser() {
  header_limit(kMaxHeadBytes);
  body_limit(boost::none);
}

void RequestParser::on_request_impl(beast_http::verb, boost::beast::string_view method_string,
                                    boost::beast::string_view target, int version,
                                    boost::beast::error_code&) {
  method_.assign(method_string.data(), method_string.size());
  target_.assign(target.data(), target.size());
  version_ = version;
  head_bytes_ = method_.size() + target_.size() + kRequestLineFraming;
}

// Beast asks every parser for this; a request parser never meets a status line.
void RequestParser::on_response_impl(int, boost::beast::string_view, int,
                                     boost::beast::error_code&) {}

void RequestParser::on_field_impl(beast_http::field, boost::beast::string_view name_string,
                                  boost::beast::string_view value,
                                  boost::beast::error_code& error) {
  head_bytes_ += name_string.size() + value.size() + kFieldFraming;
  if (++field_count_ > kMaxFields || head_bytes_ > kMaxHeadBytes) {
    if (is_header_done()) body_fault_ = BodyFault::kTrailerTooLarge;
    error = beast_http::error::header_limit;
    return;
  }
  if (is_header_done()) return;  // a trailer field
  fields_.Add({name_string.data(), name_string.size()}, {value.data(), value.size()});
}

void RequestParser::on_header_impl(boost::beast::error_code&) {}

// No room is reserved for a declared length: a limit on it may be the caller's alone.
void RequestParser::on_body_init_impl(const boost::optional<std::uint64_t>&,
                                      boost::beast::error_code&) {}

size_t RequestParser::on_body_impl(boost::beast::string_view data, boost::beast::error_code&) {
  body_.append(data.data(), data.size());
  return data.size();
}

void RequestParser::on_chunk_header_impl(std::uint64_t, boost::beast::string_view extensions,
                                         boost::beast::error_code& error) {
  head_bytes_ += extensions.size();
  if (head_bytes_ > kMaxHeadBytes) {
    body_fault_ = BodyFault::kExtensionsTooLarge;
    error = beast_http::error::bad_chunk_extension;
  }
}

size_t RequestParser::on_chunk_body_impl(std::uint64_t, boost::beast::string_view data,
                                         boost::beast::error_code&) {
  body_.append(data.data(), data.size());
  return data.size();
}

void RequestParser::on_finish_impl(boost::beast::error_code&) {}

boost::system::error_code RequestParser::CheckIncomplete(std::string_view pending, size_t checked) {
  if (HasBareLineFeed(pending, checked)) {
    body_fault_ = BodyFault::kBareLineFeed;
    return beast_http::error::bad_line_ending;
  }
  const size_t room = kMaxHeadBytes - std::min(head_bytes_, kMaxHeadBytes) + kChunkLineFraming;
  if (pending.size() <= room) return {};
  // Only the last chunk waits beyond the end of its line, for its trailer section; what passes
  // the room is then its trailer fields, unless its line alone does.
  const std::string_view line = pending.starts_with("\r\n") ? pending.substr(2) : pending;
  const size_t line_end = line.find("\r\n");  // npos while the line has no end
  if (line_end <= room) {
    body_fault_ = BodyFault::kTrailerTooLarge;
    return beast_http::error::header_limit;
  }
  body_fault_ = BodyFault::kExtensionsTooLarge;
  return beast_http::error::bad_chunk_extension;
}

void RequestParser::CheckFailed(std::string_view pending) {
  if (body_fault_ == BodyFault::kNone && HasBareLineFeed(pending, 0)) {
    body_fault_ = BodyFault::kBareLineFeed;
  }
}

}  // namespace http

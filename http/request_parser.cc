#include "http/request_parser.h"

#include <boost/beast/http/error.hpp>

namespace http {
namespace {

namespace beast_http = boost::beast::http;

// The bytes a request line takes beyond its method and target: two spaces, the version and
// CRLF.
constexpr size_t kRequestLineFraming = 12;
// The bytes a field takes beyond its name and value, at the least: the colon and CRLF.
constexpr size_t kFieldFraming = 3;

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
  if (++field_count_ > kMaxFields) {
    error = beast_http::error::header_limit;
    return;
  }
  if (is_header_done()) return;  // a trailer field
  head_bytes_ += name_string.size() + value.size() + kFieldFraming;
  if (head_bytes_ > kMaxHeadBytes) {
    error = beast_http::error::header_limit;
    return;
  }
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

void RequestParser::on_chunk_header_impl(std::uint64_t, boost::beast::string_view,
                                         boost::beast::error_code&) {}

size_t RequestParser::on_chunk_body_impl(std::uint64_t, boost::beast::string_view data,
                                         boost::beast::error_code&) {
  body_.append(data.data(), data.size());
  return data.size();
}

void RequestParser::on_finish_impl(boost::beast::error_code&) {}

}  // namespace http

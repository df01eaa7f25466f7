#include "http/replies.h"

#include <boost/url/encode.hpp>
#include <boost/url/grammar/lut_chars.hpp>
#include <string>

#include "http/status.h"

namespace http {
namespace {

namespace beast_http = boost::beast::http;

std::string EscapeHTML(std::string_view text) {
  std::string escaped;
  for (char c : text) {
    switch (c) {
      case '&':
        escaped.append("&amp;");
        break;
      case '<':
        escaped.append("&lt;");
        break;
      case '>':
        escaped.append("&gt;");
        break;
      case '"':
        escaped.append("&#34;");
        break;
      case '\'':
        escaped.append("&#39;");
        break;
      default:
        escaped.push_back(c);
    }
  }
  return escaped;
}

// Header values are ASCII; a URL that holds other bytes gets them percent-encoded. Its percent
// signs stay as they are, since the escapes it already holds must reach the client unchanged.
std::string EscapeNonASCII(std::string_view url) {
  static constexpr boost::urls::grammar::lut_chars kKept(
      [](char c) { return static_cast<unsigned char>(c) < 0x80 && c != '%'; });
  std::string escaped;
  size_t start = 0;
  for (size_t percent; (percent = url.find('%', start)) != std::string_view::npos;
       start = percent + 1) {
    escaped += boost::urls::encode(url.substr(start, percent - start), kKept);
    escaped += '%';
  }
  escaped += boost::urls::encode(url.substr(start), kKept);
  return escaped;
}

}  // namespace

void Error(ResponseWriter& writer, std::string_view message, int status) {
  writer.Header().set(beast_http::field::content_type, "text/plain; charset=utf-8");
  writer.Header().set("X-Content-Type-Options", "nosniff");
  writer.WriteHeader(status);
  writer.Write(message);
  writer.Write("\n");
}

void StatusError(ResponseWriter& writer, int status) { Error(writer, StatusText(status), status); }

void NotFound(ResponseWriter& writer) { Error(writer, "404 page not found", 404); }

void Redirect(ResponseWriter& writer, const Request& request, std::string_view url, int status) {
  writer.Header().set(beast_http::field::location, EscapeNonASCII(url));
  bool with_page = request.method == "GET" || request.method == "HEAD";
  if (with_page) writer.Header().set(beast_http::field::content_type, "text/html; charset=utf-8");
  writer.WriteHeader(status);
  if (with_page) {
    writer.Write("<a href=\"" + EscapeHTML(url) + "\">" + std::string(StatusText(status)) +
                 "</a>.\n");
  }
}

}  // namespace http

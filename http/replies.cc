#include "http/replies.h"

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

// Header values are ASCII; a URL that holds other bytes gets them percent-encoded.
std::string EscapeNonASCII(std::string_view url) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string escaped;
  for (char c : url) {
    auto byte = static_cast<unsigned char>(c);
    if (byte < 0x80) {
      escaped.push_back(c);
    } else {
      escaped.push_back('%');
      escaped.push_back(kHex[byte >> 4]);
      escaped.push_back(kHex[byte & 0x0F]);
    }
  }
  return escaped;
}

}  // namespace

void Error(ResponseWriter& writer, std::string_view message, int status) {
  writer.Header().set(beast_http::field::content_type, "text/plain; charset=utf-8");
  writer.Header().set("X-Content-Type-Options", "nosniff");
  writer.WriteHeader(status);
  std::string body;
  body.reserve(message.size() + 1);
  body.append(message).push_back('\n');
  writer.Write(body);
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

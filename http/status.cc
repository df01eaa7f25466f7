#include "http/status.h"

#include <boost/beast/http/status.hpp>
#include <ostream>

namespace http {

std::string_view StatusText(int status) {
  namespace beast_http = boost::beast::http;
  if (status < 0) return {};
  beast_http::status code = beast_http::int_to_status(static_cast<unsigned>(status));
  if (code == beast_http::status::unknown) return {};
  auto reason = beast_http::obsolete_reason(code);
  return std::string_view(reason.data(), reason.size());
}

bool StatusAllowsBody(int status) {
  return !(status >= 100 && status <= 199) && status != 204 && status != 304;
}

}  // namespace http

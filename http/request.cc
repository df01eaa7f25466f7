#include "http/request.h"

#include "http/cookie.h"

namespace http {

std::string Request::Var(std::string_view name) const {
  auto var = vars.find(name);
  return var == vars.end() ? std::string() : var->second;
}

std::optional<std::string> Request::Cookie(std::string_view name) const {
  return FindCookie(headers, name);
}

std::string Request::RequestURI() const {
  std::string uri = raw_path.empty() ? "/" : raw_path;
  if (has_query) uri.append("?").append(raw_query);
  return uri;
}

boost::asio::awaitable<base::Result<std::string>> Request::ReadBody(size_t limit) const {
  if (body == nullptr) co_return base::Result<std::string>{};
  co_return co_await body->ReadAll(limit);
}

}  // namespace http

#include "http/router.h"

#include <algorithm>
#include <boost/url/encode.hpp>
#include <boost/url/rfc/pchars.hpp>

#include "http/replies.h"

namespace http {
namespace {

// The longest header value Beast's fields hold: they keep sizes in 16 bits, the line end included.
constexpr size_t kMaxHeaderValueBytes = 65533;

// The segments of a path after its leading "/": "/a/b/" gives "a", "b" and "".
std::vector<std::string_view> SplitSegments(std::string_view path) {
  std::vector<std::string_view> segments;
  if (path.starts_with('/')) path.remove_prefix(1);
  segments.reserve(static_cast<size_t>(std::count(path.begin(), path.end(), '/')) + 1);
  for (;;) {
    size_t slash = path.find('/');
    segments.push_back(path.substr(0, slash));
    if (slash == std::string_view::npos) return segments;
    path.remove_prefix(slash + 1);
  }
}

// Whether CleanPath would give path back unchanged, told without building the clean path: it
// starts with "/", and no segment but the last is empty, none is "." or "..".
bool IsClean(std::string_view path) {
  if (!path.starts_with('/')) return false;
  for (size_t start = 1;;) {
    const size_t slash = path.find('/', start);
    const std::string_view segment = path.substr(start, slash - start);
    if (segment == "." || segment == "..") return false;
    if (slash == std::string_view::npos) return true;
    if (segment.empty()) return false;
    start = slash + 1;
  }
}

}  // namespace

std::string CleanPath(std::string_view path) {
  if (path.empty()) return "/";
  std::vector<std::string_view> kept;
  size_t start = 0;
  while (start <= path.size()) {
    size_t slash = path.find('/', start);
    if (slash == std::string_view::npos) slash = path.size();
    std::string_view segment = path.substr(start, slash - start);
    if (segment == "..") {
      if (!kept.empty()) kept.pop_back();
    } else if (!segment.empty() && segment != ".") {
      kept.push_back(segment);
    }
    start = slash + 1;
  }
  std::string clean;
  for (std::string_view segment : kept) clean.append("/").append(segment);
  if (clean.empty() || path.back() == '/') clean.push_back('/');
  return clean;
}

void Router::Handle(std::string pattern, Handler handler) {
  Route route{{}, std::move(handler)};
  for (std::string_view segment : SplitSegments(pattern)) {
    bool variable = segment.size() > 2 && segment.front() == '{' && segment.back() == '}';
    if (variable) segment = segment.substr(1, segment.size() - 2);
    route.segments.push_back({std::string(segment), variable});
  }
  routes_.push_back(std::move(route));
}

boost::asio::awaitable<void> Router::Serve(ResponseWriter& writer, Request& request) const {
  if (!IsClean(request.path)) {
    std::string clean = CleanPath(request.path);
    if (clean != request.path) {
      std::string location = boost::urls::encode(clean, boost::urls::pchars + '/');
      if (request.has_query) location.append("?").append(request.raw_query);
      if (location.size() > kMaxHeaderValueBytes) {
        StatusError(writer, 414);
        co_return;
      }
      writer.Header().set(boost::beast::http::field::location, location);
      writer.WriteHeader(301);
      co_return;
    }
  }
  const std::vector<std::string_view> segments = SplitSegments(request.path);
  for (const Route& route : routes_) {
    std::map<std::string, std::string, std::less<>> vars;
    if (Match(route, segments, vars)) {
      request.vars = std::move(vars);
      co_await route.handler(writer, request);
      co_return;
    }
  }
  NotFound(writer);
}

bool Router::Match(const Route& route, const std::vector<std::string_view>& segments,
                   std::map<std::string, std::string, std::less<>>& vars) {
  if (segments.size() != route.segments.size()) return false;
  for (size_t i = 0; i < segments.size(); ++i) {
    const Segment& expected = route.segments[i];
    if (expected.variable) {
      if (segments[i].empty()) return false;
      vars[expected.text] = std::string(segments[i]);
    } else if (segments[i] != expected.text) {
      return false;
    }
  }
  return true;
}

}  // namespace http

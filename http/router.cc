#include "http/router.h"

#include <algorithm>
#include <boost/url/encode.hpp>
#include <boost/url/rfc/pchars.hpp>

#include "http/replies.h"

namespace http {
namespace {

// The longest header value Beast's fields hold: they keep sizes in 16 bits, the line end included.
constexpr size_t kMaxHeaderValueBytes = 65533;

// A path without its leading "/".
std::string_view AfterRoot(std::string_view path) {
  if (path.starts_with('/')) path.remove_prefix(1);
  return path;
}

// The number of segments of a path after its leading "/": "/a/b/" has three, "a", "b" and "".
size_t CountSegments(std::string_view path) {
  const std::string_view rest = AfterRoot(path);
  return static_cast<size_t>(std::count(rest.begin(), rest.end(), '/')) + 1;
}

// The first segment of rest, which is dropped from rest with the "/" after it.
std::string_view TakeSegment(std::string_view& rest) {
  const size_t slash = rest.find('/');
  const std::string_view segment = rest.substr(0, slash);
  rest.remove_prefix(slash == std::string_view::npos ? rest.size() : slash + 1);
  return segment;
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

void Router::Handle(std::string pattern, Handler handler, SegmentCheck check) {
  Route route{pattern, {}, std::move(handler), std::move(check)};
  std::string_view rest = AfterRoot(pattern);
  for (size_t count = CountSegments(pattern); count > 0; --count) {
    std::string_view segment = TakeSegment(rest);
    bool variable = segment.size() > 2 && segment.front() == '{' && segment.back() == '}';
    if (variable) segment = segment.substr(1, segment.size() - 2);
    route.segments.push_back({std::string(segment), variable});
  }
  routes_.push_back(std::move(route));
}

boost::asio::awaitable<void> Router::Serve(ResponseWriter& writer, Request& request) const {
  if (!IsClean(request.path)) {
    std::string location = boost::urls::encode(CleanPath(request.path), boost::urls::pchars + '/');
    if (request.has_query) location.append("?").append(request.raw_query);
    if (location.size() > kMaxHeaderValueBytes) {
      StatusError(writer, 414);
      co_return;
    }
    writer.Header().set(boost::beast::http::field::location, location);
    writer.WriteHeader(301);
    co_return;
  }
  const size_t count = CountSegments(request.path);
  for (const Route& route : routes_) {
    std::map<std::string, std::string, std::less<>> vars;
    if (Match(route, request.path, count, vars)) {
      request.vars = std::move(vars);
      request.route = route.pattern;
      co_await route.handler(writer, request);
      co_return;
    }
  }
  NotFound(writer);
}

bool Router::Match(const Route& route, std::string_view path, size_t count,
                   std::map<std::string, std::string, std::less<>>& vars) {
  if (count != route.segments.size()) return false;
  std::string_view rest = AfterRoot(path);
  for (const Segment& expected : route.segments) {
    const std::string_view segment = TakeSegment(rest);
    if (expected.variable) {
      if (segment.empty() || (route.check && !route.check(segment))) return false;
      vars[expected.text] = std::string(segment);
    } else if (segment != expected.text) {
      return false;
    }
  }
  return true;
}

}  // namespace http

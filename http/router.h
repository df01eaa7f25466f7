// Router: hands each request to the first route whose path template matches.
//
// For every request the router first cleans the percent-decoded path (see CleanPath). A path
// that cleaning changes is answered 301 with Location set to the request's URL, its path
// replaced by the clean one (percent-encoded again) and its query kept, and an empty body; no
// route runs. A Location too long for a header value (over 65533 bytes) is answered with the
// standard error reply 414 instead. Otherwise the routes are tried in registration order. A
// template is a path whose segments are literal or a variable "{name}"; a literal segment matches
// only itself, a variable matches one or more characters other than "/" and binds the request's
// variable of that name; a route registered with a check matches only where the check admits
// every segment its variables bind. A trailing "/" is significant, and a decoded "/" (from %2F)
// separates segments like any other. Every method is accepted. A request no route matches gets
// the standard not-found reply, or goes to the handler set with HandleNotFound. The matched
// route's pattern is noted in the request (Request::route), so that what calls the router can tell
// the route apart without the path.
//
// Register all routes, and the not-found handler, before serving: Handle and HandleNotFound are
// not thread-safe, while Serve may run on many workers at once.
#ifndef FRIENDLINK_HTTP_ROUTER_H_
#define FRIENDLINK_HTTP_ROUTER_H_

#include <boost/asio/awaitable.hpp>
#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "http/handler.h"
#include "http/request.h"
#include "http/response_writer.h"

namespace http {

// The clean form of path: "/" for an empty path, a leading "/" added if missing, runs of "/"
// collapsed, "." segments dropped, each ".." segment removed with the segment before it (at the
// root it is simply dropped), and a trailing "/" kept when the result is not "/".
std::string CleanPath(std::string_view path);

class Router {
 public:
  // Whether a route takes the text a variable segment of its pattern would bind.
  using SegmentCheck = std::function<bool(std::string_view segment)>;

  // Adds a route for pattern, tried after those registered before it. With a check, the route
  // matches only where check admits each variable's segment; otherwise the routes after it are
  // tried.
  void Handle(std::string pattern, Handler handler, SegmentCheck check = {});
  // Hands every request that no route matches to handler, in place of the standard not-found
  // reply. The handler writes the whole answer, its status included.
  void HandleNotFound(Handler handler);
  // Serves request by the rules above.
  boost::asio::awaitable<void> Serve(ResponseWriter& writer, Request& request) const;

 private:
  struct Segment {
    std::string text;  // the literal, or the variable's name
    bool variable;
  };
  struct Route {
    std::string pattern;
    std::vector<Segment> segments;
    Handler handler;
    SegmentCheck check;  // empty: every segment is taken
  };
  // Returns true iff route matches path, whose segments after its leading "/" number count,
  // binding its variables into vars.
  static bool Match(const Route& route, std::string_view path, size_t count,
                    std::map<std::string, std::string, std::less<>>& vars);

  std::vector<Route> routes_;
  Handler not_found_;  // empty: the standard not-found reply
};

}  // namespace http

#endif  // FRIENDLINK_HTTP_ROUTER_H_

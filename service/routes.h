// The route table: which request path reaches which handler.
#ifndef FRIENDLINK_SERVICE_ROUTES_H_
#define FRIENDLINK_SERVICE_ROUTES_H_

#include <string>
#include <string_view>
#include <vector>

#include "http/handler.h"
#include "http/router.h"

namespace service {

// One route: its path template, its handler, and the check its variable's segment must pass
// (empty: any segment).
struct Route {
  std::string_view pattern;
  http::Handler handler;
  http::Router::SegmentCheck check;
};

// The service's nine routes, in matching order.
std::vector<Route> RouteTable();

// The patterns of RouteTable's routes, in the same order.
std::vector<std::string> RoutePatterns();

// Returns the router with RouteTable's routes, and ShowNotFound for every other path.
http::Router BuildRouter();

}  // namespace service

#endif  // FRIENDLINK_SERVICE_ROUTES_H_

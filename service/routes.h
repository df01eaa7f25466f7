// The route table: which request path reaches which handler.
#ifndef FRIENDLINK_SERVICE_ROUTES_H_
#define FRIENDLINK_SERVICE_ROUTES_H_

#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "http/request.h"
#include "http/response_writer.h"
#include "http/router.h"
#include "service/service.h"

namespace service {

// A handler of the service, before the service value is bound into it.
using ServiceHandler = boost::asio::awaitable<void> (*)(const Service& service,
                                                        http::ResponseWriter& w, http::Request& r);

// One route: its path template, its handler, and the check its variable's segment must pass
// (empty: any segment).
struct Route {
  std::string_view pattern;
  ServiceHandler handler;
  http::Router::SegmentCheck check;
};

// The service's nine routes, in matching order.
std::vector<Route> RouteTable();

// The patterns of RouteTable's routes, in the same order.
std::vector<std::string> RoutePatterns();

// Returns the router with RouteTable's routes, and ShowNotFound for every other path, each handler
// bound to service, which must outlive the router.
http::Router BuildRouter(const Service& service);

}  // namespace service

#endif  // FRIENDLINK_SERVICE_ROUTES_H_

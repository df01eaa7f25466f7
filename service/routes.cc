#include "service/routes.h"

#include <string>
#include <utility>

#include "http/handler.h"
#include "links/link_token.h"
#include "service/handlers.h"

namespace service {

std::vector<Route> RouteTable() {
  // The one-segment fixed routes come before "/{token}", which admits only a link token's form:
  // 22 characters of the token alphabet, or 8 for a token drawn before tokens grew. So a
  // one-segment fixed route must never have that form, or the token equal to it would never reach
  // its page: a new one needs another length, or a character outside the alphabet ("_", ".").
  // "/discover" has the earlier form; as no token of 8 characters is drawn any more, it can hide
  // only one drawn before, a chance of one in 63^8 for each. Every other path of one segment, such
  // as /favicon.ico, is answered 404 without looking anything up.
  return {
      {"/", ShowHomePage, {}},
      {"/discover", discoverHandler, {}},
      {"/openidcallback", callbackHandler, {}},
      {"/healthz", CheckHealth, {}},
      {"/metrics", ServeMetrics, {}},
      {"/api/v1/links/{discord}", DeleteLink, {}},
      {"/{token}", indexHandler, links::IsLinkToken},
      {"/api/v1/users", GetMultipleUsers, {}},
      {"/api/v1/token/{discord}", CreateToken, {}},
  };
}

std::vector<std::string> RoutePatterns() {
  std::vector<std::string> patterns;
  for (const Route& route : RouteTable()) patterns.emplace_back(route.pattern);
  return patterns;
}

namespace {

// The handler that calls handler with service.
http::Handler Bind(const Service& service, ServiceHandler handler) {
  return [&service, handler](http::ResponseWriter& w, http::Request& r) {
    return handler(service, w, r);
  };
}

}  // namespace

http::Router BuildRouter(const Service& service) {
  http::Router router;
  for (Route& route : RouteTable()) {
    router.Handle(std::string(route.pattern), Bind(service, route.handler), std::move(route.check));
  }
  router.HandleNotFound(Bind(service, ShowNotFound));
  return router;
}

}  // namespace service

// The route table: which request path reaches which handler.
#ifndef FRIENDLINK_SERVICE_ROUTES_H_
#define FRIENDLINK_SERVICE_ROUTES_H_

#include "http/router.h"

namespace service {

// Returns the router with the service's eight routes, in matching order.
http::Router BuildRouter();

}  // namespace service

#endif  // FRIENDLINK_SERVICE_ROUTES_H_

#include "service/routes.h"

#include "service/handlers.h"

namespace service {

http::Router BuildRouter() {
  http::Router router;
  // Order matters: the literal one-segment routes come before "/{token}", which would match them
  // too. A link token is never 7 characters long, so "/healthz" hides no token's page.
  router.Handle("/", indexHandler);
  router.Handle("/discover", discoverHandler);
  router.Handle("/openidcallback", callbackHandler);
  router.Handle("/healthz", CheckHealth);
  router.Handle("/api/v1/links/{discord}", DeleteLink);
  router.Handle("/{token}", indexHandler);
  router.Handle("/api/v1/users", GetMultipleUsers);
  router.Handle("/api/v1/token/{discord}", CreateToken);
  return router;
}

}  // namespace service

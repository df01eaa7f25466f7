#include "service/routes.h"

#include "service/handlers.h"

http::Router BuildRouter() {
  http::Router router;
  // Order matters: the literal one-segment routes come before "/{token}".
  router.Handle("/", indexHandler);
  router.Handle("/discover", discoverHandler);
  router.Handle("/openidcallback", callbackHandler);
  router.Handle("/{token}", indexHandler);
  router.Handle("/api/v1/users", GetMultipleUsers);
  router.Handle("/api/v1/token/{discord}", CreateToken);
  return router;
}

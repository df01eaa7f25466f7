// The service's request handlers, one per route.
//
// Each reads the request and writes its whole answer; each runs on the worker serving its
// connection, concurrently with any number of others, and shares only the process-wide values of
// shared_state.h.
#ifndef FRIENDLINK_SERVICE_HANDLERS_H_
#define FRIENDLINK_SERVICE_HANDLERS_H_

#include "http/request.h"
#include "http/response_writer.h"

// "/" and "/{token}": the landing page of a link token.
void indexHandler(http::ResponseWriter& w, http::Request& r);
// "/discover": sends the browser to Steam Community's sign-in.
void discoverHandler(http::ResponseWriter& w, http::Request& r);
// "/openidcallback": verifies the Steam sign-in and records the link.
void callbackHandler(http::ResponseWriter& w, http::Request& r);
// "/healthz": whether the database answers, for process supervisors and load balancers.
void CheckHealth(http::ResponseWriter& w, http::Request& r);
// "/api/v1/links/{discord}": deletes the link of a Discord ID, for the bot on this host.
void DeleteLink(http::ResponseWriter& w, http::Request& r);
// "/api/v1/users": the stored link record for each posted user record.
void GetMultipleUsers(http::ResponseWriter& w, http::Request& r);
// "/api/v1/token/{discord}": the link token of a Discord ID, for the bot on this host.
void CreateToken(http::ResponseWriter& w, http::Request& r);

#endif  // FRIENDLINK_SERVICE_HANDLERS_H_

// The service's request handlers, one per route.
//
// Each reads the request and writes its whole answer; each runs as a coroutine on the event loop
// serving its connection, concurrently with any number of others on that loop and the others,
// waits only by co_await, and shares only the service value it is given (service.h).
#ifndef FRIENDLINK_SERVICE_HANDLERS_H_
#define FRIENDLINK_SERVICE_HANDLERS_H_

#include <boost/asio/awaitable.hpp>

#include "http/request.h"
#include "http/response_writer.h"
#include "service/service.h"

namespace service {

// "/": what the site is, for a visitor who came without a link.
boost::asio::awaitable<void> ShowHomePage(const Service& service, http::ResponseWriter& w,
                                          http::Request& r);
// Every path that no route takes: a page saying so, or the plain reply under /api/.
boost::asio::awaitable<void> ShowNotFound(const Service& service, http::ResponseWriter& w,
                                          http::Request& r);
// "/{token}": the landing page of a link token.
boost::asio::awaitable<void> indexHandler(const Service& service, http::ResponseWriter& w,
                                          http::Request& r);
// "/discover": sends the browser to Steam Community's sign-in.
boost::asio::awaitable<void> discoverHandler(const Service& service, http::ResponseWriter& w,
                                             http::Request& r);
// "/openidcallback": verifies the Steam sign-in and records the link.
boost::asio::awaitable<void> callbackHandler(const Service& service, http::ResponseWriter& w,
                                             http::Request& r);
// "/healthz": whether the database answers, for process supervisors and load balancers.
boost::asio::awaitable<void> CheckHealth(const Service& service, http::ResponseWriter& w,
                                         http::Request& r);
// "/api/v1/links/{discord}": deletes the link of a Discord ID, for the bot on this host.
boost::asio::awaitable<void> DeleteLink(const Service& service, http::ResponseWriter& w,
                                        http::Request& r);
// "/api/v1/users": the stored link record for each posted user record.
boost::asio::awaitable<void> GetMultipleUsers(const Service& service, http::ResponseWriter& w,
                                              http::Request& r);
// "/api/v1/token/{discord}": the link token of a Discord ID, for the bot on this host.
boost::asio::awaitable<void> CreateToken(const Service& service, http::ResponseWriter& w,
                                         http::Request& r);
// "/metrics": the service's metrics, for a Prometheus server on this host.
boost::asio::awaitable<void> ServeMetrics(const Service& service, http::ResponseWriter& w,
                                          http::Request& r);

}  // namespace service

#endif  // FRIENDLINK_SERVICE_HANDLERS_H_

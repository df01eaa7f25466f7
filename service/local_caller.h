// IsLocalCaller: whether a request comes from the Discord bot on this host.
//
// The bot's routes are for a caller on this machine only: the request's Host value must be
// exactly "localhost:8383" (byte for byte, whatever address the service listens on) and the
// connection's remote address a loopback address (127.0.0.0/8, also IPv4-mapped, or ::1).
// Forwarding headers are not consulted. ComesFromLoopback is the second half alone, for callers
// on this machine that name it as they like (a Prometheus server scraping 127.0.0.1:PORT). Pure
// functions of the request, safe from any thread.
#ifndef FRIENDLINK_SERVICE_LOCAL_CALLER_H_
#define FRIENDLINK_SERVICE_LOCAL_CALLER_H_

#include "http/request.h"

namespace service {

// Returns true iff r names the bot's host and comes from a loopback address.
bool IsLocalCaller(const http::Request& r);

// Returns true iff r's connection comes from a loopback address.
bool ComesFromLoopback(const http::Request& r);

}  // namespace service

#endif  // FRIENDLINK_SERVICE_LOCAL_CALLER_H_

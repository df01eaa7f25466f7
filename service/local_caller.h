// IsLocalCaller: whether a request comes from the Discord bot on this host.
//
// The bot's routes are for a caller on this machine only: the request's Host value must name
// localhost with the bot's port, byte for byte, and the connection's remote address must be a
// loopback address (127.0.0.0/8, also IPv4-mapped, or ::1). The bot's port is 8383, whatever
// address the service listens on, or the port the service listens on, which is what a bot's HTTP
// library sends for the address it was given: "localhost:8383" and "localhost:PORT" pass, and on
// port 80, where clients leave the port out, "localhost" too. Forwarding headers are not
// consulted. ComesFromLoopback is the second half alone, for callers on this machine that name it
// as they like (a Prometheus server scraping 127.0.0.1:PORT). Pure functions of their arguments,
// safe from any thread.
#ifndef FRIENDLINK_SERVICE_LOCAL_CALLER_H_
#define FRIENDLINK_SERVICE_LOCAL_CALLER_H_

#include <cstdint>

#include "http/request.h"

namespace service {

// Returns true iff r names the bot's host, for a service listening on listen_port (0 when not
// known: then only "localhost:8383" passes), and comes from a loopback address.
bool IsLocalCaller(const http::Request& r, uint16_t listen_port);

// Returns true iff r's connection comes from a loopback address.
bool ComesFromLoopback(const http::Request& r);

}  // namespace service

#endif  // FRIENDLINK_SERVICE_LOCAL_CALLER_H_

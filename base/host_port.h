// SplitHostPort and ParsePort: the host and the port of a network address.
//
// An address is "host:port", "[host]:port" with an IPv6 address in brackets, or ":port" with an
// empty host. Where the port is required (an address to listen on), nothing else is one. Where
// it may be left out (a server to connect to, whose port has a default), "host", "[host]", a bare
// IPv6 address such as "::1" (more than one colon, no brackets) and the empty text are a host
// alone. A port stays text, for the caller to read with ParsePort or to look up as a service
// name. Pure functions, safe from any thread.
#ifndef FRIENDLINK_BASE_HOST_PORT_H_
#define FRIENDLINK_BASE_HOST_PORT_H_

#include <cstdint>
#include <optional>
#include <string_view>

#include "base/result.h"

namespace base {

enum class PortRule { kRequired, kOptional };

// The parts of an address, viewing into it.
struct HostPort {
  std::string_view host;
  // nullopt when the address leaves the port out; empty for an address that ends in ":".
  std::optional<std::string_view> port;
};

// Splits address by rule. A failure's message says what is wrong, in words that follow the
// address: "missing port in address", "too many colons in address", "missing ']' in address" or
// "unexpected bracket in address".
Result<HostPort> SplitHostPort(std::string_view address, PortRule rule);

// The port digits name: one or more ASCII digits, leading zeros allowed, with a value from
// lowest to 65535; nullopt for anything else (a sign, a space, an empty text, a larger number).
std::optional<uint16_t> ParsePort(std::string_view digits, uint16_t lowest);

}  // namespace base

#endif  // FRIENDLINK_BASE_HOST_PORT_H_

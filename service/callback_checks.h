// The Steam sign-in callback's checks before verification, read from its query alone: so that
// assertions of other providers, identities on other hosts and ambiguous queries are refused
// without a single outgoing request; and whether the member cancelled. Steam Community as these
// checks know it is built once, from the configuration. Pure functions; safe from any thread.
#ifndef FRIENDLINK_SERVICE_CALLBACK_CHECKS_H_
#define FRIENDLINK_SERVICE_CALLBACK_CHECKS_H_

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/result.h"

namespace service {

// Steam Community as the callback knows it.
struct SteamCommunity {
  // The OP endpoint whose assertions are accepted.
  std::string op_endpoint;
  // The host (and port) of the identity prefix "http(s)://HOST/openid/id/".
  std::string host;
};

// Steam Community as configured: its OP endpoint, and the host (and port) of its OpenID
// provider identifier, or no host when the identifier does not parse as a URI.
SteamCommunity SteamCommunityOf(std::string op_endpoint, std::string_view provider_id);

// The SteamID64 of claimed_id when it is the identity prefix of steam's host, under http or
// https, followed by decimal digits that fit a signed 64-bit integer and nothing else.
std::optional<uint64_t> SteamIdOf(std::string_view claimed_id, const SteamCommunity& steam);

// Checks the callback query (without "?"). Refuses, with the reason, a query that repeats an
// openid parameter, whose parameter names or openid values hold a control byte, whose non-empty
// openid.op_endpoint is not steam's, or whose non-empty openid.claimed_id is not a Steam identity.
// A query that does not parse passes: verification refuses it before any request is made.
base::Error CheckSteamSender(std::string_view query, const SteamCommunity& steam);

// Whether the callback query (without "?") is the provider's answer to a sign-in the member
// cancelled: its openid.mode is "cancel".
bool IsCancelledSignIn(std::string_view query);

}  // namespace service

#endif  // FRIENDLINK_SERVICE_CALLBACK_CHECKS_H_

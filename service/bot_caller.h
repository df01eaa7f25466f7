// The checks the routes of the Discord bot on this host share.
//
// AdmitBotCaller comes first: a request is admitted when it comes from the bot (IsLocalCaller) and
// carries the API key (CarriesAPIKey), checked in that order. RouteDiscordId reads the Discord ID
// the route names once the route's own earlier steps are done. Each answers a request that fails
// its check itself (401 "Unauthorized", with the Bearer challenge only when the bot came without
// the key; 400 "Bad request" for a text that is no Discord ID), and its handler returns at once.
// Both keep no state; safe from any thread.
#ifndef FRIENDLINK_SERVICE_BOT_CALLER_H_
#define FRIENDLINK_SERVICE_BOT_CALLER_H_

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "http/request.h"
#include "http/response_writer.h"

namespace service {

// Returns true iff r comes from the bot to a service listening on listen_port and carries key;
// otherwise answers w with the refusal.
bool AdmitBotCaller(http::ResponseWriter& w, const http::Request& r, std::string_view key,
                    uint16_t listen_port);

// The route variable "discord" of r when IsDiscordId accepts it; otherwise answers w with the
// refusal and gives nothing.
std::optional<std::string> RouteDiscordId(http::ResponseWriter& w, const http::Request& r);

}  // namespace service

#endif  // FRIENDLINK_SERVICE_BOT_CALLER_H_

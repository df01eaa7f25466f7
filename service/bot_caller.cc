#include "service/bot_caller.h"

#include "discord/discord_id.h"
#include "service/answers.h"
#include "service/api_key.h"
#include "service/local_caller.h"

namespace service {

bool AdmitBotCaller(http::ResponseWriter& w, const http::Request& r, std::string_view key,
                    uint16_t listen_port) {
  if (!IsLocalCaller(r, listen_port)) {
    Answer(w, kUnauthorized);
    return false;
  }
  if (!CarriesAPIKey(r, key)) {
    RefuseWithoutAPIKey(w);
    return false;
  }
  return true;
}

std::optional<std::string> RouteDiscordId(http::ResponseWriter& w, const http::Request& r) {
  std::string discord_id = r.Var("discord");
  if (!discord::IsDiscordId(discord_id)) {
    Answer(w, kBadRequest);
    return std::nullopt;
  }
  return discord_id;
}

}  // namespace service

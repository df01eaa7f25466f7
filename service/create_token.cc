// CreateToken: the link token of one Discord ID, for the Discord bot on this host.
#include <string>

#include "base/json_writer.h"
#include "base/log.h"
#include "base/quote.h"
#include "service/api_key.h"
#include "service/discord_id.h"
#include "service/handlers.h"
#include "service/link_store.h"
#include "service/local_caller.h"
#include "service/random_string.h"
#include "service/shared_state.h"

namespace {

constexpr size_t kTokenLength = 8;

}  // namespace

void CreateToken(http::ResponseWriter& w, http::Request& r) {
  if (!IsLocalCaller(r)) {
    w.WriteHeader(401);
    w.Write("Unauthorized");
    return;
  }
  if (!CarriesAPIKey(r, apiKey)) {
    RefuseWithoutAPIKey(w);
    return;
  }

  // The candidate is drawn on every call that passes the checks above, before the Discord ID is
  // looked at.
  Result<std::string> candidate = GenerateRandomString(kTokenLength);
  if (!candidate.ok()) {
    w.WriteHeader(500);
    w.Write("Could not draw a token; please try again.");
    return;
  }

  const std::string discord = r.Var("discord");
  if (!IsDiscordId(discord)) {
    w.WriteHeader(400);
    w.Write("Bad request");
    return;
  }

  LinkStore store(*db);
  // A failed lookup counts as no stored token: a database that is down shows at the insert.
  std::string token = store.GetTokenByDiscordId(discord).value;
  if (token.empty()) {
    Error inserted = store.InsertToken(discord, candidate.value);
    if (!inserted.ok()) {
      Log(Quote(inserted.message()));
      w.WriteHeader(400);
      w.Write("Bad request");
      return;
    }
    token = candidate.value;
  }

  std::string answer;
  AppendJSONString(answer, token);
  answer.push_back('\n');
  w.Write(answer);
}

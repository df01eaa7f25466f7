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

// The token to hand out for discord: the one stored while it has not expired, else candidate,
// stored now. Without a lifetime a stored token never expires, and a failed lookup counts as no
// stored token (a database that is down shows at the insert). With one, the expired token is
// replaced in the same statement that would insert, so two calls at once agree on one token.
Result<std::string> CurrentToken(LinkStore& store, const std::string& discord,
                                 const std::string& candidate) {
  if (tokenLifetime.count() > 0) return store.IssueToken(discord, candidate, tokenLifetime);
  std::string stored = store.GetTokenByDiscordId(discord).value;
  if (!stored.empty()) return {stored, Error()};
  return {candidate, store.InsertToken(discord, candidate)};
}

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
  Result<std::string> token = CurrentToken(store, discord, candidate.value);
  if (!token.ok()) {
    Log(Quote(token.error.message()));
    w.WriteHeader(400);
    w.Write("Bad request");
    return;
  }

  std::string answer;
  AppendJSONString(answer, token.value);
  answer.push_back('\n');
  w.Write(answer);
}

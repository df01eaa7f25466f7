// CreateToken: the link token of one Discord ID, for the Discord bot on this host.
#include <optional>
#include <string>

#include "base/json_writer.h"
#include "base/log.h"
#include "base/quote.h"
#include "service/answers.h"
#include "service/bot_caller.h"
#include "service/handlers.h"
#include "service/link_store.h"
#include "service/random_string.h"
#include "service/shared_state.h"

namespace service {

namespace {

constexpr size_t kTokenLength = 8;

// The token to hand out for discord: the one stored while it has not expired, else candidate,
// stored now. Without a lifetime a stored token never expires, and a failed lookup counts as no
// stored token (a database that is down shows at the insert), except one that ran out of time,
// which fails at once: the insert would wait as long again. With a lifetime, the expired token is
// replaced in the same statement that would insert, so two calls at once agree on one token.
boost::asio::awaitable<base::Result<std::string>> CurrentToken(LinkStore& store,
                                                               const std::string& discord,
                                                               const std::string& candidate) {
  if (tokenLifetime.count() > 0) {
    co_return co_await store.IssueToken(discord, candidate, tokenLifetime);
  }
  base::Result<std::string> stored = co_await store.GetTokenByDiscordId(discord);
  if (stored.error.kind() == base::Error::Kind::kUnavailable) co_return stored;
  if (!stored.value.empty()) co_return base::Result<std::string>{stored.value, base::Error()};
  base::Error inserted = co_await store.InsertToken(discord, candidate);
  co_return base::Result<std::string>{candidate, inserted};
}

}  // namespace

boost::asio::awaitable<void> CreateToken(http::ResponseWriter& w, http::Request& r) {
  if (!AdmitBotCaller(w, r, apiKey)) co_return;

  // The candidate is drawn on every call that passes the checks above, before the Discord ID is
  // looked at.
  base::Result<std::string> candidate = GenerateRandomString(kTokenLength);
  if (!candidate.ok()) {
    Answer(w, kTokenNotDrawn);
    co_return;
  }

  const std::optional<std::string> discord = RouteDiscordId(w, r);
  if (!discord) co_return;

  LinkStore store(*db);
  base::Result<std::string> token = co_await CurrentToken(store, *discord, candidate.value);
  if (!token.ok()) {
    base::Log(base::Quote(token.error.message()));
    Answer(w, kBadRequest);
    co_return;
  }

  std::string answer;
  base::AppendJSONString(answer, token.value);
  answer.push_back('\n');
  w.Write(answer);
}

}  // namespace service

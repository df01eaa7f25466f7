// CreateToken: the link token of one Discord ID, for the Discord bot on this host.
#include <optional>
#include <string>
#include <utility>

#include "base/json_writer.h"
#include "base/log.h"
#include "base/quote.h"
#include "links/link_store.h"
#include "links/link_token.h"
#include "service/answers.h"
#include "service/bot_caller.h"
#include "service/handlers.h"
#include "service/metrics.h"
#include "service/random_string.h"
#include "service/service.h"

namespace service {

namespace {

// The token to hand out for discord: the one stored while it has not expired, else candidate,
// stored now, by the one statement that stores it or keeps the stored token, so that calls at once
// agree on one token. Without a lifetime a stored token never expires, so it is looked up first,
// which is all the bot's repeated calls need. A lookup that fails for another reason than finding
// no row gives its error at once: the statement that stores would fail the same way, after a wait
// of its own.
boost::asio::awaitable<base::Result<std::string>> CurrentToken(const Service& service,
                                                               links::LinkStore& store,
                                                               const std::string& discord,
                                                               const std::string& candidate) {
  if (service.token_lifetime.count() <= 0) {
    base::Result<std::string> stored = co_await store.GetTokenByDiscordId(discord);
    if (!stored.value.empty()) co_return base::Result<std::string>{stored.value, base::Error()};
    if (!stored.ok() && stored.error.kind() != base::Error::Kind::kNotFound) co_return stored;
  }
  co_return co_await store.IssueToken(discord, candidate, service.token_lifetime);
}

}  // namespace

boost::asio::awaitable<void> CreateToken(const Service& service, http::ResponseWriter& w,
                                         http::Request& r) {
  if (!AdmitBotCaller(w, r, service.api_key, service.listen_port)) co_return;

  // The candidate is drawn on every call that passes the checks above, before the Discord ID is
  // looked at.
  base::Result<std::string> candidate = GenerateRandomString(links::kLinkTokenLength);
  if (!candidate.ok()) {
    Answer(w, kTokenNotDrawn);
    co_return;
  }

  const std::optional<std::string> discord = RouteDiscordId(w, r);
  if (!discord) co_return;

  links::LinkStore store(*service.pool);
  base::Result<std::string> token =
      co_await CurrentToken(service, store, *discord, candidate.value);
  if (!token.ok()) {
    base::Log(base::LogLevel::kError, base::Quote(token.error.message()),
              {.discord_id = *discord,
               .route = r.route,
               .status = kDatabaseOutage.status,
               .error = token.error.message()});
    AnswerDatabaseOutage(w);
    co_return;
  }

  service.metrics->CountTokenIssued();
  std::string answer;
  base::AppendJSONString(answer, token.value);
  answer.push_back('\n');
  AnswerJSON(w, std::move(answer));
}

}  // namespace service

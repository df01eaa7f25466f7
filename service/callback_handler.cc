// callbackHandler: verifies the Steam Community sign-in and records the link.
#include <cstdint>
#include <map>
#include <string>
#include <string_view>

#include "base/log.h"
#include "base/quote.h"
#include "friendcode/friendcode.h"
#include "links/link_store.h"
#include "openid/form.h"
#include "openid/nonce_store.h"
#include "openid/relying_party.h"
#include "service/callback_checks.h"
#include "service/handlers.h"
#include "service/member_pages.h"
#include "service/metrics.h"
#include "service/page_template.h"
#include "service/service.h"
#include "service/webhook.h"

namespace service {

namespace {

// Kinds of log lines that anyone can cause again and again with made-up callbacks, or that an
// outage repeats for every member: logged at a bounded rate.
constexpr std::string_view kCallbackRefused = "sign-in callback refused";
constexpr std::string_view kCallbackWithoutToken = "sign-in callback without a token";
constexpr std::string_view kCallbackDatabase = "sign-in callback database";

// Logs why verification refused the sign-in, and answers the member. Each refusal is logged,
// whatever the rate: the line names what was wrong with that one sign-in.
void AnswerNotVerified(const Service& service, http::ResponseWriter& w, const http::Request& r,
                       const base::Error& error) {
  base::Log("Error verifying: " + base::Quote(error.message()) + "\n");
  if (error.kind() == base::Error::Kind::kUnavailable) {
    service.metrics->CountSignIn(SignInOutcome::kSteamUnreachable);
    AnswerPage(service, w, kSteamUnreachable);
  } else if (IsCancelledSignIn(r.raw_query)) {
    // Nothing went wrong: the member chose not to sign in.
    service.metrics->CountSignIn(SignInOutcome::kCancelled);
    AnswerPage(service, w, kSignInCancelled);
  } else {
    service.metrics->CountSignIn(SignInOutcome::kNotVerified);
    AnswerPage(service, w, kSignInNotVerified);
  }
}

// Where Steam Community shows the profile of a SteamID64 to anyone.
constexpr std::string_view kSteamProfiles = "https://steamcommunity.com/profiles/";

// Answers 201 with the linked page: the friend code now stored and a link to the member's Steam
// profile; updated tells that the link replaced an earlier one of the same Discord account.
void AnswerLinked(const Service& service, http::ResponseWriter& w, const std::string& claimed_id,
                  uint64_t steam_id, const std::string& friend_code, bool updated) {
  const std::map<std::string, std::string> page{
      {"user", claimed_id},
      {"friend_code", friend_code},
      {"steam_profile", std::string(kSteamProfiles) + std::to_string(steam_id)},
      {"updated", updated ? "updated" : ""}};
  w.WriteHeader(201);
  // The template was checked at load; a failed execution still sends what it made.
  (void)service.page_template->Execute(w, page, service.site_name);
}

}  // namespace

boost::asio::awaitable<void> callbackHandler(const Service& service, http::ResponseWriter& w,
                                             http::Request& r) {
  // The origin browsers use, whatever Host or forwarding headers the request carries.
  const std::string full_url = service.public_url + r.RequestURI();

  base::Error sender = CheckSteamSender(r.raw_query, service.outside.steam);
  if (!sender.ok()) {
    service.metrics->CountSignIn(SignInOutcome::kRejected);
    base::LogLimited(kCallbackRefused, "Rejected sign-in callback: " + sender.message());
    AnswerPage(service, w, kCallbackRejected);
    co_return;
  }

  // Everything that can be checked here is, before Steam is asked anything: a callback that is
  // refused, or that links no one, costs Steam nothing.
  base::Result<openid::Assertion> assertion =
      co_await service.relying_party.Check(full_url, *service.nonce_store);
  if (!assertion.ok()) {
    AnswerNotVerified(service, w, r, assertion.error);
    co_return;
  }
  const std::optional<std::string> token = r.Cookie("token");
  if (!token) {
    service.metrics->CountSignIn(SignInOutcome::kNoToken);
    base::LogLimited(kCallbackWithoutToken, "Sign-in callback without a token cookie");
    AnswerPage(service, w, kNoLinkOpen);
    co_return;
  }
  links::LinkStore store(*service.pool);
  // An expired token is not found, and stays until the bot's next request replaces it.
  base::Result<std::string> discord_id =
      co_await store.GetDiscordIdByToken(*token, service.token_lifetime);
  if (!discord_id.ok()) {
    service.metrics->CountSignIn(discord_id.error.kind() == base::Error::Kind::kNotFound
                                     ? SignInOutcome::kUnknownToken
                                     : SignInOutcome::kFailed);
    base::LogLimited(discord_id.error.kind() == base::Error::Kind::kNotFound ? kCallbackWithoutToken
                                                                             : kCallbackDatabase,
                     discord_id.error.message());
    // A token that is not on file was used already, has expired or never was; a database that
    // fails does not tell.
    if (discord_id.error.kind() == base::Error::Kind::kNotFound) {
      AnswerPage(service, w, kLinkUnknown);
    } else {
      AnswerDatabaseOutagePage(service, w);
    }
    co_return;
  }

  base::Result<std::string> claimed_id = co_await service.relying_party.Confirm(
      assertion.value, *service.discovery_cache, *service.nonce_store);
  if (!claimed_id.ok()) {
    AnswerNotVerified(service, w, r, claimed_id.error);
    co_return;
  }
  base::Log("NonceStore: " +
            openid::DescribeAccepted(assertion.value.op_endpoint, assertion.value.nonce,
                                     service.nonce_store->Size()) +
            "\n");
  base::Log("Sign-in verified for " + claimed_id.value);

  // The sender check has accepted this identifier's form, so it always yields an ID here.
  const uint64_t steam_id = SteamIdOf(claimed_id.value, service.outside.steam).value_or(0);
  const std::string friend_code = friendcode::Encode(steam_id);

  // A token left behind can only link its own member again, so a failure to clear it is dropped.
  (void)co_await store.ClearToken(*token);

  base::Result<links::LinkRow> link = co_await store.GetLink(discord_id.value);
  if (!link.ok()) {
    base::Error inserted = co_await store.InsertLink(discord_id.value, friend_code);
    if (!inserted.ok()) {
      service.metrics->CountSignIn(SignInOutcome::kFailed);
      base::LogLimited(kCallbackDatabase, base::Quote(inserted.message()));
      // A failure here is the database's: even a duplicate key means another sign-in wrote first.
      AnswerDatabaseOutagePage(service, w);
      co_return;
    }
    base::Log(base::LogLevel::kInfo, "Linked " + discord_id.value + " to " + friend_code,
              {.discord_id = discord_id.value, .route = r.route});
    service.metrics->CountSignIn(SignInOutcome::kLinked);
    co_await AnnounceLinkEvent(service.webhook, *service.metrics, LinkEvent::kLinked,
                               discord_id.value, friend_code);
    AnswerLinked(service, w, claimed_id.value, steam_id, friend_code, false);
    co_return;
  }

  base::Error updated = co_await store.UpdateLink(discord_id.value, friend_code);
  if (!updated.ok()) {
    service.metrics->CountSignIn(SignInOutcome::kFailed);
    base::LogLimited(kCallbackDatabase, base::Quote(updated.message()));
    AnswerDatabaseOutagePage(service, w);
    co_return;
  }
  base::Log(base::LogLevel::kInfo, "Link updated for " + discord_id.value + " to " + friend_code,
            {.discord_id = discord_id.value, .route = r.route});
  service.metrics->CountSignIn(SignInOutcome::kUpdated);
  co_await AnnounceLinkEvent(service.webhook, *service.metrics, LinkEvent::kLinked,
                             discord_id.value, friend_code);
  AnswerLinked(service, w, claimed_id.value, steam_id, friend_code, true);
}

}  // namespace service

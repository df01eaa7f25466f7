// indexHandler: the landing page of a link token.
#include <chrono>
#include <string>
#include <string_view>

#include "base/log.h"
#include "discord/discord.h"
#include "discord/discord_profiles.h"
#include "http/cookie.h"
#include "links/link_store.h"
#include "service/handlers.h"
#include "service/member_pages.h"
#include "service/metrics.h"
#include "service/page_template.h"
#include "service/service.h"

namespace service {

namespace {

constexpr std::chrono::seconds kCookieLifetime{3600};
// Anyone can ask for any token: the failed lookups are logged at a bounded rate.
constexpr std::string_view kTokenLookupFailed = "landing page token lookup";

}  // namespace

boost::asio::awaitable<void> indexHandler(const Service& service, http::ResponseWriter& w,
                                          http::Request& r) {
  const std::string token = r.Var("token");

  links::LinkStore store(*service.pool);
  base::Result<links::TokenRow> stored =
      co_await store.GetTokenExact(token, service.token_lifetime);
  if (!stored.ok()) {
    // An unknown token is the caller's mistake; any other failure is the service's.
    const bool unknown = stored.error.kind() == base::Error::Kind::kNotFound;
    const PageAnswer& answer = unknown ? kLinkUnknown : kDatabaseOutagePage;
    base::LogLimited(unknown ? base::LogLevel::kWarn : base::LogLevel::kError, kTokenLookupFailed,
                     stored.error.message(),
                     {.route = r.route, .status = answer.status, .error = stored.error.message()});
    // A link that is not on file needs a new one; a database that fails, only a moment.
    if (unknown) {
      AnswerPage(service, w, kLinkUnknown);
    } else {
      AnswerDatabaseOutagePage(service, w);
    }
    co_return;
  }
  if (stored.value.expired) {
    // Discord is not asked: the member needs a new link, not this page.
    AnswerPage(service, w, kLinkExpired);
    co_return;
  }

  const discord::ProfileLookup profile =
      co_await service.discord_profiles->Lookup(stored.value.discord_id);
  service.metrics->CountDiscordLookup(profile.source);
  if (profile.outcome == discord::ProfileLookup::Outcome::kExchangeFailed) {
    // The failure is logged by the lookup; the browser gets neither cookie nor landing page.
    AnswerPage(service, w, kDiscordUnreachable);
    co_return;
  }
  if (profile.outcome == discord::ProfileLookup::Outcome::kPaused) {
    // Discord rate limited the bot or refused its token, or the lookup budget is spent for the
    // next seconds; a pause was logged when it began.
    AnswerPage(service, w, kDiscordBusy);
    co_return;
  }

  const discord::AvatarImage avatar =
      discord::DiscordAvatar(profile.user, service.outside.discord_cdn, service.outside.site);

  // Never read by the page's scripts; Steam returns the member by a top-level GET, which Lax
  // lets the cookie go with.
  http::SetCookie(w, "token", stored.value.token,
                  std::chrono::system_clock::now() + kCookieLifetime,
                  {.secure = service.public_url.starts_with("https://"),
                   .http_only = true,
                   .same_site = http::SameSite::kLax});

  // The template was checked at load; a failed execution still sends what it made.
  (void)service.page_template->Execute(
      w,
      IndexStruct{.DiscordName = discord::DiscordShownName(profile.user),
                  .DiscordHandle = discord::DiscordHandle(profile.user),
                  .DiscordAvatar = avatar.url,
                  .DiscordAvatarHighDensity = avatar.high_density_url},
      service.site_name);
}

}  // namespace service

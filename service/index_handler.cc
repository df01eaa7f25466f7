// indexHandler: the landing page of a link token.
#include <chrono>
#include <string>

#include "base/log.h"
#include "http/cookie.h"
#include "service/discord.h"
#include "service/handlers.h"
#include "service/link_store.h"
#include "service/page_template.h"
#include "service/shared_state.h"

namespace {

constexpr std::chrono::seconds kCookieLifetime{3600};

}  // namespace

void indexHandler(http::ResponseWriter& w, http::Request& r) {
  const std::string token = r.Var("token");

  Result<TokenRow> stored = LinkStore(*db).GetTokenExact(token);
  if (!stored.ok()) {
    Log(stored.error.message());
    w.WriteHeader(400);
    w.Write("Bad request");
    return;
  }

  Result<DiscordAnswer> discord =
      FetchDiscordUser(services.discord_api, bearer, stored.value.discord_id);
  if (!discord.ok()) {
    // The failure is logged by the lookup; the browser gets neither cookie nor page.
    w.WriteHeader(502);
    w.Write("Discord could not be reached; please try the link again later.");
    return;
  }

  const std::string avatar = DiscordAvatarURL(discord.value.user, services.discord_cdn, services.site);

  http::SetCookie(w, "token", stored.value.token,
                  std::chrono::system_clock::now() + kCookieLifetime);

  indexTemplate->Execute(w, IndexStruct{discord.value.user.Username, avatar});
}

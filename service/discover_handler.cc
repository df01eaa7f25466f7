// discoverHandler: sends the browser to the Steam Community sign-in.
#include <string>

#include "base/log.h"
#include "base/quote.h"
#include "http/replies.h"
#include "openid/relying_party.h"
#include "service/handlers.h"
#include "service/member_pages.h"
#include "service/service.h"
#include "service/steam_discovery.h"

namespace service {

boost::asio::awaitable<void> discoverHandler(const Service& service, http::ResponseWriter& w,
                                             http::Request& r) {
  const std::string return_to = service.public_url + "/openidcallback";
  const std::string realm = service.public_url + "/";
  base::Result<openid::DiscoveredInfo> provider = co_await service.steam_discovery->Provider();
  if (!provider.ok()) {
    // Every member's click repeats it while Steam is away.
    base::LogLimited(
        base::LogLevel::kError, "discovery failed",
        "Error creating redirect URL: " + base::Quote(provider.error.message()) + "\n",
        {.route = r.route, .status = kSteamUnreachable.status, .error = provider.error.message()});
    AnswerPage(service, w, kSteamUnreachable);
    co_return;
  }
  http::Redirect(w, r, openid::AuthenticationURL(provider.value, return_to, realm), 303);
}

}  // namespace service

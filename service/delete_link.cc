// DeleteLink: removes a member's link and outstanding token, for the Discord bot on this host.
#include <optional>
#include <string>

#include "base/log.h"
#include "base/quote.h"
#include "links/link_store.h"
#include "service/answers.h"
#include "service/bot_caller.h"
#include "service/handlers.h"
#include "service/metrics.h"
#include "service/service.h"
#include "service/webhook.h"

namespace service {

boost::asio::awaitable<void> DeleteLink(const Service& service, http::ResponseWriter& w,
                                        http::Request& r) {
  if (!AdmitBotCaller(w, r, service.api_key, service.listen_port)) co_return;

  // A page in a browser on this host can make the browser send GETs and form POSTs here, but a
  // DELETE needs a CORS preflight, which the service never grants.
  if (r.method != "DELETE") {
    w.Header().set(boost::beast::http::field::allow, "DELETE");
    Answer(w, kMethodNotAllowed);
    co_return;
  }

  const std::optional<std::string> discord = RouteDiscordId(w, r);
  if (!discord) co_return;

  links::LinkStore store(*service.pool);
  base::Result<std::optional<std::string>> deleted = co_await store.DeleteLinkByDiscordId(*discord);
  if (!deleted.ok()) {
    base::Log(base::LogLevel::kError, base::Quote(deleted.error.message()),
              {.discord_id = *discord,
               .route = r.route,
               .status = kDatabaseOutage.status,
               .error = deleted.error.message()});
    AnswerDatabaseOutage(w);
    co_return;
  }
  if (!deleted.value) {
    w.Write("false\n");
    co_return;
  }

  base::Log(base::LogLevel::kInfo, "Link deleted for " + *discord,
            {.discord_id = *discord, .route = r.route});
  service.metrics->CountLinkDeleted();
  co_await AnnounceLinkEvent(service.webhook, *service.metrics, LinkEvent::kDeleted, *discord,
                             *deleted.value);
  w.Write("true\n");
}

}  // namespace service

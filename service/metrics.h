// Metrics: what the service counts for Prometheus, and the way requests are counted.
//
// The families, all named with the prefix "friendlink_" (README.md, "Metrics", says what each
// means): requests by route pattern and status, never by the path, which may carry a token; their
// durations by route; Discord lookups by outcome and the pause in force; sign-in callbacks by
// outcome; tokens handed out; links recorded and deleted; webhook deliveries by outcome; the
// database pool's sessions, waits and failed runs; and the build's version.
//
// A Metrics is built once at start-up, before serving, and fixes its families then. Afterwards
// every Count function and Scrape are safe from any thread at once: a count takes no lock (see
// base/metrics.h), and a scrape reads the pool and the Discord lookups under their own locks. The
// pool and the Discord lookups must outlive it.
#ifndef FRIENDLINK_SERVICE_METRICS_H_
#define FRIENDLINK_SERVICE_METRICS_H_

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <string>
#include <string_view>
#include <vector>

#include "base/metrics.h"
#include "base/result.h"
#include "discord/discord_profiles.h"
#include "http/request.h"
#include "http/response_writer.h"
#include "http/router.h"

namespace mysql {
class Pool;
}

namespace service {

// How a sign-in callback ended.
enum class SignInOutcome {
  kLinked,            // a new link was recorded
  kUpdated,           // the friend code of a link was replaced
  kCancelled,         // the member cancelled at Steam Community
  kNotVerified,       // verification refused the assertion
  kSteamUnreachable,  // Steam Community could not be asked
  kRejected,          // the callback did not come from Steam Community's sign-in
  kNoToken,           // the browser brought no token cookie
  kUnknownToken,      // the cookie's token is unknown, used or expired
  kFailed,            // the database failed
};

enum class WebhookOutcome { kDelivered, kFailed };

class Metrics {
 public:
  // The Content-Type of Scrape's text.
  static constexpr std::string_view kContentType = base::MetricRegistry::kContentType;

  // Declares the families, with routes (the route table's patterns) as the route label's values
  // beside "none", for requests no route took; reads pool and profiles at each scrape, and counts
  // the pool's failed runs.
  Metrics(const std::vector<std::string>& routes, mysql::Pool& pool,
          discord::DiscordProfiles& profiles);

  // Stops counting the pool's failed runs; call it when no run is under way.
  ~Metrics();
  Metrics(const Metrics&) = delete;
  Metrics& operator=(const Metrics&) = delete;

  // Counts a request that the route with pattern route (empty: none) answered with status, and
  // its duration.
  void CountRequest(std::string_view route, int status, std::chrono::steady_clock::duration took);
  // Counts a landing page's Discord lookup by where its outcome came from.
  void CountDiscordLookup(discord::ProfileLookup::Source source);
  // Counts a sign-in callback by its outcome; kLinked and kUpdated count a recorded link too.
  void CountSignIn(SignInOutcome outcome);
  // Counts a token answered to the bot.
  void CountTokenIssued();
  // Counts a deleted link.
  void CountLinkDeleted();
  // Counts an announcement to the link webhook.
  void CountWebhook(WebhookOutcome outcome);
  // Counts a failed database run, unless its error is one of the answers a run may give (no row,
  // a duplicate), not a fault.
  void CountDatabaseError(const base::Error& error);

  // Every family in the text exposition format.
  std::string Scrape() const;

 private:
  mysql::Pool& pool_;
  base::MetricRegistry registry_;
  const std::vector<std::string> routes_;
  const base::MetricRegistry::Counter requests_;
  const base::MetricRegistry::Histogram durations_;
  const base::MetricRegistry::Counter discord_lookups_;
  const base::MetricRegistry::Counter sign_ins_;
  const base::MetricRegistry::Counter tokens_issued_;
  const base::MetricRegistry::Counter links_recorded_;
  const base::MetricRegistry::Counter links_deleted_;
  const base::MetricRegistry::Counter webhook_deliveries_;
  const base::MetricRegistry::Counter database_errors_;
};

// Serves r through router, then counts it in metrics by its route, its answer's status and the
// time until the handler was done.
boost::asio::awaitable<void> ServeCounted(const http::Router& router, Metrics& metrics,
                                          http::ResponseWriter& w, http::Request& r);

}  // namespace service

#endif  // FRIENDLINK_SERVICE_METRICS_H_

#include "service/metrics.h"

#include <algorithm>
#include <array>
#include <span>

#include "build_version.h"
#include "http/status_noting_writer.h"
#include "mysql/pool.h"

namespace service {

namespace {

using base::MetricLabel;
using base::MetricRegistry;

// The route label's value for a request that no route took.
constexpr std::string_view kNoRoute = "none";
// The statuses counted each by itself; any other is counted as "other".
constexpr int kFirstStatus = 100;
constexpr int kLastStatus = 599;

// The outcome labels' values, in the order of the enumerations they count.
constexpr std::array<std::string_view, 6> kDiscordOutcomes = {"cached",  "asked",        "unknown",
                                                              "refused", "rate_limited", "failed"};
static_assert(kDiscordOutcomes.size() ==
              static_cast<size_t>(discord::ProfileLookup::Source::kFailed) + 1);
constexpr std::array<std::string_view, 9> kSignInOutcomes = {
    "linked",   "updated",  "cancelled",     "not_verified", "steam_unreachable",
    "rejected", "no_token", "unknown_token", "failed"};
static_assert(kSignInOutcomes.size() == static_cast<size_t>(SignInOutcome::kFailed) + 1);
constexpr std::array<std::string_view, 2> kWebhookOutcomes = {"delivered", "failed"};
static_assert(kWebhookOutcomes.size() == static_cast<size_t>(WebhookOutcome::kFailed) + 1);

// The upper bounds of the duration buckets, in seconds: from the quick answers of a millisecond
// to the longest waits for Discord, Steam and the database.
constexpr std::array<double, 13> kDurationBounds = {0.001, 0.0025, 0.005, 0.01, 0.025, 0.05, 0.1,
                                                    0.25,  0.5,    1,     2.5,  5,     10};

MetricLabel RouteLabel(const std::vector<std::string>& routes) {
  MetricLabel label{"route", routes};
  label.values.emplace_back(kNoRoute);
  return label;
}

MetricLabel StatusLabel() {
  MetricLabel label{"status", {}};
  for (int status = kFirstStatus; status <= kLastStatus; ++status) {
    label.values.push_back(std::to_string(status));
  }
  label.values.emplace_back("other");
  return label;
}

MetricLabel OutcomeLabel(std::span<const std::string_view> outcomes) {
  return MetricLabel{"outcome", std::vector<std::string>(outcomes.begin(), outcomes.end())};
}

double Seconds(std::chrono::steady_clock::duration duration) {
  return std::chrono::duration<double>(duration).count();
}

}  // namespace

Metrics::Metrics(const std::vector<std::string>& routes, mysql::Pool& pool,
                 discord::DiscordProfiles& profiles)
    : pool_(pool),
      routes_(routes),
      requests_(registry_.AddCounter(
          "friendlink_http_requests_total", "HTTP requests answered, by route pattern and status.",
          {RouteLabel(routes), StatusLabel()}, MetricRegistry::Shown::kCounted)),
      durations_(registry_.AddHistogram(
          "friendlink_http_request_duration_seconds",
          "Time from routing a request until its handler was done, by route pattern.",
          std::vector<double>(kDurationBounds.begin(), kDurationBounds.end()), {RouteLabel(routes)},
          MetricRegistry::Shown::kCounted)),
      discord_lookups_(registry_.AddCounter(
          "friendlink_discord_lookups_total",
          "Discord profile lookups of the landing page, by where their outcome came from.",
          {OutcomeLabel(kDiscordOutcomes)})),
      sign_ins_(registry_.AddCounter("friendlink_sign_ins_total",
                                     "Steam sign-in callbacks, by outcome.",
                                     {OutcomeLabel(kSignInOutcomes)})),
      tokens_issued_(registry_.AddCounter("friendlink_tokens_issued_total",
                                          "Link tokens answered to the bot.")),
      links_recorded_(
          registry_.AddCounter("friendlink_links_recorded_total",
                               "Links recorded by sign-ins: new links and replaced friend codes.")),
      links_deleted_(registry_.AddCounter("friendlink_links_deleted_total",
                                          "Links deleted through the delete route.")),
      webhook_deliveries_(registry_.AddCounter("friendlink_webhook_deliveries_total",
                                               "Announcements to the link webhook, by outcome.",
                                               {OutcomeLabel(kWebhookOutcomes)})),
      database_errors_(registry_.AddCounter(
          "friendlink_database_errors_total",
          "Database operations that failed, the server unreachable, out of time or refusing a "
          "statement; not those that found no row.")) {
  registry_.AddReading(
      "friendlink_discord_pause_seconds",
      "Seconds left of the pause in Discord lookups after a rate limit or a refused bot token.",
      MetricRegistry::ReadingType::kGauge, [&profiles] { return Seconds(profiles.PauseLeft()); });
  registry_.AddReading("friendlink_pool_sessions_open",
                       "Database sessions open: lent, idle or being opened.",
                       MetricRegistry::ReadingType::kGauge,
                       [&pool] { return static_cast<double>(pool.GetStats().open); });
  registry_.AddReading("friendlink_pool_sessions_idle", "Database sessions open and idle.",
                       MetricRegistry::ReadingType::kGauge,
                       [&pool] { return static_cast<double>(pool.GetStats().idle); });
  registry_.AddReading("friendlink_pool_waiting", "Operations waiting now for a database session.",
                       MetricRegistry::ReadingType::kGauge,
                       [&pool] { return static_cast<double>(pool.GetStats().waiting); });
  registry_.AddReading("friendlink_pool_waits_total",
                       "Operations that had to wait for a database session, all being lent out.",
                       MetricRegistry::ReadingType::kCounter,
                       [&pool] { return static_cast<double>(pool.GetStats().waits); });
  registry_.AddReading("friendlink_build_info", "The version of the build that serves.",
                       MetricRegistry::ReadingType::kGauge, [] { return 1.0; },
                       {{"version", kBuildVersion}});
  pool.ObserveFailures([this](const base::Error& error) { CountDatabaseError(error); });
}

Metrics::~Metrics() { pool_.ObserveFailures({}); }

void Metrics::CountRequest(std::string_view route, int status,
                           std::chrono::steady_clock::duration took) {
  const size_t route_index =
      route.empty() ? routes_.size()
                    : std::find(routes_.begin(), routes_.end(), route) - routes_.begin();
  const size_t status_index = status >= kFirstStatus && status <= kLastStatus
                                  ? static_cast<size_t>(status - kFirstStatus)
                                  : static_cast<size_t>(kLastStatus - kFirstStatus + 1);
  requests_.Add({route_index, status_index});
  durations_.Observe({route_index}, Seconds(took));
}

void Metrics::CountDiscordLookup(discord::ProfileLookup::Source source) {
  discord_lookups_.Add({static_cast<size_t>(source)});
}

void Metrics::CountSignIn(SignInOutcome outcome) {
  sign_ins_.Add({static_cast<size_t>(outcome)});
  if (outcome == SignInOutcome::kLinked || outcome == SignInOutcome::kUpdated) {
    links_recorded_.Add();
  }
}

void Metrics::CountTokenIssued() { tokens_issued_.Add(); }

void Metrics::CountLinkDeleted() { links_deleted_.Add(); }

void Metrics::CountWebhook(WebhookOutcome outcome) {
  webhook_deliveries_.Add({static_cast<size_t>(outcome)});
}

void Metrics::CountDatabaseError(const base::Error& error) {
  if (error.ok() || error.kind() == base::Error::Kind::kNotFound ||
      error.kind() == base::Error::Kind::kDuplicate) {
    return;
  }
  database_errors_.Add();
}

std::string Metrics::Scrape() const { return registry_.Scrape(); }

boost::asio::awaitable<void> ServeCounted(const http::Router& router, Metrics& metrics,
                                          http::ResponseWriter& w, http::Request& r) {
  const std::chrono::steady_clock::time_point start = std::chrono::steady_clock::now();
  http::StatusNotingWriter noted(w);
  co_await router.Serve(noted, r);
  metrics.CountRequest(r.route, noted.status(), std::chrono::steady_clock::now() - start);
}

}  // namespace service

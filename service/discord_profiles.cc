#include "service/discord_profiles.h"

#include <rapidjson/document.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <optional>
#include <utility>

#include "base/log.h"

namespace service {

namespace {

constexpr int kTooManyRequests = 429;

// A count of seconds that a pause can be made of: finite and not negative.
std::optional<double> PauseSeconds(double seconds) {
  if (!std::isfinite(seconds) || seconds < 0) return std::nullopt;
  return seconds;
}

// The whole of text as a decimal number of seconds, such as "1", "0.25" or "2.5e1".
std::optional<double> SecondsInHeader(std::string_view text) {
  double seconds = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), seconds);
  if (text.empty() || error != std::errc() || end != text.data() + text.size()) {
    return std::nullopt;
  }
  return PauseSeconds(seconds);
}

// The number under "retry_after" when body is one JSON object holding one.
std::optional<double> SecondsInBody(const std::string& body) {
  rapidjson::Document document;
  document.Parse<rapidjson::kParseIterativeFlag>(body.data(), body.size());
  if (document.HasParseError() || !document.IsObject()) return std::nullopt;
  const auto member = document.FindMember("retry_after");
  if (member == document.MemberEnd() || !member->value.IsNumber()) return std::nullopt;
  return PauseSeconds(member->value.GetDouble());
}

// Whether an answer read whole is kept: a profile, or Discord's word that there is none.
bool Kept(int status) {
  return (status >= 200 && status < 300) ||
         (status >= 400 && status < 500 && status != kTooManyRequests);
}

// A lookup decided without Discord, in the form Lookup gives.
boost::asio::awaitable<ProfileLookup> AnsweredAlready(ProfileLookup lookup) {
  co_return std::move(lookup);
}

}  // namespace

std::chrono::milliseconds RateLimitPause(const http::ClientResponse& answer) {
  std::optional<double> seconds = SecondsInHeader(answer.Header("Retry-After"));
  if (!seconds) seconds = SecondsInBody(answer.body);
  if (!seconds) return kDefaultRateLimitPause;
  const std::chrono::duration<double> asked{std::min<double>(*seconds, kMaxRateLimitPause.count())};
  return std::chrono::ceil<std::chrono::milliseconds>(asked);
}

DiscordProfiles::DiscordProfiles(std::string api_base, std::string bearer, Clock now)
    : api_base_(std::move(api_base)), bearer_(std::move(bearer)), now_(std::move(now)) {}

boost::asio::awaitable<ProfileLookup> DiscordProfiles::Lookup(std::string_view discord_id) {
  if (std::optional<ProfileLookup> answered_here = WithoutDiscord(discord_id, now_())) {
    return AnsweredAlready(std::move(*answered_here));
  }
  return AskDiscord(discord_id);
}

boost::asio::awaitable<ProfileLookup> DiscordProfiles::AskDiscord(std::string_view discord_id) {
  const http::ClientRequest request = DiscordUserRequest(api_base_, bearer_, discord_id);
  base::Result<http::ClientResponse> exchange = co_await http::AsyncFetch(request);
  co_return Settle(discord_id, std::move(exchange));
}

ProfileLookup DiscordProfiles::Settle(std::string_view discord_id,
                                      base::Result<http::ClientResponse> exchange) {
  base::Result<DiscordAnswer> fetched = DiscordAnswerOf(std::move(exchange));
  if (!fetched.ok()) return ProfileLookup{ProfileLookup::Outcome::kExchangeFailed, {}};
  const http::ClientResponse& answer = fetched.value.response;
  const TimePoint answered = now_();
  if (answer.status == kTooManyRequests) {
    Pause(RateLimitPause(answer), answered);
    return ProfileLookup{ProfileLookup::Outcome::kRateLimited, {}};
  }
  if (answer.body_error.ok() && Kept(answer.status)) {
    std::lock_guard<std::mutex> lock(mutex_);
    cache_.Put(discord_id, fetched.value.user, answered);
  }
  return ProfileLookup{ProfileLookup::Outcome::kFound, std::move(fetched.value.user)};
}

std::optional<ProfileLookup> DiscordProfiles::WithoutDiscord(std::string_view discord_id,
                                                             TimePoint now) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (std::optional<DiscordUser> kept = cache_.Find(discord_id, now)) {
    return ProfileLookup{ProfileLookup::Outcome::kFound, std::move(*kept)};
  }
  if (now < paused_until_) return ProfileLookup{ProfileLookup::Outcome::kRateLimited, {}};
  return std::nullopt;
}

void DiscordProfiles::Pause(std::chrono::milliseconds pause, TimePoint now) {
  const TimePoint until = now + pause;
  bool started = false;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    started = now >= paused_until_;
    if (until > paused_until_) paused_until_ = until;
  }
  if (started) {
    char message[64];
    std::snprintf(message, sizeof message, "Discord rate limit reached; pausing lookups for %.2fs",
                  std::chrono::duration<double>(pause).count());
    base::Log(message);
  }
}

}  // namespace service

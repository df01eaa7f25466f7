#include "discord/discord_profiles.h"

#include <rapidjson/document.h>

#include <algorithm>
#include <boost/asio/append.hpp>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <optional>
#include <utility>

#include "base/log.h"
#include "base/quote.h"

namespace discord {

namespace {

namespace asio = boost::asio;

constexpr int kUnauthorized = 401;
constexpr int kForbidden = 403;
constexpr int kTooManyRequests = 429;

constexpr auto kNoThrow = asio::as_tuple(asio::use_awaitable);

// Whether Discord refused the bot's token: it was reset, or the bot was removed.
bool RefusesToken(int status) { return status == kUnauthorized || status == kForbidden; }

// The answers Discord counts against an address, and bans it for when there are too many.
bool Invalid(int status) { return RefusesToken(status) || status == kTooManyRequests; }

// Whether an answer read whole is kept: a profile, or Discord's word that there is none.
bool Kept(int status) {
  return (status >= 200 && status < 300) || (status >= 400 && status < 500 && !Invalid(status));
}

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

// The member called name when body is one JSON object holding one; null otherwise.
const rapidjson::Value* MemberOfBody(rapidjson::Document& document, const std::string& body,
                                     const char* name) {
  document.Parse<rapidjson::kParseIterativeFlag>(body.data(), body.size());
  if (document.HasParseError() || !document.IsObject()) return nullptr;
  const auto member = document.FindMember(name);
  return member == document.MemberEnd() ? nullptr : &member->value;
}

// The number under "retry_after" when body is one JSON object holding one.
std::optional<double> SecondsInBody(const std::string& body) {
  rapidjson::Document document;
  const rapidjson::Value* value = MemberOfBody(document, body, "retry_after");
  if (value == nullptr || !value->IsNumber()) return std::nullopt;
  return PauseSeconds(value->GetDouble());
}

// The text under "message", Discord's word on an error, when body is one JSON object holding one.
std::optional<std::string> MessageInBody(const std::string& body) {
  rapidjson::Document document;
  const rapidjson::Value* value = MemberOfBody(document, body, "message");
  if (value == nullptr || !value->IsString()) return std::nullopt;
  return std::string(value->GetString(), value->GetStringLength());
}

// A lookup decided without Discord, in the form Lookup gives.
asio::awaitable<ProfileLookup> AnsweredAlready(ProfileLookup lookup) {
  co_return std::move(lookup);
}

// Waits for wait on the awaiting coroutine's loop, without blocking it.
asio::awaitable<void> Sleep(std::chrono::steady_clock::duration wait) {
  const asio::any_io_executor executor = co_await asio::this_coro::executor;
  asio::steady_timer timer(executor, wait);
  co_await timer.async_wait(kNoThrow);
}

ProfileLookup Paused(ProfileLookup::Source source) {
  return ProfileLookup{ProfileLookup::Outcome::kPaused, {}, source};
}

}  // namespace

std::optional<std::chrono::milliseconds> RateLimitPause(const http::ClientResponse& answer) {
  std::optional<double> seconds;
  if (answer.status == kTooManyRequests) {
    seconds = SecondsInHeader(answer.Header("Retry-After"));
    if (!seconds) seconds = SecondsInBody(answer.body);
  } else if (answer.Header("X-RateLimit-Remaining") == "0") {
    seconds = SecondsInHeader(answer.Header("X-RateLimit-Reset-After"));
  } else {
    return std::nullopt;
  }
  if (!seconds) return kDefaultRateLimitPause;
  const std::chrono::duration<double> asked{std::min<double>(*seconds, kMaxRateLimitPause.count())};
  return std::chrono::ceil<std::chrono::milliseconds>(asked);
}

DiscordProfiles::DiscordProfiles(DiscordBot bot, size_t lookups_per_second, Clock now)
    : bot_(std::move(bot)), now_(std::move(now)), budget_(lookups_per_second, kMaxBudgetWait) {}

asio::awaitable<ProfileLookup> DiscordProfiles::Lookup(std::string_view discord_id) {
  Decision decision = Decide(discord_id, now_());
  if (decision.answered) return AnsweredAlready(std::move(*decision.answered));
  if (decision.join) return Join(std::move(decision.join));
  return Lead(discord_id, std::move(decision.lead), decision.turn);
}

DiscordProfiles::Decision DiscordProfiles::Decide(std::string_view discord_id, TimePoint now) {
  Decision decision;
  std::lock_guard<std::mutex> lock(mutex_);
  if (std::optional<DiscordUser> kept = cache_.Find(discord_id, now)) {
    decision.answered = ProfileLookup{ProfileLookup::Outcome::kFound, std::move(*kept),
                                      ProfileLookup::Source::kCached};
    return decision;
  }
  if (const auto flight = flights_.find(discord_id); flight != flights_.end()) {
    decision.join = flight->second;
    return decision;
  }
  std::optional<TimePoint> turn;
  const bool paused = now < paused_until_ || probe_under_way_;
  if (!paused) turn = budget_.Reserve(now);
  if (!turn) {
    decision.answered = Paused(paused ? HeldBecause() : ProfileLookup::Source::kRateLimited);
    return decision;
  }
  decision.lead = std::make_shared<Flight>();
  decision.turn = *turn;
  flights_.emplace(discord_id, decision.lead);
  return decision;
}

asio::awaitable<ProfileLookup> DiscordProfiles::Join(FlightPointer flight) {
  const asio::any_io_executor executor = co_await asio::this_coro::executor;
  auto wait = [this, &flight, &executor](auto resume) {
    std::unique_lock<std::mutex> lock(mutex_);
    if (!flight->done) {
      flight->waiters.push_back(Waiter{std::move(resume), asio::make_work_guard(executor)});
      return;
    }
    ProfileLookup outcome = flight->outcome;
    lock.unlock();
    asio::post(executor, asio::append(std::move(resume), std::move(outcome)));
  };
  co_return co_await asio::async_initiate<decltype(asio::use_awaitable), void(ProfileLookup)>(
      wait, asio::use_awaitable);
}

asio::awaitable<ProfileLookup> DiscordProfiles::Lead(std::string_view discord_id,
                                                     FlightPointer flight, TimePoint turn) {
  if (const auto wait = turn - now_(); wait.count() > 0) co_await Sleep(wait);
  bool probe = false;
  ProfileLookup::Source held = ProfileLookup::Source::kRateLimited;
  if (!MaySend(now_(), probe, held)) co_return Finish(discord_id, *flight, Paused(held));
  const http::ClientRequest request = DiscordUserRequest(bot_, discord_id);
  base::Result<http::ClientResponse> exchange = co_await http::AsyncFetch(request);
  co_return Finish(discord_id, *flight, Settle(discord_id, probe, std::move(exchange)));
}

bool DiscordProfiles::MaySend(TimePoint now, bool& probe, ProfileLookup::Source& held) {
  std::lock_guard<std::mutex> lock(mutex_);
  held = HeldBecause();
  if (now < paused_until_) return false;
  if (token_refused_) {
    if (probe_under_way_) return false;
    probe_under_way_ = probe = true;
  }
  return true;
}

ProfileLookup::Source DiscordProfiles::HeldBecause() const {
  return token_refused_ ? ProfileLookup::Source::kRefused : ProfileLookup::Source::kRateLimited;
}

std::chrono::steady_clock::duration DiscordProfiles::PauseLeft() {
  const TimePoint now = now_();
  std::lock_guard<std::mutex> lock(mutex_);
  return std::max(paused_until_ - now, std::chrono::steady_clock::duration::zero());
}

ProfileLookup DiscordProfiles::Settle(std::string_view discord_id, bool probe,
                                      base::Result<http::ClientResponse> exchange) {
  base::Result<DiscordAnswer> fetched = DiscordAnswerOf(std::move(exchange));
  const TimePoint answered = now_();
  const int status = fetched.ok() ? fetched.value.response.status : 0;
  if (fetched.ok() && Invalid(status)) CountInvalid(answered);
  if (fetched.ok() && RefusesToken(status)) {
    RefuseToken(fetched.value.response, answered, probe);
    return Paused(ProfileLookup::Source::kRefused);
  }
  {
    // A failed exchange says nothing of the token: the next lookup asks in the probe's place.
    std::lock_guard<std::mutex> lock(mutex_);
    if (probe) probe_under_way_ = false;
    if (fetched.ok()) token_refused_ = false;
  }
  if (!fetched.ok()) {
    return ProfileLookup{
        ProfileLookup::Outcome::kExchangeFailed, {}, ProfileLookup::Source::kFailed};
  }

  const http::ClientResponse& answer = fetched.value.response;
  if (const std::optional<std::chrono::milliseconds> pause = RateLimitPause(answer)) {
    Pause(*pause, answered);
  }
  if (status == kTooManyRequests) return Paused(ProfileLookup::Source::kRateLimited);
  if (answer.body_error.ok() && Kept(status)) {
    std::lock_guard<std::mutex> lock(mutex_);
    cache_.Put(discord_id, fetched.value.user, answered);
  }
  ProfileLookup::Source source = ProfileLookup::Source::kFailed;
  if (answer.body_error.ok() && status >= 200 && status < 300) {
    source = ProfileLookup::Source::kAsked;
  } else if (answer.body_error.ok() && status >= 400 && status < 500) {
    source = ProfileLookup::Source::kUnknown;
  }
  return ProfileLookup{ProfileLookup::Outcome::kFound, std::move(fetched.value.user), source};
}

ProfileLookup DiscordProfiles::Finish(std::string_view discord_id, Flight& flight,
                                      ProfileLookup outcome) {
  std::vector<Waiter> waiters;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    flight.done = true;
    flight.outcome = outcome;
    waiters.swap(flight.waiters);
    if (const auto found = flights_.find(discord_id);
        found != flights_.end() && found->second.get() == &flight) {
      flights_.erase(found);
    }
  }
  for (Waiter& waiter : waiters) {
    const asio::any_io_executor executor = waiter.work.get_executor();
    asio::post(executor, asio::append(std::move(waiter.resume), outcome));
  }
  return outcome;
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
    base::Log(base::LogLevel::kWarn, message);
  }
}

void DiscordProfiles::RefuseToken(const http::ClientResponse& answer, TimePoint now, bool probe) {
  bool logged = false;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (probe) probe_under_way_ = false;
    token_refused_ = true;
    paused_until_ = std::max(paused_until_, now + kTokenRefusedPause);
    logged = !refusal_logged_ || now - *refusal_logged_ >= kTokenRefusedPause;
    if (logged) refusal_logged_ = now;
  }
  if (!logged) return;
  std::string message = "Discord refused the bot token: status " + std::to_string(answer.status);
  if (const std::optional<std::string> said = MessageInBody(answer.body)) {
    message += ", " + base::Quote(*said);
  }
  base::Log(base::LogLevel::kError, message);
}

void DiscordProfiles::CountInvalid(TimePoint now) {
  size_t count = 0;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    count = invalid_answers_.Add(now);
  }
  if (count % kInvalidAnswersLogged == 0) {
    base::Log(base::LogLevel::kWarn,
              "Discord: " + std::to_string(count) + " invalid answers in the last 10 minutes");
  }
}

}  // namespace discord

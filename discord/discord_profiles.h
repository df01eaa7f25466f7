// DiscordProfiles: the landing page's way to Discord's users endpoint, keeping to Discord's rules
// for bots. The service calls Discord with the bot's own token, so it shares the bot's rate limits
// and its count of invalid requests; views by outsiders must not be able to push the bot into
// them, so:
//
// - The profiles Discord answered are kept for ProfileCache::kLifetime (at most
//   ProfileCache::kCapacity of them), and a view within that time asks Discord nothing. Kept are
//   the answers read whole with a 2xx status, and those with a 4xx status other than 401, 403 and
//   429 (an unknown user stays unknown, and the empty record they give is shown the same way).
//   Failed exchanges, bodies that broke off, 401, 403, 429, 5xx and other statuses are not kept.
// - Lookups of one Discord ID under way at the same time share one request: the first asks
//   Discord, the others wait for its outcome, on whichever loop they run.
// - At most the configured number of requests go to Discord in any one second. A lookup over
//   that budget waits for its turn, unless its turn lies more than kMaxBudgetWait ahead: then it
//   is paused (below) without asking.
// - A 429 answer pauses every lookup that the cache cannot serve for as long as Discord asks
//   (RateLimitPause), and so does an answer saying that no request of its bucket is left
//   (X-RateLimit-Remaining: 0) until its bucket is reset, so that the pause starts before Discord
//   refuses anything; that answer itself is used. Starting a pause writes one log entry,
//   "Discord rate limit reached; pausing lookups for S.SSs"; an answer that asks for a pause while
//   one is in force lengthens it if it asks for longer, without another entry.
// - A 401 or 403 answer means Discord refused the bot's token (reset or revoked): lookups pause
//   for kTokenRefusedPause, then one lookup at a time asks Discord until an answer other than 401
//   or 403 comes. The refusal is logged at most once per kTokenRefusedPause: "Discord refused the
//   bot token: status N" followed by ", " and Discord's quoted message when its body holds one.
// - Discord bans an address for a while after too many invalid answers (401, 403, 429) within ten
//   minutes. Their count over the last ten minutes is logged each time it reaches a multiple of
//   kInvalidAnswersLogged: "Discord: N invalid answers in the last 10 minutes".
//
// Lookup may be called from coroutines on several loops at once, and by many coroutines of one
// loop; each loop must run until the lookups started on it have ended. One mutex guards the
// cache, the pause, the budget, the count and the lookups under way; it is held only for their
// in-memory work, never across a wait nor while the clock is read.
#ifndef FRIENDLINK_DISCORD_DISCORD_PROFILES_H_
#define FRIENDLINK_DISCORD_DISCORD_PROFILES_H_

#include <boost/asio/any_completion_handler.hpp>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "discord/discord.h"
#include "discord/discord_limits.h"
#include "discord/profile_cache.h"
#include "http/client.h"

namespace discord {

// What a lookup gives the landing page.
struct ProfileLookup {
  enum class Outcome {
    // user holds the profile, as far as Discord's answer filled it.
    kFound,
    // Discord is not to be asked now: it rate limited the bot or refused its token, now or
    // before, or the lookup's turn under the budget lay too far ahead.
    kPaused,
    // The exchange with Discord failed; the failure has been logged.
    kExchangeFailed,
  };
  // Where the outcome came from, for the service's metrics; a lookup that shared the request of
  // another gets that one's.
  enum class Source {
    // The profile kept from an earlier answer (or the word that there is none).
    kCached,
    // Discord answered with the profile: a 2xx status, the body read whole.
    kAsked,
    // Discord answered that there is no such user: a 4xx status other than 401, 403 and 429,
    // the body read whole.
    kUnknown,
    // Discord refused the bot's token, now or before.
    kRefused,
    // Discord rate limited the bot, now or before, or the budget held the lookup back.
    kRateLimited,
    // The exchange failed, its body broke off, or Discord answered with another status (a 5xx,
    // say).
    kFailed,
  };
  Outcome outcome = Outcome::kExchangeFailed;
  DiscordUser user;
  Source source = Source::kFailed;
};

// How long an answer asks the bot to wait before its next request, or nullopt when it asks for no
// wait. A 429 answer asks for its Retry-After header in seconds (a fraction is allowed), else the
// "retry_after" number of its JSON body, else kDefaultRateLimitPause. Any other answer whose
// X-RateLimit-Remaining is 0 asks for its X-RateLimit-Reset-After in seconds, else
// kDefaultRateLimitPause. The wait is at most kMaxRateLimitPause, rounded up to a whole
// millisecond; a value that is negative, not finite or not a plain number counts as missing.
inline constexpr std::chrono::seconds kDefaultRateLimitPause{5};
inline constexpr std::chrono::seconds kMaxRateLimitPause{60};
std::optional<std::chrono::milliseconds> RateLimitPause(const http::ClientResponse& answer);

class DiscordProfiles {
 public:
  using Clock = std::function<std::chrono::steady_clock::time_point()>;

  static constexpr std::chrono::seconds kMaxBudgetWait{5};
  static constexpr std::chrono::seconds kTokenRefusedPause{60};
  static constexpr size_t kInvalidAnswersLogged = 100;

  // Lookups ask bot.api_base's users endpoint as bot (see DiscordUserRequest), at most
  // lookups_per_second of them a second (0: no limit), and read the current time from now.
  DiscordProfiles(DiscordBot bot, size_t lookups_per_second,
                  Clock now = std::chrono::steady_clock::now);

  DiscordProfiles(const DiscordProfiles&) = delete;
  DiscordProfiles& operator=(const DiscordProfiles&) = delete;

  // The profile of discord_id: from the cache while it is fresh there, otherwise from Discord
  // unless a pause or the budget says no; the cache and the pause are consulted by the call
  // itself. Waits, without blocking the loop, for its turn and while Discord is asked;
  // discord_id's text must stay alive until the awaited call returns.
  boost::asio::awaitable<ProfileLookup> Lookup(std::string_view discord_id);

  // How long from now no request goes to Discord: what is left of the pause in force, after a
  // rate limit or a refused token; zero when there is none.
  std::chrono::steady_clock::duration PauseLeft();

 private:
  using TimePoint = std::chrono::steady_clock::time_point;

  // A lookup waiting for another's request: it is resumed with the outcome on its own loop, which
  // work keeps running meanwhile.
  struct Waiter {
    boost::asio::any_completion_handler<void(ProfileLookup)> resume;
    boost::asio::executor_work_guard<boost::asio::any_io_executor> work;
  };
  // One request to Discord for a Discord ID, and the lookups waiting for its outcome; outcome is
  // set once, when done becomes true. Guarded by mutex_.
  struct Flight {
    bool done = false;
    ProfileLookup outcome;
    std::vector<Waiter> waiters;
  };
  using FlightPointer = std::shared_ptr<Flight>;

  // What a lookup does, as decided under the lock: take the outcome given, wait for the flight of
  // another, or lead a flight of its own, sending its request at the moment turn.
  struct Decision {
    std::optional<ProfileLookup> answered;
    FlightPointer join;
    FlightPointer lead;
    TimePoint turn{};
  };

  struct TextHash {
    using is_transparent = void;
    size_t operator()(std::string_view text) const { return std::hash<std::string_view>()(text); }
  };

  Decision Decide(std::string_view discord_id, TimePoint now);

  // Waits for the outcome of a flight that another lookup leads.
  boost::asio::awaitable<ProfileLookup> Join(FlightPointer flight);

  // Waits for turn, asks Discord unless a pause began meanwhile, settles the answer and hands
  // the outcome to the flight's waiters: the coroutine of a lookup that neither the cache nor a
  // pause decided, so that its frame, held for the whole wait, holds nothing of theirs. It
  // awaits the exchange itself, so that no further frame waits with it.
  boost::asio::awaitable<ProfileLookup> Lead(std::string_view discord_id, FlightPointer flight,
                                             TimePoint turn);

  // Whether a request may go to Discord at now; sets probe when it goes as the one lookup that
  // asks while the bot's token stands refused, and held to why not when it may not.
  bool MaySend(TimePoint now, bool& probe, ProfileLookup::Source& held);

  // Why a pause or the budget holds lookups back now: the refused token, or else a rate limit.
  // Call with mutex_ held.
  ProfileLookup::Source HeldBecause() const;

  // The lookup's outcome from the exchange with Discord, decoded and logged by DiscordAnswerOf;
  // the answer is kept in the cache, starts a pause or counts as invalid as it calls for. Kept
  // out of the coroutine, whose frame holds every local for the whole wait for Discord.
  ProfileLookup Settle(std::string_view discord_id, bool probe,
                       base::Result<http::ClientResponse> exchange);

  // Ends flight with outcome, resumes its waiters, each on its own loop, and gives outcome back.
  ProfileLookup Finish(std::string_view discord_id, Flight& flight, ProfileLookup outcome);

  // Starts or lengthens the pause after an answer received at now that asked for one.
  void Pause(std::chrono::milliseconds pause, TimePoint now);

  // Pauses lookups after Discord refused the bot's token at now with answer, logging as above;
  // probe as MaySend set it for the request answered.
  void RefuseToken(const http::ClientResponse& answer, TimePoint now, bool probe);

  // Counts an invalid answer received at now, logging as above.
  void CountInvalid(TimePoint now);

  const DiscordBot bot_;
  const Clock now_;
  std::mutex mutex_;
  // Guarded by mutex_.
  ProfileCache cache_;
  LookupBudget budget_;
  InvalidAnswerCount invalid_answers_;
  std::unordered_map<std::string, FlightPointer, TextHash, std::equal_to<>> flights_;
  // No request goes to Discord before this moment.
  TimePoint paused_until_{};
  // Whether the last answer to a request was a 401 or 403, and whether a lookup is asking
  // Discord while it stands so.
  bool token_refused_ = false;
  bool probe_under_way_ = false;
  // When the refusal was last logged.
  std::optional<TimePoint> refusal_logged_;
};

}  // namespace discord

#endif  // FRIENDLINK_DISCORD_DISCORD_PROFILES_H_

// DiscordProfiles: the landing page's way to Discord's users endpoint, sparing the bot's rate
// limit. Views by outsiders must not be able to push the bot into Discord's limits, so:
//
// - The profiles Discord answered are kept for ProfileCache::kLifetime (at most
//   ProfileCache::kCapacity of them), and a view within that time asks Discord nothing. Kept are
//   the answers read whole with a 2xx status, and those with a 4xx status other than 429 (an
//   unknown user stays unknown, and the empty record they give is shown the same way). Failed
//   exchanges, bodies that broke off, 429, 5xx and other statuses are not kept.
// - A 429 answer pauses every lookup that the cache cannot serve for as long as Discord asks
//   (RateLimitPause): no request goes to Discord until then. Starting a pause writes one log
//   entry, "Discord rate limit reached; pausing lookups for S.SSs"; a 429 that arrives while a
//   pause is in force lengthens it if it asks for longer, without another entry.
//
// Lookup may be called from coroutines on several loops at once, and by many coroutines of one
// loop. One mutex guards the cache and the end of the pause; it is held only for their in-memory
// work, never across a wait for Discord nor while the clock is read. Two views of one member that
// miss the cache at the same moment may each ask Discord.
#ifndef FRIENDLINK_SERVICE_DISCORD_PROFILES_H_
#define FRIENDLINK_SERVICE_DISCORD_PROFILES_H_

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "http/client.h"
#include "service/discord.h"
#include "service/profile_cache.h"

namespace service {

// What a lookup gives the landing page.
struct ProfileLookup {
  enum class Outcome {
    // user holds the profile, as far as Discord's answer filled it.
    kFound,
    // Discord is rate limiting the bot: it answered 429 now, or a pause was in force and it
    // was not asked.
    kRateLimited,
    // The exchange with Discord failed; the failure has been logged.
    kExchangeFailed,
  };
  Outcome outcome = Outcome::kExchangeFailed;
  DiscordUser user;
};

// How long a 429 answer asks the bot to wait: its Retry-After header in seconds (a fraction is
// allowed), else the "retry_after" number of its JSON body, else kDefaultRateLimitPause; at most
// kMaxRateLimitPause in any case, rounded up to a whole millisecond. A value that is negative,
// not finite or not a plain number counts as missing.
inline constexpr std::chrono::seconds kDefaultRateLimitPause{5};
inline constexpr std::chrono::seconds kMaxRateLimitPause{60};
std::chrono::milliseconds RateLimitPause(const http::ClientResponse& answer);

class DiscordProfiles {
 public:
  using Clock = std::function<std::chrono::steady_clock::time_point()>;

  // Lookups ask api_base's users endpoint with bearer (see DiscordUserRequest), and read the
  // current time from now.
  DiscordProfiles(std::string api_base, std::string bearer,
                  Clock now = std::chrono::steady_clock::now);

  DiscordProfiles(const DiscordProfiles&) = delete;
  DiscordProfiles& operator=(const DiscordProfiles&) = delete;

  // The profile of discord_id: from the cache while it is fresh there, otherwise from Discord
  // unless a pause is in force; the cache and the pause are consulted by the call itself. Waits,
  // without blocking the loop, while Discord is asked; discord_id's text must stay alive until
  // the awaited call returns.
  boost::asio::awaitable<ProfileLookup> Lookup(std::string_view discord_id);

 private:
  using TimePoint = std::chrono::steady_clock::time_point;

  // Asks Discord and settles its answer: the coroutine of a lookup that neither the cache nor a
  // pause decided, so that its frame, held for the whole wait, holds nothing of theirs. It awaits
  // the exchange itself, so that no further frame waits with it.
  boost::asio::awaitable<ProfileLookup> AskDiscord(std::string_view discord_id);

  // The lookup's outcome when the cache or a pause in force at now decides it, without asking
  // Discord.
  std::optional<ProfileLookup> WithoutDiscord(std::string_view discord_id, TimePoint now);

  // The lookup's outcome from the exchange with Discord, decoded and logged by DiscordAnswerOf;
  // the answer is kept in the cache or starts a pause as it calls for. Kept out of the coroutine,
  // whose frame holds every local for the whole wait for Discord.
  ProfileLookup Settle(std::string_view discord_id, base::Result<http::ClientResponse> exchange);

  // Starts or lengthens the pause after a 429 answer received at now.
  void Pause(std::chrono::milliseconds pause, TimePoint now);

  const std::string api_base_;
  const std::string bearer_;
  const Clock now_;
  std::mutex mutex_;
  // Guarded by mutex_.
  ProfileCache cache_;
  // No request goes to Discord before this moment. Guarded by mutex_.
  TimePoint paused_until_{};
};

}  // namespace service

#endif  // FRIENDLINK_SERVICE_DISCORD_PROFILES_H_

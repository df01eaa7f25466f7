// The two counts that keep the service's requests to Discord within what Discord allows a bot:
//
// - LookupBudget spreads requests so that at most a set number go out in any one second, and
//   tells a request that would have to wait too long for its turn that it has none.
// - InvalidAnswerCount counts Discord's invalid answers (401, 403, 429) over the last ten
//   minutes, the span over which Discord bans an address that makes too many of them.
//
// Both read no clock: the caller passes the current time, which must not go back between calls by
// more than the moment it takes to take the caller's lock. Neither takes a lock: they are not safe
// for concurrent use, and their owner guards them.
#ifndef FRIENDLINK_DISCORD_DISCORD_LIMITS_H_
#define FRIENDLINK_DISCORD_DISCORD_LIMITS_H_

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <vector>

namespace discord {

class LookupBudget {
 public:
  using TimePoint = std::chrono::steady_clock::time_point;

  // At most per_second requests in any one second; 0 sets no limit. A request whose turn lies
  // more than max_wait ahead gets none.
  LookupBudget(size_t per_second, std::chrono::milliseconds max_wait);

  LookupBudget(const LookupBudget&) = delete;
  LookupBudget& operator=(const LookupBudget&) = delete;

  // The moment, now or later, at which a request may go out, counted against the budget from
  // then on; nullopt, counting nothing, when that moment lies more than max_wait after now.
  std::optional<TimePoint> Reserve(TimePoint now);

 private:
  const size_t per_second_;
  const std::chrono::milliseconds max_wait_;
  // The moments of the last per_second_ requests reserved, as a ring whose oldest entry is at
  // next_ once it is full: a new request may go one second after that one.
  std::vector<TimePoint> reserved_;
  size_t next_ = 0;
};

class InvalidAnswerCount {
 public:
  using TimePoint = std::chrono::steady_clock::time_point;

  static constexpr std::chrono::minutes kWindow{10};

  // Counts one invalid answer at now. Returns how many were counted over the kWindow up to now,
  // this one included, to the whole second: an answer counts from the second it came in until
  // kWindow later.
  size_t Add(TimePoint now);

 private:
  static constexpr size_t kSeconds = std::chrono::seconds(kWindow).count();

  // The answers of each second of the window, by the second's number modulo kSeconds; newest_ is
  // the latest second counted, total_ the sum over the window.
  std::array<uint32_t, kSeconds> per_second_{};
  std::optional<int64_t> newest_;
  size_t total_ = 0;
};

}  // namespace discord

#endif  // FRIENDLINK_DISCORD_DISCORD_LIMITS_H_

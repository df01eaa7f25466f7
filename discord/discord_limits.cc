#include "discord/discord_limits.h"

#include <algorithm>
#include <utility>

namespace discord {

namespace {

constexpr std::chrono::seconds kBudgetSpan{1};

}  // namespace

LookupBudget::LookupBudget(size_t per_second, std::chrono::milliseconds max_wait)
    : per_second_(per_second), max_wait_(max_wait) {}

std::optional<LookupBudget::TimePoint> LookupBudget::Reserve(TimePoint now) {
  if (per_second_ == 0) return now;
  // Until the ring is full, fewer requests than the budget have ever gone out.
  if (reserved_.size() < per_second_) {
    reserved_.push_back(now);
    return now;
  }
  const TimePoint turn = std::max(now, reserved_[next_] + kBudgetSpan);
  if (turn - now > max_wait_) return std::nullopt;
  reserved_[next_] = turn;
  next_ = (next_ + 1) % per_second_;
  return turn;
}

size_t InvalidAnswerCount::Add(TimePoint now) {
  const int64_t second = std::chrono::floor<std::chrono::seconds>(now.time_since_epoch()).count();
  const int64_t seconds = static_cast<int64_t>(kSeconds);
  const auto index = [seconds](int64_t at) {
    return static_cast<size_t>((at % seconds + seconds) % seconds);
  };
  if (!newest_ || second - *newest_ >= seconds) {
    per_second_.fill(0);
    total_ = 0;
    newest_ = second;
  } else {
    // The seconds that have passed since the newest one counted leave the window.
    for (int64_t passed = *newest_ + 1; passed <= second; ++passed) {
      total_ -= std::exchange(per_second_[index(passed)], 0);
    }
    // A moment taken just before the newest one counted is counted with it.
    newest_ = std::max(*newest_, second);
  }
  ++per_second_[index(*newest_)];
  return ++total_;
}

}  // namespace discord

// The budget of requests to Discord a second, and the count of Discord's invalid answers over ten
// minutes, on times the tests make up.
#include "discord/discord_limits.h"

#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <vector>

namespace discord {
namespace {

using namespace std::chrono_literals;
using TimePoint = std::chrono::steady_clock::time_point;

constexpr TimePoint kStart{1000s};

TEST(LookupBudget, AtMostTheBudgetInAnySecondAndNoTurnBeyondTheWait) {
  struct Case {
    const char* name;
    size_t per_second;
    // When each request asks, after kStart, and the turn it gets (nullopt: none).
    std::vector<std::pair<std::chrono::milliseconds, std::optional<std::chrono::milliseconds>>>
        requests;
  };
  const Case cases[] = {
      {"within the budget, at once", 2, {{0ms, 0ms}, {0ms, 0ms}}},
      {"over it, a second after the oldest",
       2,
       {{0ms, 0ms}, {100ms, 100ms}, {200ms, 1000ms}, {300ms, 1100ms}, {400ms, 2000ms}}},
      {"a second later, the budget again", 2, {{0ms, 0ms}, {0ms, 0ms}, {1000ms, 1000ms}}},
      {"turns up to five seconds ahead, then none",
       1,
       {{0ms, 0ms},
        {0ms, 1000ms},
        {0ms, 2000ms},
        {0ms, 3000ms},
        {0ms, 4000ms},
        {0ms, 5000ms},
        {0ms, std::nullopt},
        {0ms, std::nullopt},
        // A request refused takes no turn: the next free one is still six seconds on.
        {1000ms, 6000ms}}},
      {"no limit", 0, {{0ms, 0ms}, {0ms, 0ms}, {0ms, 0ms}, {0ms, 0ms}, {0ms, 0ms}}},
  };
  for (const Case& row : cases) {
    LookupBudget budget(row.per_second, 5s);
    for (size_t i = 0; i < row.requests.size(); ++i) {
      const auto [asks, want] = row.requests[i];
      const std::optional<TimePoint> turn = budget.Reserve(kStart + asks);
      EXPECT_EQ(turn, want ? std::optional<TimePoint>(kStart + *want) : std::nullopt)
          << row.name << ", request " << i;
    }
  }
}

TEST(LookupBudget, BurstKeepsEverySecondWithinTheBudget) {
  constexpr size_t kPerSecond = 20;
  LookupBudget budget(kPerSecond, 5s);
  std::vector<TimePoint> turns;
  for (int i = 0; i < 200; ++i) {
    if (std::optional<TimePoint> turn = budget.Reserve(kStart + std::chrono::milliseconds(i))) {
      turns.push_back(*turn);
    }
  }
  // Six seconds of turns, the first at once: the rest are refused.
  EXPECT_EQ(turns.size(), 6 * kPerSecond);
  for (size_t i = kPerSecond; i < turns.size(); ++i) {
    EXPECT_GE(turns[i] - turns[i - kPerSecond], 1s) << i;
  }
}

TEST(InvalidAnswerCount, CountsTheLastTenMinutesToTheSecond) {
  struct Case {
    const char* name;
    // When each answer comes, after kStart, and the count Add gives.
    std::vector<std::pair<std::chrono::milliseconds, size_t>> answers;
  };
  const Case cases[] = {
      {"within the window", {{0ms, 1}, {1ms, 2}, {60s, 3}, {599s, 4}}},
      {"the first leaves ten minutes after its second", {{0ms, 1}, {999ms, 2}, {600s, 1}}},
      {"one second short of it", {{0ms, 1}, {599999ms, 2}}},
      {"a long gap empties the window", {{0ms, 1}, {1s, 2}, {3600s, 1}, {3601s, 2}}},
      {"a moment just behind the last counts with it",
       {{2000ms, 1}, {1999ms, 2}, {601999ms, 3}, {602s, 2}}},
  };
  for (const Case& row : cases) {
    InvalidAnswerCount count;
    for (size_t i = 0; i < row.answers.size(); ++i) {
      const auto [at, want] = row.answers[i];
      EXPECT_EQ(count.Add(kStart + at), want) << row.name << ", answer " << i;
    }
  }
}

TEST(InvalidAnswerCount, HoldsManyAnswersASecond) {
  InvalidAnswerCount count;
  size_t last = 0;
  for (int second = 0; second < 600; ++second) {
    for (int i = 0; i < 20; ++i) last = count.Add(kStart + std::chrono::seconds(second));
  }
  EXPECT_EQ(last, 12000u);
  EXPECT_EQ(count.Add(kStart + 600s), 11981u);
}

}  // namespace
}  // namespace discord

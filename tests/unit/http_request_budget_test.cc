// The budget's arithmetic: refusals at the limit, what is always granted, shares, and when a
// burst counts as over (each step of that table one check).
#include "http/request_budget.h"

#include <cstddef>
#include <stdexcept>

#include "gtest/gtest.h"

namespace {

constexpr size_t kMiB = size_t{1} << 20;

TEST(RequestBudgetTest, TakesUpToTheLimitAndSmallGrowthsBeyond) {
  http::RequestBudget budget(kMiB);
  struct Step {
    size_t bytes;
    bool granted;
    size_t used_after;
  } steps[] = {
      {kMiB - 100, true, kMiB - 100},
      {100, true, kMiB},
      {http::RequestBudget::kAlwaysGranted + 1, false, kMiB},
      {http::RequestBudget::kAlwaysGranted, true, kMiB + http::RequestBudget::kAlwaysGranted},
      // A take so large that the total would wrap around is refused, too.
      {~size_t{0} - 10, false, kMiB + http::RequestBudget::kAlwaysGranted},
  };
  for (const Step& step : steps) {
    SCOPED_TRACE(step.bytes);
    EXPECT_EQ(budget.Take(step.bytes), step.granted);
    EXPECT_EQ(budget.used(), step.used_after);
  }
}

TEST(RequestBudgetTest, ShareHoldsWhatItIsGivenAndGivesItBack) {
  http::RequestBudget budget(kMiB);
  {
    http::BudgetShare share(budget);
    EXPECT_TRUE(share.Hold(kMiB / 2));
    EXPECT_TRUE(share.Hold(kMiB));
    // A refused growth keeps what the share held.
    EXPECT_FALSE(share.Hold(2 * kMiB));
    EXPECT_EQ(budget.used(), kMiB);
    EXPECT_TRUE(share.Hold(kMiB / 4));
    EXPECT_EQ(budget.used(), kMiB / 4);
  }
  EXPECT_EQ(budget.used(), 0u);
}

TEST(RequestBudgetTest, BufferGrowthTheBudgetRefusesThrowsLengthError) {
  http::RequestBudget budget(kMiB);
  http::RequestBuffer buffer{http::BudgetAllocator<char>(budget)};
  EXPECT_TRUE(http::ReserveWithin(buffer, kMiB / 2));
  EXPECT_GE(budget.used(), kMiB / 2);
  EXPECT_FALSE(http::ReserveWithin(buffer, 2 * kMiB));
  EXPECT_THROW(buffer.prepare(2 * kMiB), std::length_error);
  buffer.shrink_to_fit();
  EXPECT_EQ(budget.used(), 0u);
}

TEST(RequestBudgetTest, BurstIsOverOnceTheTotalFellFarToAQuarterAndStopped) {
  http::RequestBudget budget(256 * kMiB);
  struct Step {
    const char* name;
    long change_mib;  // taken when positive, given back when negative
    bool over;
  } steps[] = {
      {"small rise and fall", 8, false},
      {"back to nothing after a small rise", -8, false},
      {"nothing after a small rise", 0, false},
      {"a burst", 100, false},
      {"fallen to half of its peak", -50, false},
      {"fallen to a quarter", -25, false},
      {"no longer falling", 0, true},
      {"told once", 0, false},
      {"a second burst from there", 40, false},
      {"fallen far", -50, false},
      {"over again", 0, true},
  };
  for (const Step& step : steps) {
    SCOPED_TRACE(step.name);
    if (step.change_mib > 0) {
      ASSERT_TRUE(budget.Take(static_cast<size_t>(step.change_mib) * kMiB));
    } else {
      budget.Give(static_cast<size_t>(-step.change_mib) * kMiB);
    }
    EXPECT_EQ(budget.BurstOver(), step.over);
  }
}

}  // namespace

#include <gtest/gtest.h>

#include <atomic>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "openid/nonce_store.h"
#include "tests/unit/await.h"

namespace openid {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;
using std::chrono::system_clock;

// 2026-03-01T12:00:00Z.
const system_clock::time_point kNoon =
    std::chrono::sys_days(std::chrono::year(2026) / std::chrono::March / 1) +
    std::chrono::hours(12);

// A clock that always reads noon.
openid::NonceStore::Clock FixedClock() {
  return [] { return kNoon; };
}

// A clock the test moves by hand; it must outlive the stores that read it.
struct ManualClock {
  system_clock::time_point now = kNoon;
  openid::NonceStore::Clock Function() {
    return [this] { return now; };
  }
};

TEST(NonceStoreTest, ChecksLengthTimeAndAge) {
  struct Case {
    std::string nonce;
    milliseconds clock_offset;  // now, relative to noon
    std::string error;          // empty: accepted
  };
  const Case cases[] = {
      {"", milliseconds(0), "Invalid nonce"},
      {"2026-03-01T12:00:00", milliseconds(0), "Invalid nonce"},
      {"2026-03-01T12:00:00Z", milliseconds(0), ""},
      {"2026-03-01T12:00:00Z" + std::string(236, 'x'), milliseconds(0), ""},
      {"2026-03-01T12:00:00Z" + std::string(237, 'x'), milliseconds(0), "Invalid nonce"},
      {"2026-03-01T12:00:00Zabc", seconds(60), ""},
      {"2026-03-01T12:00:00Zabc", seconds(61), "Nonce too old: 61.00s"},
      {"2026-03-01T12:00:00Zabc", milliseconds(60500), "Nonce too old: 60.50s"},
      {"2026-03-01T11:00:00Zabc", milliseconds(0), "Nonce too old: 3600.00s"},
      {"2024-02-29T12:00:00Z", milliseconds(0), "Nonce too old: 63158400.00s"},
      // Times beyond the clock's nanosecond range still count their age in seconds.
      {"1600-01-01T00:00:00Zx", milliseconds(0), "Nonce too old: 13448462400.00s"},
      {"2026-03-01T12:05:00Zahead", milliseconds(0), ""},
      {"2026-03-01T12:05:01Zahead", milliseconds(0), "Nonce from the future: 301.00s"},
      {"2026-03-01T12:05:00Zahead", milliseconds(-500), "Nonce from the future: 300.50s"},
      {"2026-03-01T13:00:00Zfuture", milliseconds(0), "Nonce from the future: 3600.00s"},
      {"2999-01-01T00:00:00Zfuture", milliseconds(0), "Nonce from the future: 30699777600.00s"},
      {"9999-12-31T23:59:59Z", milliseconds(0), "Nonce from the future: 251629934399.00s"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.nonce.substr(0, 30));
    ManualClock clock;
    clock.now += c.clock_offset;
    MemoryNonceStore store(clock.Function());
    EXPECT_EQ(Await(store.Check("https://op.test/login", c.nonce)).message(), c.error);
    EXPECT_EQ(Await(store.Accept("https://op.test/login", c.nonce)).message(), c.error);
  }
}

TEST(NonceStoreTest, RefusesTimesNotInTheExactForm) {
  struct Case {
    std::string nonce;
    std::string reason;
  };
  const Case cases[] = {
      {"2026-03-01 12:00:00Zabc", "cannot parse \" 12:00:00Z\""},
      {"2026-03-01T12:00:00zabc", "cannot parse \"z\""},
      {"2026-03-01t12:00:00Zabc", "cannot parse \"t12:00:00Z\""},
      {"2026-03-01T12:00:00.5Z", "cannot parse \".\""},
      {"2026-03-01T12:00:00+01:00", "cannot parse \"+\""},
      {"26-03-01T12:00:00Zabcd", "cannot parse \"-03-01T12:00:00Zab\""},
      {"2026-3-01T12:00:00Zabc", "cannot parse \"-01T12:00:00Za\""},
      {"2026-13-01T12:00:00Z", "month out of range"},
      {"2026-00-01T12:00:00Z", "month out of range"},
      {"2026-02-29T12:00:00Z", "day out of range"},
      {"2026-04-31T12:00:00Z", "day out of range"},
      {"2026-03-00T12:00:00Z", "day out of range"},
      {"2026-03-01T24:00:00Z", "hour out of range"},
      {"2026-03-01T12:60:00Z", "minute out of range"},
      {"2026-03-01T12:00:60Z", "second out of range"},
  };
  for (const Case& c : cases) {
    MemoryNonceStore store(FixedClock());
    std::string expected =
        "parsing time \"" + c.nonce.substr(0, 20) + "\" as \"YYYY-MM-DDTHH:MM:SSZ\": " + c.reason;
    EXPECT_EQ(Await(store.Accept("https://op.test/login", c.nonce)).message(), expected);
  }
}

TEST(NonceStoreTest, RefusesAReplayForTheSameEndpointOnly) {
  ManualClock clock;
  MemoryNonceStore store(clock.Function());
  const std::string nonce = "2026-03-01T12:00:00Zabc";
  EXPECT_TRUE(Await(store.Accept("https://a.test/login", nonce)).ok());
  EXPECT_EQ(Await(store.Accept("https://a.test/login", nonce)).message(), "Nonce already used");
  EXPECT_EQ(store.Size(), 1u);
  EXPECT_TRUE(Await(store.Accept("https://b.test/login", nonce)).ok());
  EXPECT_TRUE(Await(store.Accept("https://a.test/login/", nonce)).ok());
  EXPECT_TRUE(Await(store.Accept("https://a.test/login", "2026-03-01T12:00:00Zabd")).ok());
  EXPECT_TRUE(Await(store.Accept("https://a.test/login", "2026-03-01T12:00:01Zabc")).ok());
  // 60 seconds old: still young enough to pass, and still remembered.
  clock.now += seconds(60);
  EXPECT_EQ(Await(store.Accept("https://a.test/login", nonce)).message(), "Nonce already used");
}

// Check tells whether Accept would take a nonce, and records nothing itself.
TEST(NonceStoreTest, CheckRefusesAUsedNonceAndRecordsNothing) {
  MemoryNonceStore store(FixedClock());
  const std::string nonce = "2026-03-01T12:00:00Zabc";
  EXPECT_TRUE(Await(store.Check("https://a.test/login", nonce)).ok());
  EXPECT_TRUE(Await(store.Check("https://a.test/login", nonce)).ok());
  EXPECT_EQ(store.Size(), 0u);
  ASSERT_TRUE(Await(store.Accept("https://a.test/login", nonce)).ok());
  EXPECT_EQ(Await(store.Check("https://a.test/login", nonce)).message(), "Nonce already used");
  EXPECT_TRUE(Await(store.Check("https://b.test/login", nonce)).ok());
  EXPECT_TRUE(Await(store.Check("https://a.test/login", "2026-03-01T12:00:00Zabd")).ok());
  EXPECT_EQ(store.Size(), 1u);
}

TEST(NonceStoreTest, HoldsTheWindowAndDropsEntriesSixtySecondsOldOnAcceptance) {
  ManualClock clock;
  MemoryNonceStore store(clock.Function());
  EXPECT_EQ(store.Size(), 0u);
  ASSERT_TRUE(Await(store.Accept("https://a.test/", "2026-03-01T12:00:00Za")).ok());
  ASSERT_TRUE(Await(store.Accept("https://b.test/", "2026-03-01T12:00:00Zother")).ok());
  clock.now += seconds(30);
  ASSERT_TRUE(Await(store.Accept("https://a.test/", "2026-03-01T12:00:30Zb")).ok());
  ASSERT_TRUE(Await(store.Accept("https://a.test/", "2026-03-01T12:05:00Zfuture")).ok());
  EXPECT_EQ(store.Size(), 4u);
  // The first nonce of a.test is 60 seconds old now and goes as a.test accepts the next; b.test's
  // list is not touched.
  clock.now += seconds(30);
  ASSERT_TRUE(Await(store.Accept("https://a.test/", "2026-03-01T12:01:00Z")).ok());
  EXPECT_EQ(store.Size(), 4u);
}

TEST(NonceStoreTest, DescribesAnAcceptedNonce) {
  struct Case {
    std::string nonce;
    std::optional<size_t> size;
    std::string description;
  } cases[] = {
      {"2026-03-01T12:00:00Zabc", 3,
       R"(accepted "2026-03-01T12:00:00Zabc" for "https://op.test/login", 3 nonces held)"},
      {"2026-03-01T12:00:00Zabc", 1,
       R"(accepted "2026-03-01T12:00:00Zabc" for "https://op.test/login", 1 nonce held)"},
      {"2026-03-01T12:00:00Zabc", std::nullopt,
       R"(accepted "2026-03-01T12:00:00Zabc" for "https://op.test/login")"},
      {"2026-03-01T12:00:00Z\"\n", 1,
       R"(accepted "2026-03-01T12:00:00Z\"\n" for "https://op.test/login", 1 nonce held)"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(DescribeAccepted("https://op.test/login", c.nonce, c.size), c.description);
  }
}

TEST(NonceStoreTest, AcceptsANonceOnceUnderConcurrentOffers) {
  MemoryNonceStore store(FixedClock());
  std::atomic<int> accepted{0};
  std::vector<std::thread> threads;
  for (int i = 0; i < 8; ++i) {
    threads.emplace_back([&] {
      for (int n = 0; n < 200; ++n) {
        std::string nonce = "2026-03-01T12:00:00Z" + std::to_string(n);
        if (Await(store.Accept("https://a.test/", nonce)).ok()) ++accepted;
      }
    });
  }
  for (std::thread& thread : threads) thread.join();
  EXPECT_EQ(accepted.load(), 200);
}

}  // namespace
}  // namespace openid

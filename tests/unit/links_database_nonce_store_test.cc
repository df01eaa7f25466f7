// The database nonce store against a real MariaDB server: the memory store's rules, one
// acceptance across instances and pruning.
#include "links/database_nonce_store.h"

#include <gtest/gtest.h>

#include <atomic>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "mysql/connection_settings.h"
#include "mysql/pool.h"
#include "tests/unit/await.h"
#include "tests/unit/mariadb_fixture.h"

namespace links {

namespace {

using mysql::MariaDBTest;
using std::chrono::seconds;
using std::chrono::system_clock;

constexpr std::string_view kEndpoint = "https://op.test/login";
// 2026-03-01T12:00:00Z.
const system_clock::time_point kNoon =
    std::chrono::sys_days(std::chrono::year(2026) / std::chrono::March / 1) +
    std::chrono::hours(12);

class DatabaseNonceStoreTest : public MariaDBTest {
 protected:
  // A pool of its own, as each instance of the service has.
  std::unique_ptr<mysql::Pool> OpenPool() {
    std::unique_ptr<mysql::Pool> pool;
    mysql::OpenPool(pool, server_->Settings());
    return pool;
  }

  std::string Count(const std::string& where) {
    return server_->Query("SELECT COUNT(*) FROM nonces WHERE " + where).at(0).at(0).value_or("");
  }

  system_clock::time_point now_ = kNoon;
  openid::NonceStore::Clock clock_ = [this] { return now_; };
};

TEST_F(DatabaseNonceStoreTest, AppliesTheChecksOfTheMemoryStore) {
  std::unique_ptr<mysql::Pool> pool = OpenPool();
  DatabaseNonceStore database(*pool, clock_);
  openid::MemoryNonceStore memory(clock_);
  const std::string too_long = "2026-03-01T12:00:00Z" + std::string(237, 'x');
  const std::string_view nonces[] = {"2026-03-01T12:00:00Z",
                                     "2026-03-01T12:00:00Zok",
                                     "2026-03-01T11:59:00Zedge",
                                     "2026-03-01T11:58:59Zold",
                                     "2026-03-01T12:05:00Zfuture",
                                     "2026-03-01T12:05:01Zahead",
                                     "2999-01-01T00:00:00Zfar",
                                     "2026-02-30T12:00:00Zday",
                                     "2026-03-01 12:00:00Zform",
                                     "short",
                                     too_long};
  for (std::string_view nonce : nonces) {
    SCOPED_TRACE(nonce);
    const std::string expected = Await(memory.Check(kEndpoint, nonce)).message();
    EXPECT_EQ(Await(database.Check(kEndpoint, nonce)).message(), expected);
    EXPECT_EQ(Await(database.Accept(kEndpoint, nonce)).message(),
              Await(memory.Accept(kEndpoint, nonce)).message());
    EXPECT_EQ(Await(database.Check(kEndpoint, nonce)).message(),
              Await(memory.Check(kEndpoint, nonce)).message());
  }
  // Neither store takes a nonce dated far ahead, which would stay fresh, and kept, for as long.
  EXPECT_EQ(Count("nonce LIKE '2999%' OR nonce LIKE '%ahead'"), "0");
}

TEST_F(DatabaseNonceStoreTest, ANonceIsAcceptedOnceAcrossInstances) {
  std::unique_ptr<mysql::Pool> first_pool = OpenPool();
  std::unique_ptr<mysql::Pool> second_pool = OpenPool();
  DatabaseNonceStore first(*first_pool, clock_);
  DatabaseNonceStore second(*second_pool, clock_);
  const std::string nonce = "2026-03-01T12:00:00Zabc";
  EXPECT_TRUE(Await(first.Accept(kEndpoint, nonce)).ok());
  for (DatabaseNonceStore* store : {&first, &second}) {
    const base::Error replay = Await(store->Accept(kEndpoint, nonce));
    EXPECT_EQ(replay.message(), "Nonce already used");
    EXPECT_EQ(replay.kind(), base::Error::Kind::kFailure);
  }
  EXPECT_EQ(Await(second.Check(kEndpoint, nonce)).message(), "Nonce already used");
  // Compared byte for byte, and per endpoint.
  EXPECT_TRUE(Await(second.Accept(kEndpoint, "2026-03-01T12:00:00ZABC")).ok());
  EXPECT_TRUE(Await(second.Accept("https://op.test/login/", nonce)).ok());
  EXPECT_TRUE(Await(second.Accept(kEndpoint, std::string(nonce) + "\xff")).ok());
  EXPECT_EQ(Count("TRUE"), "4");
}

TEST_F(DatabaseNonceStoreTest, ConcurrentOffersOfOneNonceAcceptItOnce) {
  // Two instances, each with loops of its own, offering the same nonces at once.
  std::unique_ptr<mysql::Pool> pools[] = {OpenPool(), OpenPool()};
  std::vector<std::unique_ptr<DatabaseNonceStore>> stores;
  for (auto& pool : pools) stores.push_back(std::make_unique<DatabaseNonceStore>(*pool, clock_));
  constexpr int kNonces = 20;
  constexpr int kOffersEach = 4;
  std::atomic<int> accepted{0};
  std::atomic<int> refused{0};
  std::vector<std::thread> loops;
  for (int instance = 0; instance < 2; ++instance) {
    for (int loop_number = 0; loop_number < 2; ++loop_number) {
      loops.emplace_back([&, instance] {
        boost::asio::io_context loop;
        for (int n = 0; n < kNonces; ++n) {
          for (int offer = 0; offer < kOffersEach; ++offer) {
            auto offering = [&, n]() -> boost::asio::awaitable<void> {
              const std::string nonce = "2026-03-01T12:00:00Z" + std::to_string(n);
              const base::Error error = co_await stores[instance]->Accept(kEndpoint, nonce);
              if (error.ok()) {
                ++accepted;
              } else if (error.message() == "Nonce already used") {
                ++refused;
              }
            };
            boost::asio::co_spawn(loop, offering, boost::asio::detached);
          }
        }
        loop.run_for(seconds(60));
      });
    }
  }
  for (std::thread& loop : loops) loop.join();
  EXPECT_EQ(accepted.load(), kNonces);
  EXPECT_EQ(refused.load(), kNonces * (4 * kOffersEach - 1));
  EXPECT_EQ(Count("TRUE"), std::to_string(kNonces));
}

TEST_F(DatabaseNonceStoreTest, AnAcceptanceDeletesUpTo100OfItsEndpointsOldRows) {
  // 150 rows from before the window for the endpoint, 5 for another, 3 still in the window.
  std::string rows;
  for (int i = 0; i < 150; ++i) {
    rows += std::string(rows.empty() ? "" : ",") + "('" + std::string(kEndpoint) + "', 'old" +
            std::to_string(i) + "', '2026-03-01 11:58:59')";
  }
  for (int i = 0; i < 5; ++i)
    rows += ",('https://other.test/', 'old" + std::to_string(i) + "', '2026-03-01 11:00:00')";
  for (int i = 0; i < 3; ++i) {
    rows += ",('" + std::string(kEndpoint) + "', 'recent" + std::to_string(i) +
            "', '2026-03-01 11:59:00')";
  }
  server_->Execute("INSERT INTO nonces (endpoint, nonce, moment) VALUES " + rows);
  std::unique_ptr<mysql::Pool> pool = OpenPool();
  DatabaseNonceStore store(*pool, clock_);

  ASSERT_TRUE(Await(store.Accept(kEndpoint, "2026-03-01T12:00:00Zfirst")).ok());
  EXPECT_EQ(Count("nonce LIKE 'old%' AND endpoint = 'https://op.test/login'"), "50");
  ASSERT_TRUE(Await(store.Accept(kEndpoint, "2026-03-01T12:00:00Zsecond")).ok());
  EXPECT_EQ(Count("nonce LIKE 'old%' AND endpoint = 'https://op.test/login'"), "0");
  EXPECT_EQ(Count("endpoint = 'https://other.test/'"), "5");
  EXPECT_EQ(Count("nonce LIKE 'recent%'"), "3");
}

TEST_F(DatabaseNonceStoreTest, ADatabaseThatFailsRefusesTheNonce) {
  std::unique_ptr<mysql::Pool> pool = OpenPool();
  DatabaseNonceStore store(*pool, clock_);
  server_->Execute("DROP TABLE nonces");
  const base::Error refused = Await(store.Accept(kEndpoint, "2026-03-01T12:00:00Zabc"));
  EXPECT_TRUE(refused.message().starts_with("Error 1146: ")) << refused.message();
  EXPECT_EQ(refused.kind(), base::Error::Kind::kFailure);
  const base::Error unchecked = Await(store.Check(kEndpoint, "2026-03-01T12:00:00Zabc"));
  EXPECT_TRUE(unchecked.message().starts_with("Error 1146: ")) << unchecked.message();
  EXPECT_EQ(unchecked.kind(), base::Error::Kind::kFailure);
}

}  // namespace

}  // namespace links

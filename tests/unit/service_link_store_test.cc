#include "service/link_store.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <functional>
#include <future>
#include <limits>
#include <memory>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>

#include "mysql/connection_text.h"
#include "mysql/pool.h"
#include "tests/unit/await.h"
#include "tests/unit/mariadb_fixture.h"

namespace service {

using mysql::Awaitable;
using mysql::Column;
using mysql::ConnectionSettings;
using mysql::DateTime;
using mysql::FormatRfc3339;
using mysql::ParseConnectionText;
using mysql::Pool;
using mysql::Row;
using mysql::Session;

namespace {

TEST(FormatRfc3339Test, Forms) {
  struct Case {
    DateTime value;
    std::string text;
  };
  const Case cases[] = {
      {{2023, 4, 5, 6, 7, 8, 0}, "2023-04-05T06:07:08Z"},
      {{2023, 4, 5, 6, 7, 8, 250000}, "2023-04-05T06:07:08.25Z"},
      {{2023, 4, 5, 6, 7, 8, 1}, "2023-04-05T06:07:08.000001Z"},
      {{2023, 4, 5, 6, 7, 8, 999999}, "2023-04-05T06:07:08.999999Z"},
      {{2023, 4, 5, 0, 0, 0, 0}, "2023-04-05T00:00:00Z"},
      {{0, 0, 0, 0, 0, 0, 0}, "0001-01-01T00:00:00Z"},
      {{1, 1, 1, 23, 59, 59, 0}, "0001-01-01T23:59:59Z"},
      {{9999, 12, 31, 23, 59, 59, 500000}, "9999-12-31T23:59:59.5Z"},
  };
  for (const Case& c : cases) EXPECT_EQ(FormatRfc3339(c.value), c.text);
}

Pool& OpenPool(std::unique_ptr<Pool>& holder, const ConnectionSettings& settings) {
  base::Result<std::unique_ptr<Pool>> opened = Pool::Open(settings);
  EXPECT_TRUE(opened.ok()) << opened.error.message();
  holder = std::move(opened.value);
  return *holder;
}

constexpr auto kNoThrow = boost::asio::as_tuple(boost::asio::use_awaitable);

// The first row of sql, as an operation on session.
Awaitable<base::Error> FirstRowOf(Session& session, std::string_view sql, std::optional<Row>& row) {
  base::Result<std::optional<Row>> fetched = co_await session.AsyncQueryFirstRow(sql, {});
  row = std::move(fetched.value);
  co_return fetched.error;
}

// Runs sql, reading no rows, as an operation on session.
Awaitable<base::Error> ExecuteOn(Session& session, std::string_view sql) {
  base::Result<uint64_t> executed = co_await session.AsyncExecute(sql, {});
  co_return executed.error;
}

// Notes the id the server gave session in ids and, until count are noted, runs itself again on
// another pooled session while it holds this one.
Awaitable<base::Error> HoldNested(Pool& pool, Session& session, size_t count,
                                  std::vector<std::string>& ids) {
  std::optional<Row> row;
  base::Error error = co_await FirstRowOf(session, "SELECT CONNECTION_ID()", row);
  if (!error.ok()) co_return error;
  ids.push_back(std::to_string(std::get<uint64_t>((*row)[0].value)));
  if (ids.size() >= count) co_return base::Error();
  const Pool::AsyncOperation deeper = [&](Session& next) {
    return HoldNested(pool, next, count, ids);
  };
  co_return co_await pool.AsyncRun(deeper);
}

// A signal for the coroutines of one event loop, which must be destroyed before the loop: Pass
// waits until Let lets it or another waiting coroutine through, or until Open lets every one
// through.
class Gate {
 public:
  explicit Gate(const boost::asio::any_io_executor& executor)
      : timer_(executor, std::chrono::steady_clock::time_point::max()) {}

  Awaitable<void> Pass() {
    while (passes_ == 0) co_await timer_.async_wait(kNoThrow);
    if (passes_ != kOpen) --passes_;
  }
  void Let(size_t count) {
    passes_ += count;
    for (size_t i = 0; i < count; ++i) timer_.cancel_one();
  }
  void Open() {
    passes_ = kOpen;
    timer_.cancel();
  }

 private:
  static constexpr size_t kOpen = std::numeric_limits<size_t>::max();
  boost::asio::steady_timer timer_;
  size_t passes_ = 0;
};

// Waits on the running loop until condition holds, looking every few milliseconds for up to
// twenty seconds; gives whether it holds.
Awaitable<bool> Eventually(const std::function<bool()>& condition) {
  const boost::asio::any_io_executor executor = co_await boost::asio::this_coro::executor;
  boost::asio::steady_timer timer(executor);
  for (int round = 0; round < 4000 && !condition(); ++round) {
    timer.expires_after(std::chrono::milliseconds(5));
    co_await timer.async_wait(kNoThrow);
  }
  co_return condition();
}

// Lets the other coroutines of the running loop that are ready run first.
Awaitable<void> Yield(int times = 3) {
  const boost::asio::any_io_executor executor = co_await boost::asio::this_coro::executor;
  for (int i = 0; i < times; ++i) co_await boost::asio::post(executor, kNoThrow);
}

// Runs test on loop, run by a thread of its own, until the loop has nothing left to do, for up to
// limit. A loop still running then fails the test: the pool is closed, which ends every wait for a
// session, and the loop is stopped.
void RunBounded(boost::asio::io_context& loop, Pool& pool, Awaitable<void> test,
                std::chrono::seconds limit = std::chrono::seconds(120)) {
  std::future<void> done = boost::asio::co_spawn(loop, std::move(test), boost::asio::use_future);
  std::promise<void> ran;
  std::future<void> loop_ended = ran.get_future();
  std::thread runner([&] {
    loop.run();
    ran.set_value();
  });
  if (loop_ended.wait_for(limit) != std::future_status::ready) {
    ADD_FAILURE() << "the test's event loop did not finish in time";
    pool.Close();
    loop.stop();
  }
  runner.join();
  if (done.wait_for(std::chrono::seconds(0)) == std::future_status::ready) done.get();
}

// How many sessions the server has accepted (the administrator's stays open).
std::string ConnectionsMade(MariaDBServer& server) {
  return *server.Query("SHOW GLOBAL STATUS LIKE 'Connections'")[0][1];
}

// Operations of one event loop that each hold a pooled session until gate lets them go, and
// what they have done so far. Used only on that loop; destroyed before it.
struct Holding {
  explicit Holding(const boost::asio::any_io_executor& loop) : executor(loop), gate(loop) {}

  // Wait on the loop, as Eventually does, until count operations hold their session, or until
  // count have finished.
  Awaitable<bool> UntilHolding(size_t count) {
    const std::function<bool()> condition = [this, count] { return holding == count; };
    co_return co_await Eventually(condition);
  }
  Awaitable<bool> UntilFinished(size_t count) {
    const std::function<bool()> condition = [this, count] { return finished == count; };
    co_return co_await Eventually(condition);
  }

  const boost::asio::any_io_executor executor;
  Gate gate;
  size_t holding = 0, most = 0, finished = 0, failed = 0;
  // The labels of labelled operations, in the order they got their session.
  std::vector<std::string> order;
  // Called by each operation when it is let go, before its session goes back.
  std::function<void()> on_let_go;
};

Awaitable<base::Error> HoldUntilLetGo(Holding& holding, const std::string& label) {
  if (!label.empty()) holding.order.push_back(label);
  holding.most = std::max(holding.most, ++holding.holding);
  co_await holding.gate.Pass();
  --holding.holding;
  if (holding.on_let_go) holding.on_let_go();
  co_return base::Error();
}

Awaitable<void> Hold(Pool& pool, Holding& holding, std::string label) {
  const Pool::AsyncOperation hold = [&](Session&) { return HoldUntilLetGo(holding, label); };
  base::Error error = co_await pool.AsyncRun(hold);
  ++holding.finished;
  if (!error.ok()) ++holding.failed;
}

// Starts count holding operations on holding's loop; they ask for their sessions in order.
void StartHolders(Pool& pool, Holding& holding, size_t count, const std::string& label = "") {
  for (size_t i = 0; i < count; ++i) {
    boost::asio::co_spawn(holding.executor, Hold(pool, holding, label), boost::asio::detached);
  }
}

class LinkStoreTest : public MariaDBTest {
 protected:
  void SetUp() override {
    MariaDBTest::SetUp();
    if (HasFatalFailure()) return;
    base::Result<ConnectionSettings> settings =
        ParseConnectionText(BuildConnectionText(server_->ServiceConfig()));
    ASSERT_TRUE(settings.ok()) << settings.error.message();
    settings_ = settings.value;
    OpenPool(pool_, settings_);
    store_ = std::make_unique<LinkStore>(*pool_);
  }

  // Kills the server sessions with the given ids and waits until they are gone.
  void KillSessions(const std::vector<std::string>& ids) {
    for (const std::string& id : ids) server_->Execute("KILL CONNECTION " + id);
    for (int round = 0; round < 500; ++round) {
      bool remaining = false;
      for (const std::string& id : ids) {
        remaining |=
            !server_->Query("SELECT 1 FROM information_schema.processlist WHERE id = " + id)
                 .empty();
      }
      if (!remaining) return;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    FAIL() << "sessions not gone";
  }

  // Makes count sessions idle in the pool at once and returns their ids.
  std::vector<std::string> MakeIdle(int count) {
    std::vector<std::string> ids;
    const Pool::AsyncOperation hold = [&](Session& session) {
      return HoldNested(*pool_, session, static_cast<size_t>(count), ids);
    };
    EXPECT_TRUE(Await(pool_->AsyncRun(hold)).ok());
    return ids;
  }

  // Runs sql on a pooled session, keeping its first row in row.
  base::Error QueryFirstRow(std::string_view sql, std::optional<Row>& row) {
    const Pool::AsyncOperation query = [&](Session& session) {
      return FirstRowOf(session, sql, row);
    };
    return Await(pool_->AsyncRun(query));
  }

  // Runs sql on a pooled session, reading no rows.
  base::Error Execute(std::string_view sql) {
    const Pool::AsyncOperation execute = [&](Session& session) { return ExecuteOn(session, sql); };
    return Await(pool_->AsyncRun(execute));
  }

  ConnectionSettings settings_;
  std::unique_ptr<Pool> pool_;
  std::unique_ptr<LinkStore> store_;
};

TEST_F(LinkStoreTest, TokenLifecycle) {
  const std::string discord = "123456789012345678";
  ASSERT_TRUE(Await(store_->InsertToken(discord, "Ab3xY9zQ")).ok());

  base::Result<std::string> token = Await(store_->GetTokenByDiscordId(discord));
  ASSERT_TRUE(token.ok()) << token.error.message();
  EXPECT_EQ(token.value, "Ab3xY9zQ");

  base::Result<TokenRow> exact = Await(store_->GetTokenExact("Ab3xY9zQ"));
  ASSERT_TRUE(exact.ok()) << exact.error.message();
  EXPECT_EQ(exact.value.discord_id, discord);
  EXPECT_EQ(exact.value.token, "Ab3xY9zQ");

  base::Result<std::string> owner = Await(store_->GetDiscordIdByToken("Ab3xY9zQ"));
  ASSERT_TRUE(owner.ok()) << owner.error.message();
  EXPECT_EQ(owner.value, discord);

  ASSERT_TRUE(Await(store_->ClearToken("Ab3xY9zQ")).ok());
  EXPECT_EQ(Await(store_->GetTokenByDiscordId(discord)).error.message(),
            "sql: no rows in result set");
}

TEST_F(LinkStoreTest, MissingRowsGiveTheNoRowsErrorAndEmptyResults) {
  const std::string kNoRows = "sql: no rows in result set";
  const auto expect_no_rows = [&](const base::Error& error) {
    EXPECT_EQ(error.kind(), base::Error::Kind::kNotFound);
    EXPECT_EQ(error.message(), kNoRows);
  };
  base::Result<std::string> token = Await(store_->GetTokenByDiscordId("000000000000000000"));
  expect_no_rows(token.error);
  EXPECT_EQ(token.value, "");
  base::Result<TokenRow> exact = Await(store_->GetTokenExact("nothing1"));
  expect_no_rows(exact.error);
  EXPECT_EQ(exact.value.discord_id, "");
  expect_no_rows(Await(store_->GetDiscordIdByToken("nothing1")).error);
  expect_no_rows(Await(store_->GetLink("000000000000000000")).error);
  base::Result<user> found = Await(store_->GetUserByDiscordId("000000000000000000"));
  expect_no_rows(found.error);
  EXPECT_EQ(found.value.Id, 0);
  EXPECT_EQ(found.value.CreatedAt, "");
}

TEST_F(LinkStoreTest, WritesWithoutMatchingRowsSucceed) {
  EXPECT_TRUE(Await(store_->ClearToken("nothing1")).ok());
  EXPECT_TRUE(Await(store_->UpdateLink("000000000000000000", "ABCDE-FGHJ")).ok());
  EXPECT_TRUE(server_->Query("SELECT * FROM users").empty());
}

TEST_F(LinkStoreTest, TokenComparisons) {
  ASSERT_TRUE(Await(store_->InsertToken("111111111111111111", "AbCdEfGh")).ok());
  // The schema's token column compares exactly, apart from trailing spaces.
  EXPECT_FALSE(Await(store_->GetTokenExact("abcdefgh")).ok());
  EXPECT_FALSE(Await(store_->GetDiscordIdByToken("abcdefgh")).ok());
  EXPECT_FALSE(Await(store_->GetTokenExact("AbCdEfGh ")).ok());
  EXPECT_EQ(Await(store_->GetDiscordIdByToken("AbCdEfGh ")).value, "111111111111111111");

  // Under a collation that ignores case only the exact read keeps telling case apart.
  server_->Execute(
      "ALTER TABLE tokens DROP KEY tokens_token, MODIFY token VARCHAR(16) CHARACTER SET utf8mb4 "
      "COLLATE utf8mb4_general_ci NOT NULL");
  EXPECT_EQ(Await(store_->GetTokenExact("abcdefgh")).error.message(), "sql: no rows in result set");
  EXPECT_EQ(Await(store_->GetDiscordIdByToken("abcdefgh")).value, "111111111111111111");
  ASSERT_TRUE(Await(store_->ClearToken("ABCDEFGH")).ok());
  EXPECT_TRUE(server_->Query("SELECT * FROM tokens").empty());
}

TEST_F(LinkStoreTest, FirstRowOnly) {
  server_->Execute("ALTER TABLE tokens DROP KEY tokens_discord_id");
  for (const char* token : {"first111", "second22", "third333"}) {
    ASSERT_TRUE(Await(store_->InsertToken("222222222222222222", token)).ok());
  }
  // The rest of the result is discarded, so the session serves the next statements.
  for (int round = 0; round < 3; ++round) {
    base::Result<std::string> token = Await(store_->GetTokenByDiscordId("222222222222222222"));
    ASSERT_TRUE(token.ok()) << token.error.message();
    EXPECT_EQ(token.value, "first111");
  }
}

// Stores a token row for discord_id issued age_seconds ago by the database's clock.
void StoreTokenAged(MariaDBServer& server, const std::string& discord_id, const std::string& token,
                    int age_seconds) {
  server.Execute("INSERT INTO tokens(discord_id, token, created_at) VALUES ('" + discord_id +
                 "', '" + token + "', UTC_TIMESTAMP(6) - INTERVAL " + std::to_string(age_seconds) +
                 " SECOND)");
}

// The token of discord_id and whether it was issued within the last few seconds, or nothing.
std::optional<std::pair<std::string, bool>> StoredToken(MariaDBServer& server,
                                                        const std::string& discord_id) {
  MariaDBServer::Rows rows = server.Query(
      "SELECT token, created_at > UTC_TIMESTAMP(6) - INTERVAL 5 SECOND FROM tokens WHERE "
      "discord_id = '" +
      discord_id + "'");
  if (rows.empty()) return std::nullopt;
  return std::make_pair(*rows[0][0], *rows[0][1] == "1");
}

TEST_F(LinkStoreTest, IssueTokenKeepsACurrentTokenAndReplacesAnExpiredOne) {
  const std::string kMine = "151515151515151515";
  const std::string kOther = "161616161616161616";
  const std::string kCandidate = "Cand1dat";
  constexpr std::chrono::seconds kLifetime{60};
  struct Stored {
    std::string discord_id, token;
    int age_seconds;
  };
  using Token = std::optional<std::pair<std::string, bool>>;
  struct Case {
    std::string name;
    std::vector<Stored> before;
    std::string error;  // the start of the error, or empty
    std::string answer;
    Token mine, other;  // each ID's token afterwards, and whether it is newly issued
  };
  const Case cases[] = {
      {"no token yet", {}, "", kCandidate, {{kCandidate, true}}, {}},
      {"current token kept", {{kMine, "Current1", 50}}, "", "Current1", {{"Current1", false}}, {}},
      {"expired token replaced",
       {{kMine, "Expired1", 61}},
       "",
       kCandidate,
       {{kCandidate, true}},
       {}},
      {"token a year old replaced",
       {{kMine, "Expired1", 366 * 24 * 3600}},
       "",
       kCandidate,
       {{kCandidate, true}},
       {}},
      {"other IDs' tokens untouched",
       {{kMine, "Expired1", 120}, {kOther, "Expired2", 120}},
       "",
       kCandidate,
       {{kCandidate, true}},
       {{"Expired2", false}}},
      // A candidate equal to a token on file (1 in 63^8 per token): nothing changes.
      {"candidate is another ID's current token",
       {{kOther, kCandidate, 10}},
       "sql: no rows in result set",
       "",
       {},
       {{kCandidate, false}}},
      {"candidate is another ID's expired token, not revived",
       {{kOther, kCandidate, 120}},
       "sql: no rows in result set",
       "",
       {},
       {{kCandidate, false}}},
      {"candidate is another ID's token while mine expired",
       {{kMine, "Expired1", 120}, {kOther, kCandidate, 10}},
       "Error 1062: Duplicate entry 'Cand1dat'",
       "",
       {{"Expired1", false}},
       {{kCandidate, false}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    server_->Execute("DELETE FROM tokens");
    for (const Stored& row : c.before) {
      StoreTokenAged(*server_, row.discord_id, row.token, row.age_seconds);
    }
    base::Result<std::string> issued = Await(store_->IssueToken(kMine, kCandidate, kLifetime));
    if (c.error.empty()) {
      EXPECT_TRUE(issued.ok()) << issued.error.message();
    } else {
      EXPECT_TRUE(issued.error.message().starts_with(c.error)) << issued.error.message();
    }
    EXPECT_EQ(issued.value, c.answer);
    EXPECT_EQ(StoredToken(*server_, kMine), c.mine);
    EXPECT_EQ(StoredToken(*server_, kOther), c.other);
  }
}

TEST_F(LinkStoreTest, SimultaneousIssuesAgreeOnOneToken) {
  constexpr int kWorkers = 8;
  for (int round = 0; round < 20; ++round) {
    SCOPED_TRACE(round);
    const std::string discord = std::to_string(171717171717171700 + round);
    if (round % 2 == 1)
      StoreTokenAged(*server_, discord, "Old" + std::to_string(10000 + round), 90);
    std::vector<std::future<base::Result<std::string>>> issued;
    for (int worker = 0; worker < kWorkers; ++worker) {
      const std::string candidate = "C" + std::to_string(1000000 + round * kWorkers + worker);
      issued.push_back(std::async(std::launch::async, [this, discord, candidate] {
        return Await(store_->IssueToken(discord, candidate, std::chrono::seconds(60)));
      }));
    }
    std::set<std::string> answers;
    for (auto& answer : issued) {
      base::Result<std::string> token = answer.get();
      EXPECT_TRUE(token.ok()) << token.error.message();
      answers.insert(token.value);
    }
    ASSERT_EQ(answers.size(), 1u);
    EXPECT_EQ(StoredToken(*server_, discord)->first, *answers.begin());
    EXPECT_TRUE(answers.begin()->starts_with("C"));
  }
}

TEST_F(LinkStoreTest, ReadsWithALifetimeTellExpiredTokens) {
  const std::string kFresh = "181818181818181818";
  const std::string kStale = "191919191919191919";
  StoreTokenAged(*server_, kFresh, "Fresh001", 10);
  StoreTokenAged(*server_, kStale, "Stale001", 3600);
  struct Case {
    std::string token;
    std::chrono::microseconds lifetime;
    bool expired;
    std::string owner;  // GetDiscordIdByToken's answer; empty for no row
  };
  const Case cases[] = {
      {"Fresh001", std::chrono::seconds(60), false, kFresh},
      {"Stale001", std::chrono::seconds(60), true, ""},
      {"Stale001", std::chrono::hours(2), false, kStale},
      {"Stale001", std::chrono::microseconds(0), false, kStale},
      {"Fresh001", std::chrono::microseconds(1), true, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.token + " " + std::to_string(c.lifetime.count()));
    base::Result<TokenRow> row = Await(store_->GetTokenExact(c.token, c.lifetime));
    ASSERT_TRUE(row.ok()) << row.error.message();
    EXPECT_EQ(row.value.token, c.token);
    EXPECT_EQ(row.value.discord_id, c.token == "Fresh001" ? kFresh : kStale);
    EXPECT_EQ(row.value.expired, c.expired);
    base::Result<std::string> owner = Await(store_->GetDiscordIdByToken(c.token, c.lifetime));
    EXPECT_EQ(owner.value, c.owner);
    EXPECT_EQ(owner.error.message(), c.owner.empty() ? "sql: no rows in result set" : "");
  }
  // The exact read still tells letter case apart, and the other still compares by collation.
  EXPECT_FALSE(Await(store_->GetTokenExact("fresh001", std::chrono::seconds(60))).ok());
  EXPECT_EQ(Await(store_->GetDiscordIdByToken("Fresh001 ", std::chrono::seconds(60))).value,
            kFresh);
}

TEST_F(LinkStoreTest, AgeIsMeasuredTheSameInEveryTimeZone) {
  struct RestoreZone {
    MariaDBServer& server;
    ~RestoreZone() { server.Execute("SET GLOBAL time_zone = 'SYSTEM'"); }
  } restore{*server_};
  for (const char* zone : {"+13:00", "-12:00", "SYSTEM"}) {
    SCOPED_TRACE(zone);
    server_->ResetTables();
    server_->Execute(std::string("SET GLOBAL time_zone = '") + zone + "'");
    // New sessions take the zone as their own.
    std::unique_ptr<Pool> pool;
    LinkStore store(OpenPool(pool, settings_));
    ASSERT_TRUE(
        Await(store.IssueToken("202020202020202020", "Zoned001", std::chrono::minutes(1))).ok());
    EXPECT_FALSE(Await(store.GetTokenExact("Zoned001", std::chrono::minutes(1))).value.expired);
    EXPECT_TRUE(Await(store.GetDiscordIdByToken("Zoned001", std::chrono::minutes(1))).ok());
    StoreTokenAged(*server_, "212121212121212121", "Zoned002", 120);
    EXPECT_TRUE(Await(store.GetTokenExact("Zoned002", std::chrono::minutes(1))).value.expired);
    EXPECT_EQ(
        Await(store.IssueToken("212121212121212121", "Zoned003", std::chrono::minutes(1))).value,
        "Zoned003");
  }
}

TEST_F(LinkStoreTest, WithoutALifetimeTheTokenStatementsNeedNoCreationTime) {
  server_->Execute("ALTER TABLE tokens DROP COLUMN created_at");
  ASSERT_TRUE(Await(store_->InsertToken("222222222222222222", "NoTime01")).ok());
  EXPECT_EQ(Await(store_->GetTokenByDiscordId("222222222222222222")).value, "NoTime01");
  EXPECT_TRUE(Await(store_->GetTokenExact("NoTime01")).ok());
  EXPECT_TRUE(Await(store_->GetDiscordIdByToken("NoTime01")).ok());
  // With a lifetime, a table that was never upgraded shows in the error.
  const std::string kUnknown = "Error 1054: Unknown column 'created_at'";
  EXPECT_TRUE(Await(store_->GetTokenExact("NoTime01", std::chrono::minutes(1)))
                  .error.message()
                  .starts_with(kUnknown));
  EXPECT_TRUE(Await(store_->GetDiscordIdByToken("NoTime01", std::chrono::minutes(1)))
                  .error.message()
                  .starts_with(kUnknown));
  EXPECT_TRUE(Await(store_->IssueToken("222222222222222222", "NoTime02", std::chrono::minutes(1)))
                  .error.message()
                  .starts_with(kUnknown));
}

TEST_F(LinkStoreTest, LinkLifecycle) {
  const std::string discord = "333333333333333333";
  ASSERT_TRUE(Await(store_->InsertLink(discord, "ABCDE-FGHJ")).ok());

  base::Result<LinkRow> link = Await(store_->GetLink(discord));
  ASSERT_TRUE(link.ok()) << link.error.message();
  EXPECT_EQ(link.value.discord_id, discord);
  EXPECT_EQ(link.value.friend_code, "ABCDE-FGHJ");

  ASSERT_TRUE(Await(store_->UpdateLink(discord, "KLMNP-QRST")).ok());
  EXPECT_EQ(Await(store_->GetLink(discord)).value.friend_code, "KLMNP-QRST");

  server_->Execute("UPDATE users SET created_at = '2023-04-05 06:07:08'");
  base::Result<user> found = Await(store_->GetUserByDiscordId(discord));
  ASSERT_TRUE(found.ok()) << found.error.message();
  EXPECT_EQ(std::to_string(found.value.Id), server_->Query("SELECT id FROM users")[0][0]);
  EXPECT_EQ(found.value.CreatedAt, "2023-04-05T06:07:08Z");
  EXPECT_EQ(found.value.DiscordId, discord);
  EXPECT_EQ(found.value.FriendCode, "KLMNP-QRST");
}

TEST_F(LinkStoreTest, NewRowsGetIdAndCreationTime) {
  ASSERT_TRUE(Await(store_->InsertLink("444444444444444444", "ABCDE-FGHJ")).ok());
  base::Result<user> found = Await(store_->GetUserByDiscordId("444444444444444444"));
  ASSERT_TRUE(found.ok()) << found.error.message();
  EXPECT_GT(found.value.Id, 0);
  EXPECT_EQ(found.value.CreatedAt.size(), std::string("2023-04-05T06:07:08Z").size());
  EXPECT_EQ(found.value.CreatedAt.back(), 'Z');
}

TEST_F(LinkStoreTest, ParametersAreNeverPartOfTheStatement) {
  const std::string hostile = "1' OR '1'='1";
  ASSERT_TRUE(Await(store_->InsertLink("555555555555555555", "ABCDE-FGHJ")).ok());
  EXPECT_EQ(Await(store_->GetLink(hostile)).error.message(), "sql: no rows in result set");
  ASSERT_TRUE(Await(store_->UpdateLink(hostile, "x', friend_code = 'y")).ok());
  EXPECT_EQ(Await(store_->GetLink("555555555555555555")).value.friend_code, "ABCDE-FGHJ");

  const std::string bytes = std::string("\xc3\xa9\xf0\x9f\x98\x80\\\"'\t", 11);
  ASSERT_TRUE(Await(store_->InsertLink(bytes, "\\%_?")).ok());
  base::Result<LinkRow> stored = Await(store_->GetLink(bytes));
  ASSERT_TRUE(stored.ok()) << stored.error.message();
  EXPECT_EQ(stored.value.discord_id, bytes);
  EXPECT_EQ(stored.value.friend_code, "\\%_?");
}

TEST_F(LinkStoreTest, ServerErrorsCarryNumberAndMessage) {
  ASSERT_TRUE(Await(store_->InsertToken("666666666666666666", "dupdupdu")).ok());
  base::Error duplicate = Await(store_->InsertToken("777777777777777777", "dupdupdu"));
  EXPECT_EQ(duplicate.message(), "Error 1062: Duplicate entry 'dupdupdu' for key 'tokens_token'");

  server_->Execute("DROP TABLE users");
  EXPECT_EQ(Await(store_->GetLink("1")).error.message(),
            "Error 1146: Table 'friendlink.users' doesn't exist");
  // A failed statement leaves the pool usable.
  EXPECT_TRUE(Await(store_->GetTokenByDiscordId("666666666666666666")).ok());
}

TEST_F(LinkStoreTest, CreationTimeForms) {
  struct Case {
    std::string column_type;
    std::string stored;
    std::string text;
  };
  const Case cases[] = {
      {"DATETIME", "2023-04-05 06:07:08", "2023-04-05T06:07:08Z"},
      {"DATETIME(6)", "2023-04-05 06:07:08.250000", "2023-04-05T06:07:08.25Z"},
      {"DATETIME(6)", "2023-04-05 06:07:08.000001", "2023-04-05T06:07:08.000001Z"},
      {"DATETIME(3)", "2023-04-05 06:07:08.000", "2023-04-05T06:07:08Z"},
      {"DATE", "2023-04-05", "2023-04-05T00:00:00Z"},
      {"TIMESTAMP", "2023-04-05 06:07:08", "2023-04-05T06:07:08Z"},
      {"DATETIME", "0000-00-00 00:00:00", "0001-01-01T00:00:00Z"},
      {"DATE", "0000-00-00", "0001-01-01T00:00:00Z"},
      {"VARCHAR(40)", "created in spring", "created in spring"},
      {"BIGINT", "-42", "-42"},
      {"BIGINT UNSIGNED", "18446744073709551615", "18446744073709551615"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.column_type + " " + c.stored);
    server_->Execute(
        "SET SESSION sql_mode = ''; TRUNCATE users; ALTER TABLE users MODIFY "
        "created_at " +
        c.column_type + " NULL");
    server_->Execute("INSERT INTO users(created_at, discord_id, friend_code) VALUES ('" + c.stored +
                     "', '888888888888888888', 'ABCDE-FGHJ')");
    base::Result<user> found = Await(store_->GetUserByDiscordId("888888888888888888"));
    ASSERT_TRUE(found.ok()) << found.error.message();
    EXPECT_EQ(found.value.CreatedAt, c.text);
  }
}

TEST_F(LinkStoreTest, TextParseTimeOffReadsTheServersText) {
  server_->Execute(
      "INSERT INTO users(created_at, discord_id, friend_code) VALUES ('2023-04-05 06:07:08', "
      "'999999999999999999', 'ABCDE-FGHJ')");
  ConnectionSettings plain = settings_;
  plain.parse_time = false;
  std::unique_ptr<Pool> pool;
  base::Result<user> found =
      Await(LinkStore(OpenPool(pool, plain)).GetUserByDiscordId("999999999999999999"));
  ASSERT_TRUE(found.ok()) << found.error.message();
  EXPECT_EQ(found.value.CreatedAt, "2023-04-05 06:07:08");
}

TEST_F(LinkStoreTest, NullColumnsAreScanErrors) {
  server_->Execute(
      "ALTER TABLE users MODIFY created_at DATETIME NULL, MODIFY friend_code VARCHAR(16) NULL");
  server_->Execute(
      "INSERT INTO users(id, created_at, discord_id, friend_code) VALUES "
      "(7, NULL, '121212121212121212', 'ABCDE-FGHJ'), "
      "(8, '2023-04-05 06:07:08', '131313131313131313', NULL)");

  base::Result<user> no_time = Await(store_->GetUserByDiscordId("121212121212121212"));
  EXPECT_EQ(no_time.error.message(),
            "sql: Scan error on column index 1, name \"created_at\": converting NULL to string is "
            "unsupported");
  EXPECT_EQ(no_time.value.Id, 7);
  EXPECT_EQ(no_time.value.CreatedAt, "");
  EXPECT_EQ(no_time.value.DiscordId, "");
  EXPECT_EQ(no_time.value.FriendCode, "");

  base::Result<LinkRow> no_code = Await(store_->GetLink("131313131313131313"));
  EXPECT_EQ(no_code.error.message(),
            "sql: Scan error on column index 1, name \"friend_code\": converting NULL to string "
            "is unsupported");
  EXPECT_EQ(no_code.value.discord_id, "131313131313131313");
  EXPECT_EQ(no_code.value.friend_code, "");
}

TEST_F(LinkStoreTest, IdConversions) {
  struct Case {
    std::string column_type;
    std::string stored;  // SQL literal
    int64_t id;
    std::string error;
  };
  const Case cases[] = {
      {"BIGINT NULL", "-5", -5, ""},
      {"VARCHAR(30) NULL", "'+42'", 42, ""},
      {"VARCHAR(30) NULL", "'4x'", 0,
       "sql: Scan error on column index 0, name \"id\": converting \"4x\" to int: invalid syntax"},
      {"BIGINT UNSIGNED NULL", "18446744073709551615", 0,
       "sql: Scan error on column index 0, name \"id\": converting 18446744073709551615 to int: "
       "value out of range"},
      {"BIGINT NULL", "NULL", 0,
       "sql: Scan error on column index 0, name \"id\": converting NULL to int is unsupported"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.column_type + " " + c.stored);
    server_->Execute("DROP TABLE users; CREATE TABLE users (id " + c.column_type +
                     ", created_at DATETIME, discord_id VARCHAR(32), friend_code VARCHAR(16))");
    server_->Execute("INSERT INTO users VALUES (" + c.stored +
                     ", '2023-04-05 06:07:08', '141414141414141414', 'ABCDE-FGHJ')");
    base::Result<user> found = Await(store_->GetUserByDiscordId("141414141414141414"));
    EXPECT_EQ(found.error.message(), c.error);
    EXPECT_EQ(found.value.Id, c.id);
    EXPECT_EQ(found.value.CreatedAt, c.error.empty() ? "2023-04-05T06:07:08Z" : "");
  }
}

// Looks ids up with one batch and one by one; both must give each ID the same record and error.
// Returns the Discord IDs of the records found, for the caller to check what the table held.
std::vector<std::string> ExpectBatchGivesSingleResults(LinkStore& store,
                                                       const std::vector<std::string>& ids) {
  const std::vector<std::string_view> views(ids.begin(), ids.end());
  base::Result<std::vector<base::Result<user>>> batch = Await(store.GetUsersByDiscordIds(views));
  EXPECT_TRUE(batch.ok()) << batch.error.message();
  EXPECT_EQ(batch.value.size(), ids.size());
  std::vector<std::string> found;
  for (size_t i = 0; i < ids.size() && i < batch.value.size(); ++i) {
    SCOPED_TRACE("element " + std::to_string(i));
    base::Result<user> single = Await(store.GetUserByDiscordId(ids[i]));
    const base::Result<user>& batched = batch.value[i];
    EXPECT_EQ(batched.error.message(), single.error.message());
    EXPECT_EQ(batched.error.kind(), single.error.kind());
    EXPECT_EQ(batched.value.Id, single.value.Id);
    EXPECT_EQ(batched.value.CreatedAt, single.value.CreatedAt);
    EXPECT_EQ(batched.value.DiscordId, single.value.DiscordId);
    EXPECT_EQ(batched.value.FriendCode, single.value.FriendCode);
    found.push_back(batched.value.DiscordId);
  }
  return found;
}

TEST_F(LinkStoreTest, BatchLookupGivesWhatSingleLookupsGive) {
  struct Variant {
    std::string name;
    std::string change;  // SQL run on the stored rows
  };
  const Variant kVariants[] = {
      {"schema as it is", ""},
      {"binary collation", "ALTER TABLE users MODIFY discord_id VARCHAR(32) COLLATE utf8mb4_bin"},
      {"a second link for an ID, indexed",
       "ALTER TABLE users DROP KEY users_discord_id, ADD KEY (discord_id); "
       "INSERT INTO users(id, created_at, discord_id, friend_code) VALUES "
       "(2, '2020-01-01 00:00:00', 'ABC', 'SECND-LINK'), (90, '2020-01-01', 'abc', 'THIRD-LINK')"},
      {"a second link for an ID, no index",
       "ALTER TABLE users DROP KEY users_discord_id; "
       "INSERT INTO users(id, created_at, discord_id, friend_code) VALUES "
       "(2, '2020-01-01 00:00:00', 'ABC', 'SECND-LINK'), (90, '2020-01-01', 'abc', 'THIRD-LINK')"},
  };
  struct Case {
    std::string name;
    std::vector<std::string> ids;
    // The Discord ID of each record found under the schema as it is; empty where none is.
    std::vector<std::string> found;
  };
  const std::string kFound = "111111111111111111";
  const Case kCases[] = {
      {"found", {kFound}, {kFound}},
      {"missing", {"000000000000000000"}, {""}},
      {"other letter case", {"ABC", "Abc", "\xc3\x89"}, {"abc", "abc", "\xc3\xa9"}},
      {"trailing and leading spaces", {"x ", "x   ", " x"}, {"x", "x", ""}},
      {"duplicates",
       {kFound, "0", kFound, "abc", "ABC", "0"},
       {kFound, "", kFound, "abc", "abc", ""}},
      {"empty ID and spaces", {"", " "}, {"", ""}},
      {"NULL created_at keeps only the id", {"121212121212121212"}, {""}},
      {"NULL friend_code", {"131313131313131313"}, {"131313131313131313"}},
      {"bytes that are no UTF-8, NUL",
       {"\xff", "\xc3", std::string("a\0b", 3), "a"},
       {"", "", std::string("a\0b", 3), ""}},
      {"long IDs", {kFound + std::string(70000, ' '), std::string(70000, 'x')}, {kFound, ""}},
      {"mixed",
       {"131313131313131313", "missing", "121212121212121212", kFound, "ABC"},
       {"131313131313131313", "", "", kFound, "abc"}},
  };
  for (const Variant& v : kVariants) {
    SCOPED_TRACE(v.name);
    server_->ResetTables();
    server_->Execute(
        "SET NAMES utf8mb4; ALTER TABLE users MODIFY created_at DATETIME NULL, MODIFY friend_code "
        "VARCHAR(16) NULL; INSERT INTO users(id, created_at, discord_id, friend_code) VALUES "
        "(5, '2023-04-05 06:07:08', '111111111111111111', 'AAAAA-BBBB'), "
        "(6, '2023-04-05 06:07:08.25', 'abc', 'CCCCC-DDDD'), "
        "(7, NULL, '121212121212121212', 'EEEEE-FFFF'), "
        "(8, '2023-04-05', '131313131313131313', NULL), "
        "(9, '2023-04-05 06:07:08', 'x', 'GGGGG-HHHH'), "
        "(10, '2023-04-05 06:07:08', '', 'JJJJJ-KKKK'), "
        "(11, '2023-04-05 06:07:08', 'a\\0b', 'LLLLL-MMMM'), "
        "(12, '2023-04-05 06:07:08', '\xc3\xa9', 'NNNNN-PPPP')");
    if (!v.change.empty()) server_->Execute(v.change);
    for (const Case& c : kCases) {
      SCOPED_TRACE(c.name);
      std::vector<std::string> found = ExpectBatchGivesSingleResults(*store_, c.ids);
      if (v.change.empty()) {
        EXPECT_EQ(found, c.found);
      }
    }
  }
}

TEST_F(LinkStoreTest, BatchLookupInEverySizeClass) {
  // Distinct IDs stored in one order and asked for in the other; every third one has no link,
  // among them the first and the last of the longest batch.
  std::vector<std::string> ids;
  std::string rows;
  for (int i = 0; i < static_cast<int>(LinkStore::kMaxBatch); ++i) {
    ids.push_back(std::to_string(200000000000000000 + (999 - i)));
    if (i % 3 == 0) continue;
    rows += std::string(rows.empty() ? "" : ", ") + "('" + ids.back() + "', 'F" +
            std::to_string(i) + "')";
  }
  server_->Execute("INSERT INTO users(discord_id, friend_code) VALUES " + rows);
  for (size_t size : {1, 2, 9, 10, 11, 99, 100, 101, 999, 1000}) {
    SCOPED_TRACE(size);
    ExpectBatchGivesSingleResults(*store_,
                                  std::vector<std::string>(ids.begin(), ids.begin() + size));
  }

  ids.push_back("1");
  const std::vector<std::string_view> too_many(ids.begin(), ids.end());
  base::Result<std::vector<base::Result<user>>> refused =
      Await(store_->GetUsersByDiscordIds(too_many));
  EXPECT_EQ(refused.error.message(), "sql: a batch holds at most 1000 Discord IDs, not 1001");
  EXPECT_TRUE(refused.value.empty());

  base::Result<std::vector<base::Result<user>>> none = Await(store_->GetUsersByDiscordIds({}));
  EXPECT_TRUE(none.ok()) << none.error.message();
  EXPECT_TRUE(none.value.empty());
}

TEST_F(LinkStoreTest, FailedBatchStatement) {
  server_->Execute("DROP TABLE users");
  const std::vector<std::string_view> ids = {"1", "2"};
  base::Result<std::vector<base::Result<user>>> batch = Await(store_->GetUsersByDiscordIds(ids));
  EXPECT_EQ(batch.error.message(), "Error 1146: Table 'friendlink.users' doesn't exist");
  EXPECT_TRUE(batch.value.empty());
}

TEST_F(LinkStoreTest, SessionSettings) {
  std::vector<std::string> values;
  std::optional<Row> row;
  base::Error error = QueryFirstRow(
      "SELECT @@character_set_client, @@character_set_connection, @@collation_connection, "
      "DATABASE(), CURRENT_USER()",
      row);
  ASSERT_TRUE(error.ok()) << error.message();
  for (const Column& column : *row) values.push_back(std::get<std::string>(column.value));
  EXPECT_EQ(values, (std::vector<std::string>{"utf8mb4", "utf8mb4", "utf8mb4_general_ci",
                                              "friendlink", "friendlink@%"}));

  base::Error several = Execute("DELETE FROM tokens; DELETE FROM users");
  EXPECT_TRUE(several.message().starts_with("Error 1064: ")) << several.message();
}

TEST_F(LinkStoreTest, PingErrors) {
  struct Case {
    std::string name;
    void (*change)(ConnectionSettings&);
    std::string error_start;
  };
  const Case cases[] = {
      {"wrong password", [](ConnectionSettings& s) { s.password = "wrong"; },
       "Error 1045: Access denied for user 'friendlink'@'127.0.0.1'"},
      {"empty user", [](ConnectionSettings& s) { s.user = ""; },
       "empty MySQL user name: the client library would sign in as the operating-system user"},
      {"unknown database", [](ConnectionSettings& s) { s.database = "absent"; },
       "Error 1044: Access denied for user 'friendlink'@'%' to database 'absent'"},
      {"nothing listening", [](ConnectionSettings& s) { s.port = MariaDBServer::FreePort(); },
       "Can't connect to server on '127.0.0.1'"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ConnectionSettings settings = settings_;
    c.change(settings);
    std::unique_ptr<Pool> pool;
    base::Error error = Await(OpenPool(pool, settings).AsyncPing());
    EXPECT_TRUE(error.message().starts_with(c.error_start)) << error.message();
  }
  EXPECT_TRUE(Await(pool_->AsyncPing()).ok());
}

TEST_F(LinkStoreTest, RefusesOtherAuthenticationMethods) {
  server_->Execute("INSTALL SONAME 'auth_ed25519'");
  server_->Execute("CREATE USER 'edauth'@'%' IDENTIFIED VIA ed25519 USING PASSWORD('pw')");
  ConnectionSettings settings = settings_;
  settings.user = "edauth";
  settings.password = "pw";
  std::unique_ptr<Pool> pool;
  base::Error error = Await(OpenPool(pool, settings).AsyncPing());
  EXPECT_FALSE(error.ok());
  EXPECT_NE(error.message().find("restricted_auth"), std::string::npos) << error.message();
  server_->Execute("DROP USER 'edauth'@'%'");
}

TEST_F(LinkStoreTest, KilledIdleConnectionsAreReplacedTransparently) {
  for (int idle : {1, 2, 3}) {
    SCOPED_TRACE(idle);
    std::vector<std::string> ids = MakeIdle(idle);
    ASSERT_EQ(ids.size(), static_cast<size_t>(idle));
    KillSessions(ids);
    ASSERT_TRUE(
        Await(store_->InsertToken("151515151515151515", "killed" + std::to_string(idle))).ok());
    EXPECT_EQ(Await(store_->GetTokenByDiscordId("151515151515151515")).value,
              "killed" + std::to_string(idle));
    ASSERT_TRUE(Await(store_->ClearToken("killed" + std::to_string(idle))).ok());
  }
}

TEST_F(LinkStoreTest, NoRepeatOnceTheStatementRan) {
  // Without unique keys a repeated run would show as a second row.
  server_->Execute("ALTER TABLE tokens DROP KEY tokens_token, DROP KEY tokens_discord_id");
  server_->Execute(
      "CREATE PROCEDURE insert_then_die() BEGIN "
      "INSERT INTO tokens(discord_id, token) VALUES ('161616161616161616', 'onlyonce'); "
      "KILL CONNECTION_ID(); END");
  base::Error error = Execute("CALL insert_then_die()");
  EXPECT_FALSE(error.ok());
  EXPECT_EQ(server_->Query("SELECT COUNT(*) FROM tokens")[0][0], "1");
  server_->Execute("DROP PROCEDURE insert_then_die");
  // The dead session was dropped.
  EXPECT_TRUE(Await(store_->GetTokenExact("onlyonce")).ok());
}

TEST_F(LinkStoreTest, ServerDownAndBack) {
  ASSERT_TRUE(Await(store_->InsertToken("171717171717171717", "survives")).ok());
  server_->Kill();
  base::Error down = Await(store_->InsertToken("181818181818181818", "whiledwn"));
  EXPECT_FALSE(down.ok());
  EXPECT_FALSE(down.message().starts_with("Error ")) << down.message();
  EXPECT_FALSE(Await(store_->GetTokenExact("survives")).ok());

  server_->Restart();
  base::Result<TokenRow> back = Await(store_->GetTokenExact("survives"));
  ASSERT_TRUE(back.ok()) << back.error.message();
  EXPECT_EQ(back.value.discord_id, "171717171717171717");
}

// Holds session for a statement that sleeps a while, counting in in_use the operations doing
// so, and in most the most at once.
Awaitable<base::Error> SleepCounted(Session& session, std::atomic<int>& in_use,
                                    std::atomic<int>& most) {
  int now = ++in_use;
  for (int seen = most; now > seen && !most.compare_exchange_weak(seen, now);) {
  }
  std::optional<Row> row;
  base::Error error = co_await FirstRowOf(session, "SELECT SLEEP(0.05)", row);
  --in_use;
  co_return error;
}

Awaitable<void> RunSleepCounted(Pool& pool, std::atomic<int>& in_use, std::atomic<int>& most,
                                std::atomic<int>& failures) {
  const Pool::AsyncOperation sleep = [&](Session& session) {
    return SleepCounted(session, in_use, most);
  };
  base::Error error = co_await pool.AsyncRun(sleep);
  if (!error.ok()) ++failures;
}

TEST_F(LinkStoreTest, ConcurrentWorkersBeyondTheLimitWaitTheirTurn) {
  // Twice as many workers as the pool may open, spread over event loops on several threads, each
  // holding its session a while: none may fail for want of a session, and no more than the
  // limit may be in use at once.
  constexpr int kLoops = 4;
  constexpr int kWorkersPerLoop = 2 * Pool::kMaxOpen / kLoops;
  std::atomic<int> in_use = 0, most_in_use = 0, failures = 0;
  std::vector<std::thread> threads;
  for (int t = 0; t < kLoops; ++t) {
    threads.emplace_back([&] {
      boost::asio::io_context loop(1);
      for (int worker = 0; worker < kWorkersPerLoop; ++worker) {
        boost::asio::co_spawn(loop, RunSleepCounted(*pool_, in_use, most_in_use, failures),
                              boost::asio::detached);
      }
      loop.run();
    });
  }
  for (std::thread& thread : threads) thread.join();
  EXPECT_EQ(failures.load(), 0);
  EXPECT_LE(most_in_use.load(), static_cast<int>(Pool::kMaxOpen));
  EXPECT_GT(most_in_use.load(), 1);
}

TEST_F(LinkStoreTest, ConcurrentOperations) {
  constexpr int kThreads = 8;
  constexpr int kRounds = 40;
  std::atomic<int> failures = 0;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int round = 0; round < kRounds; ++round) {
        std::string discord = std::to_string(100000000000000000 + t * 1000 + round);
        std::string token = "t" + std::to_string(t * 1000 + round);
        if (!Await(store_->InsertToken(discord, token)).ok()) ++failures;
        if (Await(store_->GetDiscordIdByToken(token)).value != discord) ++failures;
      }
    });
  }
  for (std::thread& thread : threads) thread.join();
  EXPECT_EQ(failures.load(), 0);
  EXPECT_EQ(server_->Query("SELECT COUNT(*) FROM tokens")[0][0],
            std::to_string(kThreads * kRounds));
}

// Waits in the server until the lock "gate" is free, and passes it on.
Awaitable<base::Error> PassGate(Session& session) {
  base::Result<std::optional<Row>> row =
      co_await session.AsyncQueryFirstRow("SELECT GET_LOCK('gate', 30), RELEASE_LOCK('gate')", {});
  co_return row.error;
}

Awaitable<void> RunPassGate(Pool& pool, base::Error& error) {
  const Pool::AsyncOperation operation = PassGate;
  error = co_await pool.AsyncRun(operation);
}

TEST_F(LinkStoreTest, OperationsOnOneEventLoopWaitAtOnce) {
  // Both operations wait in the server for a lock held here. With one thread running their event
  // loop, both can be seen waiting only if neither blocks the loop while it waits.
  server_->Execute("DO GET_LOCK('gate', 0)");
  boost::asio::io_context loop(1);
  base::Error first = base::Error::Failure("not run"), second = base::Error::Failure("not run");
  boost::asio::co_spawn(loop, RunPassGate(*pool_, first), boost::asio::detached);
  boost::asio::co_spawn(loop, RunPassGate(*pool_, second), boost::asio::detached);
  std::thread runner([&] { loop.run(); });
  std::string waiting;
  for (int round = 0; round < 500 && waiting != "2"; ++round) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
    waiting = *server_->Query(
        "SELECT COUNT(*) FROM information_schema.processlist WHERE state = 'User lock'")[0][0];
  }
  EXPECT_EQ(waiting, "2");
  server_->Execute("DO RELEASE_LOCK('gate')");
  runner.join();
  EXPECT_TRUE(first.ok()) << first.message();
  EXPECT_TRUE(second.ok()) << second.message();
}

TEST_F(LinkStoreTest, ClosedPool) {
  ASSERT_TRUE(Await(pool_->AsyncPing()).ok());
  pool_->Close();
  EXPECT_EQ(Await(store_->GetLink("1")).error.message(), "sql: database is closed");
}

// Deleting a link, and the pool's bounded ping.

class DeleteAndBoundedPingTest : public LinkStoreTest {
 protected:
  static constexpr const char* kBystander = "999999999999999999";

  // The friend codes and the tokens stored for discord_id, comma-separated.
  std::pair<std::string, std::string> RowsOf(const std::string& discord_id) {
    auto joined = [](const MariaDBServer::Rows& rows) {
      std::string text;
      for (const auto& row : rows) text += (text.empty() ? "" : ",") + row[0].value_or("NULL");
      return text;
    };
    return {
        joined(server_->Query("SELECT friend_code FROM users WHERE discord_id = '" + discord_id +
                              "'")),
        joined(server_->Query("SELECT token FROM tokens WHERE discord_id = '" + discord_id + "'"))};
  }

  // The bounded ping on a thread of its own. A ping that has not returned well after its limit
  // fails the test, and unblock is called so that the ping can end.
  base::Error BoundedPing(std::chrono::milliseconds limit, const std::function<void()>& unblock) {
    std::future<base::Error> ping =
        std::async(std::launch::async, [&] { return Await(pool_->AsyncPing(limit)); });
    if (ping.wait_for(limit + std::chrono::seconds(5)) != std::future_status::ready) {
      ADD_FAILURE() << "the ping did not return within its limit";
      unblock();
    }
    return ping.get();
  }

  std::string ConnectionsMade() { return service::ConnectionsMade(*server_); }
};

TEST_F(DeleteAndBoundedPingTest, DeleteLinkByDiscordId) {
  struct Case {
    std::string name;
    bool link;
    bool token;
    bool deleted;
  };
  const Case cases[] = {
      {"link and token", true, true, true},
      {"link only", true, false, true},
      {"token only", false, true, false},
      {"neither", false, false, false},
  };
  server_->Execute(std::string("INSERT INTO users(discord_id, friend_code) VALUES ('") +
                   kBystander + "', 'AJJJS-ABAA')");
  server_->Execute(std::string("INSERT INTO tokens(discord_id, token) VALUES ('") + kBystander +
                   "', 'Bystand1')");
  int number = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string discord = "12345678901234567" + std::to_string(number++);
    if (c.link) {
      server_->Execute("INSERT INTO users(discord_id, friend_code) VALUES ('" + discord +
                       "', 'AJJJS-ABAB')");
    }
    if (c.token) {
      server_->Execute("INSERT INTO tokens(discord_id, token) VALUES ('" + discord + "', 'tok" +
                       std::to_string(number) + "')");
    }
    base::Result<std::optional<std::string>> deleted =
        Await(store_->DeleteLinkByDiscordId(discord));
    ASSERT_TRUE(deleted.ok()) << deleted.error.message();
    EXPECT_EQ(deleted.value, c.deleted ? std::optional<std::string>("AJJJS-ABAB") : std::nullopt);
    EXPECT_EQ(RowsOf(discord), std::make_pair(std::string(), std::string()));
    base::Result<std::optional<std::string>> again = Await(store_->DeleteLinkByDiscordId(discord));
    EXPECT_TRUE(again.ok() && !again.value);
  }
  // A condition in the Discord ID is data.
  base::Result<std::optional<std::string>> injected =
      Await(store_->DeleteLinkByDiscordId("' OR '1'='1"));
  EXPECT_TRUE(injected.ok() && !injected.value);
  EXPECT_EQ(RowsOf(kBystander), std::make_pair(std::string("AJJJS-ABAA"), std::string("Bystand1")));
}

TEST_F(DeleteAndBoundedPingTest, BoundedPingUsesThePooledSession) {
  const std::vector<std::string> idle = MakeIdle(1);
  const std::string before = ConnectionsMade();
  for (int round = 0; round < 5; ++round) {
    base::Error error = Await(pool_->AsyncPing(std::chrono::seconds(2)));
    ASSERT_TRUE(error.ok()) << error.message();
  }
  EXPECT_EQ(ConnectionsMade(), before);
  EXPECT_EQ(MakeIdle(1), idle);
}

TEST_F(DeleteAndBoundedPingTest, BoundedPingOfAStoppedServer) {
  ASSERT_TRUE(Await(pool_->AsyncPing()).ok());
  server_->Pause();
  auto resume = [&] { server_->Continue(); };
  // The first ping waits on the idle session, which it then drops; the second on the
  // session it has to open.
  base::Error on_idle = BoundedPing(std::chrono::milliseconds(500), resume);
  EXPECT_EQ(on_idle.message(), "sql: no answer from the server within the time limit");
  EXPECT_EQ(on_idle.kind(), base::Error::Kind::kUnavailable);
  base::Error on_new = BoundedPing(std::chrono::milliseconds(500), resume);
  EXPECT_FALSE(on_new.ok());
  server_->Continue();

  base::Error back = Await(pool_->AsyncPing(std::chrono::seconds(2)));
  EXPECT_TRUE(back.ok()) << back.message();
  EXPECT_TRUE(Await(store_->InsertToken("191919191919191919", "continue")).ok());
}

TEST_F(DeleteAndBoundedPingTest, ConnectionOpenedByABoundedPingIsNotKept) {
  // With no idle session the ping opens one, limited to one second on each wait.
  base::Error pinged = Await(pool_->AsyncPing(std::chrono::seconds(1)));
  ASSERT_TRUE(pinged.ok()) << pinged.message();
  // A statement that takes longer still succeeds, as it runs on a session without limits.
  std::optional<Row> row;
  base::Error slow = QueryFirstRow("SELECT SLEEP(1.5)", row);
  EXPECT_TRUE(slow.ok()) << slow.message();
}

// Every session of the pool lent to operations on one event loop, which the test lets go.

Awaitable<void> BoundedPingAtTheLimit(Pool& pool, MariaDBServer& server, Holding& holders) {
  StartHolders(pool, holders, Pool::kMaxOpen);
  const bool lent = co_await holders.UntilHolding(Pool::kMaxOpen);
  EXPECT_TRUE(lent);
  const std::string before = ConnectionsMade(server);
  const auto start = std::chrono::steady_clock::now();
  base::Error error = co_await pool.AsyncPing(std::chrono::milliseconds(300));
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
  EXPECT_EQ(error.message(), "sql: no free connection within the time limit");
  EXPECT_EQ(error.kind(), base::Error::Kind::kUnavailable);
  EXPECT_EQ(ConnectionsMade(server), before);
  EXPECT_EQ(holders.holding, Pool::kMaxOpen);
  holders.gate.Open();
  const bool finished = co_await holders.UntilFinished(Pool::kMaxOpen);
  EXPECT_TRUE(finished);
}

TEST_F(DeleteAndBoundedPingTest, BoundedPingWaitsForAFreeConnectionOnlyUntilItsLimit) {
  boost::asio::io_context loop(1);
  Holding holders(loop.get_executor());
  RunBounded(loop, *pool_, BoundedPingAtTheLimit(*pool_, *server_, holders));
  EXPECT_EQ(holders.failed, 0u);
  EXPECT_TRUE(Await(pool_->AsyncPing(std::chrono::seconds(2))).ok());
}

Awaitable<void> PingInto(Pool& pool, std::chrono::milliseconds limit,
                         std::optional<base::Error>& result) {
  result = co_await pool.AsyncPing(limit);
}

Awaitable<void> HandOverAtTheDeadline(Pool& pool, MariaDBServer& server, Holding& holders,
                                      Holding& follower, Holding& again) {
  StartHolders(pool, holders, Pool::kMaxOpen);
  const bool lent = co_await holders.UntilHolding(Pool::kMaxOpen);
  EXPECT_TRUE(lent);
  const std::string before = ConnectionsMade(server);

  // The ping queues first, the follower behind it.
  const boost::asio::any_io_executor executor = co_await boost::asio::this_coro::executor;
  std::optional<base::Error> ping;
  boost::asio::co_spawn(executor, PingInto(pool, std::chrono::milliseconds(50), ping),
                        boost::asio::detached);
  follower.gate.Open();
  StartHolders(pool, follower, 1);
  co_await Yield();
  // The loop is kept busy past the ping's deadline, so that the session let go here comes back
  // after the deadline but before the ping has looked at its wait again.
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  holders.gate.Let(1);
  const std::function<bool()> both_done = [&] { return ping && follower.finished == 1; };
  const bool done = co_await Eventually(both_done);
  EXPECT_TRUE(done);
  EXPECT_EQ(ping.value_or(base::Error()).message(),
            "sql: no free connection within the time limit");
  EXPECT_EQ(follower.failed, 0u);
  // The follower got the session that came back, rather than one opened afresh.
  EXPECT_EQ(ConnectionsMade(server), before);

  holders.gate.Open();
  const bool finished = co_await holders.UntilFinished(Pool::kMaxOpen);
  EXPECT_TRUE(finished);
  // Nothing was lost: the pool lends kMaxOpen sessions at once again, all of them kept.
  StartHolders(pool, again, Pool::kMaxOpen);
  const bool lent_again = co_await again.UntilHolding(Pool::kMaxOpen);
  EXPECT_TRUE(lent_again);
  EXPECT_EQ(ConnectionsMade(server), before);
  again.gate.Open();
  const bool finished_again = co_await again.UntilFinished(Pool::kMaxOpen);
  EXPECT_TRUE(finished_again);
}

TEST_F(DeleteAndBoundedPingTest, AConnectionHandedToABoundedPingAtItsDeadlineGoesOn) {
  boost::asio::io_context loop(1);
  Holding holders(loop.get_executor()), follower(loop.get_executor()), again(loop.get_executor());
  RunBounded(loop, *pool_, HandOverAtTheDeadline(*pool_, *server_, holders, follower, again));
  EXPECT_EQ(holders.failed + again.failed, 0u);
}

Awaitable<void> BeyondTheLimitOnOneLoop(Pool& pool, Holding& holders) {
  StartHolders(pool, holders, 2 * Pool::kMaxOpen);
  // The loop runs on while the operations beyond the limit wait: this coroutine sees the others
  // hold every session.
  const bool lent = co_await holders.UntilHolding(Pool::kMaxOpen);
  EXPECT_TRUE(lent);
  co_await Yield();
  EXPECT_EQ(holders.holding, Pool::kMaxOpen);
  holders.gate.Open();
  const bool finished = co_await holders.UntilFinished(2 * Pool::kMaxOpen);
  EXPECT_TRUE(finished);
}

TEST_F(LinkStoreTest, MoreOperationsThanConnectionsOnOneEventLoopAllFinish) {
  boost::asio::io_context loop(1);
  Holding holders(loop.get_executor());
  RunBounded(loop, *pool_, BeyondTheLimitOnOneLoop(*pool_, holders));
  EXPECT_EQ(holders.finished, 2 * Pool::kMaxOpen);
  EXPECT_EQ(holders.failed, 0u);
  EXPECT_EQ(holders.most, Pool::kMaxOpen);
}

constexpr size_t kQueued = 5;

Awaitable<void> ServeInOrderOfArrival(Pool& pool, Holding& holders, Holding& queued) {
  StartHolders(pool, holders, Pool::kMaxOpen);
  const bool lent = co_await holders.UntilHolding(Pool::kMaxOpen);
  EXPECT_TRUE(lent);
  for (size_t i = 0; i < kQueued; ++i) StartHolders(pool, queued, 1, "W" + std::to_string(i));
  co_await Yield();
  // Each holder let go starts a newcomer just before its session goes back, so the newcomer
  // asks while the session is on its way to the first waiter.
  size_t newcomers = 0;
  holders.on_let_go = [&] {
    if (newcomers < kQueued) StartHolders(pool, queued, 1, "N" + std::to_string(newcomers++));
  };
  holders.gate.Let(kQueued);
  const std::function<bool()> served = [&] { return queued.order.size() == kQueued; };
  const bool all_served = co_await Eventually(served);
  EXPECT_TRUE(all_served);
  co_await Yield();
  queued.gate.Open();
  holders.gate.Open();
  const std::function<bool()> finished = [&] {
    return holders.finished == Pool::kMaxOpen && queued.finished == 2 * kQueued;
  };
  const bool all_finished = co_await Eventually(finished);
  EXPECT_TRUE(all_finished);
  holders.on_let_go = nullptr;
}

TEST_F(LinkStoreTest, WaitersGetConnectionsInOrderOfArrival) {
  boost::asio::io_context loop(1);
  Holding holders(loop.get_executor()), queued(loop.get_executor());
  RunBounded(loop, *pool_, ServeInOrderOfArrival(*pool_, holders, queued));
  EXPECT_EQ(queued.order,
            (std::vector<std::string>{"W0", "W1", "W2", "W3", "W4", "N0", "N1", "N2", "N3", "N4"}));
  EXPECT_EQ(holders.failed + queued.failed, 0u);
}

Awaitable<void> DestroyLoopsWithWaiters(Pool& pool, MariaDBServer& server, Holding& holders,
                                        Holding& again) {
  StartHolders(pool, holders, Pool::kMaxOpen);
  const bool lent = co_await holders.UntilHolding(Pool::kMaxOpen);
  EXPECT_TRUE(lent);
  const std::string before = ConnectionsMade(server);
  {
    // Waiters queued on a loop that goes before anything is handed to them.
    boost::asio::io_context doomed(1);
    Holding waiters(doomed.get_executor());
    StartHolders(pool, waiters, kQueued);
    doomed.poll();
  }
  holders.gate.Let(kQueued);
  const bool back = co_await holders.UntilFinished(kQueued);
  EXPECT_TRUE(back);
  StartHolders(pool, holders, kQueued);
  const bool lent_again = co_await holders.UntilHolding(Pool::kMaxOpen);
  EXPECT_TRUE(lent_again);
  {
    // Waiters on a loop that goes after sessions were handed to some of them, before they
    // could run.
    boost::asio::io_context doomed(1);
    Holding waiters(doomed.get_executor());
    StartHolders(pool, waiters, 2 * kQueued);
    doomed.poll();
    holders.gate.Let(kQueued);
    const bool handed = co_await holders.UntilFinished(2 * kQueued);
    EXPECT_TRUE(handed);
  }
  holders.gate.Open();
  const bool finished = co_await holders.UntilFinished(Pool::kMaxOpen + kQueued);
  EXPECT_TRUE(finished);
  // Nothing was lost: the pool lends kMaxOpen sessions at once again, all of them kept.
  StartHolders(pool, again, Pool::kMaxOpen);
  const bool all_lent = co_await again.UntilHolding(Pool::kMaxOpen);
  EXPECT_TRUE(all_lent);
  EXPECT_EQ(ConnectionsMade(server), before);
  again.gate.Open();
  const bool all_finished = co_await again.UntilFinished(Pool::kMaxOpen);
  EXPECT_TRUE(all_finished);
}

TEST_F(DeleteAndBoundedPingTest, EventLoopsDestroyedWithWaitersQueued) {
  boost::asio::io_context loop(1);
  Holding holders(loop.get_executor()), again(loop.get_executor());
  RunBounded(loop, *pool_, DestroyLoopsWithWaiters(*pool_, *server_, holders, again));
  EXPECT_EQ(holders.failed + again.failed, 0u);
}

}  // namespace

}  // namespace service

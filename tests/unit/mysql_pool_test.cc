// The MySQL session pool and its sessions against a real MariaDB server: sign-in and session
// settings, server errors, bound parameters, the retry on dead sessions, the bounded ping, the
// time limit against a stopped server, the queue of operations waiting for a session on one or
// many event loops, and what the pool tells of its sessions and failed runs.
#include "mysql/pool.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <future>
#include <limits>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <variant>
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

#include "tests/unit/await.h"
#include "tests/unit/mariadb_fixture.h"

namespace mysql {

namespace {

constexpr auto kNoThrow = boost::asio::as_tuple(boost::asio::use_awaitable);

// One of the session's queries: AsyncQueryFirstRow or AsyncQueryRows.
using SessionQuery = Awaitable<base::Result<Rows>> (Session::*)(std::string_view,
                                                                std::span<const std::string_view>);

// The rows query gives for sql with parameters bound to its placeholders, if any, as an
// operation on session.
Awaitable<base::Error> RowsOf(Session& session, SessionQuery query, std::string_view sql,
                              Rows& rows, std::span<const std::string_view> parameters = {}) {
  base::Result<Rows> fetched = co_await (session.*query)(sql, parameters);
  rows = std::move(fetched.value);
  co_return fetched.error;
}

// The first row of sql with parameters bound to its placeholders, if any, as an operation on
// session.
Awaitable<base::Error> FirstRowOf(Session& session, std::string_view sql, Rows& row,
                                  std::span<const std::string_view> parameters = {}) {
  return RowsOf(session, &Session::AsyncQueryFirstRow, sql, row, parameters);
}

// Runs sql with parameters bound, reading no rows, as an operation on session.
Awaitable<base::Error> ExecuteOn(Session& session, std::string_view sql,
                                 std::span<const std::string_view> parameters = {}) {
  base::Result<uint64_t> executed = co_await session.AsyncExecute(sql, parameters);
  co_return executed.error;
}

// Notes the id the server gave session in ids and, until count are noted, runs itself again on
// another pooled session while it holds this one.
Awaitable<base::Error> HoldNested(Pool& pool, Session& session, size_t count,
                                  std::vector<std::string>& ids) {
  Rows row;
  base::Error error = co_await FirstRowOf(session, "SELECT CONNECTION_ID()", row);
  if (!error.ok()) co_return error;
  ids.push_back(std::to_string(std::get<uint64_t>(row[0][0].value)));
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

// Checks that the pool lost nothing: it lends kMaxOpen sessions at once again on again's loop,
// none of them opened since the count before was taken, and takes them all back.
Awaitable<void> ExpectAllLentAgain(Pool& pool, MariaDBServer& server, Holding& again,
                                   const std::string& before) {
  StartHolders(pool, again, Pool::kMaxOpen);
  const bool lent = co_await again.UntilHolding(Pool::kMaxOpen);
  EXPECT_TRUE(lent);
  EXPECT_EQ(ConnectionsMade(server), before);
  again.gate.Open();
  const bool finished = co_await again.UntilFinished(Pool::kMaxOpen);
  EXPECT_TRUE(finished);
}

// Statements on the tables of db/schema.sql.
constexpr std::string_view kInsertToken = "INSERT INTO tokens(discord_id, token) VALUES (?, ?)";
constexpr std::string_view kTokenOf = "SELECT token FROM tokens WHERE discord_id = ?";
constexpr std::string_view kOwnerOf = "SELECT discord_id FROM tokens WHERE token = ?";
constexpr std::string_view kInsertLink = "INSERT INTO users(discord_id, friend_code) VALUES (?, ?)";
constexpr std::string_view kLinkOf =
    "SELECT discord_id, friend_code FROM users WHERE discord_id = ?";

// The text columns of row in order, a column of another type as empty text; nothing when there
// is no row.
std::vector<std::string> Texts(Rows& row) {
  std::vector<std::string> texts;
  if (row.empty()) return texts;
  for (const Column& column : row[0]) {
    const std::string* text = std::get_if<std::string>(&column.value);
    texts.push_back(text != nullptr ? *text : "");
  }
  return texts;
}

class PoolTest : public MariaDBTest {
 protected:
  void SetUp() override {
    MariaDBTest::SetUp();
    if (HasFatalFailure()) return;
    settings_ = server_->Settings();
    OpenPool(pool_, settings_);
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

  // Runs sql with parameters on a pooled session through query, keeping what it gives in rows.
  base::Error Query(SessionQuery query, std::string_view sql, Rows& rows,
                    const std::vector<std::string_view>& parameters) {
    const Pool::AsyncOperation operation = [&](Session& session) {
      return RowsOf(session, query, sql, rows, parameters);
    };
    return Await(pool_->AsyncRun(operation));
  }
  // Runs sql with parameters on a pooled session, keeping its first row in row.
  base::Error QueryFirstRow(std::string_view sql, Rows& row,
                            const std::vector<std::string_view>& parameters = {}) {
    return Query(&Session::AsyncQueryFirstRow, sql, row, parameters);
  }
  // Runs sql with parameters on a pooled session, keeping all its rows in rows.
  base::Error QueryRows(std::string_view sql, Rows& rows,
                        const std::vector<std::string_view>& parameters) {
    return Query(&Session::AsyncQueryRows, sql, rows, parameters);
  }

  // Runs sql with parameters on a pooled session, reading no rows.
  base::Error Execute(std::string_view sql, const std::vector<std::string_view>& parameters = {}) {
    const Pool::AsyncOperation execute = [&](Session& session) {
      return ExecuteOn(session, sql, parameters);
    };
    return Await(pool_->AsyncRun(execute));
  }

  ConnectionSettings settings_;
  std::unique_ptr<Pool> pool_;
};

TEST_F(PoolTest, SessionSettings) {
  std::vector<std::string> values;
  Rows row;
  base::Error error = QueryFirstRow(
      "SELECT @@character_set_client, @@character_set_connection, @@collation_connection, "
      "DATABASE(), CURRENT_USER()",
      row);
  ASSERT_TRUE(error.ok()) << error.message();
  for (const Column& column : row[0]) values.push_back(std::get<std::string>(column.value));
  EXPECT_EQ(values, (std::vector<std::string>{"utf8mb4", "utf8mb4", "utf8mb4_general_ci",
                                              "friendlink", "friendlink@%"}));

  base::Error several = Execute("DELETE FROM tokens; DELETE FROM users");
  EXPECT_TRUE(several.message().starts_with("Error 1064: ")) << several.message();
}

TEST_F(PoolTest, PingErrors) {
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

TEST_F(PoolTest, RefusesOtherAuthenticationMethods) {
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

TEST_F(PoolTest, ParametersAreNeverPartOfTheStatement) {
  const std::string hostile = "1' OR '1'='1";
  ASSERT_TRUE(Execute(kInsertLink, {"555555555555555555", "ABCDE-FGHJ"}).ok());
  Rows row;
  ASSERT_TRUE(QueryFirstRow(kLinkOf, row, {hostile}).ok());
  EXPECT_TRUE(row.empty());
  ASSERT_TRUE(Execute("UPDATE users SET friend_code = ? WHERE discord_id = ?",
                      {"x', friend_code = 'y", hostile})
                  .ok());
  ASSERT_TRUE(QueryFirstRow(kLinkOf, row, {"555555555555555555"}).ok());
  EXPECT_EQ(Texts(row), (std::vector<std::string>{"555555555555555555", "ABCDE-FGHJ"}));

  const std::string bytes = std::string("\xc3\xa9\xf0\x9f\x98\x80\\\"'\t", 11);
  ASSERT_TRUE(Execute(kInsertLink, {bytes, "\\%_?"}).ok());
  base::Error stored = QueryFirstRow(kLinkOf, row, {bytes});
  ASSERT_TRUE(stored.ok()) << stored.message();
  EXPECT_EQ(Texts(row), (std::vector<std::string>{bytes, "\\%_?"}));
}

TEST_F(PoolTest, TextsOfEveryLengthComeBackWhole) {
  // One row for each text, the longest first, so that no row's text can keep bytes of the one
  // read before it.
  std::string longest;
  for (size_t i = 0; i < 5000; ++i) longest.push_back(static_cast<char>('a' + i % 26));
  longest[40] = '\0';
  const std::vector<std::string> texts = {longest, "", "x", std::string("a\0b", 3)};
  Rows rows;
  ASSERT_TRUE(QueryRows("SELECT 1 AS n, ? AS t UNION ALL SELECT 2, ? UNION ALL SELECT 3, ? "
                        "UNION ALL SELECT 4, ? ORDER BY n",
                        rows, {texts[0], texts[1], texts[2], texts[3]})
                  .ok());
  ASSERT_EQ(rows.size(), texts.size());
  for (size_t i = 0; i < texts.size(); ++i) {
    SCOPED_TRACE(i);
    const std::string* text = std::get_if<std::string>(&rows[i][1].value);
    ASSERT_NE(text, nullptr);
    EXPECT_EQ(*text, texts[i]);
  }
}

TEST_F(PoolTest, ServerErrorsCarryNumberAndMessage) {
  ASSERT_TRUE(Execute(kInsertToken, {"666666666666666666", "dupdupdu"}).ok());
  base::Error duplicate = Execute(kInsertToken, {"777777777777777777", "dupdupdu"});
  EXPECT_EQ(duplicate.message(), "Error 1062: Duplicate entry 'dupdupdu' for key 'tokens_token'");

  server_->Execute("DROP TABLE users");
  Rows row;
  EXPECT_EQ(QueryFirstRow(kLinkOf, row, {"1"}).message(),
            "Error 1146: Table 'friendlink.users' doesn't exist");
  // A failed statement leaves the pool usable.
  EXPECT_TRUE(QueryFirstRow(kTokenOf, row, {"666666666666666666"}).ok());
}

TEST_F(PoolTest, KilledIdleConnectionsAreReplacedTransparently) {
  for (int idle : {1, 2, 3}) {
    SCOPED_TRACE(idle);
    std::vector<std::string> ids = MakeIdle(idle);
    ASSERT_EQ(ids.size(), static_cast<size_t>(idle));
    KillSessions(ids);
    const std::string token = "killed" + std::to_string(idle);
    ASSERT_TRUE(Execute(kInsertToken, {"151515151515151515", token}).ok());
    Rows row;
    ASSERT_TRUE(QueryFirstRow(kTokenOf, row, {"151515151515151515"}).ok());
    EXPECT_EQ(Texts(row), std::vector<std::string>{token});
    ASSERT_TRUE(Execute("DELETE FROM tokens WHERE token = ?", {token}).ok());
  }
}

TEST_F(PoolTest, NoRepeatOnceTheStatementRan) {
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
  Rows row;
  EXPECT_TRUE(QueryFirstRow(kOwnerOf, row, {"onlyonce"}).ok());
  EXPECT_FALSE(row.empty());
}

// The observer hears of each run that fails once, whatever its attempts, and of nothing else.
TEST_F(PoolTest, EveryFailedRunIsObservedOnce) {
  std::vector<base::Error> observed;
  pool_->ObserveFailures([&observed](const base::Error& error) { observed.push_back(error); });
  struct Case {
    const char* name;
    std::function<base::Error()> run;
    base::Error::Kind kind;  // kOk: nothing observed
  };
  const Case cases[] = {
      {"statement",
       [&] {
         return Execute(kInsertToken, {"191919191919191919", "observed"});
       },
       base::Error::Kind::kOk},
      {"ping", [&] { return Await(pool_->AsyncPing()); }, base::Error::Kind::kOk},
      {"duplicate",
       [&] {
         return Execute(kInsertToken, {"202020202020202020", "observed"});
       },
       base::Error::Kind::kDuplicate},
      {"server error", [&] { return Execute("SELEC 1"); }, base::Error::Kind::kFailure},
      {"server down, tried anew",
       [&] {
         server_->Kill();
         return Execute(kInsertToken, {"212121212121212121", "whiledwn"});
       },
       base::Error::Kind::kFailure},
      {"ping, server down", [&] { return Await(pool_->AsyncPing()); }, base::Error::Kind::kFailure},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    observed.clear();
    const base::Error error = c.run();
    if (c.kind == base::Error::Kind::kOk) {
      EXPECT_TRUE(error.ok()) << error.message();
      EXPECT_TRUE(observed.empty());
      continue;
    }
    EXPECT_EQ(observed.size(), 1u);
    if (observed.empty()) continue;
    EXPECT_EQ(observed[0].kind(), c.kind);
    EXPECT_EQ(observed[0].message(), error.message());
  }
  server_->Restart();
}

TEST_F(PoolTest, ServerDownAndBack) {
  ASSERT_TRUE(Execute(kInsertToken, {"171717171717171717", "survives"}).ok());
  server_->Kill();
  base::Error down = Execute(kInsertToken, {"181818181818181818", "whiledwn"});
  EXPECT_FALSE(down.ok());
  EXPECT_FALSE(down.message().starts_with("Error ")) << down.message();
  Rows row;
  EXPECT_FALSE(QueryFirstRow(kOwnerOf, row, {"survives"}).ok());

  server_->Restart();
  base::Error back = QueryFirstRow(kOwnerOf, row, {"survives"});
  ASSERT_TRUE(back.ok()) << back.message();
  EXPECT_EQ(Texts(row), std::vector<std::string>{"171717171717171717"});
}

// Holds session for a statement that sleeps a while, counting in in_use the operations doing
// so, and in most the most at once.
Awaitable<base::Error> SleepCounted(Session& session, std::atomic<int>& in_use,
                                    std::atomic<int>& most) {
  int now = ++in_use;
  for (int seen = most; now > seen && !most.compare_exchange_weak(seen, now);) {
  }
  Rows row;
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

TEST_F(PoolTest, ConcurrentWorkersBeyondTheLimitWaitTheirTurn) {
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
  // Every session opened is idle again, and those that found none free have waited.
  const Pool::Stats stats = pool_->GetStats();
  EXPECT_LE(stats.open, Pool::kMaxOpen);
  EXPECT_EQ(stats.idle, stats.open);
  EXPECT_EQ(stats.waiting, 0u);
  EXPECT_GE(stats.waits, kLoops * kWorkersPerLoop - stats.open);
}

// Waits in the server until the lock "gate" is free, and passes it on.
Awaitable<base::Error> PassGate(Session& session) {
  base::Result<Rows> row =
      co_await session.AsyncQueryFirstRow("SELECT GET_LOCK('gate', 30), RELEASE_LOCK('gate')", {});
  co_return row.error;
}

Awaitable<void> RunPassGate(Pool& pool, base::Error& error) {
  const Pool::AsyncOperation operation = PassGate;
  error = co_await pool.AsyncRun(operation);
}

TEST_F(PoolTest, OperationsOnOneEventLoopWaitAtOnce) {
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

TEST_F(PoolTest, ClosedPool) {
  ASSERT_TRUE(Await(pool_->AsyncPing()).ok());
  pool_->Close();
  Rows row;
  EXPECT_EQ(QueryFirstRow(kLinkOf, row, {"1"}).message(), "sql: database is closed");
}

// The pool's bounded ping.

class BoundedPingTest : public PoolTest {
 protected:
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

  std::string ConnectionsMade() { return mysql::ConnectionsMade(*server_); }
};

TEST_F(BoundedPingTest, BoundedPingUsesThePooledSession) {
  const std::vector<std::string> idle = MakeIdle(1);
  const std::string before = ConnectionsMade();
  for (int round = 0; round < 5; ++round) {
    base::Error error = Await(pool_->AsyncPing(std::chrono::seconds(2)));
    ASSERT_TRUE(error.ok()) << error.message();
  }
  EXPECT_EQ(ConnectionsMade(), before);
  EXPECT_EQ(MakeIdle(1), idle);
}

TEST_F(BoundedPingTest, BoundedPingOfAStoppedServer) {
  ASSERT_TRUE(Await(pool_->AsyncPing()).ok());
  server_->Pause();
  auto resume = [&] { server_->Continue(); };
  // The first ping waits on the idle session, which it then drops; the second on the
  // session it has to open.
  base::Error on_idle = BoundedPing(std::chrono::milliseconds(500), resume);
  EXPECT_EQ(on_idle.message(), "database operation timed out after 500ms");
  EXPECT_EQ(on_idle.kind(), base::Error::Kind::kUnavailable);
  base::Error on_new = BoundedPing(std::chrono::milliseconds(500), resume);
  EXPECT_FALSE(on_new.ok());
  server_->Continue();

  base::Error back = Await(pool_->AsyncPing(std::chrono::seconds(2)));
  EXPECT_TRUE(back.ok()) << back.message();
  EXPECT_TRUE(Execute(kInsertToken, {"191919191919191919", "continue"}).ok());
}

TEST_F(BoundedPingTest, ConnectionOpenedByABoundedPingIsNotKept) {
  // With no idle session the ping opens one, limited to one second on each wait.
  base::Error pinged = Await(pool_->AsyncPing(std::chrono::seconds(1)));
  ASSERT_TRUE(pinged.ok()) << pinged.message();
  // A statement that takes longer still succeeds, as it runs within the pool's own limit.
  Rows row;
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
  EXPECT_EQ(error.message(),
            "database operation timed out after 300ms waiting for a free connection");
  EXPECT_EQ(error.kind(), base::Error::Kind::kUnavailable);
  EXPECT_EQ(ConnectionsMade(server), before);
  EXPECT_EQ(holders.holding, Pool::kMaxOpen);
  holders.gate.Open();
  const bool finished = co_await holders.UntilFinished(Pool::kMaxOpen);
  EXPECT_TRUE(finished);
}

TEST_F(BoundedPingTest, BoundedPingWaitsForAFreeConnectionOnlyUntilItsLimit) {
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
            "database operation timed out after 50ms waiting for a free connection");
  EXPECT_EQ(follower.failed, 0u);
  // The follower got the session that came back, rather than one opened afresh.
  EXPECT_EQ(ConnectionsMade(server), before);

  holders.gate.Open();
  const bool finished = co_await holders.UntilFinished(Pool::kMaxOpen);
  EXPECT_TRUE(finished);
  // Nothing was lost.
  co_await ExpectAllLentAgain(pool, server, again, before);
}

TEST_F(BoundedPingTest, AConnectionHandedToABoundedPingAtItsDeadlineGoesOn) {
  boost::asio::io_context loop(1);
  Holding holders(loop.get_executor()), follower(loop.get_executor()), again(loop.get_executor());
  RunBounded(loop, *pool_, HandOverAtTheDeadline(*pool_, *server_, holders, follower, again));
  EXPECT_EQ(holders.failed + again.failed, 0u);
}

// Runs against a stopped server: each ends at the pool's time limit.

constexpr std::chrono::milliseconds kTimeLimit = std::chrono::seconds(2);
// How much later than its limit a run that met a stopped server may end.
constexpr std::chrono::milliseconds kLateness = std::chrono::milliseconds(1500);
const std::string kTimedOut = "database operation timed out after 2s";

// The descriptors this process holds.
size_t OpenDescriptors() {
  size_t count = 0;
  for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
    ++count;
  }
  return count;
}

class StoppedServerTest : public PoolTest {
 protected:
  // The server runs on after every test, whatever the test did.
  void TearDown() override {
    if (server_ != nullptr) server_->Continue();
  }

  // Replaces the fixture's pool with one whose runs end within kTimeLimit.
  void OpenLimitedPool() {
    pool_.reset();
    OpenPool(pool_, settings_, kTimeLimit);
  }

  // The server's sessions of the service's account, signed in or still signing in.
  size_t ServerSessions() {
    return std::stoul(
        *server_->Query("SELECT COUNT(*) FROM information_schema.processlist "
                        "WHERE user IN ('friendlink', 'unauthenticated user')")[0][0]);
  }

  // Whether the server's count of sessions reaches count within 20 seconds. Once reached, it is
  // not read again: a connection the server accepts late, after its client gave up on it, shows
  // as a session for a moment before the server drops it.
  bool UntilServerSessions(size_t count) {
    for (int round = 0; round < 400; ++round) {
      if (ServerSessions() == count) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return false;
  }

  // Runs run on a thread of its own, stopping the server stop_after it began (at once for
  // zero), and gives its error and how long it took. A run that has not ended well after the
  // limit fails the test, and the server is continued so that it can end.
  std::pair<base::Error, std::chrono::steady_clock::duration> StoppedRun(
      const std::function<base::Error()>& run, std::chrono::milliseconds stop_after) {
    if (stop_after.count() == 0) server_->Pause();
    const auto start = std::chrono::steady_clock::now();
    std::future<base::Error> running = std::async(std::launch::async, run);
    if (stop_after.count() > 0) {
      std::this_thread::sleep_until(start + stop_after);
      server_->Pause();
    }
    if (running.wait_for(kTimeLimit + std::chrono::seconds(10)) != std::future_status::ready) {
      ADD_FAILURE() << "the run did not end at its time limit";
      server_->Continue();
    }
    base::Error error = running.get();
    return {error, std::chrono::steady_clock::now() - start};
  }
};

TEST_F(StoppedServerTest, EveryWaitEndsAtTheTimeLimit) {
  constexpr std::string_view kPlusZero = "SELECT ? + 0";
  const std::function<base::Error()> select = [&] {
    Rows row;
    return QueryFirstRow(kPlusZero, row, {"1"});
  };
  // Rows of 20,000 bytes, each sent as it is made, one every fifth of a second.
  const std::function<base::Error()> slow_rows = [&] {
    Rows rows;
    return QueryRows("SELECT REPEAT('x', 20000), SLEEP(0.2) FROM seq_1_to_30", rows, {});
  };
  const std::function<base::Error()> ping = [&] { return Await(pool_->AsyncPing()); };
  struct Case {
    std::string name;
    // Idle sessions in the pool when the server stops; whether select ran on them before.
    int idle;
    bool prepared;
    const std::function<base::Error()>& run;
    // When the server stops after the run began; zero: before it begins.
    std::chrono::milliseconds stop_after;
  };
  const Case cases[] = {
      {"connect", 0, false, select, std::chrono::milliseconds(0)},
      {"ping", 1, false, ping, std::chrono::milliseconds(0)},
      // A session whose wait ran out is not replaced by the others: the run ends at the limit.
      {"prepare, with idle sessions to repeat on", 3, false, select, std::chrono::milliseconds(0)},
      {"execute", 1, true, select, std::chrono::milliseconds(0)},
      {"fetch", 0, false, slow_rows, std::chrono::milliseconds(600)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    pool_.reset();
    const size_t descriptors = OpenDescriptors();
    OpenLimitedPool();
    if (c.idle > 0) {
      ASSERT_EQ(MakeIdle(c.idle).size(), static_cast<size_t>(c.idle));
    }
    if (c.prepared) {
      ASSERT_TRUE(select().ok());
    }

    const auto [error, took] = StoppedRun(c.run, c.stop_after);
    EXPECT_EQ(error.message(), kTimedOut);
    EXPECT_EQ(error.kind(), base::Error::Kind::kUnavailable);
    EXPECT_GE(took, kTimeLimit);
    EXPECT_LT(took, kTimeLimit + kLateness);

    server_->Continue();
    // The session that ran out of time was closed; the idle ones it did not use stay.
    const size_t unused = c.idle > 0 ? static_cast<size_t>(c.idle - 1) : 0;
    EXPECT_TRUE(UntilServerSessions(unused)) << ServerSessions();
    EXPECT_TRUE(select().ok());
    pool_.reset();
    EXPECT_EQ(OpenDescriptors(), descriptors);
  }
}

// Runs a one-row query on pool and notes its error in errors, and when it ended in ended.
Awaitable<void> SelectNoting(Pool& pool, std::vector<base::Error>& errors,
                             std::vector<std::chrono::steady_clock::time_point>& ended) {
  Rows row;
  const Pool::AsyncOperation select = [&](Session& session) {
    return FirstRowOf(session, "SELECT 1", row);
  };
  errors.push_back(co_await pool.AsyncRun(select));
  ended.push_back(std::chrono::steady_clock::now());
}

Awaitable<void> SelectAtOnce(Pool& pool, size_t count, std::vector<base::Error>& errors,
                             std::vector<std::chrono::steady_clock::time_point>& ended) {
  const boost::asio::any_io_executor executor = co_await boost::asio::this_coro::executor;
  for (size_t i = 0; i < count; ++i) {
    boost::asio::co_spawn(executor, SelectNoting(pool, errors, ended), boost::asio::detached);
  }
  const std::function<bool()> all_ended = [&] { return ended.size() == count; };
  const bool done = co_await Eventually(all_ended);
  EXPECT_TRUE(done);
}

TEST_F(StoppedServerTest, RunsQueuedBehindStalledOnesEndAtTheirOwnLimit) {
  // Twice as many runs as the pool opens sessions: half of them wait for a session while the
  // others wait for the server, and none waits past its own limit.
  const size_t descriptors = OpenDescriptors();
  OpenLimitedPool();
  server_->Pause();
  const auto start = std::chrono::steady_clock::now();
  std::vector<base::Error> errors;
  std::vector<std::chrono::steady_clock::time_point> ended;
  {
    boost::asio::io_context loop(1);
    RunBounded(loop, *pool_, SelectAtOnce(*pool_, 2 * Pool::kMaxOpen, errors, ended));
  }
  ASSERT_EQ(errors.size(), 2 * Pool::kMaxOpen);
  for (size_t i = 0; i < errors.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_TRUE(errors[i].message().starts_with(kTimedOut)) << errors[i].message();
    EXPECT_EQ(errors[i].kind(), base::Error::Kind::kUnavailable);
    EXPECT_LT(ended[i] - start, kTimeLimit + kLateness);
  }
  EXPECT_NE(std::find_if(errors.begin(), errors.end(),
                         [](const base::Error& error) {
                           return error.message() == kTimedOut + " waiting for a free connection";
                         }),
            errors.end());

  server_->Continue();
  EXPECT_TRUE(UntilServerSessions(0)) << ServerSessions();
  Rows row;
  EXPECT_TRUE(QueryFirstRow("SELECT 1", row).ok());
  pool_.reset();
  EXPECT_EQ(OpenDescriptors(), descriptors);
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

TEST_F(PoolTest, MoreOperationsThanConnectionsOnOneEventLoopAllFinish) {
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

TEST_F(PoolTest, WaitersGetConnectionsInOrderOfArrival) {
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
  // Nothing was lost.
  co_await ExpectAllLentAgain(pool, server, again, before);
}

TEST_F(PoolTest, EventLoopsDestroyedWithWaitersQueued) {
  boost::asio::io_context loop(1);
  Holding holders(loop.get_executor()), again(loop.get_executor());
  RunBounded(loop, *pool_, DestroyLoopsWithWaiters(*pool_, *server_, holders, again));
  EXPECT_EQ(holders.failed + again.failed, 0u);
}

}  // namespace

}  // namespace mysql

#include "links/link_store.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "mysql/connection_settings.h"
#include "mysql/pool.h"
#include "tests/unit/await.h"
#include "tests/unit/mariadb_fixture.h"

namespace links {

using mysql::ConnectionSettings;
using mysql::MariaDBServer;
using mysql::MariaDBTest;
using mysql::OpenPool;
using mysql::Pool;

namespace {

class LinkStoreTest : public MariaDBTest {
 protected:
  void SetUp() override {
    MariaDBTest::SetUp();
    if (HasFatalFailure()) return;
    settings_ = server_->Settings();
    OpenPool(pool_, settings_);
    store_ = std::make_unique<LinkStore>(*pool_);
  }

  ConnectionSettings settings_;
  std::unique_ptr<Pool> pool_;
  std::unique_ptr<LinkStore> store_;
};

TEST_F(LinkStoreTest, TokenLifecycle) {
  const std::string discord = "123456789012345678";
  ASSERT_EQ(Await(store_->IssueToken(discord, "Ab3xY9zQ")).value, "Ab3xY9zQ");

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
  ASSERT_TRUE(Await(store_->IssueToken("111111111111111111", "AbCdEfGh")).ok());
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
    ASSERT_TRUE(Await(store_->IssueToken("222222222222222222", token)).ok());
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
  constexpr std::chrono::seconds kNone{0};
  struct Stored {
    std::string discord_id, token;
    int age_seconds;
  };
  using Token = std::optional<std::pair<std::string, bool>>;
  struct Case {
    std::string name;
    std::chrono::seconds lifetime;
    std::vector<Stored> before;
    std::string error;  // the start of the error, or empty
    std::string answer;
    Token mine, other;  // each ID's token afterwards, and whether it is newly issued
  };
  const Case cases[] = {
      {"no token yet", kLifetime, {}, "", kCandidate, {{kCandidate, true}}, {}},
      {"current token kept",
       kLifetime,
       {{kMine, "Current1", 50}},
       "",
       "Current1",
       {{"Current1", false}},
       {}},
      {"expired token replaced",
       kLifetime,
       {{kMine, "Expired1", 61}},
       "",
       kCandidate,
       {{kCandidate, true}},
       {}},
      {"token a year old replaced",
       kLifetime,
       {{kMine, "Expired1", 366 * 24 * 3600}},
       "",
       kCandidate,
       {{kCandidate, true}},
       {}},
      {"other IDs' tokens untouched",
       kLifetime,
       {{kMine, "Expired1", 120}, {kOther, "Expired2", 120}},
       "",
       kCandidate,
       {{kCandidate, true}},
       {{"Expired2", false}}},
      // A candidate equal to a token on file (1 in 63^22 per token): nothing changes.
      {"candidate is another ID's current token",
       kLifetime,
       {{kOther, kCandidate, 10}},
       "sql: no rows in result set",
       "",
       {},
       {{kCandidate, false}}},
      {"candidate is another ID's expired token, not revived",
       kLifetime,
       {{kOther, kCandidate, 120}},
       "sql: no rows in result set",
       "",
       {},
       {{kCandidate, false}}},
      {"candidate is another ID's token while mine expired",
       kLifetime,
       {{kMine, "Expired1", 120}, {kOther, kCandidate, 10}},
       "Error 1062: Duplicate entry 'Cand1dat'",
       "",
       {{"Expired1", false}},
       {{kCandidate, false}}},
      // Without a lifetime no token expires.
      {"no token yet, no lifetime", kNone, {}, "", kCandidate, {{kCandidate, true}}, {}},
      {"token a year old kept, no lifetime",
       kNone,
       {{kMine, "Current1", 366 * 24 * 3600}},
       "",
       "Current1",
       {{"Current1", false}},
       {}},
      // Not a token: the candidate takes its place (its row keeps its issue time).
      {"empty token replaced, no lifetime",
       kNone,
       {{kMine, "", 0}},
       "",
       kCandidate,
       {{kCandidate, true}},
       {}},
      {"other IDs' tokens untouched, no lifetime",
       kNone,
       {{kOther, "Current2", 120}},
       "",
       kCandidate,
       {{kCandidate, true}},
       {{"Current2", false}}},
      {"candidate is another ID's token, no lifetime",
       kNone,
       {{kOther, kCandidate, 120}},
       "sql: no rows in result set",
       "",
       {},
       {{kCandidate, false}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    server_->Execute("DELETE FROM tokens");
    for (const Stored& row : c.before) {
      StoreTokenAged(*server_, row.discord_id, row.token, row.age_seconds);
    }
    base::Result<std::string> issued = Await(store_->IssueToken(kMine, kCandidate, c.lifetime));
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
  constexpr int kWorkers = 10;
  for (int round = 0; round < 40; ++round) {
    // Even rounds with a lifetime, half of them over an expired token; odd rounds without one.
    const std::chrono::seconds lifetime(round % 2 == 0 ? 60 : 0);
    SCOPED_TRACE("round " + std::to_string(round) + ", lifetime " +
                 std::to_string(lifetime.count()));
    const std::string discord = std::to_string(171717171717171700 + round);
    if (round % 4 == 2)
      StoreTokenAged(*server_, discord, "Old" + std::to_string(10000 + round), 90);
    std::vector<std::future<base::Result<std::string>>> issued;
    for (int worker = 0; worker < kWorkers; ++worker) {
      const std::string candidate = "C" + std::to_string(1000000 + round * kWorkers + worker);
      issued.push_back(std::async(std::launch::async, [this, discord, candidate, lifetime] {
        return Await(store_->IssueToken(discord, candidate, lifetime));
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
  ASSERT_EQ(Await(store_->IssueToken("222222222222222222", "NoTime01")).value, "NoTime01");
  EXPECT_EQ(Await(store_->IssueToken("222222222222222222", "NoTime03")).value, "NoTime01");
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
        if (Await(store_->IssueToken(discord, token)).value != token) ++failures;
        if (Await(store_->GetDiscordIdByToken(token)).value != discord) ++failures;
      }
    });
  }
  for (std::thread& thread : threads) thread.join();
  EXPECT_EQ(failures.load(), 0);
  EXPECT_EQ(server_->Query("SELECT COUNT(*) FROM tokens")[0][0],
            std::to_string(kThreads * kRounds));
}

// Deleting a link.

class DeleteLinkTest : public LinkStoreTest {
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
};

TEST_F(DeleteLinkTest, DeleteLinkByDiscordId) {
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

}  // namespace

}  // namespace links

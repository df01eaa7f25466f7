// The SQL statements the link store runs, each with "?" for its parameters, which are always
// bound, never spliced in. They stand here, apart from the store, so that the benchmark's raw
// reference sends byte for byte the same statements as the service.
//
// Constants and a pure function, safe from any thread.
#ifndef FRIENDLINK_LINKS_LINK_STATEMENTS_H_
#define FRIENDLINK_LINKS_LINK_STATEMENTS_H_

#include <cstddef>
#include <string>
#include <string_view>

namespace links {

inline constexpr std::string_view kGetTokenByDiscordId =
    "SELECT token FROM tokens where discord_id = ?";
inline constexpr std::string_view kGetTokenExact =
    "SELECT discord_id, token FROM tokens where token = BINARY ?";
inline constexpr std::string_view kGetDiscordIdByToken =
    "SELECT discord_id FROM tokens where token = ?";
inline constexpr std::string_view kClearToken = "DELETE FROM tokens where token = ?";
inline constexpr std::string_view kGetLink =
    "SELECT discord_id, friend_code FROM users where discord_id = ?";
inline constexpr std::string_view kInsertLink =
    "INSERT INTO users(discord_id, friend_code) VALUES (?, ?)";
inline constexpr std::string_view kUpdateLink =
    "UPDATE users SET friend_code = ? WHERE discord_id = ?";
inline constexpr std::string_view kGetUserByDiscordId =
    "SELECT id, created_at, discord_id, friend_code FROM users where discord_id = ?";

// Stores a token, or keeps the one stored for the Discord ID unless it is empty. The test of
// discord_id leaves alone the row of another Discord ID whose token the candidate happens to equal.
// created_at is left to its default, so that the statement also runs on a table without it.
inline constexpr std::string_view kIssueLastingToken =
    "INSERT INTO tokens(discord_id, token) VALUES (?, ?) ON DUPLICATE KEY UPDATE "
    "token = IF(discord_id = VALUES(discord_id) AND token = '', VALUES(token), token)";
// With a lifetime, bound as a count of microseconds. In the upsert the token is assigned first, so
// that both conditions read the row as it was; the test of discord_id leaves alone the row of
// another Discord ID whose token the candidate happens to equal.
inline constexpr std::string_view kIssueToken =
    "INSERT INTO tokens(discord_id, token) VALUES (?, ?) ON DUPLICATE KEY UPDATE "
    "token = IF(discord_id = VALUES(discord_id) AND "
    "created_at <= UTC_TIMESTAMP(6) - INTERVAL ? MICROSECOND, VALUES(token), token), "
    "created_at = IF(discord_id = VALUES(discord_id) AND "
    "created_at <= UTC_TIMESTAMP(6) - INTERVAL ? MICROSECOND, UTC_TIMESTAMP(6), created_at)";
inline constexpr std::string_view kGetTokenExactAged =
    "SELECT discord_id, token, created_at <= UTC_TIMESTAMP(6) - INTERVAL ? MICROSECOND AS "
    "expired FROM tokens where token = BINARY ?";
inline constexpr std::string_view kGetDiscordIdByCurrentToken =
    "SELECT discord_id FROM tokens where token = ? AND "
    "created_at > UTC_TIMESTAMP(6) - INTERVAL ? MICROSECOND";

inline constexpr std::string_view kDeleteLinkHolding =
    "DELETE FROM users WHERE discord_id = ? AND friend_code = BINARY ?";
inline constexpr std::string_view kDeleteTokensOfLink = "DELETE FROM tokens WHERE discord_id = ?";

// The statement for a batch of up to size Discord IDs. The IDs, bound as text like the one
// parameter of kGetUserByDiscordId, form a derived table with their positions; each is compared
// with users.discord_id as that statement compares its parameter, a text yielding to the column's
// collation. The last parameter is the batch's true size: the padding places at or beyond it are
// dropped before the join. The four link columns come first, with their names, and every
// position gives at least one row, its link columns NULL when no link matched.
inline std::string BatchStatement(size_t size) {
  std::string sql =
      "SELECT users.id, users.created_at, users.discord_id, users.friend_code, "
      "requested.position FROM (SELECT 0 AS position, ? AS discord_id";
  for (size_t position = 1; position < size; ++position) {
    sql += " UNION ALL SELECT " + std::to_string(position) + ", ?";
  }
  sql +=
      ") AS requested LEFT JOIN users ON users.discord_id = requested.discord_id "
      "WHERE requested.position < ? ORDER BY requested.position, users.id";
  return sql;
}

}  // namespace links

#endif  // FRIENDLINK_LINKS_LINK_STATEMENTS_H_

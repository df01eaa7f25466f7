// LinkStore: the service's database operations on the tables tokens and users.
//
// Each operation runs fixed statements (one, unless it says otherwise) on a session of the pool,
// with every parameter bound as text to its placeholders in the order given; see Pool for how
// sessions are taken, retried and returned. There are no transactions: each statement commits on
// its own, and two operations are never isolated from each other.
//
// Read operations take the first row the server returns and discard any others. With no row
// they fail with kind kNotFound, the text "sql: no rows in result set" and an empty result. Columns
// are converted into the result's fields in order; at the first column that cannot be converted the
// operation stops with "sql: Scan error on column index N, name \"NAME\": REASON", earlier fields
// keeping their values and the failing and later ones staying empty. A NULL gives the reason
// "converting NULL to string is unsupported" (to int for user::Id). Text fields take strings as
// their bytes, integers as decimal digits and date-time values as mysql::FormatRfc3339 writes them.
//
// Write operations do not look at how many rows they changed, unless they say so. Every error, from
// the server or the client, reaches the caller as the operation's error result; the store logs
// nothing.
//
// Token lifetimes: the operations that take a lifetime measure a token's age by the database's own
// clock, from the column created_at that the database fills on insert, so that neither the
// service's clock nor a session's time zone plays a part. A token whose age is the lifetime or
// more has expired.
//
// Every operation is an awaitable that runs on the caller's event loop and never blocks it: it
// waits like the pool does, for its turn at a session and for the server's answers. The
// arguments are views of the caller's text, which must stay alive until the operation is done:
// co_await it where it is made. A LinkStore is a thin handle on the pool: cheap to make, and safe
// to use from coroutines on many event loops at once as the pool is.
#ifndef FRIENDLINK_LINKS_LINK_STORE_H_
#define FRIENDLINK_LINKS_LINK_STORE_H_

#include <chrono>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "base/result.h"
#include "links/user.h"
#include "mysql/pool.h"

namespace links {

// A row of tokens, and whether its token has expired (only read with a lifetime).
struct TokenRow {
  std::string discord_id, token;
  bool expired = false;
};

// The two columns of users that the sign-in reads.
struct LinkRow {
  std::string discord_id, friend_code;
};

class LinkStore {
 public:
  explicit LinkStore(mysql::Pool& db) : db_(db) {}

  // The token stored for discord_id.
  boost::asio::awaitable<base::Result<std::string>> GetTokenByDiscordId(
      std::string_view discord_id);
  // Stores candidate as discord_id's token, or, when discord_id has a token already, replaces it
  // with candidate if it has expired under a positive lifetime, in one statement; then gives the
  // token now stored for discord_id, read with a second statement. Without a lifetime no token
  // expires, and a stored empty token is replaced as none. Two callers at once leave one token
  // through the table's unique keys: each gets the one stored. A candidate equal to another
  // Discord ID's token changes nothing: the lookup then finds no token or the one kept, or, where
  // discord_id's token has expired, the statement fails on the unique key.
  boost::asio::awaitable<base::Result<std::string>> IssueToken(
      std::string_view discord_id, std::string_view candidate,
      std::chrono::microseconds lifetime = {});
  // The row whose token equals token byte for byte (letter case and trailing spaces count). With
  // a positive lifetime it also tells whether the token has expired; with none, no token has.
  boost::asio::awaitable<base::Result<TokenRow>> GetTokenExact(
      std::string_view token, std::chrono::microseconds lifetime = {});
  // The Discord ID of the token, compared under the token column's collation. With a positive
  // lifetime an expired token is not found.
  boost::asio::awaitable<base::Result<std::string>> GetDiscordIdByToken(
      std::string_view token, std::chrono::microseconds lifetime = {});
  // Deletes the tokens equal to token under the column's collation.
  boost::asio::awaitable<base::Error> ClearToken(std::string_view token);

  boost::asio::awaitable<base::Result<LinkRow>> GetLink(std::string_view discord_id);
  boost::asio::awaitable<base::Error> InsertLink(std::string_view discord_id,
                                                 std::string_view friend_code);
  // Sets the friend code of discord_id's link.
  boost::asio::awaitable<base::Error> UpdateLink(std::string_view discord_id,
                                                 std::string_view friend_code);
  // The whole link record of discord_id.
  boost::asio::awaitable<base::Result<user>> GetUserByDiscordId(std::string_view discord_id);

  // Deletes discord_id's rows in tokens, then its link in users; gives the friend code the
  // deleted link held, or nothing when there was no link. The link is read and then deleted
  // only while it still holds the friend code read, so the code given is the one that went,
  // even when a sign-in replaces it at the same moment; a link that changed in between is read
  // again, up to kDeleteAttempts times, and one that went in between was deleted by someone
  // else and gives nothing. With several links for discord_id (a schema without a unique key on
  // it), those holding the first one's friend code go. An error leaves the link in place, unless
  // it came from the deleting statement itself after the server ran it; the tokens may be gone.
  boost::asio::awaitable<base::Result<std::optional<std::string>>> DeleteLinkByDiscordId(
      std::string_view discord_id);
  // How often DeleteLinkByDiscordId reads a link that keeps changing before it gives up.
  static constexpr int kDeleteAttempts = 3;
  // The most Discord IDs that GetUsersByDiscordIds looks up at once.
  static constexpr size_t kMaxBatch = 1000;
  // The link records of up to kMaxBatch Discord IDs, looked up with one statement. Element i of
  // the value is what GetUserByDiscordId(discord_ids[i]) gives: the same record, filled as far as
  // its row could be read, with the same error (the no-rows error, or a scan error naming the
  // column among id, created_at, discord_id and friend_code, indexed 0 to 3). The database
  // compares each ID, bound as text, with the discord_id column as it does there, under the
  // column's collation, so duplicates get equal records and the empty ID is looked up like any
  // other. Of several links matching one ID the one with the lowest id is taken, which is the one
  // a single lookup meets first through an index on discord_id or a scan in id order. The column
  // must be in the session's character set (utf8mb4), as the schema has it: in another one the
  // whole statement fails with the server's "Illegal mix of collations". The statement text
  // depends only on which of a few size classes the batch falls in, so that each session
  // keeps at most four of them prepared. When the statement fails, or more than kMaxBatch IDs
  // are given, the error carries why and the value is empty.
  boost::asio::awaitable<base::Result<std::vector<base::Result<user>>>> GetUsersByDiscordIds(
      std::span<const std::string_view> discord_ids);

 private:
  mysql::Pool& db_;
};

}  // namespace links

#endif  // FRIENDLINK_LINKS_LINK_STORE_H_

#include "links/link_store.h"

#include <array>
#include <charconv>
#include <functional>
#include <limits>
#include <optional>
#include <span>
#include <utility>

#include "base/quote.h"
#include "links/link_statements.h"

namespace links {

using mysql::Awaitable;
using mysql::DateTime;
using mysql::FormatRfc3339;
using mysql::Pool;
using mysql::Row;
using mysql::Rows;
using mysql::Session;

namespace {

constexpr std::string_view kNoRows = "sql: no rows in result set";

base::Error ScanError(const Row& row, size_t index, std::string_view reason) {
  return base::Error::Failure("sql: Scan error on column index " + std::to_string(index) +
                              ", name " + base::Quote(row.name(index)) + ": " +
                              std::string(reason));
}

// Converts column index of row into text, moving a text value out of the row.
base::Error ScanText(Row& row, size_t index, std::string& out) {
  auto& value = row[index].value;
  if (std::holds_alternative<std::monostate>(value)) {
    return ScanError(row, index, "converting NULL to string is unsupported");
  }
  if (auto* text = std::get_if<std::string>(&value)) {
    out = std::move(*text);
  } else if (const auto* number = std::get_if<int64_t>(&value)) {
    out = std::to_string(*number);
  } else if (const auto* unsigned_number = std::get_if<uint64_t>(&value)) {
    out = std::to_string(*unsigned_number);
  } else {
    out = FormatRfc3339(std::get<DateTime>(value));
  }
  return base::Error();
}

// Reads text as a decimal integer with an optional sign.
std::optional<int64_t> ParseDecimal(std::string_view text) {
  if (text.starts_with('+')) text.remove_prefix(1);
  int64_t number = 0;
  auto [end, failure] = std::from_chars(text.data(), text.data() + text.size(), number);
  if (text.empty() || failure != std::errc() || end != text.data() + text.size()) {
    return std::nullopt;
  }
  return number;
}

// Converts column index of row into a signed 64-bit integer.
base::Error ScanInt(const Row& row, size_t index, int64_t& out) {
  const auto& value = row[index].value;
  if (std::holds_alternative<std::monostate>(value)) {
    return ScanError(row, index, "converting NULL to int is unsupported");
  }
  if (const auto* number = std::get_if<int64_t>(&value)) {
    out = *number;
  } else if (const auto* unsigned_number = std::get_if<uint64_t>(&value)) {
    if (*unsigned_number > static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) {
      return ScanError(
          row, index,
          "converting " + std::to_string(*unsigned_number) + " to int: value out of range");
    }
    out = static_cast<int64_t>(*unsigned_number);
  } else if (const auto* text = std::get_if<std::string>(&value)) {
    std::optional<int64_t> parsed = ParseDecimal(*text);
    if (!parsed) {
      return ScanError(row, index, "converting " + base::Quote(*text) + " to int: invalid syntax");
    }
    out = *parsed;
  } else {
    return ScanError(row, index,
                     "converting date-time " + FormatRfc3339(std::get<DateTime>(value)) +
                         " to int is unsupported");
  }
  return base::Error();
}

// One of the session's queries: AsyncQueryFirstRow or AsyncQueryRows.
using SessionQuery = Awaitable<base::Result<Rows>> (Session::*)(std::string_view,
                                                                std::span<const std::string_view>);

// The rows query gives for sql, as one run of an operation on session.
Awaitable<base::Error> Fetch(Session& session, SessionQuery query, std::string_view sql,
                             std::span<const std::string_view> parameters, Rows& rows) {
  base::Result<Rows> fetched = co_await (session.*query)(sql, parameters);
  rows = std::move(fetched.value);
  co_return fetched.error;
}

// Runs the write statement sql, as one run of an operation on session, and counts in changed
// the rows it changed.
Awaitable<base::Error> CountChanges(Session& session, std::string_view sql,
                                    std::span<const std::string_view> parameters,
                                    uint64_t& changed) {
  base::Result<uint64_t> executed = co_await session.AsyncExecute(sql, parameters);
  changed = executed.value;
  co_return executed.error;
}

// Converts a row into an operation's result, taking what it keeps out of the row.
using Scan = std::function<base::Error(Row&)>;

// Runs a read statement and hands its first row, of columns columns, to scan once the session
// is back in the pool.
Awaitable<base::Error> QueryRow(Pool& db, std::string_view sql,
                                std::span<const std::string_view> parameters, size_t columns,
                                const Scan& scan) {
  Rows rows;
  const Pool::AsyncOperation fetch = [&](Session& session) {
    return Fetch(session, &Session::AsyncQueryFirstRow, sql, parameters, rows);
  };
  base::Error error = co_await db.AsyncRun(fetch);
  if (!error.ok()) co_return error;
  if (rows.empty()) co_return base::Error::NotFound(std::string(kNoRows));
  Row row = rows[0];
  if (row.size() != columns) {
    co_return base::Error::Failure("sql: expected " + std::to_string(row.size()) +
                                   " destination arguments in Scan, not " +
                                   std::to_string(columns));
  }
  co_return scan(row);
}

// Runs a write statement and gives how many rows it changed.
Awaitable<base::Result<uint64_t>> ExecuteCounted(Pool& db, std::string_view sql,
                                                 std::span<const std::string_view> parameters) {
  base::Result<uint64_t> result;
  const Pool::AsyncOperation execute = [&](Session& session) {
    return CountChanges(session, sql, parameters, result.value);
  };
  result.error = co_await db.AsyncRun(execute);
  co_return result;
}

Awaitable<base::Error> Execute(Pool& db, std::string_view sql,
                               std::span<const std::string_view> parameters) {
  base::Result<uint64_t> executed = co_await ExecuteCounted(db, sql, parameters);
  co_return executed.error;
}

// Converts the token's Discord ID and the token that begin row and, where row has a third column,
// whether the token has expired.
base::Error ScanTokenRow(Row& row, TokenRow& out) {
  base::Error error = ScanText(row, 0, out.discord_id);
  if (error.ok()) error = ScanText(row, 1, out.token);
  if (!error.ok() || row.size() < 3) return error;
  int64_t expired = 0;
  error = ScanInt(row, 2, expired);
  out.expired = expired != 0;
  return error;
}

// Converts the four link columns that begin row into record, stopping at the first that cannot be.
base::Error ScanUser(Row& row, user& record) {
  base::Error error = ScanInt(row, 0, record.Id);
  if (error.ok()) error = ScanText(row, 1, record.CreatedAt);
  if (error.ok()) error = ScanText(row, 2, record.DiscordId);
  if (error.ok()) error = ScanText(row, 3, record.FriendCode);
  return error;
}

// The batch sizes that have a statement of their own. A batch runs the statement of the smallest
// size that holds it, its other places padded.
constexpr std::array<size_t, 4> kBatchSizes = {1, 10, 100, LinkStore::kMaxBatch};

// The index in kBatchSizes of the smallest size that holds count IDs.
size_t BatchClass(size_t count) {
  size_t index = 0;
  while (kBatchSizes[index] < count) ++index;
  return index;
}

const std::string& BatchStatementFor(size_t count) {
  static const std::array<std::string, kBatchSizes.size()> statements = [] {
    std::array<std::string, kBatchSizes.size()> texts;
    for (size_t i = 0; i < kBatchSizes.size(); ++i) texts[i] = BatchStatement(kBatchSizes[i]);
    return texts;
  }();
  return statements[BatchClass(count)];
}

constexpr size_t kBatchPositionColumn = 4;
// A column that the join condition makes non-NULL in every matched link.
constexpr size_t kBatchMatchColumn = 2;

}  // namespace

Awaitable<base::Result<std::string>> LinkStore::GetTokenByDiscordId(std::string_view discord_id) {
  base::Result<std::string> result;
  const Scan scan = [&](Row& row) { return ScanText(row, 0, result.value); };
  const std::array<std::string_view, 1> parameters = {discord_id};
  result.error = co_await QueryRow(db_, kGetTokenByDiscordId, parameters, 1, scan);
  co_return result;
}

Awaitable<base::Result<std::string>> LinkStore::IssueToken(std::string_view discord_id,
                                                           std::string_view candidate,
                                                           std::chrono::microseconds lifetime) {
  base::Error issued;
  if (lifetime.count() <= 0) {
    const std::array<std::string_view, 2> parameters = {discord_id, candidate};
    issued = co_await Execute(db_, kIssueLastingToken, parameters);
  } else {
    const std::string microseconds = std::to_string(lifetime.count());
    const std::array<std::string_view, 4> parameters = {discord_id, candidate, microseconds,
                                                        microseconds};
    issued = co_await Execute(db_, kIssueToken, parameters);
  }
  if (!issued.ok()) co_return base::Result<std::string>{"", issued};
  co_return co_await GetTokenByDiscordId(discord_id);
}

Awaitable<base::Result<TokenRow>> LinkStore::GetTokenExact(std::string_view token,
                                                           std::chrono::microseconds lifetime) {
  base::Result<TokenRow> result;
  const Scan scan = [&](Row& row) { return ScanTokenRow(row, result.value); };
  if (lifetime.count() <= 0) {
    const std::array<std::string_view, 1> parameters = {token};
    result.error = co_await QueryRow(db_, kGetTokenExact, parameters, 2, scan);
  } else {
    const std::string microseconds = std::to_string(lifetime.count());
    const std::array<std::string_view, 2> parameters = {microseconds, token};
    result.error = co_await QueryRow(db_, kGetTokenExactAged, parameters, 3, scan);
  }
  co_return result;
}

Awaitable<base::Result<std::string>> LinkStore::GetDiscordIdByToken(
    std::string_view token, std::chrono::microseconds lifetime) {
  base::Result<std::string> result;
  const Scan scan = [&](Row& row) { return ScanText(row, 0, result.value); };
  if (lifetime.count() <= 0) {
    const std::array<std::string_view, 1> parameters = {token};
    result.error = co_await QueryRow(db_, kGetDiscordIdByToken, parameters, 1, scan);
  } else {
    const std::string microseconds = std::to_string(lifetime.count());
    const std::array<std::string_view, 2> parameters = {token, microseconds};
    result.error = co_await QueryRow(db_, kGetDiscordIdByCurrentToken, parameters, 1, scan);
  }
  co_return result;
}

Awaitable<base::Error> LinkStore::ClearToken(std::string_view token) {
  const std::array<std::string_view, 1> parameters = {token};
  co_return co_await Execute(db_, kClearToken, parameters);
}

Awaitable<base::Result<LinkRow>> LinkStore::GetLink(std::string_view discord_id) {
  base::Result<LinkRow> result;
  const Scan scan = [&](Row& row) {
    base::Error error = ScanText(row, 0, result.value.discord_id);
    if (!error.ok()) return error;
    return ScanText(row, 1, result.value.friend_code);
  };
  const std::array<std::string_view, 1> parameters = {discord_id};
  result.error = co_await QueryRow(db_, kGetLink, parameters, 2, scan);
  co_return result;
}

Awaitable<base::Error> LinkStore::InsertLink(std::string_view discord_id,
                                             std::string_view friend_code) {
  const std::array<std::string_view, 2> parameters = {discord_id, friend_code};
  co_return co_await Execute(db_, kInsertLink, parameters);
}

Awaitable<base::Error> LinkStore::UpdateLink(std::string_view discord_id,
                                             std::string_view friend_code) {
  // The statement sets the code before it names the row.
  const std::array<std::string_view, 2> parameters = {friend_code, discord_id};
  co_return co_await Execute(db_, kUpdateLink, parameters);
}

Awaitable<base::Result<user>> LinkStore::GetUserByDiscordId(std::string_view discord_id) {
  base::Result<user> result;
  const Scan scan = [&](Row& row) { return ScanUser(row, result.value); };
  const std::array<std::string_view, 1> parameters = {discord_id};
  result.error = co_await QueryRow(db_, kGetUserByDiscordId, parameters, 4, scan);
  co_return result;
}

Awaitable<base::Result<std::optional<std::string>>> LinkStore::DeleteLinkByDiscordId(
    std::string_view discord_id) {
  using Deleted = base::Result<std::optional<std::string>>;
  // Tokens first: should a later statement fail, the link is still there to be deleted again.
  const std::array<std::string_view, 1> owner = {discord_id};
  base::Error tokens = co_await Execute(db_, kDeleteTokensOfLink, owner);
  if (!tokens.ok()) co_return Deleted{std::nullopt, tokens};
  for (int attempt = 0; attempt < kDeleteAttempts; ++attempt) {
    base::Result<LinkRow> link = co_await GetLink(discord_id);
    if (link.error.kind() == base::Error::Kind::kNotFound) co_return Deleted{};
    if (!link.ok()) co_return Deleted{std::nullopt, link.error};
    const std::array<std::string_view, 2> holding = {discord_id, link.value.friend_code};
    base::Result<uint64_t> deleted = co_await ExecuteCounted(db_, kDeleteLinkHolding, holding);
    if (!deleted.ok()) co_return Deleted{std::nullopt, deleted.error};
    if (deleted.value > 0) co_return Deleted{std::move(link.value.friend_code), base::Error()};
  }
  co_return Deleted{std::nullopt,
                    base::Error::Failure("sql: the link kept changing while it was being deleted")};
}

Awaitable<base::Result<std::vector<base::Result<user>>>> LinkStore::GetUsersByDiscordIds(
    std::span<const std::string_view> discord_ids) {
  base::Result<std::vector<base::Result<user>>> result;
  const size_t count = discord_ids.size();
  if (count > kMaxBatch) {
    result.error = base::Error::Failure("sql: a batch holds at most " + std::to_string(kMaxBatch) +
                                        " Discord IDs, not " + std::to_string(count));
    co_return result;
  }
  if (count == 0) co_return result;

  const std::string count_text = std::to_string(count);
  std::vector<std::string_view> parameters(discord_ids.begin(), discord_ids.end());
  parameters.resize(kBatchSizes[BatchClass(count)]);
  parameters.push_back(count_text);
  const std::string& sql = BatchStatementFor(count);
  Rows rows;
  const Pool::AsyncOperation fetch = [&](Session& session) {
    return Fetch(session, &Session::AsyncQueryRows, sql, parameters, rows);
  };
  result.error = co_await db_.AsyncRun(fetch);
  if (!result.ok()) co_return result;

  // Rows come in request order; of several links matching one ID the first is taken.
  result.value.resize(count);
  std::vector<bool> filled(count, false);
  for (size_t taken = 0; taken < rows.size(); ++taken) {
    Row row = rows[taken];
    const auto* position = std::get_if<int64_t>(&row[kBatchPositionColumn].value);
    if (position == nullptr || *position < 0 || static_cast<size_t>(*position) >= count) {
      result.error = base::Error::Failure("sql: batch lookup gave a row out of place");
      result.value.clear();
      co_return result;
    }
    const size_t index = static_cast<size_t>(*position);
    if (filled[index] || row[kBatchMatchColumn].is_null()) continue;
    filled[index] = true;
    result.value[index].error = ScanUser(row, result.value[index].value);
  }
  for (size_t index = 0; index < count; ++index) {
    if (!filled[index]) result.value[index].error = base::Error::NotFound(std::string(kNoRows));
  }
  co_return result;
}

}  // namespace links

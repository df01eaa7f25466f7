#include "service/link_store.h"

#include <charconv>
#include <cstdio>
#include <functional>
#include <limits>
#include <optional>

#include "base/quote.h"

namespace {

constexpr std::string_view kGetTokenByDiscordId = "SELECT token FROM tokens where discord_id = ?";
constexpr std::string_view kInsertToken = "INSERT INTO tokens(discord_id, token) VALUES (?, ?)";
constexpr std::string_view kGetTokenExact =
    "SELECT discord_id, token FROM tokens where token = BINARY ?";
constexpr std::string_view kGetDiscordIdByToken = "SELECT discord_id FROM tokens where token = ?";
constexpr std::string_view kClearToken = "DELETE FROM tokens where token = ?";
constexpr std::string_view kGetLink =
    "SELECT discord_id, friend_code FROM users where discord_id = ?";
constexpr std::string_view kInsertLink = "INSERT INTO users(discord_id, friend_code) VALUES (?, ?)";
constexpr std::string_view kUpdateLink = "UPDATE users SET friend_code = ? WHERE discord_id = ?";
constexpr std::string_view kGetUserByDiscordId =
    "SELECT id, created_at, discord_id, friend_code FROM users where discord_id = ?";

constexpr std::string_view kDeleteLink = "DELETE FROM users WHERE discord_id = ?";
constexpr std::string_view kDeleteTokensOfLink = "DELETE FROM tokens WHERE discord_id = ?";

Error ScanError(const Row& row, size_t index, std::string_view reason) {
  return Error::Failure("sql: Scan error on column index " + std::to_string(index) + ", name " +
                        Quote(row[index].name) + ": " + std::string(reason));
}

// Converts column index of row into text.
Error ScanText(const Row& row, size_t index, std::string& out) {
  const auto& value = row[index].value;
  if (std::holds_alternative<std::monostate>(value)) {
    return ScanError(row, index, "converting NULL to string is unsupported");
  }
  if (const auto* text = std::get_if<std::string>(&value)) {
    out = *text;
  } else if (const auto* number = std::get_if<int64_t>(&value)) {
    out = std::to_string(*number);
  } else if (const auto* unsigned_number = std::get_if<uint64_t>(&value)) {
    out = std::to_string(*unsigned_number);
  } else {
    out = FormatRfc3339(std::get<DateTime>(value));
  }
  return Error();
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
Error ScanInt(const Row& row, size_t index, int64_t& out) {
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
      return ScanError(row, index, "converting " + Quote(*text) + " to int: invalid syntax");
    }
    out = *parsed;
  } else {
    return ScanError(row, index,
                     "converting date-time " + FormatRfc3339(std::get<DateTime>(value)) +
                         " to int is unsupported");
  }
  return Error();
}

// Runs a read statement and hands its first row, of columns columns, to scan once the connection
// is back in the pool.
Error QueryRow(Pool& db, std::string_view sql, std::initializer_list<std::string_view> parameters,
               size_t columns, const std::function<Error(const Row&)>& scan) {
  std::optional<Row> row;
  Error error = db.Run([&](Connection& connection) {
    Result<std::optional<Row>> fetched = connection.QueryFirstRow(sql, parameters);
    row = std::move(fetched.value);
    return fetched.error;
  });
  if (!error.ok()) return error;
  if (!row) return Error::Failure("sql: no rows in result set");
  if (row->size() != columns) {
    return Error::Failure("sql: expected " + std::to_string(row->size()) +
                          " destination arguments in Scan, not " + std::to_string(columns));
  }
  return scan(*row);
}

// Runs a write statement and gives how many rows it changed.
Result<uint64_t> ExecuteCounted(Pool& db, std::string_view sql,
                                std::initializer_list<std::string_view> parameters) {
  Result<uint64_t> result;
  result.error = db.Run([&](Connection& connection) {
    Result<uint64_t> changed = connection.Execute(sql, parameters);
    result.value = changed.value;
    return changed.error;
  });
  return result;
}

Error Execute(Pool& db, std::string_view sql, std::initializer_list<std::string_view> parameters) {
  return ExecuteCounted(db, sql, parameters).error;
}

}  // namespace

std::string FormatRfc3339(const DateTime& value) {
  if (value.year == 0 && value.month == 0 && value.day == 0 && value.hour == 0 &&
      value.minute == 0 && value.second == 0 && value.microsecond == 0) {
    return "0001-01-01T00:00:00Z";
  }
  char text[48];
  int length = std::snprintf(text, sizeof text, "%04d-%02d-%02dT%02d:%02d:%02d", value.year,
                             value.month, value.day, value.hour, value.minute, value.second);
  std::string formatted(text, static_cast<size_t>(length));
  if (value.microsecond != 0) {
    length = std::snprintf(text, sizeof text, ".%06u", value.microsecond % 1000000);
    std::string_view fraction(text, static_cast<size_t>(length));
    while (fraction.ends_with('0')) fraction.remove_suffix(1);
    formatted.append(fraction);
  }
  formatted.push_back('Z');
  return formatted;
}

Result<std::string> LinkStore::GetTokenByDiscordId(std::string_view discord_id) {
  Result<std::string> result;
  result.error = QueryRow(db_, kGetTokenByDiscordId, {discord_id}, 1,
                          [&](const Row& row) { return ScanText(row, 0, result.value); });
  return result;
}

Error LinkStore::InsertToken(std::string_view discord_id, std::string_view token) {
  return Execute(db_, kInsertToken, {discord_id, token});
}

Result<TokenRow> LinkStore::GetTokenExact(std::string_view token) {
  Result<TokenRow> result;
  result.error = QueryRow(db_, kGetTokenExact, {token}, 2, [&](const Row& row) {
    Error error = ScanText(row, 0, result.value.discord_id);
    if (!error.ok()) return error;
    return ScanText(row, 1, result.value.token);
  });
  return result;
}

Result<std::string> LinkStore::GetDiscordIdByToken(std::string_view token) {
  Result<std::string> result;
  result.error = QueryRow(db_, kGetDiscordIdByToken, {token}, 1,
                          [&](const Row& row) { return ScanText(row, 0, result.value); });
  return result;
}

Error LinkStore::ClearToken(std::string_view token) { return Execute(db_, kClearToken, {token}); }

Result<LinkRow> LinkStore::GetLink(std::string_view discord_id) {
  Result<LinkRow> result;
  result.error = QueryRow(db_, kGetLink, {discord_id}, 2, [&](const Row& row) {
    Error error = ScanText(row, 0, result.value.discord_id);
    if (!error.ok()) return error;
    return ScanText(row, 1, result.value.friend_code);
  });
  return result;
}

Error LinkStore::InsertLink(std::string_view discord_id, std::string_view friend_code) {
  return Execute(db_, kInsertLink, {discord_id, friend_code});
}

Error LinkStore::UpdateLink(std::string_view friend_code, std::string_view discord_id) {
  return Execute(db_, kUpdateLink, {friend_code, discord_id});
}

Result<user> LinkStore::GetUserByDiscordId(std::string_view discord_id) {
  Result<user> result;
  result.error = QueryRow(db_, kGetUserByDiscordId, {discord_id}, 4, [&](const Row& row) {
    Error error = ScanInt(row, 0, result.value.Id);
    if (error.ok()) error = ScanText(row, 1, result.value.CreatedAt);
    if (error.ok()) error = ScanText(row, 2, result.value.DiscordId);
    if (error.ok()) error = ScanText(row, 3, result.value.FriendCode);
    return error;
  });
  return result;
}

Result<bool> LinkStore::DeleteLinkByDiscordId(std::string_view discord_id) {
  Result<uint64_t> links = ExecuteCounted(db_, kDeleteLink, {discord_id});
  if (!links.ok()) return {false, links.error};
  Error tokens = Execute(db_, kDeleteTokensOfLink, {discord_id});
  return {links.value > 0, tokens};
}

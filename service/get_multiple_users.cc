// GetMultipleUsers: the stored link record for each user record posted.
#include <algorithm>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <span>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "base/log.h"
#include "http/replies.h"
#include "service/answers.h"
#include "service/api_key.h"
#include "service/handlers.h"
#include "service/link_store.h"
#include "service/shared_state.h"
#include "service/user_json.h"

namespace service {

namespace {

using boost::asio::experimental::awaitable_operators::operator&&;

// Any caller may use the route when no API key is set, so the work of one request is bounded: a
// larger body, or a list of more elements, counts as unreadable.
constexpr size_t kMaxBodyBytes = 8 << 20;
constexpr size_t kMaxElements = 10000;
// Discord IDs without a row that are logged one by one; the others of a request are counted.
constexpr size_t kLoggedNoRows = 10;
// Kinds of log lines that any caller can repeat at will, logged at a bounded rate.
constexpr std::string_view kLookupFailed = "users API lookup failed";
constexpr std::string_view kNoRow = "users API no row";
constexpr std::string_view kNoRowsCounted = "users API no rows counted";
constexpr std::string_view kListUnreadable = "users API list unreadable";

// "1 Discord ID", "2 Discord IDs", with words between the count and the noun.
std::string DiscordIds(size_t count, std::string_view between = " ") {
  return std::to_string(count) + std::string(between) + (count == 1 ? "Discord ID" : "Discord IDs");
}

using Batch = std::span<const std::string_view>;
using BatchRecords = base::Result<std::vector<base::Result<user>>>;

// The records of one batch appended to answer, in order. Logs a failed statement once for the
// batch, whose elements get fresh records, and each row that could not be read; counts the
// Discord IDs without a row in no_rows and logs the first kLoggedNoRows of them.
void Append(Batch batch, BatchRecords& found, std::vector<user>& answer, size_t& no_rows) {
  if (!found.ok()) {
    base::LogLimited(base::LogLevel::kError, kLookupFailed,
                     found.error.message() + " (lookup of " + DiscordIds(batch.size()) + ")",
                     {.error = found.error.message()});
    answer.resize(answer.size() + batch.size());
    return;
  }
  // A failed lookup still answers the record as far as it was filled.
  for (base::Result<user>& element : found.value) {
    if (element.error.kind() == base::Error::Kind::kNotFound) {
      if (++no_rows <= kLoggedNoRows) {
        base::LogLimited(base::LogLevel::kInfo, kNoRow, element.error.message());
      }
    } else if (!element.ok()) {
      base::LogLimited(base::LogLevel::kError, kLookupFailed, element.error.message(),
                       {.error = element.error.message()});
    }
    answer.push_back(std::move(element.value));
  }
}

// The stored record for each element of requested, in order, looked up batch by batch, two
// batches at a time: while the service reads the rows of one, the database already runs the
// other, and a request holds at most two of the pool's sessions. Once a lookup has run out of
// time, the batches after it are not sent, as each would wait as long again: they fail with its
// error. Logs as Append does, then one line counting the Discord IDs without a row beyond the
// first kLoggedNoRows.
boost::asio::awaitable<std::vector<user>> LookUp(LinkStore& store,
                                                 const std::vector<user>& requested) {
  std::vector<std::string_view> discord_ids;
  discord_ids.reserve(requested.size());
  for (const user& element : requested) discord_ids.push_back(element.DiscordId);
  const auto batch_at = [&](size_t start) {
    return Batch(discord_ids)
        .subspan(start, std::min(LinkStore::kMaxBatch, discord_ids.size() - start));
  };

  std::vector<user> answer;
  answer.reserve(requested.size());
  size_t no_rows = 0;
  base::Error timed_out;
  for (size_t start = 0; start < discord_ids.size(); start += 2 * LinkStore::kMaxBatch) {
    const Batch first = batch_at(start);
    const Batch second = batch_at(start + first.size());
    BatchRecords first_found{{}, timed_out}, second_found{{}, timed_out};
    if (timed_out.ok() && second.empty()) {
      first_found = co_await store.GetUsersByDiscordIds(first);
    } else if (timed_out.ok()) {
      boost::asio::awaitable<std::tuple<BatchRecords, BatchRecords>> both =
          store.GetUsersByDiscordIds(first) && store.GetUsersByDiscordIds(second);
      std::tie(first_found, second_found) = co_await std::move(both);
    }
    for (const BatchRecords* found : {&first_found, &second_found}) {
      if (found->error.kind() == base::Error::Kind::kUnavailable) timed_out = found->error;
    }
    Append(first, first_found, answer, no_rows);
    if (!second.empty()) Append(second, second_found, answer, no_rows);
  }
  if (no_rows > kLoggedNoRows) {
    base::LogLimited(kNoRowsCounted, "sql: no rows in result set for " +
                                         DiscordIds(no_rows - kLoggedNoRows, " more "));
  }
  co_return answer;
}

}  // namespace

boost::asio::awaitable<void> GetMultipleUsers(http::ResponseWriter& w, http::Request& r) {
  if (!CarriesAPIKey(r, apiKey)) {
    RefuseWithoutAPIKey(w);
    co_return;
  }

  base::Result<std::string> body = co_await r.ReadBody(kMaxBodyBytes);
  if (!body.ok()) {
    http::Error(w, body.error.message(), 500);
    co_return;
  }

  base::Result<std::vector<user>> requested = ReadUserList(body.value, kMaxElements);
  if (!requested.ok()) {
    // A list beyond the limit is refused like a body beyond it, without a log line.
    if (requested.error.kind() != base::Error::Kind::kTooLarge) {
      base::LogLimited(base::LogLevel::kWarn, kListUnreadable, requested.error.message(),
                       {.route = r.route, .error = requested.error.message()});
    }
    http::Error(w, requested.error.message(), 500);
    co_return;
  }

  LinkStore store(*db);
  const std::vector<user> answer = co_await LookUp(store, requested.value);
  AnswerJSON(w, WriteUserList(answer));
}

}  // namespace service

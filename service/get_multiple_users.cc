// GetMultipleUsers: the stored link record for each user record posted.
#include <algorithm>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <span>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "base/log.h"
#include "base/quote.h"
#include "links/link_store.h"
#include "links/user_json.h"
#include "service/answers.h"
#include "service/api_key.h"
#include "service/handlers.h"
#include "service/service.h"

namespace service {

namespace {

using boost::asio::experimental::awaitable_operators::operator&&;

// Any caller may use the route when no API key is set, so the work of one request is bounded: a
// larger body, or a list of more elements, is refused as too large.
constexpr size_t kMaxBodyBytes = 8 << 20;
constexpr size_t kMaxElements = 10000;
// Discord IDs without a row that are logged one by one; the others of a request are counted.
constexpr size_t kLoggedNoRows = 10;
// Kinds of log lines that any caller can repeat at will, logged at a bounded rate.
constexpr std::string_view kLookupFailed = "users API lookup failed";
constexpr std::string_view kNoRow = "users API no row";
constexpr std::string_view kNoRowsCounted = "users API no rows counted";
constexpr std::string_view kListUnreadable = "users API list unreadable";

// The status that refuses a body or list that failed with error: 413 for one beyond a limit, 400
// for any other.
int StatusOfRefused(const base::Error& error) {
  return error.kind() == base::Error::Kind::kTooLarge ? 413 : 400;
}

// "1 Discord ID", "2 Discord IDs", with words between the count and the noun.
std::string DiscordIds(size_t count, std::string_view between = " ") {
  return std::to_string(count) + std::string(between) + (count == 1 ? "Discord ID" : "Discord IDs");
}

using Batch = std::span<const std::string_view>;
using BatchRecords = base::Result<std::vector<base::Result<links::user>>>;

// The records of one batch, found, appended to answer, in order. Logs each row that could not be
// read (its record is answered as far as it was filled); counts the Discord IDs without a row in
// no_rows and logs the first kLoggedNoRows of them.
void Append(BatchRecords& found, std::vector<links::user>& answer, size_t& no_rows) {
  for (base::Result<links::user>& element : found.value) {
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
// other, and a request holds at most two of the pool's sessions. A statement that fails fails the
// whole lookup with its error, before any further batch is sent and before anything is logged, so
// that a request is never answered in part. Otherwise logs as Append does, then one line counting
// the Discord IDs without a row beyond the first kLoggedNoRows.
boost::asio::awaitable<base::Result<std::vector<links::user>>> LookUp(
    links::LinkStore& store, const std::vector<links::user>& requested) {
  std::vector<std::string_view> discord_ids;
  discord_ids.reserve(requested.size());
  for (const links::user& element : requested) discord_ids.push_back(element.DiscordId);
  const auto batch_at = [&](size_t start) {
    return Batch(discord_ids)
        .subspan(start, std::min(links::LinkStore::kMaxBatch, discord_ids.size() - start));
  };

  std::vector<BatchRecords> found;
  const auto failed = [&found] {
    return std::ranges::find_if(found, [](const BatchRecords& batch) { return !batch.ok(); });
  };
  for (size_t start = 0; start < discord_ids.size(); start += 2 * links::LinkStore::kMaxBatch) {
    const Batch first = batch_at(start);
    const size_t second_start = start + first.size();
    if (second_start == discord_ids.size()) {
      found.push_back(co_await store.GetUsersByDiscordIds(first));
    } else {
      const Batch second = batch_at(second_start);
      boost::asio::awaitable<std::tuple<BatchRecords, BatchRecords>> both =
          store.GetUsersByDiscordIds(first) && store.GetUsersByDiscordIds(second);
      auto [first_found, second_found] = co_await std::move(both);
      found.push_back(std::move(first_found));
      found.push_back(std::move(second_found));
    }
    if (const auto failure = failed(); failure != found.end()) {
      co_return base::Result<std::vector<links::user>>{{}, failure->error};
    }
  }

  base::Result<std::vector<links::user>> answer;
  answer.value.reserve(requested.size());
  size_t no_rows = 0;
  for (BatchRecords& batch : found) Append(batch, answer.value, no_rows);
  if (no_rows > kLoggedNoRows) {
    base::LogLimited(kNoRowsCounted, "sql: no rows in result set for " +
                                         DiscordIds(no_rows - kLoggedNoRows, " more "));
  }
  co_return answer;
}

}  // namespace

boost::asio::awaitable<void> GetMultipleUsers(const Service& service, http::ResponseWriter& w,
                                              http::Request& r) {
  if (!CarriesAPIKey(r, service.api_key)) {
    RefuseWithoutAPIKey(w);
    co_return;
  }

  // A body that cannot be read is the client's: malformed, cut off or too slow, or too large.
  base::Result<std::string> body = co_await r.ReadBody(kMaxBodyBytes);
  if (!body.ok()) {
    AnswerJSONError(w, StatusOfRefused(body.error), body.error.message());
    co_return;
  }

  base::Result<std::vector<links::user>> requested = links::ReadUserList(body.value, kMaxElements);
  if (!requested.ok()) {
    // A list beyond the limit is refused like a body beyond it, without a log line.
    if (requested.error.kind() != base::Error::Kind::kTooLarge) {
      base::LogLimited(base::LogLevel::kWarn, kListUnreadable, requested.error.message(),
                       {.route = r.route, .error = requested.error.message()});
    }
    AnswerJSONError(w, StatusOfRefused(requested.error), requested.error.message());
    co_return;
  }

  links::LinkStore store(*service.pool);
  base::Result<std::vector<links::user>> answer = co_await LookUp(store, requested.value);
  if (!answer.ok()) {
    base::LogLimited(
        base::LogLevel::kError, kLookupFailed,
        base::Quote(answer.error.message()) + " (lookup of " + DiscordIds(requested.value.size()) +
            ")",
        {.route = r.route, .status = kDatabaseOutage.status, .error = answer.error.message()});
    AnswerDatabaseOutageJSON(w);
    co_return;
  }
  AnswerJSON(w, WriteUserList(answer.value));
}

}  // namespace service

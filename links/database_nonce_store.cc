#include "links/database_nonce_store.h"

#include <array>
#include <utility>

#include "base/time_text.h"

namespace links {

namespace {

constexpr std::string_view kPruneNonces =
    "DELETE FROM nonces WHERE endpoint = ? AND moment < ? ORDER BY moment LIMIT 100";
constexpr std::string_view kInsertNonce =
    "INSERT INTO nonces (endpoint, nonce, moment) VALUES (?, ?, ?)";
constexpr std::string_view kFindNonce =
    "SELECT id FROM nonces WHERE endpoint = ? AND nonce = ? LIMIT 1";

}  // namespace

DatabaseNonceStore::DatabaseNonceStore(mysql::Pool& pool, Clock now)
    : pool_(pool), now_(std::move(now)) {}

boost::asio::awaitable<base::Error> DatabaseNonceStore::Check(std::string_view endpoint,
                                                              std::string_view nonce) {
  base::Result<openid::SeenNonce> checked = openid::CheckNonce(nonce, now_());
  if (!checked.ok()) co_return checked.error;
  const std::array<std::string_view, 2> key = {endpoint, nonce};
  bool used = false;
  const mysql::Pool::AsyncOperation operation =
      [&](mysql::Session& session) -> mysql::Awaitable<base::Error> {
    base::Result<mysql::Rows> found = co_await session.AsyncQueryFirstRow(kFindNonce, key);
    used = !found.value.empty();
    co_return found.error;
  };
  const base::Error read = co_await pool_.AsyncRun(operation);
  if (!read.ok()) co_return base::Error::Failure(read.message());
  if (used) co_return base::Error::Failure("Nonce already used");
  co_return base::Error();
}

boost::asio::awaitable<base::Error> DatabaseNonceStore::Accept(std::string_view endpoint,
                                                               std::string_view nonce) {
  const std::chrono::system_clock::time_point current = now_();
  base::Result<openid::SeenNonce> checked = openid::CheckNonce(nonce, current);
  if (!checked.ok()) co_return checked.error;
  // Rows from before the window: no nonce that old passes CheckNonce, so none can come back.
  const std::string before_window = base::FormatUtcDateTime(
      std::chrono::floor<std::chrono::seconds>(current) - openid::kMaxNonceAge, ' ');
  const std::string moment = base::FormatUtcDateTime(checked.value.time, ' ');
  const std::array<std::string_view, 2> prune = {endpoint, before_window};
  const std::array<std::string_view, 3> insert = {endpoint, nonce, moment};

  const mysql::Pool::AsyncOperation operation =
      [&](mysql::Session& session) -> mysql::Awaitable<base::Error> {
    base::Result<uint64_t> pruned = co_await session.AsyncExecute(kPruneNonces, prune);
    if (!pruned.ok()) co_return pruned.error;
    for (int attempt = 1;; ++attempt) {
      base::Result<uint64_t> inserted = co_await session.AsyncExecute(kInsertNonce, insert);
      if (inserted.ok()) co_return base::Error();
      // A nonce used before is no database failure: the run ends with the duplicate's kind,
      // which the pool's failure observer tells apart, and is refused as a plain failure below.
      if (inserted.error.kind() == base::Error::Kind::kDuplicate) {
        co_return base::Error::Duplicate("Nonce already used");
      }
      if (inserted.error.kind() != base::Error::Kind::kConflict || attempt == kInsertAttempts) {
        co_return inserted.error;
      }
    }
  };
  const base::Error accepted = co_await pool_.AsyncRun(operation);
  if (accepted.ok() || accepted.kind() == base::Error::Kind::kFailure) co_return accepted;
  co_return base::Error::Failure(accepted.message());
}

std::optional<size_t> DatabaseNonceStore::Size() { return std::nullopt; }

}  // namespace links

// DatabaseNonceStore: the nonce store in the database, so that every instance of the service
// that shares the database refuses an assertion any of them has accepted, and a restart forgets
// nothing.
//
// Accept keeps every rule of openid::CheckNonce and decides in one INSERT into the nonces table
// (db/schema.sql), whose unique key on endpoint and nonce refuses a nonce accepted before, by any
// instance: the refusal reads "Nonce already used". Two instances offering the same nonce at the
// same moment are told apart by the same key, so exactly one is accepted. A database cluster that
// finds at commit that the INSERT lost to another node's write reports a deadlock; the INSERT is
// then tried again (kInsertAttempts in all), which a duplicate refuses, and a deadlock that
// remains refuses the nonce. Before it inserts, an acceptance deletes up to 100 of the endpoint's
// rows that lie beyond the window (older than any nonce CheckNonce still accepts);
// the service starts no timers of its own. Any other database failure refuses the nonce with
// the database's error, as a plain failure (not one of reaching the provider).
//
// Check applies the same rules and looks the nonce up by that key, writing nothing; a database
// failure refuses the nonce as it does for Accept.
//
// Size is not known: counting the rows would be a query of its own on every sign-in.
//
// Safe for use from coroutines on any number of event loops; it holds nothing but the pool.
#ifndef FRIENDLINK_LINKS_DATABASE_NONCE_STORE_H_
#define FRIENDLINK_LINKS_DATABASE_NONCE_STORE_H_

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <optional>
#include <string>
#include <string_view>

#include "base/result.h"
#include "mysql/pool.h"
#include "openid/nonce_store.h"

namespace links {

class DatabaseNonceStore final : public openid::NonceStore {
 public:
  static constexpr int kInsertAttempts = 3;

  // A store on pool's database that reads the current time from now.
  explicit DatabaseNonceStore(mysql::Pool& pool, Clock now = std::chrono::system_clock::now);

  boost::asio::awaitable<base::Error> Check(std::string_view endpoint,
                                            std::string_view nonce) override;
  boost::asio::awaitable<base::Error> Accept(std::string_view endpoint,
                                             std::string_view nonce) override;
  std::optional<size_t> Size() override;

 private:
  mysql::Pool& pool_;
  Clock now_;
};

}  // namespace links

#endif  // FRIENDLINK_LINKS_DATABASE_NONCE_STORE_H_

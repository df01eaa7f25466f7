// Nonce stores: remember the response nonces of accepted assertions, per OP endpoint, so that an
// assertion cannot be replayed.
//
// A nonce is 20 to 256 bytes: a UTC time "YYYY-MM-DDTHH:MM:SSZ" followed by any text. A store
// refuses a nonce whose time is more than 60 seconds in the past or more than 5 minutes in the
// future (a provider's clock may run a little ahead; one far ahead would stay fresh, and be kept,
// for as long) and one already accepted for the same endpoint; endpoints and nonces are compared
// byte for byte. CheckNonce holds these rules for every store; NonceStore is what the relying
// party asks of one: whether a nonce would pass, before it asks the provider, and to record it
// once the provider has confirmed the assertion, so that only confirmed nonces are ever kept.
// MemoryNonceStore keeps the nonces in this process; a store shared by several processes keeps
// them elsewhere (the service's database store).
#ifndef FRIENDLINK_OPENID_NONCE_STORE_H_
#define FRIENDLINK_OPENID_NONCE_STORE_H_

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"

namespace openid {

// The longest a nonce's time may lie in the past.
inline constexpr std::chrono::seconds kMaxNonceAge{60};
// The longest a nonce's time may lie in the future.
inline constexpr std::chrono::seconds kMaxNonceLead{300};

// A nonce read into its time and the text after it.
struct SeenNonce {
  std::chrono::sys_seconds time;
  std::string remainder;
};

// Reads nonce into its time and the text after it. Fails with "Invalid nonce" (length outside
// 20..256) or "parsing time ..." (the first 20 characters are not a UTC time of that form).
base::Result<SeenNonce> ParseNonce(std::string_view nonce);

// ParseNonce, then a check against the time now: fails with "Nonce too old: S.SSs" (age in
// seconds) when the time lies more than kMaxNonceAge before now, and with "Nonce from the
// future: S.SSs" (seconds ahead) when it lies more than kMaxNonceLead after now.
base::Result<SeenNonce> CheckNonce(std::string_view nonce,
                                   std::chrono::system_clock::time_point now);

// The log's account of a nonce accepted for endpoint: "accepted "NONCE" for "ENDPOINT"", followed
// by ", N nonces held" when the store's size is known.
std::string DescribeAccepted(std::string_view endpoint, std::string_view nonce,
                             std::optional<size_t> size);

class NonceStore {
 public:
  using Clock = std::function<std::chrono::system_clock::time_point()>;

  virtual ~NonceStore() = default;

  // Whether Accept would record nonce for endpoint now, without recording it: fails with
  // CheckNonce's errors, "Nonce already used", or the store's own failure. A nonce that passes
  // may still be refused by a later Accept, when another acceptance records it first.
  virtual boost::asio::awaitable<base::Error> Check(std::string_view endpoint,
                                                    std::string_view nonce) = 0;

  // Records nonce as used for endpoint. Fails, leaving the store unchanged, with CheckNonce's
  // errors, "Nonce already used", or the store's own failure. Of several acceptances of one
  // nonce for one endpoint, at once or one after the other, exactly one succeeds.
  virtual boost::asio::awaitable<base::Error> Accept(std::string_view endpoint,
                                                     std::string_view nonce) = 0;

  // The number of nonces the store holds, where it knows that without a request of its own;
  // nullopt where it does not.
  virtual std::optional<size_t> Size() = 0;
};

// The store in this process's memory: on acceptance the endpoint's list gets the new nonce first
// and loses the entries 60 seconds old or older; other endpoints' lists are never touched.
//
// Thread-safety: it may be used from many threads at once. One mutex guards the whole map; it is
// held only while one endpoint's list is searched (and, on acceptance, replaced), or while Size
// counts the lists, and never while calling the clock.
class MemoryNonceStore final : public NonceStore {
 public:
  // A store that reads the current time from now.
  explicit MemoryNonceStore(Clock now = std::chrono::system_clock::now);

  MemoryNonceStore(const MemoryNonceStore&) = delete;
  MemoryNonceStore& operator=(const MemoryNonceStore&) = delete;

  boost::asio::awaitable<base::Error> Check(std::string_view endpoint,
                                            std::string_view nonce) override;
  boost::asio::awaitable<base::Error> Accept(std::string_view endpoint,
                                             std::string_view nonce) override;
  std::optional<size_t> Size() override;

 private:
  using NonceLists = std::map<std::string, std::vector<SeenNonce>, std::less<>>;

  base::Error CheckNow(std::string_view endpoint, std::string_view nonce);
  base::Error AcceptNow(std::string_view endpoint, std::string_view nonce);

  Clock now_;
  std::mutex mutex_;
  // Endpoint -> the nonces accepted for it, newest first. Guarded by mutex_.
  NonceLists seen_;
};

}  // namespace openid

#endif  // FRIENDLINK_OPENID_NONCE_STORE_H_

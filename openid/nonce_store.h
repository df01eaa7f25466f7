// NonceStore: remembers the response nonces of accepted assertions, per OP endpoint, so that an
// assertion cannot be replayed.
//
// A nonce is 20 to 256 bytes: a UTC time "YYYY-MM-DDTHH:MM:SSZ" followed by any text. Accept
// refuses a nonce whose time is more than 60 seconds in the past (a time in the future is
// accepted) and one already accepted for the same endpoint; on acceptance the endpoint's list
// gets the new nonce first and loses the entries 60 seconds old or older. Endpoints are compared
// byte for byte; other endpoints' lists are never touched. The store lives in memory only.
//
// Thread-safety: all methods may be called from many threads at once. One mutex guards the whole
// map; it is held only while one endpoint's list is searched and replaced, or while Dump copies
// the contents, and never while calling the clock.
#ifndef FRIENDLINK_OPENID_NONCE_STORE_H_
#define FRIENDLINK_OPENID_NONCE_STORE_H_

#include <chrono>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"

namespace openid {

class NonceStore {
 public:
  using Clock = std::function<std::chrono::system_clock::time_point()>;

  // The longest a nonce's time may lie in the past.
  static constexpr std::chrono::seconds kMaxAge{60};

  // A store that reads the current time from now.
  explicit NonceStore(Clock now = std::chrono::system_clock::now);

  NonceStore(const NonceStore&) = delete;
  NonceStore& operator=(const NonceStore&) = delete;

  // Records nonce as used for endpoint. Fails, leaving the store unchanged, with "Invalid nonce"
  // (length outside 20..256), "parsing time ..." (the first 20 characters are not a UTC time of
  // that form), "Nonce too old: S.SSs" (age in seconds) or "Nonce already used".
  Error Accept(std::string_view endpoint, std::string_view nonce);

  // The contents, for the log: "{store:map[ENDPOINT:[{T:TIME S:REST} ...] ...]}", endpoints
  // ascending, each list in its order.
  std::string Dump() const;

 private:
  struct SeenNonce {
    std::chrono::sys_seconds time;
    std::string remainder;
  };

  Clock now_;
  mutable std::mutex mutex_;
  // Endpoint -> the nonces accepted for it, newest first. Guarded by mutex_.
  std::map<std::string, std::vector<SeenNonce>, std::less<>> seen_;
};

}  // namespace openid

#endif  // FRIENDLINK_OPENID_NONCE_STORE_H_

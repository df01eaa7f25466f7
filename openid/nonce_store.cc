#include "openid/nonce_store.h"

#include <cstdio>
#include <utility>

#include "base/quote.h"

namespace openid {
namespace {

using std::chrono::sys_seconds;

constexpr size_t kTimeLength = 20;
constexpr size_t kMinNonceLength = kTimeLength;
constexpr size_t kMaxNonceLength = 256;
constexpr std::string_view kTimeLayout = "YYYY-MM-DDTHH:MM:SSZ";

base::Result<sys_seconds> TimeFailure(std::string_view text, std::string_view reason) {
  base::Result<sys_seconds> result;
  result.error = base::Error::Failure("parsing time " + base::Quote(text) + " as \"" +
                                      std::string(kTimeLayout) + "\": " + std::string(reason));
  return result;
}

// The value of the decimal digits text[begin, begin + count).
int Digits(std::string_view text, size_t begin, size_t count) {
  int value = 0;
  for (size_t i = begin; i < begin + count; ++i) value = value * 10 + (text[i] - '0');
  return value;
}

// Reads exactly the form YYYY-MM-DDTHH:MM:SSZ, with valid calendar and clock values.
base::Result<sys_seconds> ParseNonceTime(std::string_view text) {
  for (size_t i = 0; i < kTimeLayout.size(); ++i) {
    char expected = kTimeLayout[i];
    bool is_digit_place = expected >= 'A' && expected <= 'Z' && expected != 'T' && expected != 'Z';
    bool fits = is_digit_place ? (text[i] >= '0' && text[i] <= '9') : text[i] == expected;
    if (!fits) return TimeFailure(text, "cannot parse \"" + std::string(text.substr(i)) + "\"");
  }
  int year = Digits(text, 0, 4);
  int month = Digits(text, 5, 2);
  int day = Digits(text, 8, 2);
  int hour = Digits(text, 11, 2);
  int minute = Digits(text, 14, 2);
  int second = Digits(text, 17, 2);
  if (month < 1 || month > 12) return TimeFailure(text, "month out of range");
  std::chrono::year_month_day date{std::chrono::year(year), std::chrono::month(month),
                                   std::chrono::day(day)};
  if (!date.ok()) return TimeFailure(text, "day out of range");
  if (hour > 23) return TimeFailure(text, "hour out of range");
  if (minute > 59) return TimeFailure(text, "minute out of range");
  if (second > 59) return TimeFailure(text, "second out of range");
  base::Result<sys_seconds> result;
  result.value = std::chrono::sys_days(date) + std::chrono::hours(hour) +
                 std::chrono::minutes(minute) + std::chrono::seconds(second);
  return result;
}

bool Contains(const std::vector<SeenNonce>& list, const SeenNonce& nonce) {
  for (const SeenNonce& seen : list) {
    if (seen.time == nonce.time && seen.remainder == nonce.remainder) return true;
  }
  return false;
}

base::Error AlreadyUsed() { return base::Error::Failure("Nonce already used"); }

}  // namespace

base::Result<SeenNonce> ParseNonce(std::string_view nonce) {
  base::Result<SeenNonce> result;
  if (nonce.size() < kMinNonceLength || nonce.size() > kMaxNonceLength) {
    result.error = base::Error::Failure("Invalid nonce");
    return result;
  }
  base::Result<sys_seconds> time = ParseNonceTime(nonce.substr(0, kTimeLength));
  if (!time.ok()) {
    result.error = time.error;
    return result;
  }
  result.value = SeenNonce{time.value, std::string(nonce.substr(kTimeLength))};
  return result;
}

base::Result<SeenNonce> CheckNonce(std::string_view nonce,
                                   std::chrono::system_clock::time_point current) {
  base::Result<SeenNonce> result = ParseNonce(nonce);
  if (!result.ok()) return result;
  // Counted in whole seconds plus the fraction, so that a time centuries away cannot overflow
  // the clock's nanoseconds.
  const sys_seconds now = std::chrono::floor<std::chrono::seconds>(current);
  const std::chrono::duration<double> age = std::chrono::duration<double>(now - result.value.time) +
                                            std::chrono::duration<double>(current - now);
  char message[64];
  if (age > kMaxNonceAge) {
    std::snprintf(message, sizeof message, "Nonce too old: %.2fs", age.count());
    result.error = base::Error::Failure(message);
  } else if (-age > kMaxNonceLead) {
    std::snprintf(message, sizeof message, "Nonce from the future: %.2fs", -age.count());
    result.error = base::Error::Failure(message);
  }
  return result;
}

std::string DescribeAccepted(std::string_view endpoint, std::string_view nonce,
                             std::optional<size_t> size) {
  std::string description = "accepted " + base::Quote(nonce) + " for " + base::Quote(endpoint);
  if (size)
    description += ", " + std::to_string(*size) + (*size == 1 ? " nonce" : " nonces") + " held";
  return description;
}

MemoryNonceStore::MemoryNonceStore(Clock now) : now_(std::move(now)) {}

boost::asio::awaitable<base::Error> MemoryNonceStore::Check(std::string_view endpoint,
                                                            std::string_view nonce) {
  co_return CheckNow(endpoint, nonce);
}

boost::asio::awaitable<base::Error> MemoryNonceStore::Accept(std::string_view endpoint,
                                                             std::string_view nonce) {
  co_return AcceptNow(endpoint, nonce);
}

base::Error MemoryNonceStore::CheckNow(std::string_view endpoint, std::string_view nonce) {
  base::Result<SeenNonce> fresh = CheckNonce(nonce, now_());
  if (!fresh.ok()) return fresh.error;
  std::lock_guard<std::mutex> lock(mutex_);
  auto list = seen_.find(endpoint);
  if (list != seen_.end() && Contains(list->second, fresh.value)) return AlreadyUsed();
  return base::Error();
}

base::Error MemoryNonceStore::AcceptNow(std::string_view endpoint, std::string_view nonce) {
  const std::chrono::system_clock::time_point current = now_();
  base::Result<SeenNonce> fresh = CheckNonce(nonce, current);
  if (!fresh.ok()) return fresh.error;
  const sys_seconds now = std::chrono::floor<std::chrono::seconds>(current);

  std::lock_guard<std::mutex> lock(mutex_);
  auto list = seen_.find(endpoint);
  if (list == seen_.end()) {
    seen_.emplace(std::string(endpoint), std::vector<SeenNonce>{std::move(fresh.value)});
    return base::Error();
  }
  if (Contains(list->second, fresh.value)) return AlreadyUsed();
  std::vector<SeenNonce> kept;
  kept.reserve(list->second.size() + 1);
  kept.push_back(std::move(fresh.value));
  for (SeenNonce& seen : list->second) {
    if (now - seen.time < kMaxNonceAge) kept.push_back(std::move(seen));
  }
  list->second = std::move(kept);
  return base::Error();
}

std::optional<size_t> MemoryNonceStore::Size() {
  std::lock_guard<std::mutex> lock(mutex_);
  size_t size = 0;
  for (const auto& [endpoint, list] : seen_) size += list.size();
  return size;
}

}  // namespace openid

#include "service/random_string.h"

#include <sys/random.h>

#include <cerrno>
#include <string_view>
#include <system_error>
#include <vector>

#include "links/link_token.h"

namespace service {

namespace {

// Bytes at or above this bound are drawn again: 252 = 4 * 63.
constexpr unsigned kAcceptBound = 256 - 256 % links::kTokenAlphabet.size();

base::Error ReadSystemRandom(std::span<unsigned char> buffer) {
  while (!buffer.empty()) {
    ssize_t got = getrandom(buffer.data(), buffer.size(), 0);
    if (got < 0) {
      if (errno == EINTR) continue;
      return base::Error::Failure("getrandom: " + std::generic_category().message(errno));
    }
    buffer = buffer.subspan(static_cast<size_t>(got));
  }
  return base::Error();
}

}  // namespace

base::Result<std::string> GenerateRandomString(size_t n) {
  return GenerateRandomString(n, ReadSystemRandom);
}

base::Result<std::string> GenerateRandomString(size_t n, const RandomByteSource& source) {
  std::string text;
  text.reserve(n);
  // Few bytes are rejected (4 in 256), so one batch with a small margin nearly always suffices.
  std::vector<unsigned char> batch(n + n / 16 + 4);
  while (text.size() < n) {
    if (base::Error error = source(batch); !error.ok()) return {"", error};
    for (unsigned char byte : batch) {
      if (byte >= kAcceptBound) continue;
      text.push_back(links::kTokenAlphabet[byte % links::kTokenAlphabet.size()]);
      if (text.size() == n) break;
    }
  }
  return {std::move(text), base::Error()};
}

}  // namespace service

#include "discord/discord_id.h"

#include <charconv>
#include <cstddef>
#include <cstdint>

namespace discord {

namespace {

// 10^16, the smallest 17-digit value, and 2^64 - 1, which has 20 digits.
constexpr size_t kShortest = 17;
constexpr size_t kLongest = 20;

}  // namespace

bool IsDiscordId(std::string_view text) {
  if (text.size() < kShortest || text.size() > kLongest || text.front() == '0') return false;
  // For an unsigned type from_chars takes digits only (no sign, no spaces) and reports a value
  // beyond 2^64 - 1 as out of range.
  uint64_t value = 0;
  const char* end = text.data() + text.size();
  auto [stop, failure] = std::from_chars(text.data(), end, value);
  return failure == std::errc() && stop == end;
}

}  // namespace discord

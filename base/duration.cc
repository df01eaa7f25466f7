#include "base/duration.h"

#include <cstdint>
#include <string>

#include "base/quote.h"

namespace base {

namespace {

// 2^63: the magnitude of the most negative value, one more than the most positive one.
constexpr uint64_t kLimit = uint64_t{1} << 63;

// Nanoseconds per unit, or 0 for a text that is no unit.
uint64_t UnitNanoseconds(std::string_view unit) {
  if (unit == "ns") return 1;
  if (unit == "us" || unit == "\xc2\xb5s" || unit == "\xce\xbcs") return 1'000;
  if (unit == "ms") return 1'000'000;
  if (unit == "s") return 1'000'000'000;
  if (unit == "m") return 60'000'000'000;
  if (unit == "h") return 3'600'000'000'000;
  return 0;
}

bool IsDigit(char c) { return c >= '0' && c <= '9'; }

// Reads the digits that begin text into value and moves text past them; false when the number
// goes beyond 2^63.
bool TakeInteger(std::string_view& text, uint64_t& value) {
  value = 0;
  while (!text.empty() && IsDigit(text.front())) {
    if (value > kLimit / 10) return false;
    value = value * 10 + static_cast<uint64_t>(text.front() - '0');
    if (value > kLimit) return false;
    text.remove_prefix(1);
  }
  return true;
}

// Reads the digits that begin text as a fraction: digits / scale. Digits past the precision that
// 64 bits hold are skipped.
void TakeFraction(std::string_view& text, uint64_t& digits, double& scale) {
  digits = 0;
  scale = 1;
  bool overflowed = false;
  while (!text.empty() && IsDigit(text.front())) {
    const uint64_t digit = static_cast<uint64_t>(text.front() - '0');
    text.remove_prefix(1);
    if (overflowed) continue;
    if (digits > (kLimit - 1) / 10 || digits * 10 + digit > kLimit) {
      overflowed = true;
      continue;
    }
    digits = digits * 10 + digit;
    scale *= 10;
  }
}

}  // namespace

Result<std::chrono::nanoseconds> ParseDuration(std::string_view text) {
  const std::string whole = Quote(text);
  const Error invalid = Error::Failure("invalid duration " + whole);

  bool negative = false;
  if (!text.empty() && (text.front() == '-' || text.front() == '+')) {
    negative = text.front() == '-';
    text.remove_prefix(1);
  }
  if (text == "0") return {};
  if (text.empty()) {
    return {{}, invalid};
  }

  uint64_t total = 0;
  while (!text.empty()) {
    if (text.front() != '.' && !IsDigit(text.front())) {
      return {{}, invalid};
    }
    const size_t before_integer = text.size();
    uint64_t integer = 0;
    if (!TakeInteger(text, integer)) {
      return {{}, invalid};
    }
    const bool has_integer = text.size() != before_integer;

    uint64_t fraction = 0;
    double scale = 1;
    bool has_fraction = false;
    if (!text.empty() && text.front() == '.') {
      text.remove_prefix(1);
      const size_t before_fraction = text.size();
      TakeFraction(text, fraction, scale);
      has_fraction = text.size() != before_fraction;
    }
    if (!has_integer && !has_fraction) {
      return {{}, invalid};
    }

    size_t unit_length = 0;
    while (unit_length < text.size() && text[unit_length] != '.' && !IsDigit(text[unit_length])) {
      ++unit_length;
    }
    if (unit_length == 0) {
      return {{}, Error::Failure("missing unit in duration " + whole)};
    }
    const std::string_view unit = text.substr(0, unit_length);
    text.remove_prefix(unit_length);
    const uint64_t nanoseconds = UnitNanoseconds(unit);
    if (nanoseconds == 0) {
      return {{}, Error::Failure("unknown unit " + Quote(unit) + " in duration " + whole)};
    }

    if (integer > kLimit / nanoseconds) {
      return {{}, invalid};
    }
    uint64_t part = integer * nanoseconds;
    if (fraction > 0) {
      // A double is exact enough here: the fraction of one hour is below 3.6e12 nanoseconds.
      part += static_cast<uint64_t>(static_cast<double>(fraction) *
                                    (static_cast<double>(nanoseconds) / scale));
      if (part > kLimit) {
        return {{}, invalid};
      }
    }
    total += part;
    if (total > kLimit) {
      return {{}, invalid};
    }
  }

  if (negative) {
    // -2^63 is the one value whose magnitude has no positive counterpart.
    return {std::chrono::nanoseconds(total == kLimit ? INT64_MIN : -static_cast<int64_t>(total)),
            Error()};
  }
  if (total == kLimit) return {{}, invalid};
  return {std::chrono::nanoseconds(static_cast<int64_t>(total)), Error()};
}

}  // namespace base

// ParseDuration reads a span of time written the way Go's time.ParseDuration reads it: an
// optional sign, then one or more decimal numbers, each with an optional fraction and a unit,
// such as "30m", "1h30m", "1.5h", "-2s" or "500ms". The units are "ns", "us" (also "µs" and "μs",
// with the micro sign or the Greek small mu), "ms", "s", "m" and "h". "0" alone, with or without
// a sign, needs no unit. Nothing else may stand in the text: no spaces, no exponent, and units
// are matched exactly, letter case included.
//
// The value is a whole number of nanoseconds in the signed 64-bit range (about 292 years either
// way); digits of a fraction beyond a nanosecond are dropped. Failures carry one of
//   invalid duration "TEXT"
//   missing unit in duration "TEXT"
//   unknown unit "UNIT" in duration "TEXT"
// with the texts quoted as Quote writes them. Pure and safe to call from any thread.
#ifndef FRIENDLINK_BASE_DURATION_H_
#define FRIENDLINK_BASE_DURATION_H_

#include <chrono>
#include <string_view>

#include "base/result.h"

namespace base {

Result<std::chrono::nanoseconds> ParseDuration(std::string_view text);

}  // namespace base

#endif  // FRIENDLINK_BASE_DURATION_H_

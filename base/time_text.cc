#include "base/time_text.h"

#include <cstdio>

namespace base {

std::string FormatUtcDateTime(std::chrono::sys_seconds time, char separator) {
  const auto day = std::chrono::floor<std::chrono::days>(time);
  const std::chrono::year_month_day date(day);
  const std::chrono::hh_mm_ss clock(time - day);
  char text[64];
  std::snprintf(text, sizeof text, "%04d-%02u-%02u%c%02ld:%02ld:%02lld", int(date.year()),
                unsigned(date.month()), unsigned(date.day()), separator,
                long(clock.hours().count()), long(clock.minutes().count()),
                static_cast<long long>(clock.seconds().count()));
  return text;
}

}  // namespace base

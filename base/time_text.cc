#include "base/time_text.h"

#include <charconv>

namespace base {

void AppendPadded(std::string& out, long long value, size_t width) {
  char digits[24];
  char* end = std::to_chars(digits, digits + sizeof digits, value).ptr;
  size_t length = static_cast<size_t>(end - digits);
  if (length < width) out.append(width - length, '0');
  out.append(digits, length);
}

char* PutPadded(char* out, unsigned value, int width) {
  for (int place = width - 1; place >= 0; --place) {
    out[place] = static_cast<char>('0' + value % 10);
    value /= 10;
  }
  return out + width;
}

std::string FormatUtcDateTime(std::chrono::sys_seconds time, char separator) {
  const auto day = std::chrono::floor<std::chrono::days>(time);
  const std::chrono::year_month_day date(day);
  const std::chrono::hh_mm_ss clock(time - day);
  std::string text;
  text.reserve(19);
  AppendPadded(text, static_cast<int>(date.year()), 4);
  text.push_back('-');
  AppendPadded(text, static_cast<unsigned>(date.month()), 2);
  text.push_back('-');
  AppendPadded(text, static_cast<unsigned>(date.day()), 2);
  text.push_back(separator);
  AppendPadded(text, clock.hours().count(), 2);
  text.push_back(':');
  AppendPadded(text, clock.minutes().count(), 2);
  text.push_back(':');
  AppendPadded(text, clock.seconds().count(), 2);
  return text;
}

}  // namespace base

#include "base/time_text.h"

namespace base {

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
  char text[19];
  char* end = PutPadded(text, static_cast<unsigned>(static_cast<int>(date.year())), 4);
  *end++ = '-';
  end = PutPadded(end, static_cast<unsigned>(date.month()), 2);
  *end++ = '-';
  end = PutPadded(end, static_cast<unsigned>(date.day()), 2);
  *end++ = separator;
  end = PutPadded(end, static_cast<unsigned>(clock.hours().count()), 2);
  *end++ = ':';
  end = PutPadded(end, static_cast<unsigned>(clock.minutes().count()), 2);
  *end++ = ':';
  end = PutPadded(end, static_cast<unsigned>(clock.seconds().count()), 2);
  return std::string(text, end);
}

}  // namespace base

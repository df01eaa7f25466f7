#include "mysql/date_time.h"

#include <cstdio>
#include <string_view>

namespace mysql {

std::string FormatRfc3339(const DateTime& value) {
  if (value.year == 0 && value.month == 0 && value.day == 0 && value.hour == 0 &&
      value.minute == 0 && value.second == 0 && value.microsecond == 0) {
    return "0001-01-01T00:00:00Z";
  }
  char text[48];
  int length = std::snprintf(text, sizeof text, "%04d-%02d-%02dT%02d:%02d:%02d", value.year,
                             value.month, value.day, value.hour, value.minute, value.second);
  std::string formatted(text, static_cast<size_t>(length));
  if (value.microsecond != 0) {
    length = std::snprintf(text, sizeof text, ".%06u", value.microsecond % 1000000);
    std::string_view fraction(text, static_cast<size_t>(length));
    while (fraction.ends_with('0')) fraction.remove_suffix(1);
    formatted.append(fraction);
  }
  formatted.push_back('Z');
  return formatted;
}

}  // namespace mysql

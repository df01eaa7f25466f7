#include "mysql/date_time.h"

#include "base/time_text.h"

namespace mysql {

std::string FormatRfc3339(const DateTime& value) {
  if (value.year == 0 && value.month == 0 && value.day == 0 && value.hour == 0 &&
      value.minute == 0 && value.second == 0 && value.microsecond == 0) {
    return "0001-01-01T00:00:00Z";
  }
  std::string formatted;
  formatted.reserve(32);
  base::AppendPadded(formatted, value.year, 4);
  formatted.push_back('-');
  base::AppendPadded(formatted, value.month, 2);
  formatted.push_back('-');
  base::AppendPadded(formatted, value.day, 2);
  formatted.push_back('T');
  base::AppendPadded(formatted, value.hour, 2);
  formatted.push_back(':');
  base::AppendPadded(formatted, value.minute, 2);
  formatted.push_back(':');
  base::AppendPadded(formatted, value.second, 2);
  if (value.microsecond != 0) {
    // Six digits of the fraction, without its trailing zeros.
    unsigned fraction = value.microsecond % 1000000;
    int digits = 6;
    while (fraction % 10 == 0 && digits > 0) {
      fraction /= 10;
      --digits;
    }
    formatted.push_back('.');
    if (digits > 0) base::AppendPadded(formatted, static_cast<int>(fraction), digits);
  }
  formatted.push_back('Z');
  return formatted;
}

}  // namespace mysql

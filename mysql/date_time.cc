#include "mysql/date_time.h"

#include "base/time_text.h"

namespace mysql {

std::string FormatRfc3339(const DateTime& value) {
  if (value.year == 0 && value.month == 0 && value.day == 0 && value.hour == 0 &&
      value.minute == 0 && value.second == 0 && value.microsecond == 0) {
    return "0001-01-01T00:00:00Z";
  }
  // Written in place: "YYYY-MM-DDTHH:MM:SS", at most seven characters of the fraction, "Z".
  char text[28];
  char* end = base::PutPadded(text, static_cast<unsigned>(value.year), 4);
  *end++ = '-';
  end = base::PutPadded(end, static_cast<unsigned>(value.month), 2);
  *end++ = '-';
  end = base::PutPadded(end, static_cast<unsigned>(value.day), 2);
  *end++ = 'T';
  end = base::PutPadded(end, static_cast<unsigned>(value.hour), 2);
  *end++ = ':';
  end = base::PutPadded(end, static_cast<unsigned>(value.minute), 2);
  *end++ = ':';
  end = base::PutPadded(end, static_cast<unsigned>(value.second), 2);
  if (value.microsecond != 0) {
    // Six digits of the fraction, without its trailing zeros.
    unsigned fraction = value.microsecond % 1000000;
    int digits = 6;
    while (fraction % 10 == 0 && digits > 0) {
      fraction /= 10;
      --digits;
    }
    *end++ = '.';
    end = base::PutPadded(end, fraction, digits);
  }
  *end++ = 'Z';
  return std::string(text, end);
}

}  // namespace mysql

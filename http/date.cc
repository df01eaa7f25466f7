#include "http/date.h"

#include <algorithm>

#include "base/time_text.h"

namespace http {

// Written out by hand from the calendar arithmetic of <chrono>: this runs for every answer, and
// printf-style formatting and gmtime_r, which takes a process-wide lock, cost more than the rest
// of a small answer's head.
std::string FormatHTTPDate(std::chrono::system_clock::time_point when) {
  static constexpr const char* kDays[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
  static constexpr const char* kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                            "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  using namespace std::chrono;
  const sys_seconds seconds = floor<std::chrono::seconds>(when);
  const sys_days day = floor<days>(seconds);
  const year_month_day date(day);
  const hh_mm_ss<std::chrono::seconds> time(seconds - day);
  // "Www, DD Mmm YYYY HH:MM:SS GMT"; the clock's range, about 1678 to 2262, keeps the year at
  // four digits.
  char text[29];
  char* end = std::copy_n(kDays[weekday(day).c_encoding()], 3, text);
  *end++ = ',';
  *end++ = ' ';
  end = base::PutPadded(end, static_cast<unsigned>(date.day()), 2);
  *end++ = ' ';
  end = std::copy_n(kMonths[static_cast<unsigned>(date.month()) - 1], 3, end);
  *end++ = ' ';
  end = base::PutPadded(end, static_cast<unsigned>(static_cast<int>(date.year())), 4);
  *end++ = ' ';
  end = base::PutPadded(end, static_cast<unsigned>(time.hours().count()), 2);
  *end++ = ':';
  end = base::PutPadded(end, static_cast<unsigned>(time.minutes().count()), 2);
  *end++ = ':';
  end = base::PutPadded(end, static_cast<unsigned>(time.seconds().count()), 2);
  end = std::copy_n(" GMT", 4, end);
  return std::string(text, end);
}

}  // namespace http

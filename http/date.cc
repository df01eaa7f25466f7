#include "http/date.h"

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
  std::string text;
  text.reserve(32);
  text.append(kDays[weekday(day).c_encoding()]).append(", ");
  base::AppendPadded(text, static_cast<unsigned>(date.day()), 2);
  text.append(" ").append(kMonths[static_cast<unsigned>(date.month()) - 1]).append(" ");
  // The clock's range, about 1678 to 2262, keeps the year at four digits.
  base::AppendPadded(text, static_cast<int>(date.year()), 4);
  text.push_back(' ');
  base::AppendPadded(text, time.hours().count(), 2);
  text.push_back(':');
  base::AppendPadded(text, time.minutes().count(), 2);
  text.push_back(':');
  base::AppendPadded(text, time.seconds().count(), 2);
  text.append(" GMT");
  return text;
}

}  // namespace http

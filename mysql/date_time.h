// DateTime: a date or date-time value as the server stores it, and its RFC 3339 form.
//
// Plain values and pure functions, safe from any thread.
#ifndef FRIENDLINK_MYSQL_DATE_TIME_H_
#define FRIENDLINK_MYSQL_DATE_TIME_H_

#include <string>

namespace mysql {

// A date, date-time or time stamp value as stored: its wall-clock fields, without a time zone,
// each within the range the server stores (the year up to 9999, the hour up to 23, and so on).
// A date without time has zero time fields; the all-zero date has every field zero.
struct DateTime {
  int year = 0, month = 0, day = 0;
  int hour = 0, minute = 0, second = 0;
  unsigned microsecond = 0;
};

// A date-time in RFC 3339 form, taken as UTC: "YYYY-MM-DDTHH:MM:SS", then "." and the fraction
// of the second with its trailing zeros removed when there is one, then "Z". The all-zero date
// reads "0001-01-01T00:00:00Z".
std::string FormatRfc3339(const DateTime& value);

}  // namespace mysql

#endif  // FRIENDLINK_MYSQL_DATE_TIME_H_

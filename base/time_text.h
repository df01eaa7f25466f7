// Dates and clock times as text: FormatUtcDateTime writes a point in time as the calendar date
// and clock time it has in UTC; PutPadded writes the zero-padded numbers such texts are made of.
//
// Pure functions, safe from any thread.
#ifndef FRIENDLINK_BASE_TIME_TEXT_H_
#define FRIENDLINK_BASE_TIME_TEXT_H_

#include <chrono>
#include <cstddef>
#include <string>

namespace base {

// Writes the last width decimal digits of value at out, zero-padded, and gives the end: the
// whole value when it has at most width digits. For texts of fixed width built in place.
char* PutPadded(char* out, unsigned value, int width);

// time as "YYYY-MM-DD", separator, "HH:MM:SS", in UTC: with 'T' the form of an ISO 8601 time
// stamp (without its zone), with ' ' the form of an SQL DATETIME literal. time must lie in the
// years 0 to 9999.
std::string FormatUtcDateTime(std::chrono::sys_seconds time, char separator);

}  // namespace base

#endif  // FRIENDLINK_BASE_TIME_TEXT_H_

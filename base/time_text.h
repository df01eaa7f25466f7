// Dates and clock times as text: FormatUtcDateTime writes a point in time as the calendar date
// and clock time it has in UTC; AppendPadded and PutPadded write the zero-padded numbers such
// texts are made of.
//
// Pure functions, safe from any thread.
#ifndef FRIENDLINK_BASE_TIME_TEXT_H_
#define FRIENDLINK_BASE_TIME_TEXT_H_

#include <chrono>
#include <cstddef>
#include <string>

namespace base {

// Appends value (not negative) in decimal, left-padded with zeros to width digits.
void AppendPadded(std::string& out, long long value, size_t width);

// Writes the last width decimal digits of value at out, zero-padded, and gives the end: the
// whole value when it has at most width digits. For texts of fixed width built in place.
char* PutPadded(char* out, unsigned value, int width);

// time as "YYYY-MM-DD", separator, "HH:MM:SS", in UTC: with 'T' the form of an ISO 8601 time
// stamp (without its zone), with ' ' the form of an SQL DATETIME literal.
std::string FormatUtcDateTime(std::chrono::sys_seconds time, char separator);

}  // namespace base

#endif  // FRIENDLINK_BASE_TIME_TEXT_H_

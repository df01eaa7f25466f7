// HTTP dates in the IMF-fixdate form of RFC 7231, as used by the Date header and cookie expiry:
// "Mon, 02 Jan 2006 15:04:05 GMT", always in UTC.
//
// A pure function; safe to call from any thread.
#ifndef FRIENDLINK_HTTP_DATE_H_
#define FRIENDLINK_HTTP_DATE_H_

#include <chrono>
#include <string>

namespace http {

// Formats when, truncated to the second, as an IMF-fixdate.
std::string FormatHTTPDate(std::chrono::system_clock::time_point when);

}  // namespace http

#endif  // FRIENDLINK_HTTP_DATE_H_

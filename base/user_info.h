// WithoutUserInfo: a URL as it may stand in a log line or an error text, without the user name
// and password it may carry.
//
// The user information runs from after the scheme's "://" (from the start of a text without a
// scheme, as in a proxy written user:password@host:port) to the last "@" of the text, and is
// replaced by "***". The text need not be a well-formed URL, since the ones shown are mostly
// those being refused: a password holding "/", "?" or "#" is hidden all the same. An "@" in a
// path or query therefore hides more than the user information, never less. A pure function,
// safe from any thread.
#ifndef FRIENDLINK_BASE_USER_INFO_H_
#define FRIENDLINK_BASE_USER_INFO_H_

#include <string>
#include <string_view>

namespace base {

std::string WithoutUserInfo(std::string_view url);

}  // namespace base

#endif  // FRIENDLINK_BASE_USER_INFO_H_

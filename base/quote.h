// Quote writes a text as a double-quoted literal for log lines: quotes and backslashes are
// escaped with a backslash, \a \b \f \n \r \t \v by their short forms, other control characters
// and non-printable characters as \xNN, \uNNNN or \UNNNNNNNN, and every byte that is not part of
// valid UTF-8 as \xNN. Printable characters, ASCII or not, stand as they are.
#ifndef FRIENDLINK_BASE_QUOTE_H_
#define FRIENDLINK_BASE_QUOTE_H_

#include <string>
#include <string_view>

namespace base {

std::string Quote(std::string_view text);

}  // namespace base

#endif  // FRIENDLINK_BASE_QUOTE_H_

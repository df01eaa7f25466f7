// ASCII text helpers for the syntax of the protocols and formats the service reads: HTTP field
// values, cookies, XML and HTML attribute text. There only the ASCII letters have a case, and
// white space is a fixed set of ASCII bytes that differs from one syntax to the next, so every
// trim names its set. Bytes outside ASCII are never changed and match only themselves. (Member
// names of JSON records are matched by Unicode case folding instead: base/case_fold.h.)
//
// Pure functions, safe from any thread. A trimmed view points into the text it was given.
#ifndef FRIENDLINK_BASE_ASCII_H_
#define FRIENDLINK_BASE_ASCII_H_

#include <string>
#include <string_view>

namespace base {

// The white space around an HTTP field value and between the pairs of a Cookie header.
inline constexpr std::string_view kHTTPWhitespace = " \t";
// The ASCII white space of XML and HTML text: space, tab, line feed, vertical tab, form feed and
// carriage return.
inline constexpr std::string_view kASCIIWhitespace = " \t\n\v\f\r";

// text without the bytes of set at its start.
std::string_view TrimLeft(std::string_view text, std::string_view set);
// text without the bytes of set at its end.
std::string_view TrimRight(std::string_view text, std::string_view set);
// text without the bytes of set at its start and end.
std::string_view Trim(std::string_view text, std::string_view set);

// c with an ASCII upper-case letter made lower case.
char LowerASCII(char c);
// text with every ASCII upper-case letter made lower case.
std::string LowerASCII(std::string_view text);

// Returns true iff a and b are equal when ASCII letters are compared without regard to case.
bool EqualFoldASCII(std::string_view a, std::string_view b);

}  // namespace base

#endif  // FRIENDLINK_BASE_ASCII_H_

// Small text helpers shared by the relying party's parsers.
#ifndef FRIENDLINK_OPENID_TEXT_H_
#define FRIENDLINK_OPENID_TEXT_H_

#include <string_view>

namespace openid {

// text without the ASCII white space (space, tab, line feed, vertical tab, form feed, carriage
// return) at its start and end.
std::string_view TrimSpace(std::string_view text);

// Returns true iff a and b are equal when ASCII letters are compared without regard to case.
bool EqualFoldASCII(std::string_view a, std::string_view b);

}  // namespace openid

#endif  // FRIENDLINK_OPENID_TEXT_H_

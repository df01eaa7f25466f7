// EqualFold compares texts without regard to letter case, by Unicode simple case folding.
//
// Two texts are equal under folding when they hold the same number of characters and each pair
// of characters folds to the same character: "discord_id" equals "DISCORD_ID", the Kelvin sign
// U+212A equals "k" and "K", the long s U+017F equals "s" and "S". Folding maps one character to
// one character, so "ß" does not equal "ss". Each byte that is not part of valid UTF-8 counts as
// the character U+FFFD. The fold table is built from the Unicode Character Database at
// generation time (tools/gen_case_fold.py); the function is pure and safe to call from any
// thread.
#ifndef FRIENDLINK_BASE_CASE_FOLD_H_
#define FRIENDLINK_BASE_CASE_FOLD_H_

#include <string_view>

namespace base {

// Returns true iff a and b are equal under simple case folding.
bool EqualFold(std::string_view a, std::string_view b);

}  // namespace base

#endif  // FRIENDLINK_BASE_CASE_FOLD_H_

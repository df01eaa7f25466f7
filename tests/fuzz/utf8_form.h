// UTF-8 helpers for the round-trip checks: the service's writers replace each byte that is not
// part of valid UTF-8 by U+FFFD, so a text read back after writing equals ReplaceInvalidUTF8
// (base/utf8.h) of the text that was written. Pure functions.
#ifndef FRIENDLINK_TESTS_FUZZ_UTF8_FORM_H_
#define FRIENDLINK_TESTS_FUZZ_UTF8_FORM_H_

#include <string_view>

#include "base/utf8.h"

// Returns true iff text is valid UTF-8 throughout.
inline bool IsValidUTF8(std::string_view text) { return base::ReplaceInvalidUTF8(text) == text; }

#endif  // FRIENDLINK_TESTS_FUZZ_UTF8_FORM_H_

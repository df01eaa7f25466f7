// UTF-8 decoding shared by the writers that must treat invalid bytes one at a time.
#ifndef FRIENDLINK_BASE_UTF8_H_
#define FRIENDLINK_BASE_UTF8_H_

#include <cstddef>
#include <string>
#include <string_view>

namespace base {

struct DecodedRune {
  char32_t rune;  // the code point, or kInvalidRune
  size_t size;    // bytes taken: 1 to 4; 1 for an invalid byte
};

inline constexpr char32_t kInvalidRune = 0xFFFD;

// Decodes the character that starts at text[0] (text must not be empty). An invalid or
// truncated sequence, an overlong form, a surrogate or a value above U+10FFFF gives
// {kInvalidRune, 1}, so the caller moves on by one byte.
DecodedRune DecodeRune(std::string_view text);

// Appends the UTF-8 form of rune to out.
void AppendRune(std::string& out, char32_t rune);

// Returns text with every byte that DecodeRune finds invalid replaced by U+FFFD.
std::string ReplaceInvalidUTF8(std::string_view text);

}  // namespace base

#endif  // FRIENDLINK_BASE_UTF8_H_

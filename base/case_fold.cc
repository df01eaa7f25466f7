#include "base/case_fold.h"

#include <algorithm>
#include <iterator>

#include "base/utf8.h"

namespace base {

namespace {

struct FoldMapping {
  char32_t rune;
  char32_t folded;
};

constexpr FoldMapping kFoldTable[] = {
#include "base/case_fold_table.inc"
};

static_assert(std::is_sorted(std::begin(kFoldTable), std::end(kFoldTable),
                             [](const FoldMapping& x, const FoldMapping& y) {
                               return x.rune < y.rune;
                             }));

// The representative of rune's case class; rune itself when it has no other case.
char32_t FoldRune(char32_t rune) {
  if (rune < 0x80) return rune >= 'A' && rune <= 'Z' ? rune + ('a' - 'A') : rune;
  const FoldMapping* found =
      std::lower_bound(std::begin(kFoldTable), std::end(kFoldTable), rune,
                       [](const FoldMapping& mapping, char32_t r) { return mapping.rune < r; });
  return found != std::end(kFoldTable) && found->rune == rune ? found->folded : rune;
}

}  // namespace

bool EqualFold(std::string_view a, std::string_view b) {
  while (!a.empty() && !b.empty()) {
    DecodedRune ra = DecodeRune(a);
    DecodedRune rb = DecodeRune(b);
    if (ra.rune != rb.rune && FoldRune(ra.rune) != FoldRune(rb.rune)) return false;
    a.remove_prefix(ra.size);
    b.remove_prefix(rb.size);
  }
  return a.empty() && b.empty();
}

}  // namespace base

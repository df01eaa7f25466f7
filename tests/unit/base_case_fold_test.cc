#include "base/case_fold.h"

#include <gtest/gtest.h>

#include <string_view>

#include "base/json_field.h"

namespace {

struct Case {
  std::string_view a;
  std::string_view b;
  bool equal;
};

TEST(CaseFoldTest, EqualFold) {
  const Case kCases[] = {
      {"", "", true},
      {"discord_id", "discord_id", true},
      {"discord_id", "DISCORD_ID", true},
      {"Friend_Code", "fRIEND_cODE", true},
      {"discord_id", "discord_i", false},
      {"discord_id", "discord_idx", false},
      {"a", "", false},
      // ASCII letters only fold with letters: "@" and "`" sit next to "A" and "a".
      {"@", "`", false},
      {"[", "{", false},
      {"_", "\x7f", false},
      // The Kelvin sign and the long s share their class with k and s.
      {"\u212A", "k", true},
      {"\u212A", "K", true},
      {"\u017F", "s", true},
      {"\u017F", "S", true},
      {"ba\u017F\u212Aet", "BASKET", true},
      // Non-ASCII pairs of letters, and classes of three (micro sign, mu; sigma forms).
      {"ÉCOLE", "école", true},
      {"ΣΑΣ", "σας", true},
      {"\u00B5", "\u039C", true},
      {"\u00B5", "\u03BC", true},
      {"ǅ", "ǆ", true},
      {"Ǆ", "ǅ", true},
      {"\U00010400", "\U00010428", true},
      // Simple folding maps one character to one: no "ss" for the sharp s, no dotless i.
      {"ß", "ss", false},
      {"ß", "\u1E9E", true},
      {"\u0130", "i", false},
      {"\u0131", "i", false},
      {"é", "e", false},
      // An invalid byte counts as U+FFFD, so it equals another invalid byte or U+FFFD.
      {"\xff", "\xfe", true},
      {"\xff", "\uFFFD", true},
      {"id\xc3", "ID\xc3", true},
      {"\xff", "?", false},
      {"\xe2\x82", "\uFFFD", false},
  };
  for (const Case& c : kCases) {
    EXPECT_EQ(base::EqualFold(c.a, c.b), c.equal) << c.a << " vs " << c.b;
    EXPECT_EQ(base::EqualFold(c.b, c.a), c.equal) << c.b << " vs " << c.a;
  }
}

TEST(CaseFoldTest, FindJSONFieldPrefersTheExactKey) {
  // Two keys that fold alike: an exact match wins over the earlier folded one.
  constexpr std::string_view kKeys[] = {"name", "Name", "id"};
  struct FieldCase {
    std::string_view member;
    std::optional<size_t> field;
  };
  const FieldCase kCases[] = {
      {"name", 0}, {"Name", 1}, {"NAME", 0}, {"nAme", 0}, {"id", 2},
      {"ID", 2},   {"iD", 2},   {"ids", {}}, {"", {}},    {"n\u0430me", {}},
  };
  for (const FieldCase& c : kCases) {
    EXPECT_EQ(base::FindJSONField(c.member, kKeys), c.field) << c.member;
  }
}

}  // namespace

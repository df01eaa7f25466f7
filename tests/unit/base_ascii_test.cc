#include "base/ascii.h"

#include <gtest/gtest.h>

#include <string_view>

namespace {

struct TrimCase {
  std::string_view text;
  std::string_view set;
  std::string_view left, right, both;
};

TEST(ASCIITest, Trim) {
  const TrimCase kCases[] = {
      {"", base::kHTTPWhitespace, "", "", ""},
      {" \t ", base::kHTTPWhitespace, "", "", ""},
      {"value", base::kHTTPWhitespace, "value", "value", "value"},
      {" \ta b\t ", base::kHTTPWhitespace, "a b\t ", " \ta b", "a b"},
      // An HTTP value keeps the line end and the other control bytes; XML text loses them.
      {"\r\v value\f\n", base::kHTTPWhitespace, "\r\v value\f\n", "\r\v value\f\n",
       "\r\v value\f\n"},
      {"\r\v value\f\n", base::kASCIIWhitespace, "value\f\n", "\r\v value", "value"},
      // A byte outside ASCII is no white space, not even U+00A0 or U+0085 in Latin-1.
      {"\xA0x\x85", base::kASCIIWhitespace, "\xA0x\x85", "\xA0x\x85", "\xA0x\x85"},
  };
  for (const TrimCase& row : kCases) {
    SCOPED_TRACE(testing::PrintToString(row.text));
    EXPECT_EQ(base::TrimLeft(row.text, row.set), row.left);
    EXPECT_EQ(base::TrimRight(row.text, row.set), row.right);
    EXPECT_EQ(base::Trim(row.text, row.set), row.both);
  }
}

TEST(ASCIITest, EqualFold) {
  const struct {
    std::string_view a, b;
    bool equal;
  } kCases[] = {
      {"Content-Type", "content-type", true},
      {"X-XRDS-Location", "x-xrds-location", true},
      {"", "", true},
      {"Location", "Locatio", false},
      // Only letters fold: "@" and "`", "[" and "{" sit next to them.
      {"@[", "`{", false},
      // Bytes outside ASCII match only themselves, unlike under Unicode case folding.
      {"\xC3\x84", "\xC3\xA4", false},
      {"\u212A", "k", false},
  };
  for (const auto& row : kCases) {
    EXPECT_EQ(base::EqualFoldASCII(row.a, row.b), row.equal) << row.a << " " << row.b;
  }
  EXPECT_EQ(base::LowerASCII("HTTPS\xC3\x84"), "https\xC3\x84");
}

}  // namespace

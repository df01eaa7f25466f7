#include "base/json_writer.h"

#include <gtest/gtest.h>

#include <limits>
#include <string_view>

namespace {

std::string Quoted(std::string_view text) {
  std::string out;
  base::AppendJSONString(out, text);
  return out;
}

TEST(JSONWriterTest, StringEscapes) {
  struct Case {
    std::string_view text;
    std::string_view json;
  };
  using namespace std::string_view_literals;
  const Case kCases[] = {
      {"", R"("")"},
      {"Zx9-AbC_~", R"("Zx9-AbC_~")"},
      {R"(say "hi" \ bye)", R"("say \"hi\" \\ bye")"},
      {"a\nb\rc\td", R"("a\nb\rc\td")"},
      // Other control bytes, including NUL, as \u00 and two lower-case hex digits.
      {"\x00\x01\x08\x0b\x0c\x1b\x1f"sv, R"("\u0000\u0001\u0008\u000b\u000c\u001b\u001f")"},
      {"\x7f", "\"\x7f\""},
      {"<script>&amp;</script>", R"("\u003cscript\u003e\u0026amp;\u003c/script\u003e")"},
      {"line\u2028para\u2029end", R"("line\u2028para\u2029end")"},
      // Valid UTF-8 stands as it is, whatever its length, U+FFFD itself included.
      {"é€𝄞\uFFFD\u2027\u202A", "\"é€𝄞\uFFFD\u2027\u202A\""},
  };
  for (const Case& c : kCases) {
    EXPECT_EQ(Quoted(c.text), c.json) << c.json;
  }
}

TEST(JSONWriterTest, EachInvalidByteBecomesReplacementEscape) {
  struct Case {
    std::string_view text;
    std::string_view json;
  };
  const Case kCases[] = {
      {"\xff", R"("\ufffd")"},
      {"a\x80z", R"("a\ufffdz")"},
      // A truncated sequence: each of its bytes is one replacement.
      {"\xe2\x82", R"("\ufffd\ufffd")"},
      {"\xe2\x82<", R"("\ufffd\ufffd\u003c")"},
      // An overlong form of "/" and an encoded surrogate.
      {"\xc0\xaf", R"("\ufffd\ufffd")"},
      {"\xed\xa0\x80", R"("\ufffd\ufffd\ufffd")"},
      // Above U+10FFFF.
      {"\xf4\x90\x80\x80", R"("\ufffd\ufffd\ufffd\ufffd")"},
      {"ok\xe2\x82\xacok\xfe", R"("ok€ok\ufffd")"},
  };
  for (const Case& c : kCases) {
    EXPECT_EQ(Quoted(c.text), c.json) << c.json;
  }
}

TEST(JSONWriterTest, AppendKeepsWhatIsThere) {
  std::string out = "x=";
  base::AppendJSONString(out, "a");
  EXPECT_EQ(out, R"(x="a")");
}

TEST(JSONWriterTest, BuildsCompactValues) {
  base::JSONWriter empty_array;
  empty_array.BeginArray();
  empty_array.EndArray();
  EXPECT_EQ(empty_array.text(), "[]");

  base::JSONWriter scalar;
  scalar.Null();
  EXPECT_EQ(scalar.text(), "null");

  base::JSONWriter nested;
  nested.BeginArray();
  nested.BeginObject();
  nested.Key("id");
  nested.Int(-42);
  nested.Key("list");
  nested.BeginArray();
  nested.Int(std::numeric_limits<int64_t>::min());
  nested.Int(std::numeric_limits<int64_t>::max());
  nested.Null();
  nested.BeginObject();
  nested.EndObject();
  nested.EndArray();
  nested.Key("name\n");
  nested.String("<b>");
  nested.EndObject();
  nested.BeginObject();
  nested.EndObject();
  nested.Int(0);
  nested.EndArray();
  EXPECT_EQ(nested.text(),
            R"([{"id":-42,"list":[-9223372036854775808,9223372036854775807,null,{}],)"
            R"("name\n":"\u003cb\u003e"},{},0])");
}

}  // namespace

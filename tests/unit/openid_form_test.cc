#include <gtest/gtest.h>

#include "openid/form.h"

namespace openid {
namespace {

TEST(FormEscapeTest, EscapesAllButUnreserved) {
  struct Case {
    std::string text;
    std::string escaped;
  };
  const Case cases[] = {
      {"AZaz09-._~", "AZaz09-._~"},
      {"a b", "a+b"},
      {"a+b", "a%2Bb"},
      {"http://x.test/a?b=c&d#e", "http%3A%2F%2Fx.test%2Fa%3Fb%3Dc%26d%23e"},
      {"%", "%25"},
      {"\xC3\xA9", "%C3%A9"},
      {std::string("\0\n", 2), "%00%0A"},
      {"", ""},
  };
  for (const Case& c : cases) EXPECT_EQ(FormEscape(c.text), c.escaped) << c.text;
}

TEST(FormValuesTest, EncodesNamesAscendingAndValuesInOrder) {
  FormValues values;
  values.Add("openid.return_to", "http://x.test/cb");
  values.Add("b", "2");
  values.Add("a", "z");
  values.Add("a", "y");
  values.Add("openid.mode", "checkid setup");
  EXPECT_EQ(values.Encode(),
            "a=z&a=y&b=2&openid.mode=checkid+setup&openid.return_to=http%3A%2F%2Fx.test%2Fcb");
  values.Set("a", "only");
  values.Remove("b");
  EXPECT_EQ(values.Encode(),
            "a=only&openid.mode=checkid+setup&openid.return_to=http%3A%2F%2Fx.test%2Fcb");
  EXPECT_EQ(values.Get("a"), "only");
  EXPECT_EQ(values.Get("missing"), "");
}

TEST(ParseQueryTest, ReadsNamesWithTheirValues) {
  struct Case {
    std::string query;
    FormValues::Entries entries;
  };
  const Case cases[] = {
      {"", {}},
      {"a=1&a=2&b", {{"a", {"1", "2"}}, {"b", {""}}}},
      {"&&a=1&", {{"a", {"1"}}}},
      {"x+y=%2B+%20", {{"x y", {"+  "}}}},
      {"k=a=b", {{"k", {"a=b"}}}},
      {"=v", {{"", {"v"}}}},
      {"openid.claimed_id=http%3A%2F%2Fs.test%2Fid%2F1",
       {{"openid.claimed_id", {"http://s.test/id/1"}}}},
  };
  for (const Case& c : cases) {
    base::Result<FormValues> parsed = ParseQuery(c.query);
    ASSERT_TRUE(parsed.ok()) << c.query << ": " << parsed.error.message();
    EXPECT_EQ(parsed.value.entries(), c.entries) << c.query;
  }
}

TEST(ParseQueryTest, RefusesMalformedEscapes) {
  for (std::string query : {"a=%zz", "a=%4", "a b=1", "%=1"}) {
    base::Result<FormValues> parsed = ParseQuery(query);
    EXPECT_FALSE(parsed.ok()) << query;
    EXPECT_TRUE(parsed.error.message().starts_with("invalid query: ")) << parsed.error.message();
  }
}

TEST(ParseQueryTest, ReadsBackWhatEncodeWrites) {
  FormValues values;
  values.Add("openid.sig", "a+b/c=");
  values.Add("name with space", "\xC3\xA9 & ?");
  values.Add("name with space", "");
  base::Result<FormValues> parsed = ParseQuery(values.Encode());
  ASSERT_TRUE(parsed.ok()) << parsed.error.message();
  EXPECT_EQ(parsed.value.entries(), values.entries());
}

}  // namespace
}  // namespace openid

#include "links/user_json.h"

#include <gtest/gtest.h>

#include <string_view>
#include <tuple>

namespace links {

namespace {

using namespace std::string_literals;

using Fields = std::tuple<int64_t, std::string, std::string, std::string>;

std::vector<Fields> FieldsOf(const std::vector<user>& users) {
  std::vector<Fields> fields;
  for (const user& u : users) fields.emplace_back(u.Id, u.CreatedAt, u.DiscordId, u.FriendCode);
  return fields;
}

const Fields kFresh{0, "", "", ""};

// Above the length of every list below but the ones that test the limit.
constexpr size_t kLimit = 10;

std::string Repeat(std::string_view text, int times) {
  std::string out;
  for (int i = 0; i < times; ++i) out += text;
  return out;
}

TEST(UserJSONTest, ReadsValidLists) {
  struct Case {
    std::string_view name;
    std::string body;
    std::vector<Fields> users;
  };
  const std::string deep = Repeat("[", 100000) + Repeat("]", 100000);
  const Case kCases[] = {
      {"empty array", "[]", {}},
      {"null", "null", {}},
      {"whitespace around", " \t\r\n[ ]\n ", {}},
      {"whitespace around null", "\nnull\n", {}},
      {"full record",
       R"([{"id":7,"created_at":"2024-05-01T10:00:00Z","discord_id":"123456789012345678",)"
       R"("friend_code":"AJJJS-ABAA"}])",
       {{7, "2024-05-01T10:00:00Z", "123456789012345678", "AJJJS-ABAA"}}},
      {"null and empty elements", "[null,{},null]", {kFresh, kFresh, kFresh}},
      {"order kept, duplicates included",
       R"([{"discord_id":"b"},{"discord_id":"a"},{"discord_id":"b"}])",
       {{0, "", "b", ""}, {0, "", "a", ""}, {0, "", "b", ""}}},
      {"names in other cases",
       R"([{"ID":1,"Created_At":"t","DISCORD_ID":"d","fRIEND_cODE":"f"}])",
       {{1, "t", "d", "f"}}},
      {"long s folds with s, escaped and raw",
       "[{\"di\\u017fcord_id\":\"x\"},{\"DI\u017FCORD_ID\":\"y\"}]",
       {{0, "", "x", ""}, {0, "", "y", ""}}},
      {"Kelvin sign is no letter of the keys", "[{\"\u212Aid\":1}]", {kFresh}},
      {"exact name wins after a folded one",
       R"([{"DISCORD_ID":"a","discord_id":"b"}])",
       {{0, "", "b", ""}}},
      {"repeated name decoded in turn",
       R"([{"discord_id":"a","discord_id":"b","id":1,"Id":2}])",
       {{2, "", "b", ""}}},
      {"null leaves the field",
       R"([{"discord_id":"a","discord_id":null,"id":5,"id":null}])",
       {{5, "", "a", ""}}},
      {"unknown members skipped whatever they hold",
       R"([{"x":{"id":"not a number","list":[1,{"discord_id":2}]},"discord_id":"d",)"
       R"("y":[[],{}],"z":-1.5e-3,"t":true,"f":false,"n":null,"s":"str","big":1e300}])",
       {{0, "", "d", ""}}},
      {"id extremes",
       R"([{"id":-9223372036854775808},{"id":9223372036854775807},{"id":-0},{"id":0}])",
       {{INT64_MIN, "", "", ""}, {INT64_MAX, "", "", ""}, kFresh, kFresh}},
      {"string escapes",
       R"([{"discord_id":"q\"b\\s\/\b\f\n\r\t\u00e9\u2028\ud83d\ude00<>&"}])",
       {{0, "", "q\"b\\s/\b\f\n\r\t\u00e9\u2028\U0001F600<>&", ""}}},
      {"escaped NUL in a string", R"([{"discord_id":"a\u0000b"}])", {{0, "", "a\0b"s, ""}}},
      {"member name with escapes", R"([{"discord\u005fid":"e"}])", {{0, "", "e", ""}}},
      {"deep nesting in a skipped member",
       "[{\"x\":" + deep + "},{\"discord_id\":\"d\"}]",
       {kFresh, {0, "", "d", ""}}},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    base::Result<std::vector<user>> read = ReadUserList(c.body, kLimit);
    ASSERT_TRUE(read.ok()) << read.error.message();
    EXPECT_EQ(FieldsOf(read.value), c.users);
  }
}

TEST(UserJSONTest, RefusesInvalidLists) {
  struct Case {
    std::string_view name;
    std::string body;
    std::string_view message;
  };
  const Case kCases[] = {
      // Bodies that end too soon.
      {"empty body", "", "json: syntax error at offset 0: the body holds no JSON value"},
      {"only whitespace", " \n", "json: syntax error at offset 2: the body holds no JSON value"},
      {"open array", "[", "json: syntax error at offset 1: the body ends inside its JSON value"},
      {"open object", R"([{"discord_id":"1")",
       "json: syntax error at offset 18: the body ends inside its JSON value"},
      {"open string", R"([{"discord_id":"1)",
       "json: syntax error at offset 17: the body ends inside its JSON value"},
      {"cut literal", "nul", "json: syntax error at offset 3: the body ends inside its JSON value"},
      // Malformed text.
      {"text after the array", "[]x",
       "json: syntax error at offset 2: more text after the end of the JSON value"},
      {"second value", "[] []",
       "json: syntax error at offset 3: more text after the end of the JSON value"},
      {"trailing comma", "[{},]", "json: syntax error at offset 4: a JSON value is expected"},
      {"single quotes", "['a']", "json: syntax error at offset 1: a JSON value is expected"},
      {"leading zero", R"([{"id":01}])",
       "json: syntax error at offset 8: a comma or '}' is expected after the member"},
      {"control byte in a string", "[\"\x01\"]",
       "json: syntax error at offset 2: an unknown escape or a control character in a string"},
      // Forms the grammar allows but the reader refuses, even in a skipped member.
      {"number beyond a double", R"([{"x":1e400}])",
       "json: syntax error at offset 6: a number too large to hold, beyond about 1.8e308"},
      {"unpaired high surrogate", R"([{"x":"\ud800"}])",
       "json: syntax error at offset 7: a \\u escape of a high surrogate without its low half"},
      {"NUL after the value", "[]\0"s,
       "json: syntax error at offset 2: a NUL byte, which JSON never allows"},
      {"NUL in a string", "[\"a\0\"]"s,
       "json: syntax error at offset 3: a NUL byte, which JSON never allows"},
      {"NUL after a syntax error", "[x\0]"s,
       "json: syntax error at offset 1: a JSON value is expected"},
      // The syntax is checked first, so a type mismatch before it does not show.
      {"mismatch then text after", R"([{"id":"x"}] x)",
       "json: syntax error at offset 13: more text after the end of the JSON value"},
      {"mismatch then cut", R"([{"id":"x"},)",
       "json: syntax error at offset 12: the body ends inside its JSON value"},
      // Top-level values other than an array or null.
      {"object", R"({"discord_id":"1"})",
       "json: offset 0: an object where an array of user records is expected at the top level"},
      {"string", R"("[]")",
       "json: offset 0: a string where an array of user records is expected at the top level"},
      {"number", "0",
       "json: offset 0: the number `0` where an array of user records is expected at the top "
       "level"},
      {"boolean", "false",
       "json: offset 0: the boolean `false` where an array of user records is expected at the top "
       "level"},
      // Elements other than an object or null.
      {"number element", "[1]",
       "json: offset 1: the number `1` where a user record, an object, is expected"},
      {"string element", R"([{},"a"])",
       "json: offset 4: a string where a user record, an object, is expected"},
      {"array element", "[[{}]]",
       "json: offset 1: an array where a user record, an object, is expected"},
      {"bool element", "[true]",
       "json: offset 1: the boolean `true` where a user record, an object, is expected"},
      {"deeply nested element", Repeat("[", 100000) + Repeat("]", 100000),
       "json: offset 1: an array where a user record, an object, is expected"},
      // Values of the wrong type, at the offset where the value begins.
      {"id as a string", R"([{"id":"1"}])",
       "json: offset 7: a string where an integer in the signed 64-bit range is expected for id"},
      {"id with a fraction", R"([{"id":1.5}])",
       "json: offset 7: the number `1.5` where an integer in the signed 64-bit range is expected "
       "for id"},
      {"id with an exponent", R"([{"id":1e2}])",
       "json: offset 7: the number `1e2` where an integer in the signed 64-bit range is expected "
       "for id"},
      {"id written 1.0", R"([{"id":1.0}])",
       "json: offset 7: the number `1.0` where an integer in the signed 64-bit range is expected "
       "for id"},
      {"id above the range", R"([{"id":9223372036854775808}])",
       "json: offset 7: the number `9223372036854775808` where an integer in the signed 64-bit "
       "range is expected for id"},
      {"id below the range", R"([{"id":-9223372036854775809}])",
       "json: offset 7: the number `-9223372036854775809` where an integer in the signed 64-bit "
       "range is expected for id"},
      {"long number shortened", R"([{"id":1234567890123456789012345}])",
       "json: offset 7: the number `123456789012345678901...` where an integer in the signed "
       "64-bit range is expected for id"},
      {"id as a bool", R"([{"id":true}])",
       "json: offset 7: the boolean `true` where an integer in the signed 64-bit range is "
       "expected for id"},
      {"id as an object", R"([{"id":{"id":1}}])",
       "json: offset 7: an object where an integer in the signed 64-bit range is expected for id"},
      {"discord id as a number", R"([{"discord_id":123456789012345678}])",
       "json: offset 15: the number `123456789012345678` where a string is expected for "
       "discord_id"},
      {"created at as an object", R"([{"created_at":{}}])",
       "json: offset 15: an object where a string is expected for created_at"},
      {"friend code as an array", R"([{"friend_code":["AJJJS-ABAA"]}])",
       "json: offset 16: an array where a string is expected for friend_code"},
      {"folded name, wrong type", R"([{"FRIEND_CODE":false}])",
       "json: offset 16: the boolean `false` where a string is expected for friend_code"},
      {"whitespace before the value", "[ {\"id\" :\n\t \"1\" } ]",
       "json: offset 12: a string where an integer in the signed 64-bit range is expected for id"},
      {"whitespace before the list", " \n{}",
       "json: offset 2: an object where an array of user records is expected at the top level"},
      {"mismatch in the last element",
       R"([{"discord_id":"1"},null,{"discord_id":"2","x":[1,2]},{"friend_code":0}])",
       "json: offset 69: the number `0` where a string is expected for friend_code"},
      {"first mismatch wins", R"([{"id":"x"},{"discord_id":1},5])",
       "json: offset 7: a string where an integer in the signed 64-bit range is expected for id"},
      {"mismatch after a good duplicate", R"([{"discord_id":"a","discord_id":1}])",
       "json: offset 32: the number `1` where a string is expected for discord_id"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    base::Result<std::vector<user>> read = ReadUserList(c.body, kLimit);
    EXPECT_FALSE(read.ok());
    EXPECT_EQ(read.error.message(), c.message);
    EXPECT_TRUE(read.value.empty());
  }
}

TEST(UserJSONTest, ListLimit) {
  struct Case {
    std::string_view name;
    std::string body;
    size_t limit;
    std::string_view message;  // empty when the list reads
  };
  const std::string kTooLong = "json: the list has more than 3 elements";
  const Case kCases[] = {
      {"as many elements as the limit", "[{},null,{}]", 3, ""},
      {"no elements, limit zero", "[]", 0, ""},
      {"null list, limit zero", "null", 0, ""},
      {"one element over limit zero", "[{}]", 0, "json: the list has more than 0 elements"},
      {"one element over", "[{},null,{},{}]", 3, kTooLong},
      {"null elements count", "[null,null,null,null]", 3, kTooLong},
      {"elements of other kinds count", "[{},{},{},5]", 3, kTooLong},
      // Reading stops where the list grows too long, so what follows never shows.
      {"malformed after the limit", "[{},{},{},{} x", 3, kTooLong},
      {"cut after the limit", "[{},{},{},{", 3, kTooLong},
      {"mismatch before the limit", R"([{"id":"x"},{},{},{}])", 3, kTooLong},
      // What comes before it does.
      {"malformed before the limit", "[{} x,{},{},{}]", 3,
       "json: syntax error at offset 4: a comma or ']' is expected after the element"},
      {"wrong top-level value", R"({"a":[{},{},{},{}]})", 3,
       "json: offset 0: an object where an array of user records is expected at the top level"},
      {"lists inside skipped members do not count", R"([{"x":[{},{},{},{}]}])", 3, ""},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    base::Result<std::vector<user>> read = ReadUserList(c.body, c.limit);
    EXPECT_EQ(read.error.message(), c.message);
    EXPECT_EQ(read.error.kind() == base::Error::Kind::kTooLarge,
              c.message.starts_with("json: the list has more than"));
    if (!c.message.empty()) {
      EXPECT_TRUE(read.value.empty());
    }
  }
}

TEST(UserJSONTest, WritesLists) {
  struct Case {
    std::string_view name;
    std::vector<user> users;
    std::string_view json;
  };
  const Case kCases[] = {
      {"empty list", {}, "null\n"},
      {"fresh record",
       {user{}},
       R"([{"id":0,"created_at":"","discord_id":"","friend_code":""}])"
       "\n"},
      {"records in order",
       {{1, "2024-05-01T10:00:00Z", "123456789012345678", "AJJJS-ABAA"},
        {-42, "2024-05-01T10:00:00.5Z", "b", "S9ZZR-999P"}},
       R"([{"id":1,"created_at":"2024-05-01T10:00:00Z","discord_id":"123456789012345678",)"
       R"("friend_code":"AJJJS-ABAA"},{"id":-42,"created_at":"2024-05-01T10:00:00.5Z",)"
       R"("discord_id":"b","friend_code":"S9ZZR-999P"}])"
       "\n"},
      {"escaped texts",
       {{INT64_MIN, "<b>&", "\"\\\n", "\xff\u2028"}},
       R"([{"id":-9223372036854775808,"created_at":"\u003cb\u003e\u0026",)"
       R"("discord_id":"\"\\\n","friend_code":"\ufffd\u2028"}])"
       "\n"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(WriteUserList(c.users), c.json);
  }
}

TEST(UserJSONTest, WrittenListReadsBack) {
  const std::vector<user> users = {
      {INT64_MAX, "2024-05-01T10:00:00.123456789Z", "123456789012345678", "AJJJS-ABAA"},
      {},
      {-1, "\t<tab>", "quote\"back\\slash", "\u00e9\u2029\U0001F600\x01"},
  };
  base::Result<std::vector<user>> read = ReadUserList(WriteUserList(users), kLimit);
  ASSERT_TRUE(read.ok()) << read.error.message();
  EXPECT_EQ(FieldsOf(read.value), FieldsOf(users));
}

}  // namespace

}  // namespace links

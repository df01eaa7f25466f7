#include "config/yaml_document.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>

namespace config {
namespace {

// The root of text, which must read.
std::shared_ptr<const Node> Root(const std::string& text) {
  base::Result<std::shared_ptr<const Node>> root = ReadYAMLDocument(text);
  EXPECT_TRUE(root.ok()) << text << ": " << root.error.message();
  return root.value;
}

TEST(ReadYAMLDocument, ScalarsKeepTheirTextAndResolveTheirTag) {
  const struct {
    std::string scalar, text, tag;
  } kCases[] = {
      {"8383", "8383", "!!int"},
      {"-1_000", "-1_000", "!!int"},
      {"0x_1F", "0x_1F", "!!int"},
      {"0b102", "0b102", "!!str"},
      {"1.5e3", "1.5e3", "!!float"},
      {"-.Inf", "-.Inf", "!!float"},
      {".5.", ".5.", "!!str"},
      {"yes", "yes", "!!bool"},
      {"OFF", "OFF", "!!bool"},
      {"~", "~", "!!null"},
      {"", "", "!!null"},
      {"'8383'", "8383", "!!str"},
      {"\"a\\tb\"", "a\tb", "!!str"},
      {"! 8383", "8383", "!!str"},
      {"!!int text", "text", "!!int"},
      {"!local x", "x", "!local"},
      {"p@ss word", "p@ss word", "!!str"},
  };
  for (const auto& c : kCases) {
    std::shared_ptr<const Node> root = Root("key: " + c.scalar + "\n");
    ASSERT_TRUE(root && root->entries.size() == 1) << c.scalar;
    const Node& value = *root->entries[0].second;
    EXPECT_EQ(value.kind, Node::Kind::kScalar) << c.scalar;
    EXPECT_EQ(value.text, c.text) << c.scalar;
    EXPECT_EQ(value.tag, c.tag) << c.scalar;
  }
}

TEST(ReadYAMLDocument, MappingsKeepEveryEntryInOrderAndAliasesShareTheirNode) {
  std::shared_ptr<const Node> root =
      Root("a: &shared\n  x: 1\nb: *shared\na: [1, 2]\n---\nnext: document\n");
  ASSERT_TRUE(root);
  ASSERT_EQ(root->kind, Node::Kind::kMapping);
  ASSERT_EQ(root->entries.size(), 3u);
  EXPECT_EQ(root->line, 1);
  EXPECT_EQ(root->entries[0].first->text, "a");
  EXPECT_EQ(root->entries[0].second->entries.at(0).first->line, 2);
  EXPECT_EQ(root->entries[1].first->line, 3);
  EXPECT_EQ(root->entries[1].second, root->entries[0].second);
  EXPECT_EQ(root->entries[2].first->text, "a");
  EXPECT_EQ(root->entries[2].second->kind, Node::Kind::kSequence);
  EXPECT_TRUE(root->entries[2].second->entries.empty());

  EXPECT_EQ(Root(""), nullptr);
  EXPECT_EQ(Root("# a comment only\n"), nullptr);
  EXPECT_TRUE(Root("~\n")->IsNull());
}

TEST(ReadYAMLDocument, Errors) {
  const std::string deep = std::string(kMaxDepth + 1, '[') + std::string(kMaxDepth + 1, ']');
  const struct {
    std::string name, text, error;
  } kCases[] = {
      {"unknown anchor", "a: 1\nb: *nowhere\n",
       "yaml: line 2: unknown anchor 'nowhere' referenced"},
      {"alias inside its own anchor", "a: &self\n  b: *self\n",
       "yaml: line 2: unknown anchor 'self' referenced"},
      {"too deep", deep, "yaml: line 1: exceeded max depth of 1000"},
      {"quoted scalar left open", "a: 1\nb: \"open\n",
       "yaml: line 3: found unexpected end of stream (while scanning a quoted scalar from line 2)"},
      {"not UTF-8", "a: \xff\n", "yaml: invalid leading UTF-8 octet"},
  };
  for (const auto& c : kCases) {
    base::Result<std::shared_ptr<const Node>> root = ReadYAMLDocument(c.text);
    EXPECT_FALSE(root.ok()) << c.name;
    EXPECT_EQ(root.error.message(), c.error) << c.name;
    EXPECT_EQ(root.value, nullptr) << c.name;
  }
  EXPECT_TRUE(ReadYAMLDocument(std::string(kMaxDepth, '[') + std::string(kMaxDepth, ']')).ok());
}

TEST(Described, NamesTheKindAndAShortenedText) {
  const struct {
    std::string value, described;
  } kCases[] = {
      {"{a: 1}", "a mapping"},
      {"[1]", "a list"},
      {"app", "the text `app`"},
      {"8383", "the integer `8383`"},
      {"1.5", "the floating-point number `1.5`"},
      {"true", "the boolean `true`"},
      {"0123456789", "the integer `0123456789`"},
      {"01234567890", "the integer `0123456...`"},
      {"!local x", "the value `x` tagged !local"},
      {"~", "the value `~` tagged !!null"},
  };
  for (const auto& c : kCases) {
    std::shared_ptr<const Node> root = Root("key: " + c.value + "\n");
    ASSERT_TRUE(root && root->entries.size() == 1) << c.value;
    EXPECT_EQ(Described(*root->entries[0].second), c.described) << c.value;
  }
}

}  // namespace
}  // namespace config

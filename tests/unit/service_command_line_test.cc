#include "service/command_line.h"

#include <gtest/gtest.h>

#include <regex>
#include <string>
#include <vector>

#include "service/config.h"

namespace service {

namespace {

TEST(CommandLineTest, Parsing) {
  using Action = CommandLine::Action;
  struct Case {
    std::vector<const char*> arguments;
    Action action;
    std::string problem;
  };
  const Case cases[] = {
      {{}, Action::kServe, ""},
      {{"--help"}, Action::kHelp, ""},
      {{"--version"}, Action::kVersion, ""},
      {{"-h"}, Action::kHelp, ""},
      {{"-H"}, Action::kUsageError, "unknown option \"-H\""},
      {{"--HELP"}, Action::kUsageError, "unknown option \"--HELP\""},
      {{"--help=all"}, Action::kUsageError, "unknown option \"--help=all\""},
      {{"--"}, Action::kUsageError, "unknown option \"--\""},
      {{"-"}, Action::kUsageError, "unknown option \"-\""},
      {{"serve"}, Action::kUsageError, "unexpected argument \"serve\""},
      {{""}, Action::kUsageError, "unexpected argument \"\""},
      {{"--help", "--version"}, Action::kUsageError, "unexpected argument \"--version\""},
      {{"--version", "x"}, Action::kUsageError, "unexpected argument \"x\""},
      {{"--port", "8383"}, Action::kUsageError, "unknown option \"--port\""},
      {{"-x\n\x1b[2J"}, Action::kUsageError, "unknown option \"-x\\n\\x1b[2J\""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.problem);
    const CommandLine command = ParseCommandLine(c.arguments);
    EXPECT_EQ(command.action, c.action);
    EXPECT_EQ(command.problem, c.problem);
  }
}

TEST(CommandLineTest, HelpListsEveryKeyOnALineOfItsOwn) {
  const std::string help = HelpText();
  EXPECT_TRUE(help.starts_with(UsageText()));
  for (const ConfigKey& key : kConfigKeys) {
    SCOPED_TRACE(key.key);
    EXPECT_FALSE(key.help.empty());
    const std::regex line(
        "\n  " + std::string(key.key) + " +" +
        std::regex_replace(std::string(key.help), std::regex(R"([.^$|()\[\]{}*+?\\])"), R"(\$&)") +
        "\n");
    EXPECT_TRUE(std::regex_search(help, line)) << help;
  }
  EXPECT_NE(help.find("FRIENDLINK_<KEY>"), std::string::npos);
  EXPECT_NE(help.find("FRIENDLINK_<KEY>_FILE"), std::string::npos);
  EXPECT_NE(help.find("--version"), std::string::npos);
}

TEST(CommandLineTest, VersionNamesTheProgram) {
  EXPECT_TRUE(std::regex_match(
      VersionText(), std::regex(R"(friendlink \d+\.\d+\.\d+( \(git [0-9a-f]+(-dirty)?\))?\n)")))
      << VersionText();
}

}  // namespace

}  // namespace service

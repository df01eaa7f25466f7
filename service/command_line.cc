#include "service/command_line.h"

#include <algorithm>
#include <cstdio>
#include <string_view>

#include "base/quote.h"
#include "build_version.h"
#include "service/config.h"

namespace service {

CommandLine ParseCommandLine(std::span<const char* const> arguments) {
  if (arguments.empty()) return {};
  const std::string_view first = arguments[0];
  CommandLine command;
  if (first == "--help" || first == "-h") {
    command.action = CommandLine::Action::kHelp;
  } else if (first == "--version") {
    command.action = CommandLine::Action::kVersion;
  } else {
    return {
        CommandLine::Action::kUsageError,
        (first.starts_with("-") ? "unknown option " : "unexpected argument ") + base::Quote(first)};
  }
  if (arguments.size() > 1) {
    return {CommandLine::Action::kUsageError, "unexpected argument " + base::Quote(arguments[1])};
  }
  return command;
}

std::string UsageText() { return "Usage: friendlink [-h | --help | --version]\n"; }

std::string HelpText() {
  std::string text = UsageText();
  text +=
      "\n"
      "Links Discord accounts to the Counter-Strike 2 friend codes of Steam accounts (the same\n"
      "codes CS:GO used). Run without arguments, it reads index.html and config.yaml from the\n"
      "working directory, connects to the database and serves until it is stopped.\n"
      "\n"
      "Options:\n"
      "  -h, --help  print this help and exit\n"
      "  --version   print the version and exit\n"
      "\n"
      "Configuration keys, under \"config:\" in config.yaml:\n";
  size_t width = 0;
  for (const ConfigKey& key : kConfigKeys) width = std::max(width, key.key.size());
  for (const ConfigKey& key : kConfigKeys) {
    text += "  " + std::string(key.key) + std::string(width + 2 - key.key.size(), ' ') +
            std::string(key.help) + "\n";
  }
  text +=
      "\n"
      "Every key can also be set in the environment, which wins over config.yaml:\n"
      "FRIENDLINK_<KEY> holds the value, or FRIENDLINK_<KEY>_FILE names a file whose content,\n"
      "less one trailing line feed, is the value (for systemd credentials and container\n"
      "secrets). Setting both for one key is an error.\n";
  return text;
}

std::string BuildName() {
  std::string name = "friendlink " + std::string(kBuildVersion);
  if (kBuildCommit[0] != '\0') name += " (git " + std::string(kBuildCommit) + ")";
  return name;
}

std::string VersionText() { return BuildName() + "\n"; }

namespace {

// Writes text to stream; returns whether all of it was written.
bool Print(std::FILE* stream, const std::string& text) {
  return std::fwrite(text.data(), 1, text.size(), stream) == text.size() &&
         std::fflush(stream) == 0;
}

}  // namespace

std::optional<int> AnswerCommandLine(int argc, const char* const* argv) {
  const CommandLine command =
      ParseCommandLine(std::span(argv, static_cast<size_t>(argc)).subspan(argc > 0 ? 1 : 0));
  if (command.action == CommandLine::Action::kServe) return std::nullopt;
  if (command.action == CommandLine::Action::kUsageError) {
    Print(stderr, "friendlink: " + command.problem + "\n" + UsageText() +
                      "Run friendlink --help for the configuration keys.\n");
    return 2;
  }
  const std::string text =
      command.action == CommandLine::Action::kHelp ? HelpText() : VersionText();
  return Print(stdout, text) ? 0 : 1;
}

}  // namespace service

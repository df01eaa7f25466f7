// The command line: what the service is asked to do, and the texts it prints for it.
//
// Without arguments the service starts. "--help" asks for the usage, the options and one line
// for each configuration key; "--version" for the version of the build. Anything else, an
// unknown option or any further argument, is a usage error. The help and the version are
// answered before any file is read, so they work anywhere, without a configuration; they show
// no configuration value.
//
// ParseCommandLine and the texts are pure functions, safe from any thread.
#ifndef FRIENDLINK_SERVICE_COMMAND_LINE_H_
#define FRIENDLINK_SERVICE_COMMAND_LINE_H_

#include <optional>
#include <span>
#include <string>

namespace service {

struct CommandLine {
  enum class Action { kServe, kHelp, kVersion, kUsageError };
  Action action = Action::kServe;
  // For kUsageError: what is wrong, such as "unknown option \"--port\"".
  std::string problem;
};

// Reads the arguments that follow the program's name.
CommandLine ParseCommandLine(std::span<const char* const> arguments);

// "Usage: friendlink [--help | --version]" and a line feed.
std::string UsageText();
// The usage, what the program does, its options, and every configuration key with its
// description and the environment variables that can set it.
std::string HelpText();
// "friendlink VERSION (git COMMIT)"; without the parenthesis when the build was not made from a
// git checkout.
std::string BuildName();
// BuildName and a line feed, for --version.
std::string VersionText();

// Answers a command line that asks for anything but serving: the help or the version on standard
// output, with exit status 0 (1 when it cannot be written), or the problem and the usage on
// standard error, with exit status 2. Returns that status, or nothing when the service is to
// start.
std::optional<int> AnswerCommandLine(int argc, const char* const* argv);

}  // namespace service

#endif  // FRIENDLINK_SERVICE_COMMAND_LINE_H_

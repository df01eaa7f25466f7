// The log with standard error on a pipe: whole entries from many threads, no thread held up by a
// full pipe, entries dropped and counted when the queue is full, the limit for each kind, what is
// queued written before the process ends, and the two forms of an entry, text and JSON.
#include "base/log.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>
#include <rapidjson/document.h>

#include <chrono>
#include <cstdlib>
#include <ctime>
#include <future>
#include <map>
#include <optional>
#include <regex>
#include <set>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "tests/unit/stderr_pipe.h"

extern char** environ;

namespace {

constexpr size_t kPrefixLength = std::string_view("2026/03/01 12:00:00 ").size();
// Names the mode when this binary runs as the child of ExitTest.
constexpr char kChildMode[] = "FRIENDLINK_LOG_TEST_CHILD";
constexpr int kChildEntries = 100;

// The messages of the entries in text, without the prefix, after the filler of StderrPipe::Fill.
std::vector<std::string> Messages(const std::string& text) {
  std::vector<std::string> messages;
  size_t at = text.find_first_not_of('#');
  while (at != std::string::npos && at < text.size()) {
    const size_t end = text.find('\n', at);
    if (end == std::string::npos) break;
    messages.push_back(text.substr(at + kPrefixLength, end - at - kPrefixLength));
    at = end + 1;
  }
  return messages;
}

// As the child of ExitTest: queues entries, then ends with Fatal, LogAndExit or exit, according
// to mode.
[[noreturn]] void RunChild(std::string_view mode) {
  for (int i = 0; i < kChildEntries; ++i) base::Log("queued " + std::to_string(i));
  if (mode == "fatal") base::Fatal("the end");
  if (mode == "log and exit") base::LogAndExit(0, base::LogLevel::kInfo, "the end");
  base::Log("the end");
  std::exit(2);
}

// Before main, so that the child writes nothing of the test framework's.
[[maybe_unused]] const bool kRunAsChild = [] {
  if (const char* mode = std::getenv(kChildMode)) RunChild(mode);
  return false;
}();

TEST(LogTest, ConcurrentEntriesArriveWhole) {
  // Entries longer than a pipe takes in one write, from several threads at once.
  constexpr int kThreads = 8;
  constexpr int kEntries = 50;
  StderrPipe pipe;
  std::future<std::string> read = std::async(std::launch::async, [&] { return pipe.ReadAll(); });
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([t] {
      for (int e = 0; e < kEntries; ++e) {
        base::Log(
            {"entry", std::to_string(t) + "." + std::to_string(e),
             std::string(static_cast<size_t>(100 + 3000 * (e % 4)), static_cast<char>('a' + t))});
      }
    });
  }
  for (std::thread& thread : threads) thread.join();
  const std::string text = read.get();
  // The head of each line by a pattern; the long run of one letter after it by hand, as a
  // pattern's matcher would recurse once per letter.
  const std::regex head("[0-9/]{10} [0-9:]{8} entry ([0-9]+)\\.([0-9]+) ");
  std::set<std::string> seen;
  std::vector<int> last_of_thread(kThreads, -1);
  size_t at = 0;
  for (std::smatch match; at < text.size();) {
    const size_t end = text.find('\n', at);
    ASSERT_NE(end, std::string::npos);
    const std::string line = text.substr(at, end - at);
    const size_t letters = line.rfind(' ') + 1;
    const std::string start = line.substr(0, letters);
    ASSERT_TRUE(std::regex_match(start, match, head)) << line.substr(0, 80);
    const int thread = std::stoi(match[1].str());
    const char letter = static_cast<char>('a' + thread);
    EXPECT_EQ(line.substr(letters), std::string(line.size() - letters, letter));
    // The entries of one thread come in the order it logged them.
    const int entry = std::stoi(match[2].str());
    EXPECT_GT(entry, last_of_thread[static_cast<size_t>(thread)]);
    last_of_thread[static_cast<size_t>(thread)] = entry;
    seen.insert(match[1].str() + "." + match[2].str());
    at = end + 1;
  }
  EXPECT_EQ(seen.size(), size_t{kThreads * kEntries});
}

TEST(LogTest, AFullPipeHoldsUpNoThreadThatLogs) {
  StderrPipe pipe;
  pipe.Fill();
  std::future<void> first = std::async(std::launch::async, [] { base::Log("first"); });
  ASSERT_EQ(first.wait_for(std::chrono::seconds(20)), std::future_status::ready);
  std::future<void> second = std::async(std::launch::async, [] { base::Log("second"); });
  ASSERT_EQ(second.wait_for(std::chrono::seconds(20)), std::future_status::ready);
  // Nothing could be written so far; all comes once the pipe is read.
  EXPECT_EQ(Messages(pipe.ReadUntil(" second\n")), (std::vector<std::string>{"first", "second"}));
}

TEST(LogTest, AFullQueueDropsEntriesAndCountsThemOnceThereIsRoom) {
  constexpr size_t kEntryBytes = 1024;
  constexpr size_t kEntries = base::kLogQueueBytes / kEntryBytes + 1000;
  StderrPipe pipe;
  pipe.Fill();
  const auto message = [](size_t number) {
    std::string text = "drop " + std::to_string(number) + " ";
    return text + std::string(kEntryBytes - kPrefixLength - 1 - text.size(), 'x');
  };
  for (size_t number = 0; number < kEntries; ++number) base::Log(message(number));
  std::string text = pipe.ReadUntil(" dropped\n");
  base::Log("after");
  text += pipe.ReadUntil(" after\n");

  const std::vector<std::string> messages = Messages(text);
  ASSERT_GE(messages.size(), 3u);
  const size_t written = messages.size() - 2;
  for (size_t number = 0; number < written; ++number) {
    ASSERT_EQ(messages[number], message(number));
  }
  const size_t dropped = kEntries - written;
  EXPECT_GT(dropped, 0u);
  EXPECT_EQ(messages[written], "Log: " + std::to_string(dropped) + " lines dropped");
  EXPECT_EQ(messages.back(), "after");
}

TEST(LogTest, EachKindIsLimitedToTenEntriesASecondAndTheRestCounted) {
  constexpr int kEntries = 25;
  constexpr std::string_view kReport = " in the last second\n";
  StderrPipe pipe;
  std::vector<std::string> expected;
  for (int i = 0; i < kEntries; ++i) {
    const std::string number = std::to_string(i);
    base::LogLimited("test kind a", "a " + number);
    base::LogLimited("test kind b", "b " + number);
    if (i < base::kLogLimitPerSecond) {
      expected.push_back("a " + number);
      expected.push_back("b " + number);
    }
    if (i % 5 == 0) {
      base::Log("plain " + number);
      expected.push_back("plain " + number);
    }
  }
  // The counts come when the second of each kind is over, without another entry of it.
  std::string text;
  for (int reads = 0; reads < 2 && text.find(kReport) == text.rfind(kReport); ++reads) {
    text += pipe.ReadUntil(kReport);
  }
  expected.push_back(R"(Log: 15 more lines like "a 10" in the last second)");
  expected.push_back(R"(Log: 15 more lines like "b 10" in the last second)");
  // Another second begins with the next entry.
  base::LogLimited("test kind a", "a again");
  text += pipe.ReadUntil(" a again\n");
  expected.push_back("a again");
  EXPECT_EQ(Messages(text), expected);
}

// Standard error on a pipe that is full until a moment after the start, and read to its end.
TEST(ExitTest, WhatIsQueuedIsWrittenBeforeTheProcessEnds) {
  struct Case {
    std::string mode;
    int status;
  } cases[] = {{"fatal", 1}, {"log and exit", 0}, {"exit", 2}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.mode);
    int ends[2];
    ASSERT_EQ(::pipe(ends), 0);
    // A second opening of the write end, non-blocking for the filling alone.
    const int filler =
        ::open(("/proc/self/fd/" + std::to_string(ends[1])).c_str(), O_WRONLY | O_NONBLOCK);
    ASSERT_GE(filler, 0);
    const std::string chunk(4096, '#');
    while (::write(filler, chunk.data(), chunk.size()) > 0) {
    }
    ::close(filler);

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, ends[1], STDERR_FILENO);
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addclose(&actions, ends[0]);
    std::vector<std::string> variables = {std::string(kChildMode) + "=" + c.mode};
    for (char** variable = environ; *variable != nullptr; ++variable) {
      if (!std::string_view(*variable).starts_with(std::string(kChildMode) + "=")) {
        variables.emplace_back(*variable);
      }
    }
    std::vector<char*> env;
    for (std::string& variable : variables) env.push_back(variable.data());
    env.push_back(nullptr);
    char name[] = "base_log_test";
    char* argv[] = {name, nullptr};
    pid_t child = 0;
    const int spawned = posix_spawn(&child, "/proc/self/exe", &actions, nullptr, argv, env.data());
    posix_spawn_file_actions_destroy(&actions);
    ::close(ends[1]);
    ASSERT_EQ(spawned, 0);

    // The child queues its entries and ends meanwhile, unless it waits for them to be written.
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    std::string text;
    for (pollfd readable{ends[0], POLLIN, 0}; ::poll(&readable, 1, 20000) == 1;) {
      char buffer[65536];
      const ssize_t size = ::read(ends[0], buffer, sizeof buffer);
      if (size <= 0) break;
      text.append(buffer, static_cast<size_t>(size));
    }
    ::close(ends[0]);
    int status = 0;
    pid_t ended = 0;
    for (int round = 0; round < 2000 && ended == 0; ++round) {
      ended = ::waitpid(child, &status, WNOHANG);
      if (ended == 0) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    if (ended == 0) {
      ::kill(child, SIGKILL);
      ::waitpid(child, &status, 0);
    }

    std::vector<std::string> expected;
    for (int i = 0; i < kChildEntries; ++i) expected.push_back("queued " + std::to_string(i));
    expected.push_back("the end");
    EXPECT_EQ(Messages(text), expected);
    EXPECT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), c.status);
  }
}

// The local time zone for as long as it lives, so that local time and UTC differ by hours.
class TimeZone {
 public:
  explicit TimeZone(const char* zone) {
    if (const char* was = std::getenv("TZ")) saved_ = was;
    ::setenv("TZ", zone, 1);
    ::tzset();
  }
  ~TimeZone() {
    if (saved_) {
      ::setenv("TZ", saved_->c_str(), 1);
    } else {
      ::unsetenv("TZ");
    }
    ::tzset();
  }
  TimeZone(const TimeZone&) = delete;
  TimeZone& operator=(const TimeZone&) = delete;

 private:
  std::optional<std::string> saved_;
};

// The form of the log for as long as it lives; text again afterwards.
class LogFormat {
 public:
  explicit LogFormat(base::LogFormat format) { base::SetLogFormat(format); }
  ~LogFormat() { base::SetLogFormat(base::LogFormat::kText); }
  LogFormat(const LogFormat&) = delete;
  LogFormat& operator=(const LogFormat&) = delete;
};

// The seconds since the epoch of an RFC 3339 time in UTC with milliseconds, or -1 when text has
// another form.
long long UtcSeconds(const std::string& text) {
  static const std::regex kForm(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}Z)");
  if (!std::regex_match(text, kForm)) return -1;
  std::tm time{};
  time.tm_year = std::stoi(text.substr(0, 4)) - 1900;
  time.tm_mon = std::stoi(text.substr(5, 2)) - 1;
  time.tm_mday = std::stoi(text.substr(8, 2));
  time.tm_hour = std::stoi(text.substr(11, 2));
  time.tm_min = std::stoi(text.substr(14, 2));
  time.tm_sec = std::stoi(text.substr(17, 2));
  return static_cast<long long>(::timegm(&time));
}

struct JSONCase {
  const char* name;
  base::LogLevel level;
  std::string message;
  base::LogFields fields;
  // The level's name, the "msg" as JSON reads it, and the fields expected beside time, level
  // and msg, with their values as text.
  const char* level_name;
  std::string msg;
  std::map<std::string, std::string> members;
};

TEST(LogFormatTest, JSONEntriesAreOneObjectALineWithTheFieldsSet) {
  using namespace std::literals;
  const JSONCase cases[] = {
      {"plain info",
       base::LogLevel::kInfo,
       "Database connection established",
       {},
       "info",
       "Database connection established",
       {}},
      {"final line feed dropped",
       base::LogLevel::kWarn,
       "Error verifying: \"x\"\n",
       {},
       "warn",
       "Error verifying: \"x\"",
       {}},
      {"every field",
       base::LogLevel::kError,
       "failed",
       {.discord_id = "123456789012345678",
        .route = "/{token}",
        .method = "GET",
        .status = 503,
        .duration_us = 1250,
        .remote_address = "127.0.0.1",
        .error = "Error 2013: Lost connection"},
       "error",
       "failed",
       {{"discord_id", "123456789012345678"},
        {"route", "/{token}"},
        {"method", "GET"},
        {"status", "503"},
        {"duration_us", "1250"},
        {"remote_address", "127.0.0.1"},
        {"error", "Error 2013: Lost connection"}}},
      {"a duration of zero is written",
       base::LogLevel::kInfo,
       "quick",
       {.duration_us = 0},
       "info",
       "quick",
       {{"duration_us", "0"}}},
      {"quotes, backslashes and control bytes",
       base::LogLevel::kFatal,
       "say \"hi\" \\ \x01\x1b[31m\r\nnext\tline"s,
       {.error = "line one\nline two\0end"sv},
       "fatal",
       "say \"hi\" \\ \x01\x1b[31m\r\nnext\tline"s,
       {{"error", "line one\nline two\0end"s}}},
      {"bytes that are not UTF-8",
       base::LogLevel::kWarn,
       "bad \xff\xc0\xaf end",
       {.route = "/\xe2\x82"},
       "warn",
       "bad \uFFFD\uFFFD\uFFFD end",
       {{"route", "/\uFFFD\uFFFD"}}},
  };
  TimeZone zone("XXX+5");
  StderrPipe pipe;
  {
    LogFormat json(base::LogFormat::kJSON);
    for (const JSONCase& c : cases) base::Log(c.level, c.message, c.fields);
    base::Log("the end");
  }
  const std::string text = pipe.ReadUntil("\"msg\":\"the end\"}\n");
  const long long now = static_cast<long long>(std::time(nullptr));

  std::vector<std::string> lines;
  for (size_t at = 0; at < text.size();) {
    const size_t end = text.find('\n', at);
    ASSERT_NE(end, std::string::npos);
    lines.push_back(text.substr(at, end - at));
    at = end + 1;
  }
  ASSERT_EQ(lines.size(), std::size(cases) + 1);
  for (size_t i = 0; i < std::size(cases); ++i) {
    const JSONCase& c = cases[i];
    SCOPED_TRACE(c.name);
    rapidjson::Document entry;
    entry.Parse(lines[i].data(), lines[i].size());
    ASSERT_FALSE(entry.HasParseError()) << lines[i];
    ASSERT_TRUE(entry.IsObject()) << lines[i];
    std::map<std::string, std::string> members;
    for (const auto& member : entry.GetObject()) {
      const std::string name(member.name.GetString(), member.name.GetStringLength());
      members[name] = member.value.IsString()
                          ? std::string(member.value.GetString(), member.value.GetStringLength())
                          : std::to_string(member.value.GetInt64());
    }
    // In UTC, though the local time is five hours behind.
    const long long seconds = UtcSeconds(members["time"]);
    EXPECT_LE(std::llabs(seconds - now), 60) << members["time"];
    EXPECT_EQ(members["level"], c.level_name);
    EXPECT_EQ(members["msg"], c.msg);
    members.erase("time");
    members.erase("level");
    members.erase("msg");
    EXPECT_EQ(members, c.members) << lines[i];
  }
}

TEST(LogFormatTest, TextEntriesShowNeitherLevelNorFieldsAndKeepToOneLine) {
  const struct {
    base::LogLevel level;
    std::string message;
    std::string line;
  } cases[] = {
      {base::LogLevel::kInfo, "Linked 1 to AJJJS-ABAA", "Linked 1 to AJJJS-ABAA"},
      {base::LogLevel::kError, "Error verifying: \"x\"\n", "Error verifying: \"x\""},
      {base::LogLevel::kFatal, "yaml: unmarshal errors:\n  line 3: a list",
       "yaml: unmarshal errors:\\n  line 3: a list"},
      {base::LogLevel::kWarn, "carriage\rreturn\r\n", "carriage\\rreturn\\r"},
      {base::LogLevel::kInfo, "two line feeds\n\n", "two line feeds\\n"},
  };
  StderrPipe pipe;
  std::vector<std::string> expected;
  for (const auto& c : cases) {
    base::Log(c.level, c.message, {.route = "/{token}", .status = 400, .error = "e"});
    expected.push_back(c.line);
  }
  base::Log("the end");
  expected.push_back("the end");
  EXPECT_EQ(Messages(pipe.ReadUntil(" the end\n")), expected);
}

TEST(LogFormatTest, CountsOfEntriesHeldBackKeepTheirLevelInJSON) {
  StderrPipe pipe;
  // The count is made when the second is over, in the form of that moment.
  LogFormat json(base::LogFormat::kJSON);
  for (int i = 0; i <= base::kLogLimitPerSecond; ++i) {
    base::LogLimited(base::LogLevel::kWarn, "test kind json", "unknown token");
  }
  const std::string text = pipe.ReadUntil(" in the last second\"}\n");
  const size_t last = text.rfind('\n', text.size() - 2) + 1;
  rapidjson::Document entry;
  entry.Parse(text.data() + last, text.size() - last);
  ASSERT_FALSE(entry.HasParseError()) << text.substr(last);
  EXPECT_STREQ(entry["level"].GetString(), "warn");
  EXPECT_STREQ(entry["msg"].GetString(),
               "Log: 1 more line like \"unknown token\" in the last second");
}

}  // namespace

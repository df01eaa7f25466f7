// The log with standard error on a pipe: whole entries from many threads, no thread held up by a
// full pipe, entries dropped and counted when the queue is full, the limit for each kind, and
// what is queued written before the process ends.
#include "base/log.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <future>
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

// As the child of ExitTest: queues entries, then ends with Fatal or exit, according to mode.
[[noreturn]] void RunChild(std::string_view mode) {
  for (int i = 0; i < kChildEntries; ++i) base::Log("queued " + std::to_string(i));
  if (mode == "fatal") base::Fatal("the end");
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
  } cases[] = {{"fatal", 1}, {"exit", 2}};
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

}  // namespace

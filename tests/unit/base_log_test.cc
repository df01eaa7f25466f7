// The log with standard error on a pipe: whole entries from many threads, and a writer held up
// by a full pipe holding up no one else.
#include "base/log.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <regex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "tests/unit/stderr_pipe.h"

namespace {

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
  size_t at = 0;
  for (std::smatch match; at < text.size();) {
    const size_t end = text.find('\n', at);
    ASSERT_NE(end, std::string::npos);
    const std::string line = text.substr(at, end - at);
    const size_t letters = line.rfind(' ') + 1;
    const std::string start = line.substr(0, letters);
    ASSERT_TRUE(std::regex_match(start, match, head)) << line.substr(0, 80);
    const char letter = static_cast<char>('a' + std::stoi(match[1].str()));
    EXPECT_EQ(line.substr(letters), std::string(line.size() - letters, letter));
    seen.insert(match[1].str() + "." + match[2].str());
    at = end + 1;
  }
  EXPECT_EQ(seen.size(), size_t{kThreads * kEntries});
}

TEST(LogTest, AWriterHeldUpByAFullPipeHoldsUpNoOtherThread) {
  StderrPipe pipe;
  pipe.Fill();
  // This thread becomes the writer and waits for room in the pipe.
  std::thread held([] { base::Log("held"); });
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  // Another thread logs meanwhile and goes on at once: its entry is queued behind.
  std::future<void> other = std::async(std::launch::async, [] { base::Log("queued"); });
  EXPECT_EQ(other.wait_for(std::chrono::seconds(20)), std::future_status::ready);
  const std::string text = pipe.ReadAll();
  held.join();
  EXPECT_NE(text.find(" held\n"), std::string::npos);
  EXPECT_LT(text.find(" held\n"), text.find(" queued\n"));
  other.get();
}

}  // namespace

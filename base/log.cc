#include "base/log.h"

#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <mutex>
#include <string>
#include <thread>

namespace base {

namespace {

// The entries not yet written, and whether a thread is writing them. Guarded by log_mutex.
std::mutex log_mutex;
std::string pending;
bool writing = false;

// Writes all of text to standard error; a failed write is dropped, as nothing could report it.
void WriteAll(std::string_view text) {
  while (!text.empty()) {
    ssize_t written = ::write(STDERR_FILENO, text.data(), text.size());
    if (written < 0 && errno == EINTR) continue;
    if (written <= 0) return;
    text.remove_prefix(static_cast<size_t>(written));
  }
}

// Writes the queue, taken from under the lock a batch at a time, until it is empty; lock holds
// log_mutex and writing is set.
void WriteQueue(std::unique_lock<std::mutex>& lock) {
  std::string batch;
  while (!pending.empty()) {
    batch.swap(pending);
    lock.unlock();
    WriteAll(batch);
    batch.clear();
    lock.lock();
  }
}

// Queues text, and writes the queue unless another thread is writing it already.
void Enqueue(std::string_view text) {
  std::unique_lock<std::mutex> lock(log_mutex);
  pending.append(text);
  if (writing) return;
  writing = true;
  WriteQueue(lock);
  writing = false;
}

std::string Entry(std::string_view message) {
  std::time_t now = std::time(nullptr);
  std::tm local{};
  localtime_r(&now, &local);
  char prefix[32];
  size_t length = std::strftime(prefix, sizeof prefix, "%Y/%m/%d %H:%M:%S ", &local);
  std::string entry(prefix, length);
  entry.append(message);
  if (entry.back() != '\n') entry.push_back('\n');
  return entry;
}

}  // namespace

void Log(std::string_view message) { Enqueue(Entry(message)); }

void Log(std::initializer_list<std::string_view> values) {
  std::string joined;
  for (std::string_view value : values) {
    if (!joined.empty()) joined.push_back(' ');
    joined.append(value);
  }
  Log(joined);
}

void Fatal(std::string_view message) {
  constexpr int kWaitRounds = 500;
  std::unique_lock<std::mutex> lock(log_mutex);
  pending.append(Entry(message));
  // Another writer would take the entry with it as it ends; the process must not end first.
  for (int round = 0; writing && round < kWaitRounds; ++round) {
    lock.unlock();
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
    lock.lock();
  }
  writing = true;
  WriteQueue(lock);
  std::_Exit(1);
}

void WriteUnprefixed(std::string_view text) { Enqueue(text); }

}  // namespace base

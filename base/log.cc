#include "base/log.h"

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <mutex>
#include <string>

namespace {

std::mutex log_mutex;

// Writes all of text to standard error; a failed write is dropped, as nothing could report it.
void WriteAll(std::string_view text) {
  while (!text.empty()) {
    ssize_t written = ::write(STDERR_FILENO, text.data(), text.size());
    if (written <= 0) return;
    text.remove_prefix(static_cast<size_t>(written));
  }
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

void Log(std::string_view message) {
  std::string entry = Entry(message);
  std::lock_guard<std::mutex> lock(log_mutex);
  WriteAll(entry);
}

void Log(std::initializer_list<std::string_view> values) {
  std::string joined;
  for (std::string_view value : values) {
    if (!joined.empty()) joined.push_back(' ');
    joined.append(value);
  }
  Log(joined);
}

void Fatal(std::string_view message) {
  Log(message);
  std::_Exit(1);
}

void WriteUnprefixed(std::string_view text) {
  std::lock_guard<std::mutex> lock(log_mutex);
  WriteAll(text);
}

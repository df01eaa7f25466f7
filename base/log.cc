#include "base/log.h"

#include <limits.h>
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <ctime>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "base/json_writer.h"
#include "base/quote.h"
#include "base/time_text.h"

namespace base {

namespace {

using Clock = std::chrono::steady_clock;

constexpr std::chrono::seconds kLimitWindow{1};
// A pipe that reports room takes a write of up to PIPE_BUF bytes whole without waiting.
constexpr size_t kReadyChunk = PIPE_BUF;
// A queue grown beyond this by a burst gives its memory back once it is written.
constexpr size_t kKeptQueueBytes = 64 << 10;

// The text form of an entry: the local date and time, then message on one line.
std::string TextEntry(std::string_view message) {
  std::time_t now = std::time(nullptr);
  std::tm local{};
  localtime_r(&now, &local);
  char prefix[32];
  size_t length = std::strftime(prefix, sizeof prefix, "%Y/%m/%d %H:%M:%S ", &local);
  std::string entry(prefix, length);
  if (message.ends_with('\n')) message.remove_suffix(1);
  entry.reserve(entry.size() + message.size() + 1);
  for (size_t at = 0; at < message.size();) {
    const size_t line_end = std::min(message.find_first_of("\r\n", at), message.size());
    entry.append(message.substr(at, line_end - at));
    if (line_end == message.size()) break;
    entry.append(message[line_end] == '\n' ? "\\n" : "\\r");
    at = line_end + 1;
  }
  entry.push_back('\n');
  return entry;
}

std::string_view LevelName(LogLevel level) {
  switch (level) {
    case LogLevel::kInfo:
      return "info";
    case LogLevel::kWarn:
      return "warn";
    case LogLevel::kError:
      return "error";
    case LogLevel::kFatal:
      return "fatal";
  }
  return "info";
}

// The current time in UTC as RFC 3339 writes it, to the millisecond: "2026-03-01T12:00:00.250Z".
std::string UtcTimestamp() {
  const auto now = std::chrono::system_clock::now();
  const auto seconds = std::chrono::floor<std::chrono::seconds>(now);
  const auto milliseconds = std::chrono::duration_cast<std::chrono::milliseconds>(now - seconds);
  std::string stamp = FormatUtcDateTime(seconds, 'T');
  char fraction[5] = {'.'};
  PutPadded(fraction + 1, static_cast<unsigned>(milliseconds.count()), 3);
  fraction[4] = 'Z';
  stamp.append(fraction, sizeof fraction);
  return stamp;
}

void AddText(JSONWriter& json, std::string_view name, std::string_view text) {
  if (text.empty()) return;
  json.Key(name);
  json.String(text);
}

// The JSON form of an entry: one object on one line.
std::string JSONEntry(LogLevel level, std::string_view message, const LogFields& fields) {
  if (message.ends_with('\n')) message.remove_suffix(1);
  JSONWriter json;
  json.BeginObject();
  AddText(json, "time", UtcTimestamp());
  AddText(json, "level", LevelName(level));
  json.Key("msg");
  json.String(message);
  AddText(json, "discord_id", fields.discord_id);
  AddText(json, "route", fields.route);
  AddText(json, "method", fields.method);
  if (fields.status != 0) {
    json.Key("status");
    json.Int(fields.status);
  }
  if (fields.duration_us) {
    json.Key("duration_us");
    json.Int(*fields.duration_us);
  }
  AddText(json, "remote_address", fields.remote_address);
  AddText(json, "error", fields.error);
  json.EndObject();
  std::string entry = json.TakeText();
  entry.push_back('\n');
  return entry;
}

// "1 line", "2 lines", with words between the count and the noun.
std::string Lines(size_t count, std::string_view between = " ") {
  return std::to_string(count) + std::string(between) + (count == 1 ? "line" : "lines");
}

// Writes of text what standard error takes without waiting, and returns how much that was. A
// failed write drops the rest, as nothing could report it.
size_t WriteReady(std::string_view text) {
  size_t done = 0;
  while (done < text.size()) {
    pollfd out{STDERR_FILENO, POLLOUT, 0};
    const int ready = ::poll(&out, 1, 0);
    if (ready < 0 && errno == EINTR) continue;
    if (ready != 1) return done;
    const size_t chunk = std::min(kReadyChunk, text.size() - done);
    const ssize_t written = ::write(STDERR_FILENO, text.data() + done, chunk);
    if (written < 0 && errno == EINTR) continue;
    if (written < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return done;
    if (written <= 0) return text.size();
    done += static_cast<size_t>(written);
  }
  return done;
}

// Writes all of text to standard error, waiting for it as long as it takes; a failed write is
// dropped, as nothing could report it.
void WriteAll(std::string_view text) {
  while (!text.empty()) {
    const ssize_t written = ::write(STDERR_FILENO, text.data(), text.size());
    if (written < 0 && errno == EINTR) continue;
    if (written < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      // Someone else made standard error non-blocking; this thread may wait.
      pollfd out{STDERR_FILENO, POLLOUT, 0};
      ::poll(&out, 1, -1);
      continue;
    }
    if (written <= 0) return;
    text.remove_prefix(static_cast<size_t>(written));
  }
}

// The entries of one kind in the current second of LogLimited.
struct Window {
  Clock::time_point end{};
  int written = 0;
  size_t held_back = 0;
  std::string first_held_back{};
  LogLevel level = LogLevel::kInfo;
};

class Logger {
 public:
  // The one logger, made at first use with its writer thread. It is never destroyed: the writer
  // thread and the flush at exit use it until the process ends.
  static Logger& Get() {
    static Logger* const logger = new Logger;
    return *logger;
  }

  void SetFormat(LogFormat format) { format_.store(format, std::memory_order_relaxed); }

  // An entry in the form chosen.
  std::string Entry(LogLevel level, std::string_view message, const LogFields& fields = {}) const {
    if (format_.load(std::memory_order_relaxed) == LogFormat::kJSON) {
      return JSONEntry(level, message, fields);
    }
    return TextEntry(message);
  }

  // Queues entry, unless the queue has no room for it, and writes what it can.
  void Write(std::string_view entry) {
    std::unique_lock<std::mutex> lock(mutex_);
    if (!Admit(entry.size())) return;
    pending_.append(entry);
    WriteOrHandOver(lock);
  }

  void WriteLimited(LogLevel level, std::string_view kind, std::string_view message,
                    const LogFields& fields) {
    const Clock::time_point now = Clock::now();
    {
      std::lock_guard<std::mutex> lock(mutex_);
      auto found = windows_.find(kind);
      if (found == windows_.end()) found = windows_.emplace(std::string(kind), Window{}).first;
      Window& window = found->second;
      if (now >= window.end) {
        Report(window);
        window = Window{.end = now + kLimitWindow};
      }
      if (window.written == kLogLimitPerSecond) {
        if (window.held_back++ == 0) {
          window.first_held_back = message;
          window.level = level;
          // The writer thread writes the count when the second is over.
          wake_.notify_one();
        }
        return;
      }
      ++window.written;
    }
    Write(Entry(level, message, fields));
  }

  // Queues entry whatever the queue holds, then waits until all is written.
  void WriteLast(std::string_view entry) {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      pending_.append(entry);
    }
    Flush();
  }

  // Waits until all that is queued has been written.
  void Flush() {
    std::unique_lock<std::mutex> lock(mutex_);
    idle_.wait(lock, [this] { return !writing_; });
    if (pending_.empty()) return;
    writing_ = true;
    WriteWaiting(lock);
    EndWriting();
  }

 private:
  Logger() {
    std::thread([this] { RunWriter(); }).detach();
    std::atexit([] { Get().Flush(); });
  }

  // Whether an entry of size bytes fits in the queue; counts it as dropped if not. Mutex held.
  bool Admit(size_t size) {
    if (pending_.size() + in_flight_ + size > kLogQueueBytes) {
      ++dropped_;
      return false;
    }
    NoteDrops();
    return true;
  }

  // Queues the count of the entries dropped since the last count, if any. Mutex held.
  void NoteDrops() {
    if (dropped_ == 0) return;
    pending_.append(Entry(LogLevel::kWarn, "Log: " + Lines(dropped_) + " dropped"));
    dropped_ = 0;
  }

  // Queues the count of window's entries held back, if any, and forgets them. Mutex held.
  void Report(Window& window) {
    if (window.held_back == 0) return;
    const std::string entry =
        Entry(window.level, "Log: " + Lines(window.held_back, " more ") + " like " +
                                Quote(window.first_held_back) + " in the last second");
    window.held_back = 0;
    window.first_held_back.clear();
    if (Admit(entry.size())) pending_.append(entry);
  }

  // Unless another thread is writing, writes the queue as far as standard error takes it at once,
  // and hands what remains to the writer thread. Mutex held by lock.
  void WriteOrHandOver(std::unique_lock<std::mutex>& lock) {
    if (writing_) return;
    writing_ = true;
    std::string batch;
    while (!pending_.empty()) {
      batch.swap(pending_);
      in_flight_ = batch.size();
      lock.unlock();
      const size_t written = WriteReady(batch);
      lock.lock();
      in_flight_ = 0;
      if (written < batch.size()) {
        batch.erase(0, written);
        batch.append(pending_);
        pending_.swap(batch);
        handed_over_ = true;
        wake_.notify_one();
        return;
      }
      batch.clear();
      NoteDrops();
    }
    EndWriting();
  }

  // Writes the queue, a batch at a time, waiting for standard error, until it is empty. Mutex held
  // by lock, and this thread writing.
  void WriteWaiting(std::unique_lock<std::mutex>& lock) {
    std::string batch;
    while (!pending_.empty()) {
      batch.swap(pending_);
      in_flight_ = batch.size();
      lock.unlock();
      WriteAll(batch);
      batch.clear();
      lock.lock();
      in_flight_ = 0;
      NoteDrops();
    }
  }

  // Ends this thread's writing, the queue written. Mutex held.
  void EndWriting() {
    if (pending_.capacity() > kKeptQueueBytes) std::string().swap(pending_);
    writing_ = false;
    handed_over_ = false;
    idle_.notify_all();
  }

  // The writer thread: writes what was handed over, and the counts of LogLimited when their
  // second is over.
  void RunWriter() {
    std::unique_lock<std::mutex> lock(mutex_);
    for (;;) {
      const std::optional<Clock::time_point> due = ReportEndedWindows(Clock::now());
      if (!writing_ && !pending_.empty()) {
        writing_ = true;
        handed_over_ = true;
      }
      if (handed_over_) {
        WriteWaiting(lock);
        EndWriting();
        continue;
      }
      if (due) {
        wake_.wait_until(lock, *due);
      } else {
        wake_.wait(lock);
      }
    }
  }

  // Queues the counts of the windows that have ended by now; returns when the next one ends that
  // holds entries back. Mutex held.
  std::optional<Clock::time_point> ReportEndedWindows(Clock::time_point now) {
    std::optional<Clock::time_point> due;
    for (auto& [kind, window] : windows_) {
      if (window.held_back == 0) continue;
      if (now >= window.end) {
        Report(window);
      } else if (!due || window.end < *due) {
        due = window.end;
      }
    }
    return due;
  }

  std::mutex mutex_;
  // The writer thread waits on wake_ for work handed over and for held-back entries; Flush waits
  // on idle_ for the end of writing.
  std::condition_variable wake_;
  std::condition_variable idle_;
  // Entries not yet written, in order, besides the in_flight_ bytes of the batch being written;
  // whether a thread is writing them (then no other does), and whether that is the writer thread,
  // which a caller handed them over to; the entries dropped since the last count; the current
  // window of each kind of LogLimited. Guarded by mutex_.
  std::string pending_;
  size_t in_flight_ = 0;
  bool writing_ = false;
  bool handed_over_ = false;
  size_t dropped_ = 0;
  std::map<std::string, Window, std::less<>> windows_;
  // Read without the mutex, by every entry.
  std::atomic<LogFormat> format_{LogFormat::kText};
};

}  // namespace

void SetLogFormat(LogFormat format) { Logger::Get().SetFormat(format); }

void Log(std::string_view message) { Log(LogLevel::kInfo, message); }

void Log(std::initializer_list<std::string_view> values) {
  std::string joined;
  for (std::string_view value : values) {
    if (!joined.empty()) joined.push_back(' ');
    joined.append(value);
  }
  Log(joined);
}

void Log(LogLevel level, std::string_view message, const LogFields& fields) {
  Logger& logger = Logger::Get();
  logger.Write(logger.Entry(level, message, fields));
}

void LogLimited(std::string_view kind, std::string_view message) {
  LogLimited(LogLevel::kInfo, kind, message);
}

void LogLimited(LogLevel level, std::string_view kind, std::string_view message,
                const LogFields& fields) {
  Logger::Get().WriteLimited(level, kind, message, fields);
}

void Fatal(std::string_view message) { LogAndExit(1, LogLevel::kFatal, message); }

void LogAndExit(int exit_status, LogLevel level, std::string_view message) {
  Logger& logger = Logger::Get();
  logger.WriteLast(logger.Entry(level, message));
  std::_Exit(exit_status);
}

}  // namespace base

// The process-wide log.
//
// Every entry is one line on standard error, in one of two forms, chosen once at start-up
// (SetLogFormat):
// - text (the default): the local date "YYYY/MM/DD", a space, the local time "HH:MM:SS", a space
//   and the message, with a line feed added unless the message already ends with one. A line
//   feed or carriage return inside the message is written as "\n" or "\r", so that no entry
//   spans two lines. Levels and fields do not show.
// - JSON: one object, written by base/json_writer.h: "time" (RFC 3339, UTC, to the millisecond),
//   "level" ("info", "warn", "error" or "fatal"), "msg" (the message, less a final line feed) and
//   each field of the entry that is set, under its own name.
// Entries of several values join them with one space.
//
// All functions are safe to call from any thread, and none waits for standard error: entries
// never interleave, and the entries of one thread keep their order. An entry goes into a queue
// of at most kLogQueueBytes; the thread that finds no one writing writes the queue itself as far
// as standard error takes it at once, and leaves the rest to the log's own writer thread, which
// waits for standard error as long as it must. So a standard error that takes its input slowly
// (a full pipe) holds up no one that logs. An entry that does not fit in the queue is dropped and
// counted; once the queue has room again, an entry "Log: N lines dropped" takes its place.
//
// What is queued is written before the process ends by exit, Fatal or LogAndExit, however long
// standard error takes; only an end by a signal or _Exit loses it.
#ifndef FRIENDLINK_BASE_LOG_H_
#define FRIENDLINK_BASE_LOG_H_

#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <optional>
#include <string_view>

namespace base {

// The most bytes of entries queued and not yet written, besides the counts of dropped entries
// and the last entry of Fatal and LogAndExit, which are never dropped.
inline constexpr size_t kLogQueueBytes = 4 << 20;
// The most entries of one kind that LogLimited writes in a second.
inline constexpr int kLogLimitPerSecond = 10;

enum class LogFormat { kText, kJSON };

// How much an entry matters: kInfo for what the service does as it should, kWarn for what
// clients or outside services got wrong, kError for what the service failed to do, kFatal for
// what ends the process.
enum class LogLevel { kInfo, kWarn, kError, kFatal };

// What an entry tells besides its message, for the JSON form. A text left empty and a number not
// given are not written.
struct LogFields {
  std::string_view discord_id{};
  // The pattern of the route that served the request, such as "/{token}".
  std::string_view route{};
  std::string_view method{};
  int status = 0;
  std::optional<int64_t> duration_us{};
  std::string_view remote_address{};
  std::string_view error{};
};

// Chooses the form of the entries made from now on; until it is called, entries are text.
void SetLogFormat(LogFormat format);

// Writes one entry of level kInfo.
void Log(std::string_view message);
// Writes one entry of level kInfo made of the values joined with one space.
void Log(std::initializer_list<std::string_view> values);
// Writes one entry.
void Log(LogLevel level, std::string_view message, const LogFields& fields = {});
// Writes one entry, unless kLogLimitPerSecond entries of the same kind were written in the second
// since the first of them. Entries held back are counted: when that second is over, one entry
// "Log: N more lines like "MESSAGE" in the last second" is written, with the first of them quoted,
// at its level. kind names the caller's kind of entry; it must be one of a few fixed texts, never
// one taken from a request, as the log keeps a count for each kind it has seen.
void LogLimited(std::string_view kind, std::string_view message);
void LogLimited(LogLevel level, std::string_view kind, std::string_view message,
                const LogFields& fields = {});
// Writes one entry of level kFatal, then ends the process with exit status 1, after all that was
// queued before it and the entry itself have been written.
[[noreturn]] void Fatal(std::string_view message);
// Writes one entry, then ends the process at once with exit_status, after all that was queued
// before it and the entry itself have been written: no exit handlers or destructors run, so
// threads still at work meet nothing torn down.
[[noreturn]] void LogAndExit(int exit_status, LogLevel level, std::string_view message);

}  // namespace base

#endif  // FRIENDLINK_BASE_LOG_H_

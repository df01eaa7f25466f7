// The process-wide log.
//
// Every entry is one line on standard error: the local date "YYYY/MM/DD", a space, the local
// time "HH:MM:SS", a space and the message, with a line feed added unless the message already
// ends with one. Entries of several values join them with one space. There are no levels.
//
// All functions are safe to call from any thread, and none waits for standard error: entries
// never interleave, and the entries of one thread keep their order. An entry goes into a queue
// of at most kLogQueueBytes; the thread that finds no one writing writes the queue itself as far
// as standard error takes it at once, and leaves the rest to the log's own writer thread, which
// waits for standard error as long as it must. So a standard error that takes its input slowly
// (a full pipe) holds up no one that logs. An entry that does not fit in the queue is dropped and
// counted; once the queue has room again, an entry "Log: N lines dropped" takes its place.
//
// What is queued is written before the process ends by exit or Fatal, however long standard
// error takes; only an end by a signal or _Exit loses it.
#ifndef FRIENDLINK_BASE_LOG_H_
#define FRIENDLINK_BASE_LOG_H_

#include <cstddef>
#include <initializer_list>
#include <string_view>

namespace base {

// The most bytes of entries queued and not yet written, besides the counts of dropped entries
// and the entry of Fatal, which are never dropped.
inline constexpr size_t kLogQueueBytes = 4 << 20;
// The most entries of one kind that LogLimited writes in a second.
inline constexpr int kLogLimitPerSecond = 10;

// Writes one entry.
void Log(std::string_view message);
// Writes one entry made of the values joined with one space.
void Log(std::initializer_list<std::string_view> values);
// Writes one entry, unless kLogLimitPerSecond entries of the same kind were written in the second
// since the first of them. Entries held back are counted: when that second is over, one entry
// "Log: N more lines like "MESSAGE" in the last second" is written, with the first of them quoted.
// kind names the caller's kind of entry; it must be one of a few fixed texts, never one taken from
// a request, as the log keeps a count for each kind it has seen.
void LogLimited(std::string_view kind, std::string_view message);
// Writes one entry, then ends the process with exit status 1, after all that was queued before
// it and the entry itself have been written.
[[noreturn]] void Fatal(std::string_view message);
// Writes text to standard error as it stands, without the prefix, as one entry.
void WriteUnprefixed(std::string_view text);

}  // namespace base

#endif  // FRIENDLINK_BASE_LOG_H_

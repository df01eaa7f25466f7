// The process-wide log.
//
// Every entry is one line on standard error: the local date "YYYY/MM/DD", a space, the local
// time "HH:MM:SS", a space and the message, with a line feed added unless the message already
// ends with one. Entries of several values join them with one space. There are no levels.
//
// All functions are safe to call from any thread: one lock keeps entries from interleaving.
#ifndef FRIENDLINK_BASE_LOG_H_
#define FRIENDLINK_BASE_LOG_H_

#include <initializer_list>
#include <string_view>

// Writes one entry.
void Log(std::string_view message);
// Writes one entry made of the values joined with one space.
void Log(std::initializer_list<std::string_view> values);
// Writes one entry, then ends the process with exit status 1.
[[noreturn]] void Fatal(std::string_view message);
// Writes text to standard error as it stands, without the prefix, under the log's lock.
void WriteUnprefixed(std::string_view text);

#endif  // FRIENDLINK_BASE_LOG_H_

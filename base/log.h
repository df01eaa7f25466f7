// The process-wide log.
//
// Every entry is one line on standard error: the local date "YYYY/MM/DD", a space, the local
// time "HH:MM:SS", a space and the message, with a line feed added unless the message already
// ends with one. Entries of several values join them with one space. There are no levels.
//
// All functions are safe to call from any thread, and entries never interleave. The log's lock is
// held only to queue an entry in memory: whichever thread finds no other writing becomes the
// writer and writes the queue, entries in the order they came, outside the lock, until it is
// empty. So a standard error that is slow to take its input (a full pipe) holds up only the
// thread writing, never the others that log meanwhile; their entries follow once it can write.
#ifndef FRIENDLINK_BASE_LOG_H_
#define FRIENDLINK_BASE_LOG_H_

#include <initializer_list>
#include <string_view>

namespace base {

// Writes one entry.
void Log(std::string_view message);
// Writes one entry made of the values joined with one space.
void Log(std::initializer_list<std::string_view> values);
// Writes one entry, then ends the process with exit status 1, after what was queued before it has
// been written (waiting a few seconds at most for another writer to finish).
[[noreturn]] void Fatal(std::string_view message);
// Writes text to standard error as it stands, without the prefix, as one entry.
void WriteUnprefixed(std::string_view text);

}  // namespace base

#endif  // FRIENDLINK_BASE_LOG_H_

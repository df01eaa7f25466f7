// PrepareProcess makes the process-wide settings the service runs with, in one place: how the
// process meets a peer that has gone away, and how many descriptors it may hold. Each is a best
// effort: a setting the system refuses leaves the process as it was, and start-up goes on.
//
// The memory setting the server depends on, the number of freed coroutine frames each thread
// keeps, is not made here: it is a compile definition (CMakeLists.txt), since it changes the
// layout of Asio's per-thread state and so must be the same in every translation unit.
//
// StopOnSignals makes SIGTERM and SIGINT end the process with exit status 0 after one log entry,
// "Shutting down on SIGTERM" (or SIGINT), and after all that was logged before has been written.
// Nothing else is done at the end: open connections are cut as before. The signals are blocked
// in every thread and taken by one thread of its own, so the entry is written by ordinary code,
// not in a signal handler; a second signal while the log is being written ends the process at
// once, by the signal's default action.
//
// Call both once, from main, before any other thread or socket exists: a thread started before
// StopOnSignals could take the signals and end the process without the entry.
#ifndef FRIENDLINK_SERVICE_PROCESS_SETUP_H_
#define FRIENDLINK_SERVICE_PROCESS_SETUP_H_

namespace service {

void PrepareProcess();
void StopOnSignals();

}  // namespace service

#endif  // FRIENDLINK_SERVICE_PROCESS_SETUP_H_

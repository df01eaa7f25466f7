// PrepareProcess makes the process-wide settings the service runs with, in one place: how the
// process meets a peer that has gone away, and how many descriptors it may hold. Each is a best
// effort: a setting the system refuses leaves the process as it was, and start-up goes on.
//
// The memory setting the server depends on, the number of freed coroutine frames each thread
// keeps, is not made here: it is a compile definition (CMakeLists.txt), since it changes the
// layout of Asio's per-thread state and so must be the same in every translation unit.
//
// Call it once, from main, before any other thread or socket exists.
#ifndef FRIENDLINK_SERVICE_PROCESS_SETUP_H_
#define FRIENDLINK_SERVICE_PROCESS_SETUP_H_

namespace service {

void PrepareProcess();

}  // namespace service

#endif  // FRIENDLINK_SERVICE_PROCESS_SETUP_H_

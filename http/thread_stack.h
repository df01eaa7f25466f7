// Returning a thread's unused stack memory to the system.
//
// A worker thread serves one connection for as long as it stays open, and most of that time it
// waits for the next request. Stack pages that a handler once used stay resident while it waits
// unless they are handed back, which ReleaseUnusedStack does: it tells the system that the
// pages of the calling thread's stack below the caller's frame (but for a small margin that the
// call itself needs) are no longer needed, so they cost nothing until touched again, when they come
// back zeroed. Only the calling thread's own stack is affected; safe to call from any thread.
#ifndef FRIENDLINK_HTTP_THREAD_STACK_H_
#define FRIENDLINK_HTTP_THREAD_STACK_H_

namespace http {

void ReleaseUnusedStack();

}  // namespace http

#endif  // FRIENDLINK_HTTP_THREAD_STACK_H_

#include "http/thread_stack.h"

#include <pthread.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>

namespace http {

void ReleaseUnusedStack() {
  pthread_attr_t attributes;
  if (pthread_getattr_np(pthread_self(), &attributes) != 0) return;
  void* stack = nullptr;
  size_t stack_size = 0;
  int error = pthread_attr_getstack(&attributes, &stack, &stack_size);
  pthread_attr_destroy(&attributes);
  if (error != 0) return;

  const auto page = static_cast<uintptr_t>(sysconf(_SC_PAGESIZE));
  // The stack grows down from its end, so everything below this frame is unused. The rest of
  // this frame and the call to madvise take far less than the margin kept below the marker.
  constexpr uintptr_t kMargin = 1024;
  volatile char marker = 0;
  uintptr_t low = (reinterpret_cast<uintptr_t>(stack) + page - 1) & ~(page - 1);
  uintptr_t high = (reinterpret_cast<uintptr_t>(&marker) - kMargin) & ~(page - 1);
  if (high > low) madvise(reinterpret_cast<void*>(low), high - low, MADV_DONTNEED);
}

}  // namespace http

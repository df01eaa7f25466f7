// A getrandom(2) that always fails as a kernel without it would. Preloaded (LD_PRELOAD) into the
// service, it takes the place of the C library's, so the service's secure random source fails.
#include <cerrno>
#include <cstddef>

#include <sys/types.h>

extern "C" ssize_t getrandom(void*, size_t, unsigned) {
  errno = ENOSYS;
  return -1;
}

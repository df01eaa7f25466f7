#include "service/process_setup.h"

#include <sys/resource.h>

#include <csignal>

namespace service {

void PrepareProcess() {
  // A peer that goes away mid-answer must not end the process; the write error is enough.
  std::signal(SIGPIPE, SIG_IGN);
  // Every connection holds a descriptor: allow as many as the system lets this process have.
  rlimit files{};
  if (getrlimit(RLIMIT_NOFILE, &files) == 0 && files.rlim_cur < files.rlim_max) {
    files.rlim_cur = files.rlim_max;
    setrlimit(RLIMIT_NOFILE, &files);
  }
}

}  // namespace service

#include "service/process_setup.h"

#include <pthread.h>
#include <signal.h>
#include <sys/resource.h>

#include <csignal>
#include <string>
#include <thread>

#include "base/log.h"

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

void StopOnSignals() {
  sigset_t stopping;
  sigemptyset(&stopping);
  sigaddset(&stopping, SIGTERM);
  sigaddset(&stopping, SIGINT);
  // Every thread started from now on inherits the mask, so only the waiting thread takes them.
  pthread_sigmask(SIG_BLOCK, &stopping, nullptr);
  std::thread([stopping] {
    int taken = 0;
    // It fails only for a set of signals that cannot be waited for, which this is not.
    sigwait(&stopping, &taken);
    pthread_sigmask(SIG_UNBLOCK, &stopping, nullptr);
    const std::string name = taken == SIGTERM ? "SIGTERM" : "SIGINT";
    base::LogAndExit(0, base::LogLevel::kInfo, "Shutting down on " + name);
  }).detach();
}

}  // namespace service

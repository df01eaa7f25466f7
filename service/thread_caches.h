// Start-up step that turns off glibc's per-thread caches of freed memory.
//
// glibc keeps a small cache of freed blocks in every thread and hands it back only when the
// thread ends. The service serves each connection on a thread of its own, and a keep-alive
// connection can last for hours, so these caches add up with the number of connections and keep
// growing as each thread meets requests of new sizes: resident memory then grows for as long as
// the connections last. glibc reads this setting only when a program starts, through the
// GLIBC_TUNABLES environment variable, so the process starts itself once more with the setting
// added. The process keeps its id; nothing else is changed.
#ifndef FRIENDLINK_SERVICE_THREAD_CACHES_H_
#define FRIENDLINK_SERVICE_THREAD_CACHES_H_

// When GLIBC_TUNABLES does not yet set the per-thread cache size, sets it to 0 and runs the
// program's own executable again with argv, never returning. Returns when the setting is already
// made (the run after the restart, or an operator's own choice), or when the restart fails, in
// which case the process goes on with the caches.
void RestartWithoutThreadCaches(char** argv);

#endif  // FRIENDLINK_SERVICE_THREAD_CACHES_H_

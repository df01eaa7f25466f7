// FUZZ_CHECK: the invariant checks of the fuzz targets.
//
// A broken invariant prints the condition with its place and aborts, so that libFuzzer keeps
// the input as a crash and a replay run fails. Unlike assert, it is never compiled out.
#ifndef FRIENDLINK_TESTS_FUZZ_FUZZ_CHECK_H_
#define FRIENDLINK_TESTS_FUZZ_FUZZ_CHECK_H_

#include <cstdio>
#include <cstdlib>

#define FUZZ_CHECK(condition)                                                                \
  do {                                                                                       \
    if (!(condition)) {                                                                      \
      std::fprintf(stderr, "%s:%d: invariant broken: %s\n", __FILE__, __LINE__, #condition); \
      std::abort();                                                                          \
    }                                                                                        \
  } while (false)

#endif  // FRIENDLINK_TESTS_FUZZ_FUZZ_CHECK_H_

#!/usr/bin/env bash
# Installs what the tests need, builds everything, and runs the whole suite through ctest: once
# on a plain build, once on an AddressSanitizer + UndefinedBehaviorSanitizer build, and the
# concurrency tests once more on a ThreadSanitizer build.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/install-packages.sh scripts/packages-run.txt scripts/packages-test.txt
jobs=$(nproc)

build() {  # folder, extra compiler flags
  cmake -S . -B "$1" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCMAKE_CXX_FLAGS="$2" >/dev/null
  cmake --build "$1"
}
suite() {  # folder, ctest arguments...
  local folder=$1
  shift
  ctest --test-dir "$folder" --output-on-failure -j "$jobs" --timeout 900 "$@"
}

build build/test ""
suite build/test

export ASAN_OPTIONS=detect_leaks=0:abort_on_error=1
export UBSAN_OPTIONS=halt_on_error=1:print_stacktrace=1
# Instrumented code makes GCC see uninitialised paths inside Boost.Beast that cannot happen.
build build/asan "-fsanitize=address,undefined -fno-sanitize-recover=all -fno-omit-frame-pointer \
  -Wno-maybe-uninitialized"
# The descriptor-exhaustion test runs on the plain build only: with no descriptor left, the
# sanitizer runtime at times ends the process on its own.
suite build/asan --exclude-regex '^fuzz\.|RunningOutOfFileDescriptors'

export TSAN_OPTIONS=halt_on_error=1:second_deadlock_stack=1
# Asio's fences are not understood by ThreadSanitizer; its locks are, and ours are plain mutexes.
build build/tsan "-fsanitize=thread -Wno-tsan"
suite build/tsan --tests-regex 'Concurrent|Nonce|ManyThreads|integration\.test_(sign_in|faults|token_route|landing_page|health|webhook|delete_route)$'

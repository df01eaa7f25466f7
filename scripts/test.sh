#!/usr/bin/env bash
# Installs what the tests need, builds everything, and runs the whole suite through ctest: once
# on a plain build, once on an AddressSanitizer + UndefinedBehaviorSanitizer build, and the
# concurrency tests once more on a ThreadSanitizer build.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/install-packages.sh scripts/packages-run.txt scripts/packages-test.txt
jobs=$(nproc)

build() {  # folder, optimisation flags, extra compiler flags, targets (all when none are named)...
  local folder=$1 optimisation=$2 flags=$3
  shift 3
  cmake -S . -B "$folder" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCMAKE_CXX_FLAGS="$flags" \
    -DCMAKE_CXX_FLAGS_RELWITHDEBINFO="$optimisation -DNDEBUG" >/dev/null
  cmake --build "$folder" ${1:+--target "$@"}
}
suite() {  # folder, ctest arguments...
  local folder=$1
  shift
  ctest --test-dir "$folder" --output-on-failure -j "$jobs" --timeout 900 "$@"
}

build build/test "-O2 -g" ""
suite build/test

# The sanitizer builds compile with -O1 and line tables only: instrumented coroutine code takes
# twice as long to compile at -O2 with full debug information, and the reports need no more.
sanitized="-O1 -g1"
export ASAN_OPTIONS=detect_leaks=0:abort_on_error=1
export UBSAN_OPTIONS=halt_on_error=1:print_stacktrace=1
# Instrumented code makes GCC see uninitialised paths inside Boost.Beast that cannot happen.
build build/asan "$sanitized" "-fsanitize=address,undefined -fno-sanitize-recover=all \
  -fno-omit-frame-pointer -Wno-maybe-uninitialized"
# The descriptor-exhaustion tests run on the plain build only: with no descriptor left, the
# sanitizer runtime at times ends the process on its own, or reports a thread it could not follow.
suite build/asan --exclude-regex '^fuzz\.|RunningOutOfFileDescriptors|BeyondTheFreeDescriptors'

export TSAN_OPTIONS=halt_on_error=1:second_deadlock_stack=1
# Asio's fences are not understood by ThreadSanitizer; its locks are, and ours are plain mutexes.
# Only the service and the test binaries that hold the concurrency tests are built: a test the
# regular expression below selects must live in one of these binaries.
build build/tsan "$sanitized" "-fsanitize=thread -Wno-tsan" friendlink failing_getrandom \
  http_server_test mysql_pool_test links_link_store_test links_database_nonce_store_test \
  openid_nonce_store_test discord_profiles_test service_page_template_test base_log_test \
  base_metrics_test
suite build/tsan --tests-regex 'Concurrent|Nonce|ManyThreads|integration\.test_(sign_in|faults|token_route|landing_page|discord_tls|health|webhook|delete_route|metrics)$'

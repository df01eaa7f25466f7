#!/usr/bin/env bash
# Builds the fuzz targets as libFuzzer binaries with clang in build/fuzz (the whole project
# instrumented, AddressSanitizer and UndefinedBehaviorSanitizer on) and fuzzes them.
#
#   scripts/fuzz.sh [TARGET|all] [SECONDS] [LIBFUZZER_FLAG...]
#
# TARGET names a folder of tests/fuzz/corpus (user_list, router, ...); "all", the default, fuzzes
# every target, FUZZ_JOBS of them at a time (default 1). SECONDS (default 60) is the time per
# target. A target reads its committed seeds from tests/fuzz/corpus/TARGET and keeps what it
# finds in the scratch corpus build/fuzz/corpus/TARGET, so the committed corpus stays small.
# Inputs that crash land in build/fuzz/crashes/TARGET/, the fuzzer's output in
# build/fuzz/logs/TARGET.log; build/fuzz/tests/fuzz/TARGET_fuzz FILE runs one again. The
# LIBFUZZER_FLAGs go to every target, e.g. "-fork=1 -ignore_crashes=1" to fuzz on past a known
# fault. Exits 1 when a target found a fault.
set -euo pipefail
cd "$(dirname "$0")/.."

target=${1:-all}
seconds=${2:-60}
shift $(($# < 2 ? $# : 2))
extra_flags=("$@")
jobs=${FUZZ_JOBS:-1}
build=build/fuzz
seeds=tests/fuzz/corpus

scripts/install-packages.sh scripts/packages-run.txt <(printf '%s\n' clang libclang-rt-14-dev)

all_targets=()
for folder in "$seeds"/*/; do all_targets+=("$(basename "$folder")"); done
if [ "$target" = all ]; then
  targets=("${all_targets[@]}")
elif [ -d "$seeds/$target" ]; then
  targets=("$target")
else
  echo "fuzz.sh: no target $target; the targets are: ${all_targets[*]}" >&2
  exit 2
fi

sanitizers="-fsanitize=fuzzer-no-link,address,undefined -fno-sanitize-recover=undefined"
sanitizers+=" -fsanitize-ignorelist=$PWD/tests/fuzz/sanitizer_ignorelist.txt"
# clang, unlike g++, warns where C++20 finds rapidjson's member iterator comparison ambiguous
# (discord/discord.cc); for this build only that warning is not an error.
warnings="-Wno-error=ambiguous-reversed-operator"
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCMAKE_CXX_COMPILER=clang++ \
  -DFRIENDLINK_FUZZ=ON "-DCMAKE_CXX_FLAGS=$sanitizers $warnings" >/dev/null
cmake --build "$build" --target "${targets[@]/%/_fuzz}"

# The libFuzzer flags a target needs beyond the common ones.
target_flags() {
  case $1 in
    # The HTML parser's tree building is quadratic in the nesting depth.
    html_discovery) echo -max_len=4096 ;;
  esac
}

fuzz_one() {
  local name=$1
  local corpus=$build/corpus/$name crashes=$build/crashes/$name log=$build/logs/$name.log
  mkdir -p "$corpus" "$crashes" "$build/logs"
  local start=$build/logs/$name.start
  touch "$start"
  local status=0
  # shellcheck disable=SC2046 # target_flags gives whole words
  UBSAN_OPTIONS=print_stacktrace=1 "$build/tests/fuzz/${name}_fuzz" \
    -max_total_time="$seconds" -print_final_stats=1 -artifact_prefix="$crashes/" \
    $(target_flags "$name") "${extra_flags[@]}" "$corpus" "$seeds/$name" >"$log" 2>&1 ||
    status=$?
  local runs found
  runs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$log")
  # With -fork=N the fuzzer reports its progress as "#RUNS: cov: ..." lines instead.
  [ -n "$runs" ] || runs=$(sed -n 's/^#\([0-9]*\): cov:.*/\1/p' "$log" | tail -n 1)
  # With -fork=N -ignore_crashes=1 the exit status is 0 even when inputs crashed.
  found=$(find "$crashes" -type f -newer "$start" | wc -l)
  if [ "$status" -eq 0 ] && [ "$found" -eq 0 ]; then
    echo "$name: ${runs:-?} runs, no fault; $(grep -a '^#[0-9]' "$log" | tail -n 1)"
    return 0
  fi
  echo "$name: FAULT (exit status $status) after ${runs:-?} runs; $found inputs in $crashes/"
  tail -n 40 "$log"
  return 1
}

failed=0
running=0
for name in "${targets[@]}"; do
  if [ "$running" -ge "$jobs" ]; then
    wait -n || failed=1
    running=$((running - 1))
  fi
  fuzz_one "$name" &
  running=$((running + 1))
done
while [ "$running" -gt 0 ]; do
  wait -n || failed=1
  running=$((running - 1))
done
exit "$failed"

#!/usr/bin/env bash
# Installs what the tests need, builds everything, and runs the whole suite through ctest.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/install-packages.sh scripts/packages-run.txt scripts/packages-test.txt
cmake -S . -B build/test -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build build/test
ctest --test-dir build/test --output-on-failure -j "$(nproc)" --timeout 900

#!/usr/bin/env bash
# Soak: builds the service in Release and runs bench/soak.py against it: mixed traffic on every
# route at 256 keep-alive connections for DURATION seconds (600), every answer checked, and the
# service's resident memory compared between the end of a warm-up (a tenth of the time) and the
# end. Prints the report and fails when any request got another answer than it must, a transport
# error occurred, or the memory grew by 10 % or more. It measures the event loops, so the service's
# budget of Discord lookups a second is off there (DISCORD_LOOKUPS_PER_SECOND: 0, in soak.py).
#
# Settings (environment): DURATION seconds (600), CONNECTIONS (256), PROCESSES for the load (8),
# SIGN_INS_PER_SECOND (20). Further arguments go to soak.py as they stand.
set -euo pipefail
cd "$(dirname "$0")/.."

DURATION=${DURATION:-600}
CONNECTIONS=${CONNECTIONS:-256}
PROCESSES=${PROCESSES:-8}
SIGN_INS_PER_SECOND=${SIGN_INS_PER_SECOND:-20}

cmake -S . -B build/bench -G Ninja -DCMAKE_BUILD_TYPE=Release >/dev/null
cmake --build build/bench --target friendlink
exec /usr/bin/python3 bench/soak.py --binary build/bench/service/friendlink \
  --duration "$DURATION" --connections "$CONNECTIONS" --processes "$PROCESSES" \
  --sign-ins-per-second "$SIGN_INS_PER_SECOND" "$@"

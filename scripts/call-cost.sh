#!/usr/bin/env bash
# What one call costs the caller, counted rather than timed (repeatable whatever else the
# machine does): heap allocations per call of every operation in steady state, and the
# user-space instructions per I2CRead of 8 bytes against a raw send/recv ping-pong of the
# same telegrams, on the calling thread (callgrind collects inside the measured loop only;
# the figure is the difference between N and 3N calls, divided by 2N, median of three runs).
# Usage: scripts/call-cost.sh [N]   (default 1000; build directory build/bench, Release)
set -euo pipefail
cd "$(dirname "$0")/.."
n=${1:-1000}
build=build/bench
cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=Release -DKORVANE_BUILD_TESTS=OFF >/dev/null
cmake --build "$build" -j"$(nproc)" --target korvane-call-cost >/dev/null
prog=$build/bench/korvane-call-cost
command -v valgrind >/dev/null || { echo "call-cost: valgrind is missing (apt-get install valgrind)" >&2; exit 1; }

status=0
"$prog" allocations || status=$?

collected() {  # mode loop-function calls
  valgrind --tool=callgrind --callgrind-out-file=/dev/null --collect-atstart=no "--toggle-collect=*$2*" \
    "$prog" "$1" "$3" 2>&1 >/dev/null | awk '/Collected :/ { print $NF }'
}
# The count moves a little between runs (which thread valgrind lets run when changes how
# often a wait goes round), so the median of three runs is given.
per_call() {  # mode loop-function
  local one three i
  for i in 1 2 3; do
    one=$(collected "$1" "$2" "$n")
    three=$(collected "$1" "$2" $((3 * n)))
    echo $(((three - one) / (2 * n)))
  done | sort -n | sed -n 2p
}
raw=$(per_call raw RawReads)
lib=$(per_call read LibraryReads)
echo
printf '%-34s %8s\n' "user-space instructions per call" ""
printf '%-34s %8d\n' "raw send/recv round trip" "$raw"
printf '%-34s %8d\n' "I2CRead of 8 bytes" "$lib"
exit "$status"

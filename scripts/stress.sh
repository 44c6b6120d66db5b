#!/usr/bin/env bash
# The randomized hostile-gateway stress for as long as you like, with a given seed.
# Usage: scripts/stress.sh [SECONDS] [SEED] [preset]
#   SECONDS  run time (default 120)
#   SEED     decimal or 0x-hex (default: a fresh random seed, printed first)
#   preset   dev (default), asan or tsan; the build goes to build/stress-<preset>
#            (KORVANE_STRESS_BUILD changes it)
# A failure prints the seed and the command that replays it. A seed that once failed belongs
# in kSeedRuns of tests/hostile/stress_test.cpp, where the regular run replays it.
set -euo pipefail
cd "$(dirname "$0")/.."
seconds=${1:-120}
seed=${2:-$(od -An -N4 -tu4 /dev/urandom | tr -d ' ')}
preset=${3:-dev}
build=${KORVANE_STRESS_BUILD:-build/stress-$preset}
cmake --preset "$preset" -B "$build" >/dev/null
cmake --build "$build" -j"$(nproc)" --target stress_tests

export KORVANE_STRESS_SECONDS=$seconds
export KORVANE_STRESS_SEED=$seed
export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=1}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}
export TSAN_OPTIONS=${TSAN_OPTIONS:-halt_on_error=1:second_deadlock_stack=1}
echo "stress: seed $seed for $seconds s ($preset)"
"$build/tests/hostile/stress_tests" --gtest_filter=Stress.SeededHostileGateway

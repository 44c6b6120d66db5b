#!/usr/bin/env bash
# The Windows benchmark under Wine: builds the three DLLs (presets win64, win32, vb6), the
# benchmark program for 64-bit and 32-bit Windows and the echo gateway for this machine
# (bench/wine), starts one echo gateway and runs, against it, the 64-bit program on
# KorvaneI2C64.dll and the 32-bit program on KorvaneI2C.dll and KorvaneI2CVB6.dll. Each program
# times I2CRead of 8 bytes and a raw Winsock ping-pong of the same sizes in the same run.
# Usage: scripts/bench-wine.sh [--iterations N] [--rounds N] [--timeout-ms N]   (timed calls per
# case, default 20000, in turns that the cases take one after the other, default 20; the
# devices' time-out, default 2000)
# Environment: KORVANE_BENCH_NOBUILD=1 skips building the DLLs; KORVANE_WINE_DLL64,
# KORVANE_WINE_DLL32 and KORVANE_WINE_DLLVB6 name other DLLs to time (an earlier build, say);
# KORVANE_WINE_BENCH_CPU=N runs the gateway, Wine's server and the programs on CPU N only. Left
# free, the scheduler may move the gateway and Wine's server between CPUs during the run, and a
# round trip then costs about 25 us or about 250 us by where they are; a turn's median hides
# neither, so compare the ratios of one placement.
# The figures are only as quiet as the machine: run it while nothing else is busy.
set -euo pipefail
cd "$(dirname "$0")/.."
out=build/bench-wine

if [[ ${KORVANE_BENCH_NOBUILD:-0} != 1 ]]; then
  for preset in win64 win32 vb6; do
    cmake --preset "$preset" >/dev/null
    cmake --build --preset "$preset" -j2 --target "$(case $preset in win64) echo KorvaneI2C64 ;; win32) echo KorvaneI2C ;; vb6) echo KorvaneI2CVB6 ;; esac)"
  done
fi
for arch in x86_64 i686; do
  cmake -S bench/wine -B "$out/$arch" -DCMAKE_TOOLCHAIN_FILE="$PWD/cmake/toolchains/mingw-w64-$arch.cmake" >/dev/null
  cmake --build "$out/$arch" -j2
done
cmake -S bench/wine -B "$out/host" >/dev/null
cmake --build "$out/host" -j2

dll64=${KORVANE_WINE_DLL64:-build/win64/src/KorvaneI2C64.dll}
dll32=${KORVANE_WINE_DLL32:-build/win32/src/KorvaneI2C.dll}
dllvb6=${KORVANE_WINE_DLLVB6:-build/vb6/src/KorvaneI2CVB6.dll}

# A Wine prefix of our own (unless the caller has one), booted once; mono and gecko are not
# needed.
export WINEPREFIX=${WINEPREFIX:-$PWD/$out/wineprefix} WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml="
[[ -d $WINEPREFIX ]] || timeout 300 wineboot -i
placement="free"
if [[ -n ${KORVANE_WINE_BENCH_CPU:-} ]]; then
  # Every process started from here on inherits the CPU; Wine's server is started afresh.
  timeout 30 wineserver -k 2>/dev/null || true
  taskset -pc "$KORVANE_WINE_BENCH_CPU" $$ >/dev/null
  placement="CPU $KORVANE_WINE_BENCH_CPU only"
fi

gateway_pid=""
cleanup() {
  if [[ -n $gateway_pid ]]; then
    kill "$gateway_pid" 2>/dev/null || true
    wait "$gateway_pid" 2>/dev/null || true
  fi
  timeout 30 wineserver -k 2>/dev/null || true
}
trap cleanup EXIT

exec {gateway_fd}< <(exec "$out/host/korvane-echo-gateway")
gateway_pid=$!
read -r -t 10 -u "$gateway_fd" line || { echo "bench-wine: the echo gateway did not start" >&2; exit 1; }
index=${line##* }
echo "echo gateway (pid $gateway_pid): $line"
echo "tree: $(git rev-parse --short HEAD)$(git diff --quiet HEAD -- src || echo ' with uncommitted changes in src')"
echo "DLLs: $dll64 $dll32 $dllvb6"
echo "wine: $(wine --version); $(nproc --all) CPUs, placement: $placement; load average before: $(cut -d' ' -f1-3 /proc/loadavg)"

wine "$out/x86_64/korvane-wine-bench.exe" --index "$index" "$@" "$(winepath -w "$dll64")"
wine "$out/i686/korvane-wine-bench.exe" --index "$index" "$@" "$(winepath -w "$dll32")" "$(winepath -w "$dllvb6"):stdcall"
echo "load average after: $(cut -d' ' -f1-3 /proc/loadavg)"

# Stage "dotnet": compiles the .NET binding (bindings/dotnet), its test program and its
# example with Debian's Mono C# compiler and runs them with mono against the Linux library
# and the gateway simulator on loopback. Builds the library and the simulator in build/dotnet.
# Sourced by scripts/test-all.sh, which runs stage_dotnet from the top of the tree.

stage_dotnet() (
  set -euo pipefail
  local build=build/dotnet
  cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DKORVANE_WARNINGS_AS_ERRORS=ON \
    -DKORVANE_BUILD_TESTS=OFF >/dev/null
  cmake --build "$build" -j"${jobs:-2}" --target KorvaneI2C64 korvane-gwsim

  # The binding, its config and the library under its soname alone in one folder: the
  # dllmap in Korvane.dll.config is then the only way mono finds the library.
  local bin=$build/bin
  rm -rf "$bin" && mkdir -p "$bin"
  mcs -target:library -warnaserror+ -out:"$bin/Korvane.dll" bindings/dotnet/*.cs
  cp bindings/dotnet/Korvane.dll.config "$bin/"
  cp -L "$build/src/libKorvaneI2C64.so.1" "$bin/"
  mcs -warnaserror+ -r:"$bin/Korvane.dll" -r:System.Core.dll -out:"$bin/BindingTest.exe" \
    bindings/dotnet/tests/BindingTest.cs
  mcs -warnaserror+ -r:"$bin/Korvane.dll" -out:"$bin/Example.exe" bindings/dotnet/example/Example.cs

  local sim_pid="" sim_out index line
  sim_out=$(mktemp -d)
  # shellcheck disable=SC2317  # runs from the trap
  dotnet_cleanup() {
    if [[ -n $sim_pid ]]; then kill "$sim_pid" 2>/dev/null || true; wait "$sim_pid" 2>/dev/null || true; fi
    rm -rf "$sim_out"
  }
  trap dotnet_cleanup EXIT
  # The library reaches a gateway only at 5000 + 100 * index. The simulator's own bind is
  # the check for a free index: on a taken port it exits before its "listening on" line.
  mkfifo "$sim_out/fifo"
  for _ in $(seq 1 30); do
    index=$((10 + RANDOM % 90))
    "$build/sim/korvane-gwsim" --port-index "$index" >"$sim_out/fifo" 2>"$sim_out/err" &
    sim_pid=$!
    exec 3<"$sim_out/fifo"
    line=
    if read -r -t 10 line <&3 && [[ $line == "listening on "* ]]; then break; fi
    exec 3<&-
    wait "$sim_pid" 2>/dev/null || true
    sim_pid=
  done
  [[ -n $sim_pid ]] || { cat "$sim_out/err" >&2; echo "dotnet: the simulator did not start" >&2; return 1; }
  cat <&3 >/dev/null &
  exec 3<&-
  echo "dotnet: korvane-gwsim (pid $sim_pid) $line, port index $index; $(mono --version | head -n 1)"

  LD_LIBRARY_PATH=$PWD/$bin timeout 300 mono "$bin/BindingTest.exe" "$index" exports/windows_exports.txt
  # The declarations of 32-bit processes, run here against the 64-bit library under the
  # 32-bit DLL's name (on x86-64 both use the one C convention).
  local bin32=$build/bin32
  rm -rf "$bin32" && cp -r "$bin" "$bin32"
  sed -i 's|</configuration>|  <dllmap dll="KorvaneI2C" target="libKorvaneI2C64.so.1" />\n</configuration>|' \
    "$bin32/Korvane.dll.config"
  echo "--- through the 32-bit declarations"
  LD_LIBRARY_PATH=$PWD/$bin32 timeout 300 mono "$bin32/BindingTest.exe" "$index" exports/windows_exports.txt \
    --32-bit-declarations
  echo "--- the example"
  local out
  out=$(LD_LIBRARY_PATH=$PWD/$bin timeout 120 mono "$bin/Example.exe" "$index")
  echo "$out"
  grep -qx "0x120: I2C NACK (No Acknowledge)" <<<"$out" || { echo "dotnet: the example did not meet the NACK" >&2; return 1; }
)

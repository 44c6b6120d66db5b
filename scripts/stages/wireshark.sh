# Stage wireshark: the Lua dissector (tools/wireshark/korvane.lua) read by Debian's tshark, on
# a deterministic capture of scripted sessions and on a real session of the library against
# the simulator captured on loopback with dumpcap. Builds the library and the simulator in
# build/wireshark.
stage_wireshark() {
  local root build
  root=$(pwd)
  build=$root/build/wireshark
  # Lua scripts given with -X lua_script: do not run for the superuser when Wireshark's
  # init.lua sets run_user_scripts_when_superuser = false; say so instead of failing later.
  if ! (cd tools/wireshark/tests && /usr/bin/python3 -c 'import sys, tshark_run; sys.exit(not tshark_run.dissector_loaded())'); then
    echo "stage wireshark: tshark did not load tools/wireshark/korvane.lua; as root, Lua scripts" \
         "need run_user_scripts_when_superuser = true in $(tshark -G folders 2>/dev/null |
         sed -n 's/^Global configuration:\s*//p')/init.lua" >&2
    return 1
  fi
  (cd tools/wireshark/tests && PYTHONDONTWRITEBYTECODE=1 /usr/bin/python3 test_scripted_capture.py) || return
  cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DKORVANE_BUILD_TESTS=OFF >/dev/null
  cmake --build "$build" -j"${jobs:-2}" --target KorvaneI2C64 korvane-gwsim
  (cd tools/wireshark/tests && KORVANE_GWSIM=$build/sim/korvane-gwsim \
     KORVANE_LIBRARY=$build/src/libKorvaneI2C64.so.1 PYTHONDONTWRITEBYTECODE=1 \
     /usr/bin/python3 test_simulator_capture.py)
}

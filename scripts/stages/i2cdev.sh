# Stage "i2cdev": unmodified programs from Debian's packages (i2c-tools, smbus2, the smbus
# module, periphery, the bme280 driver) reach the simulator's bus as /dev/i2c-1 through
# korvane-run. Builds korvane-run, its preloaded library, the simulator and the tool in
# build/i2cdev; runs with Debian's interpreter, which has those modules.
stage_i2cdev() {
  local root build rc=0
  root=$(pwd)
  build=$root/build/i2cdev
  cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DKORVANE_WARNINGS_AS_ERRORS=ON \
    -DKORVANE_BUILD_TESTS=OFF >/dev/null
  cmake --build "$build" -j"${jobs:-2}" --target korvane-run korvane-i2cdev korvane-gwsim korvane-i2c
  KORVANE_RUN=$build/i2cdev/korvane-run KORVANE_GWSIM=$build/sim/korvane-gwsim \
    KORVANE_I2C=$build/tools/korvane-i2c KORVANE_BUS_FILE=$root/sim/data/bme280.bus \
    KORVANE_LIBRARY=$build/src/libKorvaneI2C64.so PYTHONDONTWRITEBYTECODE=1 \
    /usr/bin/python3 -m pytest -p no:cacheprovider -ra i2cdev/tests || rc=$?
  # 5: nothing was collected, so nothing was tested.
  if ((rc == 5)); then
    echo "stage i2cdev: pytest found no tests to run" >&2
  fi
  return "$rc"
}

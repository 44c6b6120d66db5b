# Stage "console": korvane-console's tests against the gateway simulator. The HTTP guard tests
# run with Debian's python3 and pytest; the browser tests with node's test runner, driving
# Debian's chromium headless through playwright-core (from the npm registry, installed into
# build/console/npm from the committed lock file). Builds the library, the simulator and the
# tool into build/console; the browser's screenshot of the page lands in build/console.
stage_console() {
  local root b rc=0
  root=$(pwd)
  b=$root/build/console
  cmake -S . -B "$b" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DKORVANE_WARNINGS_AS_ERRORS=ON \
    -DKORVANE_BUILD_TESTS=OFF >/dev/null
  cmake --build "$b" -j"${jobs:-2}" --target KorvaneI2C64 korvane-gwsim korvane-i2c
  if ! command -v npm >/dev/null; then
    if ((EUID != 0)); then
      echo "stage console: npm is missing; run as root: apt-get install npm" >&2
      return 1
    fi
    DEBIAN_FRONTEND=noninteractive apt-get install -y -q --no-install-recommends npm
  fi
  mkdir -p "$b/npm"
  cp tests/console/package.json tests/console/package-lock.json "$b/npm/"
  (cd "$b/npm" && npm ci --no-audit --no-fund --ignore-scripts --loglevel=error)
  export KORVANE_LIBRARY=$b/src/libKorvaneI2C64.so.1 KORVANE_GWSIM=$b/sim/korvane-gwsim \
    KORVANE_I2C=$b/tools/korvane-i2c KORVANE_PYTHONPATH=$root/python CONSOLE_SCREENSHOT=$b/console.png
  PYTHONDONTWRITEBYTECODE=1 /usr/bin/python3 -m pytest -p no:cacheprovider -ra tests/console || rc=$?
  NODE_PATH=$b/npm/node_modules node --test tests/console/ || rc=$?
  return "$rc"
}

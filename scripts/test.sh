#!/usr/bin/env bash
# Installs what is needed, builds everything and runs every test (unit and end-to-end).
# Extra arguments go to ctest, e.g. scripts/test.sh -L e2e or -R Blowfish.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build_dir=${BUILD_DIR:-$root/build}
bash "$root/scripts/setup.sh"
bash "$root/scripts/build.sh"
cd "$build_dir"
# Windows in end-to-end tests need an X server; one Xvfb serves the whole run.
if [ -z "${DISPLAY:-}" ] && command -v xvfb-run >/dev/null; then
  exec xvfb-run -a -s "-screen 0 1280x1024x24" ctest --output-on-failure -j "${JOBS:-$(nproc)}" "$@"
fi
exec ctest --output-on-failure -j "${JOBS:-$(nproc)}" "$@"

#!/usr/bin/env bash
# Installs what is needed, builds the shell, appends the demo publication (examples/demo) to a
# copy of it with the test-side package writer, and runs it.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build_dir=${BUILD_DIR:-$root/build}
bash "$root/scripts/setup.sh"
bash "$root/scripts/build.sh"
out="$build_dir/demo"
mkdir -p "$out"
"$build_dir/tools/package_writer/kvr-pack" --shell "$build_dir/src/kestrune" \
  --site "$root/examples/demo" --output "$out/demo-publication"
"$build_dir/tools/inspector/kvr-inspect" "$out/demo-publication"

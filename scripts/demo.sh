#!/usr/bin/env bash
# Installs what is needed, builds the shell, appends the demo publication (examples/demo) to a
# copy of it with the test-side package writer (with the runtime files of examples/demo-runtime),
# and runs it.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build_dir=${BUILD_DIR:-$root/build}
bash "$root/scripts/setup.sh"
bash "$root/scripts/build.sh"
out="$build_dir/demo"
mkdir -p "$out"
"$build_dir/tools/package_writer/kvr-pack" --shell "$build_dir/src/kestrune" \
  --site "$root/examples/demo" --runtime "$root/examples/demo-runtime" \
  --output "$out/demo-publication"
"$build_dir/tools/inspector/kvr-inspect" "$out/demo-publication"
# The packed shell opens its own package and closes again; it says nothing when all went well.
if "$out/demo-publication"; then
  echo "demo: the packed shell opened its package"
else
  echo "demo: the packed shell could not open its package" >&2
  exit 1
fi

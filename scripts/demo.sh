#!/usr/bin/env bash
# Installs what is needed, builds the shell, packs the demo publication into a copy of it with
# the test-side tools (the site of examples/demo, the scripts of examples/demo-scripts compiled
# with kvr-unit, the runtime files of examples/demo-runtime) and opens it in a window, with its
# home page on the internal host. Close the window (or press Ctrl+C) to end it.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build_dir=${BUILD_DIR:-$root/build}
bash "$root/scripts/setup.sh"
bash "$root/scripts/build.sh"
tools="$build_dir/tools"
out="$build_dir/demo"
site="$out/site"
rm -rf "$site"
mkdir -p "$out"
cp -r "$root/examples/demo" "$site"
mkdir -p "$site/tzvint/pc"
"$tools/unit_writer/kvr-unit" compile "$root/examples/demo-scripts/main.zvs" "$site/tzvint/pc/main.zvx"
"$tools/unit_writer/kvr-unit" compile "$root/examples/demo-scripts/global.zvs" "$site/tzvint/pc/global.zvx"
cp "$root/examples/demo-scripts/mainformui.zvsc" "$site/tzvint/pc/"
"$tools/package_writer/kvr-pack" --shell "$build_dir/src/kestrune-publish" --site "$site" \
  --runtime "$root/examples/demo-runtime" --output "$out/demo-publication"
if [ -z "${DISPLAY:-}" ]; then
  echo "demo: no display to open the window on (DISPLAY is not set); run it on a desktop, or" >&2
  echo "      xvfb-run -a $out/demo-publication apiid 0 page http://kestrune.invalid/index.htm main" >&2
  exit 1
fi
exec "$out/demo-publication" apiid 0 page http://kestrune.invalid/index.htm main

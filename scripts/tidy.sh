#!/usr/bin/env bash
# Runs clang-tidy with .clang-tidy over our sources, using the compile commands of a configured
# build (build/ or $BUILD_DIR; run scripts/build.sh first). Exits 1 when a check reports.
# Extra arguments narrow the files (regular expressions on their paths, default: src/ and tools/).
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build_dir=${BUILD_DIR:-$root/build}
if [ ! -f "$build_dir/compile_commands.json" ]; then
  echo "tidy: $build_dir/compile_commands.json is missing; run scripts/build.sh first" >&2
  exit 2
fi
if ! command -v run-clang-tidy >/dev/null; then
  echo "tidy: run-clang-tidy not found (apt-get install clang-tidy)" >&2
  exit 2
fi
if [ "$#" -eq 0 ]; then
  set -- "$root/src/" "$root/tools/"
fi
log=$(mktemp)
trap 'rm -f "$log"' EXIT
# run-clang-tidy exits non-zero on a report only with -warnings-as-errors, so the log decides.
run-clang-tidy -quiet -j "${JOBS:-$(nproc)}" -p "$build_dir" \
  -header-filter="^$root/(src|tools|tests)/" "$@" 2>/dev/null | sed 's/\x1b\[[0-9;]*m//g' | tee "$log" |
  grep -E '(warning|error): ' || true
if grep -qE '(warning|error): ' "$log"; then
  echo "tidy: clang-tidy reported the lines above" >&2
  exit 1
fi
echo "tidy: no reports"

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
# clang-tidy 14 (Debian's default) cannot parse std::source_location; 16 and later can.
# CLANG_TIDY_VERSION picks another installed one.
version=${CLANG_TIDY_VERSION:-}
if [ -z "$version" ]; then
  for candidate in 19 18 17 16; do
    if command -v "run-clang-tidy-$candidate" >/dev/null && command -v "clang-tidy-$candidate" >/dev/null; then
      version=$candidate
      break
    fi
  done
fi
if [ -z "$version" ]; then
  echo "tidy: no clang-tidy 16 or later found (apt-get install clang-tidy-16)" >&2
  exit 2
fi
if [ "$#" -eq 0 ]; then
  set -- "$root/src/" "$root/tools/"
fi
log=$(mktemp)
trap 'rm -f "$log"' EXIT
# run-clang-tidy exits non-zero on a report only with -warnings-as-errors, so the log decides.
run-clang-tidy-$version -quiet -clang-tidy-binary "$(command -v "clang-tidy-$version")" -extra-arg=-Wno-unknown-warning-option -j "${JOBS:-$(nproc)}" -p "$build_dir" \
  -header-filter="^$root/(src|tools|tests)/" "$@" 2>/dev/null | sed 's/\x1b\[[0-9;]*m//g' | tee "$log" |
  grep -E '(warning|error): ' || true
if grep -qE '(warning|error): ' "$log"; then
  echo "tidy: clang-tidy reported the lines above" >&2
  exit 1
fi
echo "tidy: no reports"

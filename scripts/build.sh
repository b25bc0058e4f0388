#!/usr/bin/env bash
# Configures and builds the shell, its tools and its tests into build/ (or $BUILD_DIR).
# With ccache installed, compiles go through it: its cache lives outside the clone (the user's
# cache folder unless CCACHE_DIR says otherwise) and is keyed on paths relative to the clone, so
# a fresh clone in another folder reuses the objects of the last build.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build_dir=${BUILD_DIR:-$root/build}
jobs=${JOBS:-$(nproc)}
launcher=()
if command -v ccache >/dev/null; then
  export CCACHE_BASEDIR=${CCACHE_BASEDIR:-$root}
  export CCACHE_NOHASHDIR=${CCACHE_NOHASHDIR:-1}
  launcher=(-DCMAKE_C_COMPILER_LAUNCHER=ccache -DCMAKE_CXX_COMPILER_LAUNCHER=ccache)
fi
cmake -S "$root" -B "$build_dir" -DCMAKE_BUILD_TYPE=${BUILD_TYPE:-RelWithDebInfo} "${launcher[@]}" "$@" >/dev/null
cmake --build "$build_dir" -j "$jobs"

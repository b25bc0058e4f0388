#!/usr/bin/env bash
# Builds the libFuzzer targets with Clang into build-fuzz/ and runs each one.
#   FUZZ_SECONDS  time per target (default 20; CI uses the default)
#   FUZZ_JOBS     parallel workers per target (default 1)
#   FUZZ_TARGETS  names to run (default: all fuzz/fuzz_*.cpp)
# Each target starts from its corpus in build-fuzz/corpus/<target>/, seeded by fuzz_seeds (the
# project's own writers); findings go to build-fuzz/findings/. A run that finds a crash fails.
# Long run: FUZZ_SECONDS=3600 FUZZ_JOBS=4 bash scripts/fuzz.sh
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build_dir=${BUILD_DIR:-$root/build-fuzz}
seconds=${FUZZ_SECONDS:-20}
jobs=${FUZZ_JOBS:-1}
if ! command -v clang++ >/dev/null; then
  echo "fuzz.sh: clang++ is missing (apt-get install clang)" >&2
  exit 2
fi
# Compiles go through ccache as in scripts/build.sh, so a fresh clone reuses the last run's objects.
launcher=()
if command -v ccache >/dev/null; then
  export CCACHE_BASEDIR=${CCACHE_BASEDIR:-$root}
  export CCACHE_NOHASHDIR=${CCACHE_NOHASHDIR:-1}
  launcher=(-DCMAKE_C_COMPILER_LAUNCHER=ccache -DCMAKE_CXX_COMPILER_LAUNCHER=ccache)
fi
CC=clang CXX=clang++ cmake -S "$root" -B "$build_dir" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DKESTRUNE_FUZZ=ON \
  -DKESTRUNE_BUILD_TESTS=OFF -DKESTRUNE_WERROR=OFF "${launcher[@]}" ${CMAKE_ARGS:-} >/dev/null
cmake --build "$build_dir" -j "${JOBS:-3}" --target fuzzers fuzz_seeds_writer
targets=${FUZZ_TARGETS:-$(cd "$root/fuzz" && ls fuzz_*.cpp | sed 's/\.cpp$//')}
mkdir -p "$build_dir/corpus" "$build_dir/findings"
"$build_dir/fuzz/fuzz_seeds_writer" "$build_dir/corpus"
export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1:allocator_may_return_null=1}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}
status=0
for target in $targets; do
  corpus="$build_dir/corpus/$target"
  mkdir -p "$corpus"
  log="$build_dir/findings/$target.log"
  parallel=()
  if [ "$jobs" -gt 1 ]; then parallel=(-jobs="$jobs" -workers="$jobs"); fi
  if (cd "$build_dir" && "$build_dir/fuzz/$target" "$corpus" -max_total_time="$seconds" "${parallel[@]}" \
      -rss_limit_mb=2048 -max_len=65536 -print_final_stats=1 -artifact_prefix="$build_dir/findings/$target-" \
      >"$log" 2>&1); then
    runs=$( (cat "$log" "$build_dir"/fuzz-*.log 2>/dev/null || true) | grep "stat::number_of_executed_units" |
      awk '{s += $2} END {print s + 0}')
    echo "$target: $runs runs, no crash"
  else
    echo "$target: FAILED, see $log" >&2
    status=1
  fi
  rm -f "$build_dir"/fuzz-*.log
done
exit $status

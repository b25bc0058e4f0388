#!/usr/bin/env bash
# Installs what is needed, builds everything and runs every test (unit and end-to-end).
# Extra arguments go to ctest, e.g. scripts/test.sh -L e2e or -R Blowfish.
# SANITIZE=address builds into build-asan/ with AddressSanitizer and UBSan and runs the suite
# there; SANITIZE=thread does the same with ThreadSanitizer in build-tsan/ (BUILD_DIR overrides
# the folder). Extra cmake arguments for the build go in CMAKE_ARGS. EXCLUDE_LABELS (a ctest label
# pattern) leaves more tests out, e.g. EXCLUDE_LABELS=e2e for the unit tests alone.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
read -r -a cmake_args <<< "${CMAKE_ARGS:-}"
ctest_args=()
exclude=""
case "${SANITIZE:-}" in
  "")
    build_dir=${BUILD_DIR:-$root/build}
    ;;
  address)
    build_dir=${BUILD_DIR:-$root/build-asan}
    cmake_args+=(-DKESTRUNE_ASAN=ON)
    # Leaks are reported at exit by our own test programs; GTK, fontconfig and WebKit keep
    # caches for the life of the process, which LeakSanitizer would count.
    export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=1:strict_string_checks=1:detect_stack_use_after_return=1}
    export LSAN_OPTIONS=${LSAN_OPTIONS:-suppressions=$root/tests/lsan.supp:print_suppressions=0}
    export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}
    exclude=no-asan
    ;;
  thread)
    build_dir=${BUILD_DIR:-$root/build-tsan}
    cmake_args+=(-DKESTRUNE_TSAN=ON)
    # GLib, GTK and WebKit are not built with TSan: their own threads' reports are suppressed
    # by library frame; a report with only our frames still fails the test.
    export TSAN_OPTIONS=${TSAN_OPTIONS:-suppressions=$root/tests/tsan.supp:second_deadlock_stack=1:history_size=4}
    exclude=no-tsan
    ;;
  *)
    echo "test.sh: SANITIZE must be address or thread, not '${SANITIZE}'" >&2
    exit 2
    ;;
esac
if [ -n "${EXCLUDE_LABELS:-}" ]; then exclude="${exclude:+$exclude|}$EXCLUDE_LABELS"; fi
if [ -n "$exclude" ]; then ctest_args+=(-LE "$exclude"); fi
bash "$root/scripts/setup.sh"
BUILD_DIR=$build_dir bash "$root/scripts/build.sh" "${cmake_args[@]}"
cd "$build_dir"
# Windows in end-to-end tests need an X server; one Xvfb serves the whole run.
if [ -z "${DISPLAY:-}" ] && command -v xvfb-run >/dev/null; then
  exec xvfb-run -a -s "-screen 0 1280x1024x24" ctest --output-on-failure -j "${JOBS:-$(nproc)}" "${ctest_args[@]}" "$@"
fi
exec ctest --output-on-failure -j "${JOBS:-$(nproc)}" "${ctest_args[@]}" "$@"

#!/usr/bin/env bash
# Checks that our C++ files follow .clang-format: lists the files that differ and exits 1.
# With --fix, rewrites them in place instead. Extra arguments name files or folders to check
# (default: every tracked .h, .cpp and .c file).
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"
fix=false
if [ "${1:-}" = "--fix" ]; then
  fix=true
  shift
fi
clang_format=${CLANG_FORMAT:-clang-format}
if ! command -v "$clang_format" >/dev/null; then
  echo "check-format: $clang_format not found (apt-get install clang-format)" >&2
  exit 2
fi

mapfile -t files < <(git ls-files -- "${@:-.}" | grep -E '\.(h|cpp|c)$' || true)
if [ "${#files[@]}" -eq 0 ]; then
  echo "check-format: no C++ files to check" >&2
  exit 2
fi

if $fix; then
  printf '%s\0' "${files[@]}" | xargs -0 -n 50 "$clang_format" -i --style=file
  echo "check-format: formatted ${#files[@]} files"
  exit 0
fi

differ=()
for file in "${files[@]}"; do
  if ! "$clang_format" --style=file --dry-run -Werror "$file" >/dev/null 2>&1; then
    differ+=("$file")
  fi
done
if [ "${#differ[@]}" -gt 0 ]; then
  printf '%s\n' "${differ[@]}"
  echo "check-format: ${#differ[@]} of ${#files[@]} files differ from .clang-format" \
       "(bash scripts/check-format.sh --fix rewrites them)" >&2
  exit 1
fi
echo "check-format: ${#files[@]} files follow .clang-format"

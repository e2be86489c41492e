#!/usr/bin/env bash
# Formats the C++ sources by the house style (.clang-format): every tracked .cpp and .h file.
#
#   scripts/format.sh            rewrite the files in place
#   scripts/format.sh --check    change nothing; list the files that are not formatted, exit 1 if any
set -euo pipefail
cd "$(dirname "$0")/.."
command -v clang-format >/dev/null || { echo "format: clang-format is not installed (scripts/install-deps.sh installs it)" >&2; exit 1; }
mapfile -t files < <(git ls-files '*.cpp' '*.h')
if [ "${1:-}" = --check ]; then
  bad=()
  for f in "${files[@]}"; do
    clang-format --dry-run -Werror "$f" >/dev/null 2>&1 || bad+=("$f")
  done
  [ "${#bad[@]}" -eq 0 ] && exit 0
  printf 'format: not formatted: %s\n' "${bad[@]}" >&2
  exit 1
fi
clang-format -i "${files[@]}"

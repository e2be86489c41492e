#!/usr/bin/env bash
# Checks the plug-in's dynamic symbol table against the names it promises to export, each under
# its version node, and its SONAME.
#   check-exports.sh LIBRARY EXPECTED-LIST SONAME [NM] [READELF] [VOLUME-HEADER]
# EXPECTED-LIST holds one "DEMANGLED-NAME@@VERSION" a line, any order. Every defined dynamic
# symbol but the version nodes themselves must carry one of the versions listed there, and the
# demangled names with their versions must be exactly those of the list. Each version node after
# the first must inherit the one before it (KXISCSI_1.1 from KXISCSI_1). With VOLUME-HEADER
# (include/kxiscsi/KxVolume.h), every mangled name its KXVOLUME_*_SYMBOL macros give a dlopen
# host must be exported.
set -euo pipefail
lib=$1 expected=$2 soname=$3 nm=${4:-nm} readelf=${5:-readelf} header=${6:-}
status=0

mapfile -t versions < <(sed -n 's/.*@@\([^@]*\)$/\1/p' "$expected" | sort -u -V)
is_version() {
  local v
  for v in "${versions[@]}"; do [ "$v" = "$1" ] && return 0; done
  return 1
}

actual=$("$nm" -DC --defined-only "$lib") || { echo "cannot read the symbols of $lib" >&2; exit 1; }
names=()
while IFS= read -r line; do
  type=$(awk '{print $2}' <<<"$line")
  name=${line#* * }
  if [ "$type" = A ] && is_version "$name"; then
    continue  # a version node that the linker adds
  fi
  case $name in
    *@@*) is_version "${name##*@@}" || { echo "under an unknown version: $name" >&2; status=1; } ;;
    *) echo "not under any version: $name" >&2; status=1 ;;
  esac
  names+=("$name")
done <<<"$actual"

if ! difference=$(diff <(sort "$expected") <(printf '%s\n' "${names[@]}" | sort)); then
  echo "exported names differ from $expected ('<' missing, '>' unexpected):" >&2
  echo "$difference" >&2
  status=1
fi

# Each later version node names the one before it as its parent.
definitions=$("$readelf" -V "$lib" | sed -n '/Version definition/,/^$/p')
for ((i = 1; i < ${#versions[@]}; i++)); do
  if ! grep -A1 -E "Name: ${versions[i]//./\\.}\$" <<<"$definitions" | grep -qE "Parent 1: ${versions[i - 1]//./\\.}\$"; then
    echo "version ${versions[i]} does not inherit ${versions[i - 1]}" >&2
    status=1
  fi
done

if [ -n "$header" ]; then
  mangled=$("$nm" -D --defined-only "$lib" | awk '{print $3}' | sed 's/@.*//')
  while IFS= read -r symbol; do
    grep -qxF -- "$symbol" <<<"$mangled" || { echo "$header names $symbol, which $lib does not export" >&2; status=1; }
  done < <(sed -n 's/^#define KXVOLUME_[A-Z_]*_SYMBOL "\(.*\)"$/\1/p' "$header")
fi

found=$("$readelf" -d "$lib" | sed -n 's/.*(SONAME).*\[\(.*\)\].*/\1/p')
if [ "$found" != "$soname" ]; then
  echo "SONAME is '$found', expected '$soname'" >&2
  status=1
fi
[ "$status" -eq 0 ] && echo "exports and SONAME of $lib as expected (${#names[@]} names under ${versions[*]})"
exit "$status"

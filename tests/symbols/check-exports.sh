#!/usr/bin/env bash
# Checks the plug-in's dynamic symbol table against the names it promises to export, and its SONAME.
#   check-exports.sh LIBRARY EXPECTED-LIST SONAME [NM] [READELF]
# Every defined dynamic symbol but the version node itself must carry the version KXISCSI_1, and
# the demangled names must be exactly those of EXPECTED-LIST (one per line, any order).
set -euo pipefail
lib=$1 expected=$2 soname=$3 nm=${4:-nm} readelf=${5:-readelf}
version=KXISCSI_1
status=0

actual=$("$nm" -DC --defined-only "$lib") || { echo "cannot read the symbols of $lib" >&2; exit 1; }
names=()
while IFS= read -r line; do
  type=$(awk '{print $2}' <<<"$line")
  name=${line#* * }
  if [ "$type" = A ] && [ "$name" = "$version" ]; then
    continue  # the version node that the linker adds
  fi
  case $name in
    *"@@$version") names+=("${name%@@"$version"}") ;;
    *) echo "not under version $version: $name" >&2; status=1; names+=("$name") ;;
  esac
done <<<"$actual"

if ! difference=$(diff <(sort "$expected") <(printf '%s\n' "${names[@]}" | sort)); then
  echo "exported names differ from $expected ('<' missing, '>' unexpected):" >&2
  echo "$difference" >&2
  status=1
fi

found=$("$readelf" -d "$lib" | sed -n 's/.*(SONAME).*\[\(.*\)\].*/\1/p')
if [ "$found" != "$soname" ]; then
  echo "SONAME is '$found', expected '$soname'" >&2
  status=1
fi
[ "$status" -eq 0 ] && echo "exports and SONAME of $lib as expected (${#names[@]} names)"
exit "$status"

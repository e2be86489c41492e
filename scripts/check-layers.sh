#!/usr/bin/env bash
# Checks that each layer of the plug-in includes only its own headers and those of the layers
# before it, so the folders of src/ read as the layers they are.
#
#   scripts/check-layers.sh SRC_DIR LAYER...    the layers from the bottom up (src/CMakeLists.txt)
#
# Lists every include that reaches up a layer and exits 1 if there is one.
set -euo pipefail
src=$1
shift
declare -A rank
index=0
for layer in "$@"; do
  for header in "$src/$layer"/*.h; do
    [ -e "$header" ] && rank[$(basename "$header")]=$index
  done
  index=$((index + 1))
done
bad=0
index=0
for layer in "$@"; do
  for file in "$src/$layer"/*.cpp "$src/$layer"/*.h; do
    [ -e "$file" ] || continue
    while IFS= read -r name; do
      [ -n "${rank[$name]+set}" ] || continue  # not one of the plug-in's own headers
      if [ "${rank[$name]}" -gt "$index" ]; then
        echo "layers: ${file#"$src"/} includes $name from a layer above it" >&2
        bad=1
      fi
    done < <(sed -n 's/^#include "\([^/"]*\)".*/\1/p' "$file")
  done
  index=$((index + 1))
done
exit "$bad"

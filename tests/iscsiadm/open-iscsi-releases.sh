#!/usr/bin/env bash
# The other open-iscsi releases that the node-database scenarios run again with (the ctest
# fixture open_iscsi_builds): each built from the lab's source archive into BUILD/lab/open-iscsi/
# VERSION, where the lab keeps its builds, so that either finds the other's build and does not
# redo it (build-open-iscsi.sh's stamp), and the two never build one folder at once (the lab
# requires this fixture too).
#
#   open-iscsi-releases.sh BUILD VERSION...
#
# Exit status: 0 all built (or there already); 77 one could not be, said with the reason (no
# archive, a refused one, a failed build): the scenarios of that release then skip, or fail
# under CI, and the lab says so in its own words; 2 usage.
set -uo pipefail

[ $# -ge 2 ] || { echo "usage: open-iscsi-releases.sh BUILD VERSION..." >&2; exit 2; }
here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
repo=$(cd "$here/../.." && pwd)
kx_prefix=open-iscsi-releases
. "$repo/scripts/lib.sh"
. "$here/../lab/open-iscsi-archives.sh"
out=$1/lab/open-iscsi
shift

missing=0
for v in "$@"; do
  if oi_build "$repo" "$v" "$out"; then
    echo "open-iscsi $v: $out/$v (${OI_TOOK}s)"
  else
    kx_skip_note "open-iscsi $v cannot be built: $OI_WHY"
    missing=$((missing + 1))
  fi
done
[ "$missing" -eq 0 ] || exit "$KX_SKIP"
exit 0

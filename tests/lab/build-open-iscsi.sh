#!/usr/bin/env bash
# Builds iscsiadm and iscsid of one open-iscsi release from its source archive, for the lab's
# generation passes, into OUT (OUT/iscsiadm, OUT/iscsid, OUT/lib/ for the 2.1 user library).
# A finished build leaves OUT/stamp naming the archive's checksum and this recipe's revision;
# when the stamp still matches, nothing is rebuilt, so only the first lab run pays for it.
#
# usage: build-open-iscsi.sh VERSION ARCHIVE OUT
# The archive's SHA-256 must be the one open-iscsi.sha256 holds for VERSION, else it is refused.
# Exit status: 0 built or already there; 1 no archive, a refused one, or the build failed
# (OUT/build.log says why); 2 usage.
# KXLAB_JOBS sets make's and ninja's parallel jobs (default 2, the lab's share of the machine).
set -uo pipefail

[ $# -eq 3 ] || { echo "usage: build-open-iscsi.sh VERSION ARCHIVE OUT" >&2; exit 2; }
version=$1 archive=$2 out=$3
jobs=${KXLAB_JOBS:-2}
# Raise this when the recipe below changes, so cached builds made by the old one are redone.
recipe=1

[ -r "$archive" ] || { echo "no source archive $archive" >&2; exit 1; }
. "$(dirname "${BASH_SOURCE[0]}")/open-iscsi-archives.sh"
# Nothing of an archive that is not the release's own is unpacked, let alone built and run as root.
oi_check_sum "$archive" "$version" || { echo "$OI_WHY" >&2; exit 1; }
sum=$OI_SUM
want="$version $sum recipe $recipe"
if [ -x "$out/iscsiadm" ] && [ -x "$out/iscsid" ] && [ "$(cat "$out/stamp" 2>/dev/null)" = "$want" ]; then
  exit 0
fi

rm -rf "$out"
mkdir -p "$out/lib" || exit 1
log=$out/build.log
src=$out/src
mkdir -p "$src"
tar -xzf "$archive" -C "$src" --strip-components=1 >"$log" 2>&1 || { echo "cannot unpack $archive (see $log)" >&2; exit 1; }

built() {
  install -m 755 "$1" "$out/iscsiadm" && install -m 755 "$2" "$out/iscsid" || return 1
  local lib
  for lib in "${@:3}"; do
    [ -d "$lib" ] && continue   # meson's object directories share the library's name
    cp -P "$lib" "$out/lib/" || return 1
  done
}

(
  set -e
  cd "$src"
  case $version in
    2.0.87*)
      # gcc 12 defaults to -fno-common, which these releases' headers (variables defined in
      # headers) do not survive at link time. Both Makefiles add their own flags to CFLAGS
      # from the environment, so it is passed that way rather than on make's command line.
      export CFLAGS="-O2 -g -fcommon"
      make -C utils/sysdeps
      make -C utils/fwparam_ibft
      make -C usr -j"$jobs" iscsid iscsiadm
      built usr/iscsiadm usr/iscsid
      ;;
    2.1.[0-9])
      # Its Makefiles add -Werror, which gcc 12's new warnings (-Waddress in login.c, auth.c)
      # turn into failures: a newer compiler's opinion, not a fault of the tools.
      sed -i 's/ -Werror//g' usr/Makefile libopeniscsiusr/Makefile
      make -C libopeniscsiusr -j"$jobs"
      make -C utils/sysdeps
      make -C utils/fwparam_ibft
      make -C usr -j"$jobs" iscsid iscsiadm
      built usr/iscsiadm usr/iscsid libopeniscsiusr/libopeniscsiusr.so*
      ;;
    2.1.*)
      meson setup bld -Disns=enabled
      ninja -C bld -j"$jobs" iscsiadm iscsid
      built bld/iscsiadm bld/iscsid bld/libopeniscsiusr.so*
      ;;
    *)
      echo "no recipe for open-iscsi $version"
      exit 1
      ;;
  esac
) >>"$log" 2>&1
rc=$?
if [ $rc -ne 0 ]; then
  echo "open-iscsi $version did not build: $(grep -m1 -iE 'error|not found|no recipe' "$log" || tail -n 1 "$log")" >&2
  exit 1
fi
rm -rf "$src"
echo "$want" >"$out/stamp"
exit 0

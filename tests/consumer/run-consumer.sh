#!/usr/bin/env bash
# Builds the consumer project against an installed KxISCSI and runs its hosts from the install
# tree: once as this system is, and, where a private mount namespace can be had (root and
# unshare -m), once with a Red Hat and once with a Debian /etc/os-release bind-mounted.
#
#   tests/consumer/run-consumer.sh PREFIX WORKDIR
#
# PREFIX is the installed tree (it need not be where it was installed for: the CMake package
# and the pkg-config file find their prefix from where they are, so plain pkg-config is used). WORKDIR receives the
# consumer's build and the logs.
set -euo pipefail

if [ $# -ne 2 ]; then
  echo "usage: $0 PREFIX WORKDIR" >&2
  exit 2
fi
here=$(cd "$(dirname "$0")" && pwd)
kx_prefix=consumer
. "$here/../../scripts/lib.sh"
prefix=$(realpath "$1")
work=$(mkdir -p "$2" && realpath "$2")
failures=0

fail() {
  echo "FAILED: $*"
  failures=$((failures + 1))
}

echo "== consumer: CMake project against $prefix"
cmake -S "$here" -B "$work/build" -DCMAKE_BUILD_TYPE=Release \
  -DCMAKE_PREFIX_PATH="$prefix" -DCMAKE_FIND_USE_PACKAGE_REGISTRY=OFF >"$work/configure.log" 2>&1 ||
  { cat "$work/configure.log"; exit 1; }
found=$(sed -n 's/^KxISCSI_DIR:PATH=//p' "$work/build/CMakeCache.txt")
case $(realpath "$found") in
  "$prefix"/*) echo "ok: find_package(KxISCSI) took $found" ;;
  *) fail "find_package(KxISCSI) took $found, not the package under $prefix" ;;
esac
cmake --build "$work/build" -j"$(nproc)" >"$work/build.log" 2>&1 || { cat "$work/build.log"; exit 1; }

echo "== consumer: pkg-config build"
pc=$(find "$prefix" -name kxiscsi.pc -path '*/pkgconfig/*' | head -n 1)
[ -n "$pc" ] || { echo "FAILED: no kxiscsi.pc under $prefix"; exit 1; }
pkgconfig() {
  PKG_CONFIG_LIBDIR=$(dirname "$pc") PKG_CONFIG_PATH='' pkg-config "$@" kxiscsi
}
pc_libdir=$(pkgconfig --variable=libdir)
read -ra pc_flags <<<"$(pkgconfig --cflags --libs)"
"${CXX:-c++}" -std=c++17 -Wall -Wextra -Werror -DKXCONSUMER_LIBDIR="\"$pc_libdir\"" \
  "$here/consumer.cpp" "${pc_flags[@]}" -ldl -Wl,-rpath,"$pc_libdir" -o "$work/build/consumer_pc"
echo "ok: built with $(pkgconfig --cflags --libs)"

hosts=(consumer_dlopen consumer_linked consumer_pc)

# run LABEL MODE WRAPPER... -- runs every host in MODE under the wrapper command.
run() {
  local label=$1 mode=$2
  shift 2
  local host log
  for host in "${hosts[@]}"; do
    log=$work/$host-$label.log
    rm -f "$log"
    echo "-- $host, $label, expecting $mode"
    if ! "$@" "$work/build/$host" "$mode" "$log"; then
      fail "$host ($label)"
    fi
  done
}

echo "== consumer: the example configuration"
example=$(find "$prefix" -name kxiscsi.conf.example | head -n 1)
if [ -z "$example" ]; then
  fail "no kxiscsi.conf.example under $prefix"
elif ! "$work/build/consumer_config" "$example" "$work"; then
  fail "the example configuration"
fi

# This system as it is. The rule only needs to tell the family apart: the hosts check the rest.
host_mode=refused
if grep -Eq '^ID(_LIKE)?="?([^"]* )?(rhel|ol)( [^"]*)?"?$' /etc/os-release 2>/dev/null; then
  host_mode=redhat
fi
echo "== consumer: this system"
run host "$host_mode" env

# A private mount namespace with a chosen /etc/os-release; the machine's own file is untouched.
redhat_release=$work/os-release.rhel9
kx_write_redhat_release "$redhat_release"
debian_release=$work/os-release.debian12
cat >"$debian_release" <<'EOF'
PRETTY_NAME="Debian GNU/Linux 12 (bookworm)"
NAME="Debian GNU/Linux"
VERSION_ID="12"
VERSION="12 (bookworm)"
ID=debian
EOF
with_release() {
  unshare -m --propagation private -- sh -c 'mount --bind "$1" /etc/os-release && shift && exec "$@"' sh "$@"
}
if kx_can_unshare; then
  echo "== consumer: Red Hat Enterprise Linux 9 (os-release bind-mounted in a private mount namespace)"
  run rhel9 redhat with_release "$redhat_release"
  echo "== consumer: Debian 12 (os-release bind-mounted in a private mount namespace)"
  run debian12 refused with_release "$debian_release"
  if command -v valgrind >/dev/null; then
    # The dlopen host frees the object's storage itself; nothing may be left or misused.
    echo "== consumer: consumer_dlopen under valgrind, Red Hat"
    if ! with_release "$redhat_release" valgrind -q --error-exitcode=99 --leak-check=full \
        --errors-for-leak-kinds=definite "$work/build/consumer_dlopen" redhat "$work/valgrind.log" >/dev/null; then
      fail "consumer_dlopen under valgrind"
    else
      echo "ok: no memory errors, nothing definitely lost"
    fi
  fi
else
  echo "SKIP: the Red Hat and Debian runs need a private mount namespace: $kx_why"
fi

if [ "$failures" -ne 0 ]; then
  echo "consumer: $failures failure(s)"
  exit 1
fi
echo "consumer: all passed"

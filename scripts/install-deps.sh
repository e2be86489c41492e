#!/usr/bin/env bash
# Installs every Debian package that building, testing and the QEMU lab need.
# Safe to run again; run as root (CI does).
set -euo pipefail
export DEBIAN_FRONTEND=noninteractive
SUDO=""
[ "$(id -u)" -eq 0 ] || SUDO="sudo"

build_pkgs=(build-essential cmake pkg-config g++ clang libclang-rt-14-dev
            libgtest-dev libgmock-dev libbenchmark-dev hyperfine
            libinih-dev libcli11-dev nlohmann-json3-dev valgrind clang-format)
# The real initiator for tests/iscsiadm, and util-linux for unshare.
iscsi_pkgs=(open-iscsi util-linux)
# The QEMU lab: a kernel to boot, a static busybox for the initramfs, the target, device-mapper.
lab_pkgs=(qemu-system-x86 linux-image-amd64 busybox-static tgt dmsetup fdisk kmod cpio jq)
# Packaging: rpmbuild (with rpm2cpio) and rpmlint for the RPM check, groff for the man page check.
pkg_pkgs=(rpm rpmlint groff-base)

want=("${build_pkgs[@]}" "${iscsi_pkgs[@]}" "${lab_pkgs[@]}" "${pkg_pkgs[@]}")
missing=()
for p in "${want[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
if [ "${#missing[@]}" -gt 0 ]; then
  $SUDO apt-get update -qq
  # open-iscsi and tgt would start their services on a systemd host; this machine has none
  # running, and the tests start what they need themselves.
  $SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi

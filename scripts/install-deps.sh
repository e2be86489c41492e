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
# The real initiator for tests/iscsiadm, util-linux for unshare, and for its node-database
# scenarios the target (tgt), the loopback's ip (iproute2) and jq for kxiscsi's JSON; the lab
# uses tgt and jq too.
iscsi_pkgs=(open-iscsi util-linux tgt iproute2 jq)
# The QEMU lab: a kernel to boot, a static busybox for the initramfs, device-mapper, the layers
# the field stacks on iSCSI disks: udev, multipathd, kpartx, LVM; a file system for an attached
# volume (e2fsprogs), and os-brick, the peer the lab's benchmark runs beside kxiscsi.
lab_pkgs=(qemu-system-x86 linux-image-amd64 busybox-static dmsetup fdisk kmod cpio
          udev multipath-tools kpartx lvm2 e2fsprogs python3-os-brick)
# The lab builds open-iscsi's older and newer releases from the archives in shared/: make and
# gcc for 2.0.87x and 2.1.4, meson and ninja for 2.1.11, and the libraries they link.
oi_pkgs=(make gcc meson ninja-build libmount-dev libssl-dev libkmod-dev libisns-dev libsystemd-dev)
# Packaging: rpmbuild (with rpm2cpio) and rpmlint for the RPM check, groff for the man page check.
pkg_pkgs=(rpm rpmlint groff-base)
# The Ansible collection: ansible-core builds and reads it (and runs the lab's playbook), the
# linters and pytest check it (scripts/check-ansible.sh).
ansible_pkgs=(ansible-core yamllint pylint pycodestyle python3-pytest)
# Health as Prometheus metrics: promtool (Debian's prometheus) checks what `health --format
# prometheus` prints, and systemd-analyze verifies the units that write it for node_exporter.
monitoring_pkgs=(prometheus systemd)

want=("${build_pkgs[@]}" "${iscsi_pkgs[@]}" "${lab_pkgs[@]}" "${oi_pkgs[@]}" "${pkg_pkgs[@]}" "${ansible_pkgs[@]}"
      "${monitoring_pkgs[@]}")
missing=()
for p in "${want[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
if [ "${#missing[@]}" -gt 0 ]; then
  $SUDO apt-get update -qq
  # open-iscsi, tgt, multipath-tools and lvm2 would start their services (iscsid, tgtd,
  # multipathd, dmeventd) on this machine; the tests start what they need themselves, inside
  # their own namespaces or the lab's guest. Where no policy forbids service starts, one that
  # does is in place for the install only.
  policy=/usr/sbin/policy-rc.d
  if [ ! -e "$policy" ]; then
    printf '#!/bin/sh\n# Put here by install-deps.sh for one install: no service starts.\nexit 101\n' |
      $SUDO tee "$policy" >/dev/null
    $SUDO chmod 755 "$policy"
    trap '$SUDO rm -f "$policy"' EXIT
  fi
  $SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi

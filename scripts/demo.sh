#!/usr/bin/env bash
# The main job in one command: installs what is needed, builds kxiscsi and the plug-in into
# build/, and runs the QEMU lab in narrated form. The lab boots a real Linux kernel with a real
# iSCSI target, real sessions and a real multipath device, and shows every kxiscsi command as an
# administrator would type it, with its output: the operations one by one, sixteen callers at
# once, and a volume's whole life: `kxiscsi attach` of a target prints the device to use, a file
# system is made and mounted on it, `kxiscsi detach` is refused and names the mount point, the
# volume is unmounted, and `kxiscsi detach` then leaves no disk, map, session or node record
# behind; a live volume rescanned after its LUN grew; what an administrator does next (node.startup
# and the boot's login, two iface records, discovery and mutual CHAP, "changed" and --check); and
# one ansible-playbook run of README's fleet playbook (attach, mount, kept across reboots) with
# the collection's checks. It ends with a table of the checks made and how many
# open-iscsi generations ran: the four besides Debian's need their source archives (README,
# "The lab's open-iscsi archives").
#
# usage: scripts/demo.sh [--keep]     (--keep leaves the lab's temporary directory for a look)
set -euo pipefail
cd "$(dirname "$0")/.."
build=${BUILD_DIR:-$PWD/build}

echo "== Installing the Debian packages the build and the lab need"
bash scripts/install-deps.sh

echo "== Building kxiscsi, the plug-in and the host services into $build"
cmake -S . -B "$build" -G "Unix Makefiles" -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build "$build" -j"$(nproc)" --target kxiscsi KxISCSI KxPlatform ansible_collection

exec bash tests/lab/run-lab.sh --narrate --build "$build" "$@"

#!/usr/bin/env bash
# The QEMU lab: boots Debian's kernel with a busybox initramfs, shares this machine's root
# filesystem read-only into the guest, and runs guest/scenarios.sh there against a real tgtd
# target, real iSCSI sessions and real device-mapper multipath maps, partitions and LVM volumes,
# with Debian's open-iscsi and with older and newer releases built from their archives
# (build-open-iscsi.sh). Everything the guest needs is built here at run time from installed
# packages and those archives; nothing binary lives in the tree.
#
# Exit status: 0 all checks passed; 1 a check failed or the guest did not finish; 2 usage;
# 77 the lab cannot run on this machine (reason on stderr). With CI set, "cannot run" is 1.
set -uo pipefail

here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
repo=$(cd "$here/../.." && pwd)
. "$here/open-iscsi-archives.sh"
# The open-iscsi releases built from source for the layouts, beside Debian's own 2.1.8.
generations="2.0.873 2.0.874 2.1.4 2.1.11"

usage() {
  cat <<EOF
usage: run-lab.sh [--narrate] [--build DIR] [--keep] [--timeout SECONDS] [--captures DIR]

  --narrate        show each kxiscsi command, its output and what it shows
  --build DIR      build tree holding bin/kxiscsi and lib/ (default: $repo/build); the
                   open-iscsi generations are built into DIR/lab/open-iscsi/VERSION/ once
  --keep           keep the lab's temporary directory (guest image, logs, outputs)
  --timeout SECS   hard bound on the guest's run (default: 3600)
  --captures DIR   copy what each open-iscsi generation printed for each layout into DIR

Environment:
  KXLAB_SCENARIOS    groups to run, of: basic (the operations one by one), names (an
                     IPv4-mapped portal, a target name holding a line break, no session at
                     all), layouts (two portals, multipath, kpartx, LVM for each generation),
                     concurrency (16 kxiscsi processes at once, kill -9 in a logon),
                     volume (attach, mount, refused detach, detach; CHAP, two portals,
                     20 cycles, 64 LUNs), admin (node.startup and the boot's login, two
                     iface records on one device, discovery CHAP on a second tgtd, mutual
                     CHAP, "changed" and --check), daytwo (kxiscsi doctor on the healthy
                     lab and on each fault made on purpose: iscsid's socket disabled, an
                     fstab line without _netdev, a blacklisted WWID; health's Prometheus
                     metrics through promtool), ansible (one ansible-playbook run: README's
                     fleet playbook and the collection's checks, with CHAP, check mode and no
                     password in any output), faults (portals cut with tc and the
                     target killed under two-portal maps: I/O across a cut, detach with a
                     dead path and with the target gone, a queueing map, attach with a
                     portal dead, failed attaches, a lone path's replacement
                     timeout; health's verdicts; about three
                     minutes), bench (kxiscsi attach and detach beside os-brick and the
                     kernel's floors, 1 and 64 LUNs, 16 targets at once, and the faults
                     beside os-brick, about twenty minutes more); default: all but bench
  KXLAB_BENCH_CYCLES cycles of each contender in the bench group (default: 10)
  KXLAB_BRICK_DEBUG  1: os-brick's debug log (what it runs, and when) in the guest's
                     out/state/os-brick.log; it slows os-brick, so figures come without it
  KXLAB_GENERATIONS  open-iscsi releases for the layouts, of: 2.1.8 (Debian's),
                     $generations (built from source); default: all
  KXLAB_ISCSID_OFF   releases whose iscsid is treated as unable to run here, to try the way
                     the lab takes then (Debian's iscsid makes the sessions, and that
                     release's iscsiadm reports them with no iscsid running)
  KXLAB_UDEV         auto (default: udev and multipathd when they start, else by hand),
                     yes (fail when they do not start), no (by hand: dmsetup, no udev)
  KXLAB_OPEN_ISCSI   folder of the open-iscsi-VERSION.tar.gz archives (default: the first
                     of $repo/tests/lab/open-iscsi, ignored by git, and
                     $repo/../shared/open-iscsi that holds it); each one's SHA-256 must be
                     that of tests/lab/open-iscsi.sha256 (README: "The lab's open-iscsi
                     archives")
  KXLAB_JOBS         parallel jobs for building them (default: 2)
  KXLAB_KERNEL       kernel release to boot (default: the newest installed)
  KXLAB_ACCEL        QEMU -accel value (default: tcg,thread=multi)
  CI                 a lab or a generation that cannot run fails instead of being skipped
EOF
}

narrate=0 keep=0 build="$repo/build" bound=3600 captures=""
while [ $# -gt 0 ]; do
  case $1 in
    --narrate) narrate=1 ;;
    --keep) keep=1 ;;
    --build) [ $# -ge 2 ] || { usage >&2; exit 2; }; build=$2; shift ;;
    --build=*) build=${1#--build=} ;;
    --timeout) [ $# -ge 2 ] || { usage >&2; exit 2; }; bound=$2; shift ;;
    --timeout=*) bound=${1#--timeout=} ;;
    --captures) [ $# -ge 2 ] || { usage >&2; exit 2; }; captures=$2; shift ;;
    --captures=*) captures=${1#--captures=} ;;
    -h|--help) usage; exit 0 ;;
    *) echo "run-lab.sh: unknown argument: $1" >&2; usage >&2; exit 2 ;;
  esac
  shift
done
case $bound in ''|*[!0-9]*) echo "run-lab.sh: --timeout needs a number of seconds" >&2; exit 2 ;; esac

scenarios=${KXLAB_SCENARIOS:-basic names layouts concurrency volume admin daytwo ansible faults}
for g in $scenarios; do
  case $g in basic|names|layouts|concurrency|volume|admin|daytwo|ansible|faults|bench) ;; *) echo "run-lab.sh: KXLAB_SCENARIOS: unknown group '$g'" >&2; exit 2 ;; esac
done
wanted_generations=${KXLAB_GENERATIONS:-2.1.8 $generations}
for v in $wanted_generations; do
  case " 2.1.8 $generations " in *" $v "*) ;; *) echo "run-lab.sh: KXLAB_GENERATIONS: unknown release '$v'" >&2; exit 2 ;; esac
done
bench_cycles=${KXLAB_BENCH_CYCLES:-10}
case $bench_cycles in ''|*[!0-9]*|0) echo "run-lab.sh: KXLAB_BENCH_CYCLES must be a whole number above 0" >&2; exit 2 ;; esac
udev_way=${KXLAB_UDEV:-auto}
case $udev_way in auto|yes|no) ;; *) echo "run-lab.sh: KXLAB_UDEV must be auto, yes or no" >&2; exit 2 ;; esac

under_ci() { [ -n "${CI:-}" ] && [ "${CI}" != "false" ] && [ "${CI}" != "0" ]; }
cannot_run() {
  if under_ci; then
    echo "lab: FAILED: the lab cannot run on this CI machine: $*" >&2
    exit 1
  fi
  echo "lab: SKIPPED: the lab cannot run here: $*" >&2
  exit 77
}

# --- what the lab needs from this machine ----------------------------------------------------
qemu=$(command -v qemu-system-x86_64) || cannot_run "qemu-system-x86_64 is not installed (package qemu-system-x86)"
[ "$(uname -m)" = x86_64 ] || cannot_run "the guest kernel is x86_64 and this machine is $(uname -m)"

pick_kernel() {
  local v
  if [ -n "${KXLAB_KERNEL:-}" ]; then echo "$KXLAB_KERNEL"; return; fi
  for v in $(ls /boot 2>/dev/null | sed -n 's/^vmlinuz-//p' | sort -rV); do
    [ -d "/lib/modules/$v/kernel" ] && { echo "$v"; return; }
  done
}
kver=$(pick_kernel)
[ -n "$kver" ] || cannot_run "no /boot/vmlinuz-VERSION with matching /lib/modules/VERSION (package linux-image-amd64)"
kernel=/boot/vmlinuz-$kver
moddir=/lib/modules/$kver
[ -r "$kernel" ] || cannot_run "$kernel is not readable"

busybox=""
for b in /bin/busybox /usr/bin/busybox; do
  [ -x "$b" ] && ! ldd "$b" >/dev/null 2>&1 && { busybox=$b; break; }
done
[ -n "$busybox" ] || cannot_run "no static busybox (package busybox-static)"

for tool in /usr/sbin/iscsiadm /usr/sbin/iscsid /usr/sbin/tgtd /usr/sbin/tgtadm /usr/sbin/dmsetup \
            /usr/sbin/sfdisk /usr/bin/cpio /usr/bin/jq /usr/sbin/multipathd /usr/sbin/kpartx \
            /usr/sbin/lvm /usr/bin/udevadm /lib/systemd/systemd-udevd; do
  [ -x "$tool" ] || cannot_run "$tool is missing (run scripts/install-deps.sh)"
done

# Modules the initramfs loads itself, in dependency order (plain insmod resolves nothing);
# everything after the 9p root is mounted comes from the shared /lib/modules by modprobe.
boot_modules=(virtio_ring virtio virtio_pci_modern_dev virtio_pci_legacy_dev virtio_pci
              netfs fscache 9pnet 9pnet_virtio 9p overlay)

[ -d "$build" ] || { echo "lab: FAILED: build directory $build does not exist" >&2; exit 1; }
build=$(cd "$build" && pwd)
for f in bin/kxiscsi lib/libKxISCSI.so.1 lib/libKxPlatform.so.1; do
  [ -e "$build/$f" ] || { echo "lab: FAILED: $build/$f is missing: build the project first" >&2; exit 1; }
done

# --- the open-iscsi generations ---------------------------------------------------------------
# Built once into the build tree (the guest sees it), so later runs cost nothing for them. One
# without its archive, with a refused one, or that cannot be built is skipped with its reason;
# under CI that fails the lab at the end, as any other part of the lab that cannot run does.
oi_out=$build/lab/open-iscsi
run_generations="" skipped_generations=()
case " $scenarios " in *" layouts "*) layouts=1 ;; *) layouts=0 ;; esac
for v in $wanted_generations; do
  [ "$layouts" = 1 ] || break
  if [ "$v" = 2.1.8 ]; then run_generations+=" $v"; continue; fi
  if ! oi_build "$repo" "$v" "$oi_out"; then
    echo "lab: open-iscsi $v is skipped: $OI_WHY" >&2
    skipped_generations+=("$v: $OI_WHY")
    continue
  fi
  [ "$OI_TOOK" -gt 1 ] && echo "lab: built open-iscsi $v in ${OI_TOOK}s ($oi_out/$v)"
  run_generations+=" $v"
done

# --- the guest image --------------------------------------------------------------------------
work=$(mktemp -d "${TMPDIR:-/tmp}/kxlab.XXXXXX") || exit 1
qpid="" tpid=""
cleanup() {
  # timeout(1) passes the signal on to QEMU.
  [ -n "$qpid" ] && kill "$qpid" 2>/dev/null
  [ -n "$tpid" ] && kill "$tpid" 2>/dev/null
  if [ "$keep" = 1 ]; then echo "lab: kept $work" >&2; else rm -rf "$work"; fi
}
trap cleanup EXIT
trap 'exit 130' INT TERM

init=$work/initramfs
mkdir -p "$init"/{bin,dev,proc,sys,newroot,lib/modules} "$work/share/out" || exit 1
cp "$busybox" "$init/bin/busybox"
for applet in sh mount mkdir insmod cat cut echo sed poweroff chroot sync; do
  ln -s busybox "$init/bin/$applet"
done
: >"$init/modules.order"
for m in "${boot_modules[@]}"; do
  f=$(find "$moddir/kernel" -name "$m.ko" -o -name "$m.ko.xz" -o -name "$m.ko.zst" -o -name "$m.ko.gz" | head -n 1)
  [ -n "$f" ] || cannot_run "kernel module $m is not in $moddir"
  # busybox insmod reads plain ELF only.
  case $f in
    *.xz) xz -dc "$f" >"$init/lib/modules/$m.ko" ;;
    *.zst) zstd -qdc "$f" >"$init/lib/modules/$m.ko" ;;
    *.gz) gzip -dc "$f" >"$init/lib/modules/$m.ko" ;;
    *) cp "$f" "$init/lib/modules/$m.ko" ;;
  esac || cannot_run "cannot unpack $f"
  echo "$m" >>"$init/modules.order"
done
cp "$here/guest/init" "$init/init" && chmod 755 "$init/init"
(cd "$init" && find . | cpio -o -H newc --quiet) >"$work/initramfs.cpio" || exit 1

# The shared folder: what the guest runs (copied, so a source tree under /tmp works too), what
# it is asked to run, and where it reports.
cp -r "$here/guest" "$work/share/guest"
# README's fleet playbook is run as it is written there.
cp "$repo/README.md" "$work/share/README.md"
{
  printf 'SCENARIOS=%q\n' "$scenarios"
  printf 'GENERATIONS=%q\n' "${run_generations# }"
  printf 'UDEV_WAY=%q\n' "$udev_way"
  printf 'BENCH_CYCLES=%q\n' "$bench_cycles"
  printf 'BRICK_DEBUG=%q\n' "${KXLAB_BRICK_DEBUG:-0}"
  printf 'ISCSID_OFF=%q\n' "${KXLAB_ISCSID_OFF:-}"
  printf 'OI_DIR=%q\n' /run/kxbuild/lab/open-iscsi
  printf 'SKIPPED_GENERATIONS=(\n'
  for g in "${skipped_generations[@]}"; do printf '  %q\n' "$g"; done
  printf ')\n'
} >"$work/share/settings"

# The guest's own system disk on a SCSI controller, so it is sda as on a real server: a target
# name that smuggles in "Attached scsi disk sda" then names a disk that is not the target's.
truncate -s 8M "$work/system.img" || exit 1

# --- boot -------------------------------------------------------------------------------------
accel=${KXLAB_ACCEL:-tcg,thread=multi}
# QEMU reads "," as an option separator; a path keeps a literal one as ",,".
qpath() { printf '%s' "${1//,/,,}"; }
out=$work/share/out
console=$work/console.log
start=$(date +%s)
if [ "$narrate" = 1 ]; then
  echo "== Booting a Debian $kver guest under QEMU (software emulation); this machine's root filesystem"
  echo "== is shared read-only into it, with $build as the kxiscsi build."
  if [ "$layouts" = 1 ]; then
    not_run=""
    for g in "${skipped_generations[@]}"; do not_run+=" ${g%%:*}"; done
    echo "== The layouts run with open-iscsi ${run_generations# }${not_run:+; not with$not_run (why: at the end)}."
  fi
else
  echo "lab: booting kernel $kver under QEMU ($accel), build $build"
fi
timeout -k 10 "$bound" "$qemu" \
  -accel "$accel" -cpu max -m 1024 -smp 2 -nographic -no-reboot -nic none \
  -kernel "$kernel" -initrd "$work/initramfs.cpio" \
  -append "console=ttyS0 loglevel=4 panic=-1" \
  -device virtio-scsi-pci,id=scsi0 \
  -drive "file=$(qpath "$work/system.img"),if=none,id=sysdisk,format=raw" \
  -device scsi-hd,drive=sysdisk,bus=scsi0.0 \
  -virtfs local,path=/,mount_tag=hostroot,security_model=passthrough,readonly=on,multidevs=remap \
  -virtfs "local,path=$(qpath "$build"),mount_tag=kxbuild,security_model=none,readonly=on,multidevs=remap" \
  -virtfs "local,path=$(qpath "$work/share"),mount_tag=kxlab,security_model=none,multidevs=remap" \
  </dev/null >"$console" 2>&1 &
qpid=$!

# Follow the guest while it runs: the narration in narrated form, the check lines otherwise.
# The follower runs in the background so that a signal to this script is handled at once.
follow=$out/checks
[ "$narrate" = 1 ] && follow=$out/transcript
: >"$follow"
if [ "$narrate" = 1 ]; then
  tail -n +1 -F --pid="$qpid" -s 0.3 "$follow" 2>/dev/null &
else
  tail -n +1 -F --pid="$qpid" -s 0.3 "$follow" 2>/dev/null |
    while IFS= read -r line; do
      case $line in SCENARIO\ *) line="== ${line#SCENARIO }" ;; *) line=${line#CHECK } ;; esac
      printf 'lab: [%3ds] %s\n' $(( $(date +%s) - start )) "$line"
    done &
fi
tpid=$!
wait "$qpid"
qrc=$?
wait "$tpid"
qpid="" tpid=""
elapsed=$(( $(date +%s) - start ))

# --- the verdict ------------------------------------------------------------------------------
pass=$(grep -c '^CHECK [^ ]* PASS' "$out/checks" 2>/dev/null)
fail=$(grep -c '^CHECK [^ ]* FAIL' "$out/checks" 2>/dev/null)
skip=$(grep -c '^CHECK [^ ]* SKIP' "$out/checks" 2>/dev/null)
finished=0
[ -f "$out/done" ] && finished=1

echo
echo "Summary of the lab's checks (wall time ${elapsed}s):"
awk '
  /^SCENARIO / { cur = substr($0, 10); if (!(cur in seen)) { seen[cur] = 1; order[++n] = cur } }
  /^CHECK / {
    total[cur]++
    if ($3 == "PASS") ok[cur]++
    else if ($3 == "SKIP") { skipped[cur]++; why = $0; sub(/^CHECK [^ ]* SKIP /, "", why); skips[++k] = cur ": " why }
    else { bad[cur]++; failed[++f] = $2 }
  }
  END {
    row = "  %-52s %7s %7s %7s %7s\n"
    printf row, "scenario", "checks", "passed", "failed", "skipped"
    printf row, "--------", "------", "------", "------", "-------"
    for (i = 1; i <= n; i++) {
      s = order[i]
      if (!total[s]) continue
      printf row, s, total[s], ok[s] + 0, bad[s] + 0, skipped[s] + 0
      all += total[s]; allok += ok[s]; allbad += bad[s]; allskip += skipped[s]
    }
    printf row, "all", all + 0, allok + 0, allbad + 0, allskip + 0
    for (i = 1; i <= f; i++) printf "  FAILED: %s\n", failed[i]
    for (i = 1; i <= k; i++) printf "  SKIPPED: %s\n", skips[i]
  }' "$out/checks" 2>/dev/null
echo "lab: ${pass:-0} passed, ${fail:-0} failed, ${skip:-0} skipped"

if [ -n "$captures" ] && [ -d "$out/captures" ]; then
  mkdir -p "$captures" && cp "$out/captures/"* "$captures/" && echo "lab: captures copied to $captures"
fi

status=0
if [ "$finished" != 1 ]; then
  if [ "$qrc" = 124 ] || [ "$qrc" = 137 ]; then
    echo "lab: FAILED: the guest did not finish within ${bound}s" >&2
  else
    echo "lab: FAILED: the guest stopped before finishing its scenarios (QEMU exit $qrc)" >&2
  fi
  status=1
elif [ "${fail:-0}" != 0 ] || [ "${pass:-0}" = 0 ]; then
  status=1
fi
if [ "${#skipped_generations[@]}" -gt 0 ] && under_ci; then
  echo "lab: FAILED: open-iscsi generations could not be built on this CI machine:" >&2
  printf '  %s\n' "${skipped_generations[@]}" >&2
  status=1
fi
if [ "$status" != 0 ] && [ "$narrate" != 1 ]; then
  echo "---- guest transcript ----"
  cat "$out/transcript" 2>/dev/null
  echo "---- guest console (last 60 lines) ----"
  tail -n 60 "$console"
fi
# Last, so that "all passed" above is never read as "every generation passed".
ran=$(wc -w <<<"$run_generations")
chosen=0
[ "$layouts" = 1 ] && chosen=$(wc -w <<<"$wanted_generations")
oi_generations_line "$ran" "$(wc -w <<<"2.1.8 $generations")" "${#skipped_generations[@]}" "$chosen"
exit "$status"

#!/usr/bin/env bash
# The QEMU lab: boots Debian's kernel with a busybox initramfs, shares this machine's root
# filesystem read-only into the guest, and runs guest/scenarios.sh there against a real tgtd
# target, real iSCSI sessions and a real device-mapper multipath device. Everything the guest
# needs is built here at run time from installed packages; nothing binary lives in the tree.
#
# Exit status: 0 all checks passed; 1 a check failed or the guest did not finish; 2 usage;
# 77 the lab cannot run on this machine (reason on stderr). With CI set, "cannot run" is 1.
set -uo pipefail

here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
repo=$(cd "$here/../.." && pwd)

usage() {
  cat <<EOF
usage: run-lab.sh [--narrate] [--build DIR] [--keep] [--timeout SECONDS]

  --narrate        show each kxiscsi command, its output and what it shows
  --build DIR      build tree holding bin/kxiscsi and lib/ (default: $repo/build)
  --keep           keep the lab's temporary directory (guest image, logs, outputs)
  --timeout SECS   hard bound on the guest's run (default: 900)

Environment: KXLAB_KERNEL (kernel release to boot, default: the newest installed),
KXLAB_ACCEL (QEMU -accel value, default: tcg,thread=multi), CI (a lab that cannot run fails).
EOF
}

narrate=0 keep=0 build="$repo/build" bound=900
while [ $# -gt 0 ]; do
  case $1 in
    --narrate) narrate=1 ;;
    --keep) keep=1 ;;
    --build) [ $# -ge 2 ] || { usage >&2; exit 2; }; build=$2; shift ;;
    --build=*) build=${1#--build=} ;;
    --timeout) [ $# -ge 2 ] || { usage >&2; exit 2; }; bound=$2; shift ;;
    --timeout=*) bound=${1#--timeout=} ;;
    -h|--help) usage; exit 0 ;;
    *) echo "run-lab.sh: unknown argument: $1" >&2; usage >&2; exit 2 ;;
  esac
  shift
done
case $bound in ''|*[!0-9]*) echo "run-lab.sh: --timeout needs a number of seconds" >&2; exit 2 ;; esac

cannot_run() {
  if [ -n "${CI:-}" ] && [ "${CI}" != "false" ] && [ "${CI}" != "0" ]; then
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
            /usr/sbin/sfdisk /usr/bin/cpio /usr/bin/jq; do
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

# The shared folder: what the guest runs (copied, so a source tree under /tmp works too) and
# where it reports.
cp -r "$here/guest" "$work/share/guest"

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
else
  echo "lab: booting kernel $kver under QEMU ($accel), build $build"
fi
timeout -k 10 "$bound" "$qemu" \
  -accel "$accel" -cpu max -m 1024 -smp 2 -nographic -no-reboot -nic none \
  -kernel "$kernel" -initrd "$work/initramfs.cpio" \
  -append "console=ttyS0 loglevel=4 panic=-1" \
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
finished=0
[ -f "$out/done" ] && finished=1

echo
echo "Summary of the lab's checks (wall time ${elapsed}s):"
awk '
  /^SCENARIO / { cur = substr($0, 10); if (!(cur in seen)) { seen[cur] = 1; order[++n] = cur } }
  /^CHECK / { total[cur]++; if ($3 == "PASS") ok[cur]++; else { bad[cur]++; failed[++f] = $2 } }
  END {
    printf "  %-40s %7s %7s %7s\n", "scenario", "checks", "passed", "failed"
    printf "  %-40s %7s %7s %7s\n", "--------", "------", "------", "------"
    for (i = 1; i <= n; i++) {
      s = order[i]
      if (!total[s]) continue
      printf "  %-40s %7d %7d %7d\n", s, total[s], ok[s], bad[s]
      all += total[s]; allok += ok[s]; allbad += bad[s]
    }
    printf "  %-40s %7d %7d %7d\n", "all", all, allok, allbad
    for (i = 1; i <= f; i++) printf "  FAILED: %s\n", failed[i]
  }' "$out/checks" 2>/dev/null
echo "lab: ${pass:-0} passed, ${fail:-0} failed"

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
if [ "$status" != 0 ] && [ "$narrate" != 1 ]; then
  echo "---- guest transcript ----"
  cat "$out/transcript" 2>/dev/null
  echo "---- guest console (last 60 lines) ----"
  tail -n 60 "$console"
fi
exit "$status"

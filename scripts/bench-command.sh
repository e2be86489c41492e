#!/usr/bin/env bash
# What `kxiscsi devices IQN` costs beyond the tool it runs: the command against
# `/sbin/iscsiadm -m session -P3` alone, with a stand-in iscsiadm (bench/kxbench_report) that
# prints a report of 1,000 targets, and the ratio of the two mean times. Goal: under 1.1.
# The tool alone writes to /dev/null; a second baseline runs it with both streams read through
# pipes (bench/kxbench_capture), which any caller of the tool pays too, so the second ratio is
# what kxiscsi itself adds: its start, loading the plug-in, the runner and the parse.
#
#   scripts/bench-command.sh [BUILD_DIR]      (default: $BUILD_DIR, else <repo>/build)
#
# KXBENCH_RUNS sets the runs of each command (default 300). Needs root: the stand-in is bound
# over /sbin/iscsiadm, and a Red Hat /etc/os-release over the machine's (the plug-in refuses
# other systems), in a private mount namespace, so nothing outside this run sees either. Times
# with hyperfine when it is installed, else with a plain loop. Exit 77 when it cannot run here.
# It prints figures and asserts none: a slow machine is no failure.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD
build=$(cd "${1:-${BUILD_DIR:-$root/build}}" 2>/dev/null && pwd) || {
  echo "bench-command: no build directory ${1:-${BUILD_DIR:-$root/build}}" >&2
  exit 1
}
runs=${KXBENCH_RUNS:-300}
kx_prefix=bench-command
. scripts/lib.sh

if [ "${KX_IN_PRIVATE_NAMESPACE:-}" != 1 ]; then
  [ -e /sbin/iscsiadm ] || kx_skip "/sbin/iscsiadm is missing to bind the stand-in over (Debian package open-iscsi)"
  kx_can_unshare || kx_skip "$kx_why"
  cmake --build "$build" --target kxiscsi KxISCSI kxbench_report kxbench_capture >/dev/null
fi
kx_in_private_namespace bash "$0" -- "$build"

# --- inside the namespace -------------------------------------------------------------------
work=$(mktemp -d /tmp/kxbench-command.XXXXXX)
trap 'rm -rf "$work"' EXIT
cp "$build/bin/kxbench_report" "$work/iscsiadm"
mount --bind "$work/iscsiadm" /sbin/iscsiadm
kx_bind_redhat_release "$work"

kxiscsi=$build/bin/kxiscsi
# Target 500 of the stand-in's report, whose one disk the kernel would name sdsg.
iqn=iqn.2026-12.bench.san:vol500
got=$("$kxiscsi" devices "$iqn")
[ "$got" = /dev/sdsg ] || { echo "bench-command: kxiscsi devices $iqn printed [$got], not /dev/sdsg" >&2; exit 1; }
bytes=$(/sbin/iscsiadm -m session -P3 | wc -c)
echo "bench-command: report of 1000 targets, $bytes bytes; $runs runs each"

tool=(/sbin/iscsiadm -m session -P3)
captured=("$build/bin/kxbench_capture" "${tool[@]}")
command=("$kxiscsi" devices "$iqn")
if command -v hyperfine >/dev/null; then
  hyperfine -N --warmup 20 --runs "$runs" --export-csv "$work/times.csv" \
    "${tool[*]}" "${captured[*]}" "${command[*]}" >"$work/hyperfine.txt" 2>&1
  # Rows in the order given: command,mean,stddev,median,user,system,min,max (seconds).
  tool_s=$(awk -F, 'NR == 2 { print $2 }' "$work/times.csv")
  captured_s=$(awk -F, 'NR == 3 { print $2 }' "$work/times.csv")
  command_s=$(awk -F, 'NR == 4 { print $2 }' "$work/times.csv")
else
  mean() {
    local t0 t1
    for _ in $(seq 20); do "$@" >/dev/null; done
    t0=$EPOCHREALTIME
    for _ in $(seq "$runs"); do "$@" >/dev/null; done
    t1=$EPOCHREALTIME
    awk -v a="$t0" -v b="$t1" -v n="$runs" 'BEGIN { printf "%.9f\n", (b - a) / n }'
  }
  tool_s=$(mean "${tool[@]}")
  captured_s=$(mean "${captured[@]}")
  command_s=$(mean "${command[@]}")
fi
awk -v t="$tool_s" -v p="$captured_s" -v c="$command_s" 'BEGIN {
  printf "bench-command: iscsiadm -m session -P3 alone           %8.3f ms\n", t * 1000
  printf "bench-command: the same, its output read through pipes  %8.3f ms\n", p * 1000
  printf "bench-command: kxiscsi devices IQN                     %8.3f ms\n", c * 1000
  printf "bench-command: overhead ratio %.3f against the tool alone (goal under 1.1)\n", c / t
  printf "bench-command: overhead ratio %.3f against the tool with its output read, %.3f ms more\n", c / p, (c - p) * 1000
}'

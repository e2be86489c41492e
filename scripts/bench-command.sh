#!/usr/bin/env bash
# What `kxiscsi devices IQN` costs beyond the tool it runs: the command against
# `/sbin/iscsiadm -m session -P3` alone, with a stand-in iscsiadm (bench/kxbench_report) that
# prints a report of 1,000 targets, and the ratio of the two mean times.
# The tool alone writes to /dev/null; a second baseline runs it with both streams read through
# pipes (bench/kxbench_capture), which any caller of the tool pays too, so the second ratio is
# what kxiscsi itself adds: its start, loading the plug-in, the runner and the parse.
# A second row reads a report of 10,000 sessions (2,500 targets through 4 portals, 2.1.8 -P3
# text, about 12 MB) from a stand-in that execs cat on the file, beside a bare capture of the same
# output (bench/kxbench_capture --discard), with bench/kxbench_sidebyside: both pinned to one CPU
# (KXBENCH_CPU, default the last), taking turns, medians of 15 runs, and kxiscsi's peak RSS.
# Goals: at most 3.0x the bare capture; peak RSS less 4 MiB at most 1.2x the report.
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
  cmake --build "$build" --target kxiscsi KxISCSI kxbench_report kxbench_capture kxbench_sidebyside >/dev/null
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
  printf "bench-command: overhead ratio %.3f against the tool alone\n", c / t
  printf "bench-command: overhead ratio %.3f against the tool with its output read, %.3f ms more\n", c / p, (c - p) * 1000
}'

# --- 10,000 sessions: kxiscsi devices beside a bare capture of the same output ---------------
sessions_report=$work/report-10000.txt
KXBENCH_TARGETS=2500 KXBENCH_PORTALS=4 "$build/bin/kxbench_report" >"$sessions_report"
printf '#!/bin/sh\nexec cat %s\n' "$sessions_report" >"$work/iscsiadm-cat"
chmod +x "$work/iscsiadm-cat"
# Off first: a bind over the bind would pin the first stand-in's name, and the cleanup with it.
umount /sbin/iscsiadm
mount --bind "$work/iscsiadm-cat" /sbin/iscsiadm
# Target 1250, reached through the 4 portals, one disk each (sessions 5001-5004).
iqn=iqn.2026-12.bench.san:vol1250
got=$("$kxiscsi" devices "$iqn" | tr '\n' ' ')
[ "$got" = "/dev/sdgji /dev/sdgjj /dev/sdgjk /dev/sdgjl " ] ||
  { echo "bench-command: kxiscsi devices $iqn printed [$got], not its four disks" >&2; exit 1; }
bytes=$(wc -c <"$sessions_report")
cpu=${KXBENCH_CPU:-$(($(nproc) - 1))}
echo "bench-command: report of 10000 sessions, $bytes bytes; 15 runs each, taking turns on CPU $cpu"
"$build/bin/kxbench_sidebyside" --cpu "$cpu" --runs 15 \
  -- capture "$build/bin/kxbench_capture" --discard /sbin/iscsiadm -m session -P3 \
  -- kxiscsi "$kxiscsi" devices "$iqn" >"$work/sidebyside.txt"
awk -v bytes="$bytes" '
  { for (i = 2; i <= NF; ++i) { split($i, kv, "="); v[$1, kv[1]] = kv[2] } }
  END {
    c = v["capture", "median_ms"]; k = v["kxiscsi", "median_ms"]; rss = v["kxiscsi", "max_maxrss_kib"]
    printf "bench-command: bare capture of the report (read, dropped)  median %8.3f ms\n", c
    printf "bench-command: kxiscsi devices IQN                        median %8.3f ms, peak RSS %d KiB\n", k, rss
    printf "bench-command: ratio %.2f against the bare capture (goal at most 3.0)\n", k / c
    printf "bench-command: peak RSS less 4 MiB is %.2f x the report (goal at most 1.2)\n", (rss - 4096) * 1024 / bytes
  }' "$work/sidebyside.txt"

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
# The tree rows put `kxiscsi --json target /dev/sdX` and `kxiscsi status IQN` beside `kxiscsi
# devices IQN` on hosts of 1,000, 10,000 and 100,000 sessions (a quarter as many targets, each
# through 4 portals): a sysfs tree of those sessions (bench/kxbench_sysfs, on a tmpfs) bound over
# /sys, a /dev of the disk asked about, and a stand-in iscsiadm that prints the session report or
# the node records of the same sessions. They print the medians, each command's ratio to
# `devices` (goal at 10,000: at most 2) and the ratio of the largest size to the one before it
# (goal from 10,000 to 100,000: at most 15, linear growth being 10).
#
#   scripts/bench-command.sh [BUILD_DIR]      (default: $BUILD_DIR, else <repo>/build)
#
# KXBENCH_RUNS sets the runs of each command (default 300). KXBENCH_ROWS picks the rows (default
# "devices tree"), KXBENCH_SESSIONS the tree sizes (default "1000 10000 100000"),
# KXBENCH_TREE_RUNS and KXBENCH_TREE_WARMUP the runs of each tree command (default 5 and 1);
# KXBENCH_NO_BUILD=1 takes the build as it is. Needs root: the stand-in is bound over
# /sbin/iscsiadm, and a Red Hat /etc/os-release over the machine's (the plug-in refuses other
# systems), in a private mount namespace, so nothing outside this run sees either, nor the tree.
# Times with hyperfine when it is installed, else with a plain loop. Exit 77 when it cannot run
# here. It prints figures and asserts none: a slow machine is no failure.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD
build=$(cd "${1:-${BUILD_DIR:-$root/build}}" 2>/dev/null && pwd) || {
  echo "bench-command: no build directory ${1:-${BUILD_DIR:-$root/build}}" >&2
  exit 1
}
runs=${KXBENCH_RUNS:-300}
rows=" ${KXBENCH_ROWS:-devices tree} "
kx_prefix=bench-command
. scripts/lib.sh

if [ "${KX_IN_PRIVATE_NAMESPACE:-}" != 1 ]; then
  [ -e /sbin/iscsiadm ] || kx_skip "/sbin/iscsiadm is missing to bind the stand-in over (Debian package open-iscsi)"
  kx_can_unshare || kx_skip "$kx_why"
  if [ "${KXBENCH_NO_BUILD:-}" != 1 ]; then
    cmake --build "$build" --target kxiscsi KxISCSI kxbench_report kxbench_capture kxbench_sidebyside \
      kxbench_sysfs >/dev/null
  fi
fi
kx_in_private_namespace bash "$0" -- "$build"

# --- inside the namespace -------------------------------------------------------------------
work=$(mktemp -d /tmp/kxbench-command.XXXXXX)
# Nothing below may mount outside the namespace that kx_in_private_namespace made.
[ "$(readlink /proc/self/ns/mnt)" != "$(readlink /proc/1/ns/mnt)" ] ||
  { echo "bench-command: not in a mount namespace of its own" >&2; exit 1; }
# Binds the program $1 over /sbin/iscsiadm, the one bound before off first: a bind over the bind
# would pin the first stand-in's name, and the cleanup with it.
stand_in_bound=
stand_in() {
  stand_in_off
  mount --bind "$1" /sbin/iscsiadm
  stand_in_bound=1
}
stand_in_off() {
  if [ -n "$stand_in_bound" ]; then umount /sbin/iscsiadm; fi
  stand_in_bound=
}
# A tree is taken off /sys and /dev, then off its tmpfs (its stand-in with it), before anything is
# removed: the namespace would drop them at its end anyway, but rm would walk every entry first.
tree_bound=
tree=
tree_off() {
  if [ -n "$tree_bound" ]; then umount /dev /sys; fi
  tree_bound=
  if [ -n "$tree" ]; then
    stand_in_off
    umount "$tree" && rmdir "$tree"
  fi
  tree=
}
trap 'tree_off; rm -rf "$work"' EXIT
cp "$build/bin/kxbench_report" "$work/iscsiadm"
stand_in "$work/iscsiadm"
kx_bind_redhat_release "$work"

kxiscsi=$build/bin/kxiscsi
cpu=${KXBENCH_CPU:-$(($(nproc) - 1))}
if [ "${rows#* devices }" != "$rows" ]; then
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
  stand_in "$work/iscsiadm-cat"
  # Target 1250, reached through the 4 portals, one disk each (sessions 5001-5004).
  iqn=iqn.2026-12.bench.san:vol1250
  got=$("$kxiscsi" devices "$iqn" | tr '\n' ' ')
  [ "$got" = "/dev/sdgji /dev/sdgjj /dev/sdgjk /dev/sdgjl " ] ||
    { echo "bench-command: kxiscsi devices $iqn printed [$got], not its four disks" >&2; exit 1; }
  bytes=$(wc -c <"$sessions_report")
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
fi

# --- many sessions in sysfs: target and status beside devices -------------------------------
if [ "${rows#* tree }" != "$rows" ]; then
  tree_runs=${KXBENCH_TREE_RUNS:-5}
  tree_warmup=${KXBENCH_TREE_WARMUP:-1}
  : >"$work/tree-rows.txt"
  for sessions in ${KXBENCH_SESSIONS:-1000 10000 100000}; do
    targets=$((sessions / 4))
    mkdir "$work/tree"
    mount -t tmpfs -o mode=0755,nr_inodes=0 kxbench-tree "$work/tree"
    tree=$work/tree
    t0=$EPOCHREALTIME
    "$build/bin/kxbench_sysfs" "$tree" "$targets" 4
    KXBENCH_TARGETS=$targets KXBENCH_PORTALS=4 "$build/bin/kxbench_report" >"$tree/session-report.txt"
    KXBENCH_TARGETS=$targets KXBENCH_PORTALS=4 KXBENCH_REPORT=node "$build/bin/kxbench_report" \
      >"$tree/node-records.txt"
    t1=$EPOCHREALTIME
    # The middle target; the disk of its first session is the one asked about.
    target=$((targets / 2))
    iqn=iqn.2026-12.bench.san:vol$target
    # iscsiadm -m node -T IQN reads that target's records alone, as the real one does.
    awk -v name="node.name = $iqn" '/^# BEGIN RECORD/ { n = 0 } { block[++n] = $0 }
      /^# END RECORD/ { if (mine) for (i = 1; i <= n; ++i) print block[i]; mine = 0; n = 0 }
      $0 == name { mine = 1 }' "$tree/node-records.txt" >"$tree/node-records-one.txt"
    printf '#!/bin/sh\ncase " $* " in\n  *" -m session "*) exec cat %s ;;\n  *" -m node -T "*) exec cat %s ;;\n  *" -m node "*) exec cat %s ;;\nesac\nexit 1\n' \
      "$tree/session-report.txt" "$tree/node-records-one.txt" "$tree/node-records.txt" >"$tree/iscsiadm"
    chmod +x "$tree/iscsiadm"
    disk=$(ls "$tree/sys/class/iscsi_session/session$((target * 4 + 1))/device/target"*/*:1/block)
    IFS=: read -r major minor <"$tree/sys/class/block/$disk/dev"
    # A /dev of the few nodes that the commands and their tools open, and the disk.
    mkdir "$tree/dev"
    for node in null:1:3 zero:1:5 full:1:7 random:1:8 urandom:1:9 tty:5:0; do
      IFS=: read -r name a b <<<"$node"
      mknod -m 0666 "$tree/dev/$name" c "$a" "$b"
    done
    ln -s /proc/self/fd "$tree/dev/fd"
    mknod -m 0660 "$tree/dev/$disk" b "$major" "$minor"
    stand_in "$tree/iscsiadm"
    mount --bind "$tree/sys" /sys
    tree_bound=1
    mount --bind "$tree/dev" /dev
    printf 'bench-command: tree of %d sessions (%d targets, 4 portals each) made in %.1f s, %s of tmpfs\n' \
      "$sessions" "$targets" "$(awk -v a="$t0" -v b="$t1" 'BEGIN { print b - a }')" \
      "$(df -h --output=used "$tree" | tail -1 | tr -d ' ')"

    # Each command once, its answer checked, before any is timed.
    got=$("$kxiscsi" devices "$iqn" | wc -l)
    [ "$got" = 4 ] || { echo "bench-command: kxiscsi devices $iqn printed $got disks, not 4" >&2; exit 1; }
    got=$("$kxiscsi" --json target "/dev/$disk" | tr -d ' \n')
    case $got in
      *'"iqn":"'"$iqn"'"'*) ;;
      *) echo "bench-command: kxiscsi --json target /dev/$disk printed [$got]" >&2; exit 1 ;;
    esac
    case $got in
      *'"portal":"10.0.0.1","portals":["10.0.0.1:3260"]'*) ;;
      *) echo "bench-command: kxiscsi --json target /dev/$disk printed [$got]" >&2; exit 1 ;;
    esac
    got=$("$kxiscsi" status "$iqn" | grep -cE "^  [0-9]+  $iqn  ")
    [ "$got" = 4 ] || { echo "bench-command: kxiscsi status $iqn showed $got sessions, not 4" >&2; exit 1; }

    "$build/bin/kxbench_sidebyside" --cpu "$cpu" --runs "$tree_runs" --warmup "$tree_warmup" \
      -- devices "$kxiscsi" devices "$iqn" \
      -- target "$kxiscsi" --json target "/dev/$disk" \
      -- status "$kxiscsi" status "$iqn" >"$work/sidebyside.txt"
    awk -v n="$sessions" '
      { for (i = 2; i <= NF; ++i) { split($i, kv, "="); v[$1, kv[1]] = kv[2] } }
      END {
        print n, v["devices", "median_ms"], v["target", "median_ms"], v["status", "median_ms"],
          v["devices", "max_maxrss_kib"], v["target", "max_maxrss_kib"], v["status", "max_maxrss_kib"]
      }' "$work/sidebyside.txt" >>"$work/tree-rows.txt"
    tail -1 "$work/tree-rows.txt" | awk -v runs="$tree_runs" '{
      printf "bench-command: %d sessions, medians of %d runs: devices %.1f ms, target %.1f ms (%.2fx devices), status %.1f ms (%.2fx devices)\n",
        $1, runs, $2, $3, $3 / $2, $4, $4 / $2
      printf "bench-command: %d sessions, peak RSS: devices %d KiB, target %d KiB, status %d KiB\n", $1, $5, $6, $7
    }'
    tree_off
  done
  awk '
    NR > 1 {
      printf "bench-command: from %d to %d sessions (%.0fx): target %.1fx, status %.1fx, devices %.1fx\n",
        n, $1, $1 / n, $3 / t, $4 / s, $2 / d
    }
    { n = $1; d = $2; t = $3; s = $4 }' "$work/tree-rows.txt"
  echo "bench-command: goals: target and status at 10000 sessions at most 2x devices; from 10000 to 100000 sessions at most 15x"
fi

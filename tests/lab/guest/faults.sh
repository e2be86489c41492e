# Storage faults, sourced by scenarios.sh: two-portal multipath volumes whose portals are cut with
# tc on lo (and whose target is killed), with NOP-Outs on and short timeouts so that a dead path
# is seen in seconds. A portal cut under steady O_DIRECT I/O, detaches with one path dead and with
# the target gone, a map that queues with a writer holding it, an attach with one portal dead
# and again once it is back, attaches that fail: each on a target of its own, every check made
# against sysfs, device-mapper, the wwids file and iscsiadm's records. Only kxiscsi is judged
# here; the bench group (bench.sh) runs the same faults beside os-brick and times both.

# The faults' own tgtd: a control port and an iSCSI port of its own, listening on every IPv4
# address of lo, so that 127.0.0.1 and 127.0.0.2 are two portals of one target, and so that
# killing it (the target gone) leaves the main tgtd's targets alone.
FAULT_CONTROL=2
FAULT_PORT=3262
FAULT_A=127.0.0.1
FAULT_B=127.0.0.2
FAULT_TGTD_PID=""
FAULT_IQN=iqn.2026-01.lab.kxiscsi:fault
# The cases, a target each: TID NAME PRODUCT (the product chooses the multipath.conf section).
# The bench group's (bench.sh) follow, one a fault, for kxiscsi and os-brick in turn.
FAULT_CASES="1:io:$LAB_PRODUCT 2:deadpath:$LAB_PRODUCT 3:gone:$LAB_PRODUCT 4:queue:$LAB_QUEUE_PRODUCT
5:onedead:$LAB_PRODUCT 6:fails:$LAB_PRODUCT 7:bdead:$LAB_PRODUCT 8:bgone:$LAB_PRODUCT 9:bone:$LAB_PRODUCT
10:bfail:$LAB_PRODUCT"
# Every kxiscsi run of a fault is bounded: a logon to a dead portal takes its login timeout.
FAULT_KX_TIMEOUT=150
FAULT_FIGURES=""

fault_iqn() { echo "$FAULT_IQN-$1"; }
fault_tgt() { timeout -k 5 30 tgtadm -C $FAULT_CONTROL --lld iscsi "$@"; }

start_fault_tgtd() {
  rm -f "$STATE/tgtd-fault.pid"
  setsid tgtd -f -C $FAULT_CONTROL --pid-file "$STATE/tgtd-fault.pid" --iscsi portal=0.0.0.0:$FAULT_PORT \
    >>"$STATE/tgtd-fault.log" 2>&1 &
  FAULT_TGTD_PID=$!
  wait_until 60 sh -c "timeout 5 tgtadm -C $FAULT_CONTROL --lld iscsi --mode sys --op show >/dev/null 2>&1"
}

# kill_fault_tgtd: the target gone at once, as a crashed array is (tgtd ignores SIGTERM anyway).
kill_fault_tgtd() {
  [ -n "$FAULT_TGTD_PID" ] || return 0
  kill -9 "$FAULT_TGTD_PID" 2>/dev/null
  wait_until 10 ended "$FAULT_TGTD_PID"
  wait "$FAULT_TGTD_PID" 2>/dev/null
  FAULT_TGTD_PID=""
}

# fault_target NAME: the case's target on the faults' tgtd (made once per tgtd), one 16 MiB LUN
# named by the case's product.
fault_target() {
  local c tid="" product=""
  for c in $FAULT_CASES; do
    [ "${c#*:}" = "$1:${c##*:}" ] && { tid=${c%%:*}; product=${c##*:}; }
  done
  [ -n "$tid" ] || return 1
  fault_tgt --mode target --op show 2>/dev/null | grep -q "^Target $tid: " && return 0
  truncate -s 16M "$STATE/fault-$1.img" &&
    fault_tgt --op new --mode target --tid "$tid" -T "$(fault_iqn "$1")" &&
    fault_tgt --op new --mode logicalunit --tid "$tid" --lun 1 -b "$STATE/fault-$1.img" &&
    fault_tgt --op update --mode logicalunit --tid "$tid" --lun 1 \
      --params vendor_id=$LAB_VENDOR,product_id="$product" &&
    fault_tgt --op bind --mode target --tid "$tid" -I ALL
}

# fault_records IQN [PORTAL...]: the target's node records at the portals (default both), made
# as an administrator would with iscsiadm, with iscsid.conf's settings of the group.
fault_records() {
  local iqn=$1 p
  shift
  [ "$#" -gt 0 ] || set -- $FAULT_A $FAULT_B
  for p in "$@"; do
    [ "$(node_count "$iqn" "$p")" = 1 ] ||
      timeout -k 5 30 iscsiadm -m node -o new -T "$iqn" -p "$p:$FAULT_PORT" >/dev/null 2>&1 || return 1
  done
}

forget_records() {
  timeout -k 5 30 iscsiadm -m node -T "$1" -o delete >/dev/null 2>&1
  return 0
}

# cut_portal [ADDRESS]: every packet to and from the faults' port at ADDRESS dropped (every
# address without one), as a dead link or switch port does; restore_portals takes it away.
cut_portal() {
  local dst=() src=()
  if [ -n "${1:-}" ]; then dst=(match ip dst "$1/32") src=(match ip src "$1/32"); fi
  timeout -k 5 10 tc qdisc show dev lo 2>/dev/null | grep -q '^qdisc prio 1: root' ||
    timeout -k 5 10 tc qdisc add dev lo root handle 1: prio || return 1
  timeout -k 5 10 tc filter add dev lo parent 1: protocol ip prio 1 u32 "${dst[@]}" \
    match ip dport $FAULT_PORT 0xffff action drop &&
    timeout -k 5 10 tc filter add dev lo parent 1: protocol ip prio 1 u32 "${src[@]}" \
      match ip sport $FAULT_PORT 0xffff action drop
}
restore_portals() {
  timeout -k 5 10 tc qdisc del dev lo root >/dev/null 2>&1
  return 0
}

# The session of IQN through ADDRESS (sysfs), and its disk: "SID DISK", empty where there is none.
path_at() {
  local s n c addr b
  for s in /sys/class/iscsi_session/session*; do
    [ "$(cat "$s/targetname" 2>/dev/null)" = "$1" ] || continue
    n=${s##*session}
    addr=""
    for c in /sys/class/iscsi_connection/connection"$n":*; do
      [ -e "$c/persistent_address" ] && addr=$(cat "$c/persistent_address") && break
    done
    [ "$addr" = "$2" ] || continue
    for b in "$s"/device/target*/*/block/*; do
      [ -e "$b" ] && { echo "$n ${b##*/}"; return 0; }
    done
    echo "$n"
    return 0
  done
}
session_state() { cat "/sys/class/iscsi_session/session$1/state" 2>/dev/null; }
disk_state() { cat "/sys/class/block/$1/device/state" 2>/dev/null; }
session_down() { local s; s=$(session_state "$1"); [ -n "$s" ] && [ "$s" != LOGGED_IN ]; }
session_up() { [ "$(session_state "$1")" = LOGGED_IN ]; }
disk_offline() { [ "$(disk_state "$1")" = transport-offline ]; }

# map_name_over DISK...: the dm name of the map over exactly these disks.
map_name_over() {
  local dm
  dm=$(map_over "$@") || return 1
  cat "/sys/class/block/$dm/dm/name"
}

wwid_of() { timeout -k 5 10 multipathd show paths raw format "%d %w" 2>/dev/null | awk -v d="$1" '$1 == d { print $2 }'; }
in_wwids() { grep -qF "/$1/" /etc/multipath/wwids 2>/dev/null; }

# health IQN: one `kxiscsi --json health IQN`; leaves H_RC, H_VERDICT, H_ACTIVE (active paths of
# its first map, or of the volume where it has none) and H_WHY.
health() {
  local out=$STATE/health.json
  timeout -k 5 60 kxiscsi --json health "$1" >"$out" 2>"$STATE/health.err"
  H_RC=$?
  H_VERDICT=$(jq -r '.volumes[0].verdict // "none"' "$out" 2>/dev/null)
  H_ACTIVE=$(jq -r '.volumes[0] | if (.maps | length) > 0 then .maps[0].active_paths else ([.paths[] | select(.active)] | length) end' "$out" 2>/dev/null)
  H_WHY=$(jq -r '.volumes[0].why // ""' "$out" 2>/dev/null)
}
health_is() { health "$1"; [ "$H_RC" = "$2" ] && [ "$H_VERDICT" = "$3" ]; }

# expect_health NAME IQN EXIT VERDICT [SECONDS]: `kxiscsi health IQN` exits EXIT with the volume's
# verdict VERDICT (JSON) and its first line the monitoring status; within SECONDS where the state
# is still settling (a path's checker runs every few seconds).
expect_health() {
  local name=$1 iqn=$2 rc=$3 verdict=$4 secs=${5:-0} t0=$SECONDS status
  case $rc in 0) status=OK ;; 1) status=WARNING ;; 2) status=CRITICAL ;; *) status=UNKNOWN ;; esac
  if ! kx_has health; then
    skip "$name" "kxiscsi has no health command yet"
    return
  fi
  wait_until "$secs" health_is "$iqn" "$rc" "$verdict"
  local took=$((SECONDS - t0))
  KX_TIMEOUT=60 kx "The volume's health, as a monitoring system asks for it." health "$iqn"
  local first
  first=$(head -n 1 "$KX_OUT")
  if [ "$H_RC" = "$rc" ] && [ "$H_VERDICT" = "$verdict" ] && [ "$KX_RC" = "$rc" ] && [[ $first == "ISCSI $status - "* ]]; then
    pass "$name" "exit $rc, $verdict${H_WHY:+ ($H_WHY)} after ${took}s: $first"
  else
    fail "$name" "expected exit $rc and $verdict; --json: exit $H_RC, $H_VERDICT ($H_WHY); text: exit $KX_RC, '$first'"
  fi
  # The same state as node_exporter's textfile collector would read it.
  expect_promtool "$name-prom" "The health of $iqn ($verdict)"
}

# act WHY FUNCTION ARGS...: a step of the lab's own written as a function (shell runs programs
# only), shown like shell; each command in it is bounded itself.
act() {
  local why=$1
  shift
  say ""
  say "   # $why"
  say "   \$ $*"
  mark "act $*"
  local rc
  # In this shell, not a subshell of its own: what it sets stays set.
  "$@" >"$STATE/act.out" 2>&1
  rc=$?
  sed 's/^/     /' "$STATE/act.out" >>"$TRANSCRIPT"
  [ "$rc" = 0 ] || say "     (exit status $rc)"
  return $rc
}

# fault_kx WHY ARGS...: kx, bounded for a fault, timed: leaves KX_SECS.
fault_kx() {
  local t0=$EPOCHREALTIME
  KX_TIMEOUT=$FAULT_KX_TIMEOUT kx "$@"
  KX_SECS=$(awk -v a="$t0" -v b="$EPOCHREALTIME" 'BEGIN { printf "%.1f", b - a }')
}

# figure NAME SECONDS: one measured time, for the summary and out/faults/figures.
figure() {
  FAULT_FIGURES+="$1=$2 "
  mkdir -p "$OUT/faults"
  echo "$1=$2" >>"$OUT/faults/figures"
}

# fault_left IQN BEFORE [RECORDS]: nothing of the target is left (leftovers as before, no session,
# no node record but the RECORDS that were there before); "" when clean, else what is left.
fault_left() {
  local now left=""
  now=$(leftovers)
  [ "$now" = "$2" ] || left+="$(comm -13 <(echo "$2") <(echo "$now") | tr '\n' ' ')"
  [ "$(node_count "$1")" = "${3:-0}" ] || left+="$(node_count "$1") node record(s), ${3:-0} there before; "
  [ "$(sysfs_session_count "$1")" = 0 ] || left+="$(sysfs_session_count "$1") session(s); "
  echo "$left"
}
fault_clean() { [ -z "$(fault_left "$@")" ]; }
expect_clean() {
  local left
  wait_until 20 fault_clean "$2" "$3"
  left=$(fault_left "$2" "$3")
  if [ -z "$left" ]; then pass "$1" "no session, disk, map or node record of $2 is left"
  else fail "$1" "left over: $left"; fi
}

# attach_both NAME: records at both portals, an attach through both, the map over the two
# paths; leaves F_IQN, F_A/F_B ("SID DISK" through each portal), F_MAP, F_DEV. False (a check
# failed) when the volume is not whole.
attach_both() {
  F_IQN=$(fault_iqn "$1") F_A="" F_B="" F_MAP="" F_DEV=""
  fault_target "$1" && fault_records "$F_IQN" ||
    { fail "$1-setup" "the target or its records could not be made"; return 1; }
  fault_kx "Attach the volume through both portals." attach $FAULT_A:$FAULT_PORT "$F_IQN" --all-portals
  F_A=$(path_at "$F_IQN" $FAULT_A) F_B=$(path_at "$F_IQN" $FAULT_B)
  F_MAP=$(map_name_over "${F_A#* }" "${F_B#* }")
  F_DEV=$(printed_devices | head -n 1)
  if [ "$KX_RC" = 0 ] && [ -n "$F_MAP" ] && [ "$F_DEV" = /dev/mapper/$F_MAP ]; then
    pass "$1-attached" "map $F_MAP over ${F_A#* } ($FAULT_A) and ${F_B#* } ($FAULT_B) in ${KX_SECS}s"
  else
    fail "$1-attached" "exit $KX_RC, printed '$F_DEV', paths '$F_A' '$F_B', map '$F_MAP': $(head -c 300 "$KX_ERR")"
    return 1
  fi
}

# --- the group ------------------------------------------------------------------------------

# faults_setup: the stack with multipathd, tc, the faults' tgtd, and iscsid.conf with NOP-Outs
# every 5 s, a 10 s timeout, short recovery and logon bounds, for the records made from now on.
faults_setup() {
  [ -n "$STACK_WAY" ] || stack_setup || return 1
  if [ "$STACK_WAY" != udev ]; then
    skip faults "the faults need multipathd and udev (the lab runs $STACK_WAY here)"
    return 1
  fi
  if ! command -v tc >/dev/null || ! timeout -k 5 30 modprobe -a sch_prio cls_u32 act_gact; then
    skip faults "no tc, or the kernel lacks sch_prio, cls_u32 and act_gact: no portal can be cut"
    return 1
  fi
  restore_portals
  start_fault_tgtd || { fail faults-tgtd "the faults' tgtd did not answer: $(tail -n 2 "$STATE/tgtd-fault.log" | tr '\n' ' ')"; return 1; }
  [ -e /etc/iscsi/iscsid.conf.lab ] || cp -p /etc/iscsi/iscsid.conf /etc/iscsi/iscsid.conf.lab
  local key value pattern
  while read -r key value; do
    pattern="^#* *$(sed 's/[].[]/\\&/g' <<<"$key") = "
    if grep -q "$pattern" /etc/iscsi/iscsid.conf; then
      sed -i "s/$pattern.*/$key = $value/" /etc/iscsi/iscsid.conf
    else
      echo "$key = $value" >>/etc/iscsi/iscsid.conf
    fi
  done <<'EOF'
node.conn[0].timeo.noop_out_interval 5
node.conn[0].timeo.noop_out_timeout 10
node.session.timeo.replacement_timeout 20
node.conn[0].timeo.login_timeout 5
node.session.initial_login_retry_max 1
node.startup manual
EOF
  pass faults-setup "tgtd on 0.0.0.0:$FAULT_PORT (portals $FAULT_A and $FAULT_B); records get NOP-Outs 5 s/10 s, replacement_timeout 20 s, login_timeout 5 s, one logon attempt"
}

faults_teardown() {
  restore_portals
  local c
  for c in $FAULT_CASES; do
    c=${c#*:}
    c=${c%%:*}
    timeout -k 5 90 iscsiadm -m node -T "$(fault_iqn "$c")" --logout >/dev/null 2>&1
    forget_records "$(fault_iqn "$c")"
  done
  kill_fault_tgtd
  [ -e /etc/iscsi/iscsid.conf.lab ] && mv -f /etc/iscsi/iscsid.conf.lab /etc/iscsi/iscsid.conf
  return 0
}

# A portal cut under steady O_DIRECT writes: they stall, go on over the other path with no error,
# the data read back is what was written; health says degraded, and healthy once the path is back.
fault_cut_under_io() {
  scenario "A portal cut under I/O" \
    "O_DIRECT writes to the map while $FAULT_B is cut and restored: no error, data intact, health degraded then healthy."
  local before
  before=$(leftovers)
  attach_both io || return
  local pattern=$STATE/fault-pattern dir=$STATE/fault-io
  rm -rf "$dir" && mkdir -p "$dir"
  timeout -k 5 30 dd if=/dev/urandom of="$pattern" bs=64k count=64 status=none
  shell "The pattern written to the map whole, with O_DIRECT." \
    dd if="$pattern" of="$F_DEV" bs=64k oflag=direct conv=notrunc,fsync status=none
  # The writer: block after block of the pattern, each an O_DIRECT write, each timed.
  setsid bash -c '
    i=0
    while [ ! -e "$1/stop" ]; do
      b=$((i % 64)) t0=$EPOCHREALTIME
      dd if="$2" of="$3" bs=64k count=1 skip=$b seek=$b oflag=direct conv=notrunc status=none 2>>"$1/errors" ||
        echo "write $i (block $b) failed" >>"$1/errors"
      echo "$t0 $EPOCHREALTIME" >>"$1/times"
      i=$((i + 1))
    done' writer "$dir" "$pattern" "$F_DEV" &
  local writer=$!
  wait_until 30 test -s "$dir/times"
  local sid_b=${F_B%% *} t0=$SECONDS
  act "Cut $FAULT_B: every packet to and from port $FAULT_PORT there dropped." cut_portal $FAULT_B
  if wait_until 60 session_down "$sid_b"; then
    pass io-path-down "session $sid_b through $FAULT_B is $(session_state "$sid_b") $((SECONDS - t0))s after the cut"
    figure cut_to_session_down_s $((SECONDS - t0))
  else
    fail io-path-down "session $sid_b through $FAULT_B still $(session_state "$sid_b") 60 s after the cut"
  fi
  expect_health io-health-degraded "$F_IQN" 1 degraded 60
  # The writes go on over the other path.
  local n
  n=$(wc -l <"$dir/times")
  wait_until 60 sh -c '[ "$(wc -l <"$1")" -gt "$2" ]' _ "$dir/times" $((n + 5))
  t0=$SECONDS
  act "Restore $FAULT_B." restore_portals
  if wait_until 120 session_up "$sid_b"; then
    pass io-path-back "session $sid_b LOGGED_IN again $((SECONDS - t0))s after the portal came back"
    figure restore_to_session_up_s $((SECONDS - t0))
  else
    fail io-path-back "session $sid_b still $(session_state "$sid_b") 120 s after the portal came back"
  fi
  expect_health io-health-healthy "$F_IQN" 0 healthy 90
  touch "$dir/stop"
  wait_until 60 ended "$writer" || kill -9 -- -"$writer" 2>/dev/null
  wait "$writer" 2>/dev/null
  local writes stall
  writes=$(wc -l <"$dir/times")
  stall=$(awk '{ d = $2 - $1; if (d > m) m = d } END { printf "%.1f", m }' "$dir/times")
  figure io_longest_write_s "$stall"
  if [ ! -s "$dir/errors" ]; then
    pass io-no-error "$writes O_DIRECT writes, none failed; the longest took ${stall}s (the stall until the other path took over)"
  else
    fail io-no-error "$(head -n 3 "$dir/errors" | tr '\n' ' ')"
  fi
  timeout -k 5 60 dd if="$F_DEV" of="$dir/readback" bs=64k count=64 iflag=direct status=none
  if cmp -s "$pattern" "$dir/readback"; then
    pass io-data-intact "the 4 MiB read back with O_DIRECT are the pattern written"
  else
    fail io-data-intact "the data read back differs from the pattern: $(cmp "$pattern" "$dir/readback" 2>&1 | head -n 1)"
  fi
  fault_kx "Detach, deleting the records." detach $FAULT_A:$FAULT_PORT "$F_IQN" --all-portals --delete
  expect_eq io-detach "exit status" "$KX_RC" 0
  expect_clean io-clean "$F_IQN" "$before"
}

# A detach with one path dead (its session failed, its disk transport-offline): no --force, no
# refusal, and nothing left.
fault_dead_path() {
  scenario "Detach with one path dead" \
    "$FAULT_B cut until its session fails and its disk goes offline; a plain detach leaves nothing."
  local before
  before=$(leftovers)
  attach_both deadpath || return
  local sid_b=${F_B%% *} disk_b=${F_B#* } t0=$SECONDS
  act "Cut $FAULT_B." cut_portal $FAULT_B
  wait_until 60 session_down "$sid_b"
  # Under a map, multipathd's fast_io_fail_tmo ends the session's recovery in seconds: its disk
  # goes from blocked to transport-offline.
  wait_until 60 disk_offline "$disk_b"
  local state="session $sid_b $(session_state "$sid_b"), /dev/$disk_b $(disk_state "$disk_b")"
  if session_down "$sid_b" && disk_offline "$disk_b"; then
    pass deadpath-down "$state $((SECONDS - t0))s after the cut"
  else
    fail deadpath-down "$state 120 s after the cut"
  fi
  expect_health deadpath-health "$F_IQN" 1 degraded 30
  fault_kx "Detach without --force, deleting the records." detach $FAULT_A:$FAULT_PORT "$F_IQN" --all-portals --delete
  figure detach_dead_path_s "$KX_SECS"
  if [ "$KX_RC" = 0 ]; then pass deadpath-detach "exit 0 in ${KX_SECS}s"
  else fail deadpath-detach "exit $KX_RC: $(head -c 400 "$KX_ERR")"; fi
  expect_clean deadpath-clean "$F_IQN" "$before"
  restore_portals
}

# The target gone: both portals cut and its tgtd killed. health says failed; a plain detach
# leaves nothing.
fault_target_gone() {
  scenario "Detach with the target gone" \
    "Both portals cut and the target's tgtd killed: health says failed, and a plain detach leaves nothing."
  local before
  before=$(leftovers)
  attach_both gone || return
  local sid_a=${F_A%% *} sid_b=${F_B%% *} t0=$SECONDS
  act "Cut both portals." cut_portal
  act "Kill the target's tgtd." kill_fault_tgtd
  wait_until 60 session_down "$sid_a"
  wait_until 30 session_down "$sid_b"
  if session_down "$sid_a" && session_down "$sid_b"; then
    pass gone-down "sessions $sid_a and $sid_b are $(session_state "$sid_a") and $(session_state "$sid_b") $((SECONDS - t0))s after"
  else
    fail gone-down "sessions $sid_a $(session_state "$sid_a"), $sid_b $(session_state "$sid_b") after 90 s"
  fi
  expect_health gone-health "$F_IQN" 2 failed 60
  fault_kx "Detach without --force, deleting the records." detach $FAULT_A:$FAULT_PORT "$F_IQN" --all-portals --delete
  figure detach_target_gone_s "$KX_SECS"
  if [ "$KX_RC" = 0 ]; then pass gone-detach "exit 0 in ${KX_SECS}s"
  else fail gone-detach "exit $KX_RC: $(head -c 400 "$KX_ERR")"; fi
  expect_clean gone-clean "$F_IQN" "$before"
  restore_portals
  start_fault_tgtd || fail gone-tgtd-again "the faults' tgtd did not come back"
}

# A map that queues when no path is left (no_path_retry queue), the target gone, a writer on it:
# a plain detach is refused, naming the writer, and changes nothing; once the writer is killed a
# plain detach is still refused (the map would lose what it queued); --force leaves nothing.
fault_queueing() {
  scenario "A queueing map with its target gone" \
    "no_path_retry queue, a writer holding the map, the target gone: refused naming the writer; --force cleans."
  local before
  before=$(leftovers)
  attach_both queue || return
  if timeout -k 5 10 dmsetup table "$F_MAP" 2>/dev/null | grep -q queue_if_no_path; then
    pass queue-table "map $F_MAP queues without a path (multipath.conf's section for product $LAB_QUEUE_PRODUCT)"
  else
    fail queue-table "map $F_MAP does not queue: $(timeout 10 dmsetup table "$F_MAP" 2>&1)"
  fi
  local pidfile=$STATE/fault-writer.pid
  rm -f "$pidfile"
  setsid sh -c 'echo $$ >"$1"; while :; do dd if=/dev/zero of="$2" bs=4k count=1 seek=512 oflag=direct conv=notrunc status=none; sleep 0.2; done' \
    writer "$pidfile" "$F_DEV" 1<>"$F_DEV" &
  local started=$! writer dm
  wait_until 30 test -s "$pidfile"
  writer=$(cat "$pidfile" 2>/dev/null)
  dm=$(readlink -f "$F_DEV")
  local sid_a=${F_A%% *} sid_b=${F_B%% *}
  act "Cut both portals." cut_portal
  act "Kill the target's tgtd." kill_fault_tgtd
  wait_until 60 session_down "$sid_a"
  wait_until 30 session_down "$sid_b"
  expect_health queue-health "$F_IQN" 2 failed 60
  if [[ $H_WHY == *"map $F_MAP queues what is written"* ]]; then
    pass queue-health-queues "health says so: $H_WHY"
  else
    fail queue-health-queues "health does not say that $F_MAP queues: $H_WHY"
  fi
  # What device-mapper says of the map with its target gone, kept for the unit tests.
  mkdir -p "$OUT/captures"
  timeout -k 5 10 dmsetup status --target multipath >"$OUT/captures/faults-queue-gone-dmsetup-status.txt" 2>&1
  timeout -k 5 10 dmsetup table --target multipath >"$OUT/captures/faults-queue-gone-dmsetup-table.txt" 2>&1
  local sessions records
  sessions=$(sysfs_session_count "$F_IQN") records=$(node_count "$F_IQN")
  fault_kx "Detach while the writer holds the map: refused, naming it." detach $FAULT_A:$FAULT_PORT "$F_IQN" --all-portals --delete
  if [ "$KX_RC" = 1 ] && grep -qE "pid ($writer \(sh\)|[0-9]+ \(dd\)) holds $F_DEV|pid $writer \(sh\) holds" "$KX_ERR"; then
    pass queue-refused-writer "exit 1: $(grep -E 'pid [0-9]+' "$KX_ERR" | head -n 1)"
  else
    fail queue-refused-writer "exit $KX_RC: $(head -c 400 "$KX_ERR")"
  fi
  queue_unchanged() {
    if [ "$(sysfs_session_count "$F_IQN")" = "$sessions" ] && map_dm "$F_MAP" >/dev/null &&
      [ "$(node_count "$F_IQN")" = "$records" ]; then
      pass "$1" "the $sessions sessions, map $F_MAP and the $records records are still there"
    else
      fail "$1" "$(sysfs_session_count "$F_IQN") sessions, map $(map_dm "$F_MAP" || echo gone), $(node_count "$F_IQN") records"
    fi
  }
  queue_unchanged queue-refused-untouched
  shell "Kill the writer's process group." kill -9 -- -"$writer"
  # A dd blocked in the queue cannot end before its write does: only the shell goes.
  wait_until 10 ended "$writer"
  fault_kx "Detach again without --force: the map would lose what it queued." \
    detach $FAULT_A:$FAULT_PORT "$F_IQN" --all-portals --delete
  if [ "$KX_RC" = 1 ] && grep -qE "queues what is written|holds $F_DEV open|\(dd\) holds" "$KX_ERR"; then
    pass queue-refused "exit 1: $(grep -E 'queues|holds' "$KX_ERR" | head -n 1)"
  else
    fail queue-refused "exit $KX_RC: $(head -c 400 "$KX_ERR")"
  fi
  queue_unchanged queue-refused-again-untouched
  fault_kx "Detach with --force: queueing off first, then everything goes." \
    detach $FAULT_A:$FAULT_PORT "$F_IQN" --all-portals --delete --force
  figure detach_queueing_force_s "$KX_SECS"
  if [ "$KX_RC" = 0 ]; then pass queue-force "exit 0 in ${KX_SECS}s: $(grep -h 'queueing' "$KX_ERR" | head -n 1)"
  else fail queue-force "exit $KX_RC: $(head -c 600 "$KX_ERR")"; fi
  wait_until 30 ended "$started"
  wait "$started" 2>/dev/null
  expect_clean queue-clean "$F_IQN" "$before"
  check queue-writer-gone "nothing holds $dm any more" nobody_holds "$dm"
  restore_portals
  start_fault_tgtd || fail queue-tgtd-again "the faults' tgtd did not come back"
}

# An attach through both portals with one of them dead: it goes on with one path, which becomes
# a map of one path under find_multipaths (its WWID added); once the portal is back, the same
# attach logs on through it and the path joins the map.
fault_one_dead() {
  scenario "Attach with one portal dead" \
    "$FAULT_B cut: the attach goes on with one path, a map over it; the portal back, attach again: two paths."
  if ! kx_option attach --min-paths; then
    skip onedead "kxiscsi attach has no --min-paths yet"
    return
  fi
  local before iqn
  before=$(leftovers)
  iqn=$(fault_iqn onedead)
  fault_target onedead && fault_records "$iqn" || { fail onedead-setup "the target or its records could not be made"; return; }
  act "Cut $FAULT_B." cut_portal $FAULT_B
  fault_kx "Attach through both portals: one logon fails (the log, with what multipath said, to a file)." \
    -vv --log-file "$RUNS/onedead-attach.log" attach $FAULT_A:$FAULT_PORT "$iqn" --all-portals
  figure attach_one_portal_dead_s "$KX_SECS"
  local a map dev wwid
  a=$(path_at "$iqn" $FAULT_A)
  map=$(map_name_over "${a#* }")
  dev=$(printed_devices | head -n 1)
  if [ "$KX_RC" = 0 ] && [ -n "$map" ] && [ "$dev" = "/dev/mapper/$map" ]; then
    pass onedead-attach "exit 0 in ${KX_SECS}s, $dev over ${a#* } alone"
  else
    fail onedead-attach "exit $KX_RC, printed '$dev', path '$a', map '$map': $(head -c 400 "$KX_ERR")"
  fi
  if grep -q "note: .*$FAULT_B:$FAULT_PORT" "$KX_ERR"; then
    pass onedead-note "$(grep "note: .*$FAULT_B:$FAULT_PORT" "$KX_ERR" | head -n 1)"
  else
    fail onedead-note "no note names $FAULT_B:$FAULT_PORT: $(head -c 400 "$KX_ERR")"
  fi
  wwid=$(wwid_of "${a#* }")
  check onedead-wwid "WWID $wwid is in /etc/multipath/wwids" in_wwids "$wwid"
  act "Restore $FAULT_B." restore_portals
  fault_kx "Attach again: the logon through the portal that came back." attach $FAULT_A:$FAULT_PORT "$iqn" --all-portals
  figure attach_portal_back_s "$KX_SECS"
  local b
  b=$(path_at "$iqn" $FAULT_B)
  if [ "$KX_RC" = 0 ] && [ "$(map_name_over "${a#* }" "${b#* }")" = "$map" ]; then
    pass onedead-joined "exit 0 in ${KX_SECS}s: ${b#* } through $FAULT_B joined $map"
  else
    fail onedead-joined "exit $KX_RC, path '$b', maps: $(map_name_over "${a#* }" "${b#* }" || echo none): $(head -c 300 "$KX_ERR")"
  fi
  expect_health onedead-health "$iqn" 0 healthy 60
  expect_eq onedead-active "active paths of $map" "$H_ACTIVE" 2
  # What multipath says when it writes a WWID and when the WWID is there already, kept for the
  # unit tests; the file ends as it was.
  mkdir -p "$OUT/captures"
  local c=$OUT/captures/faults-multipath
  timeout -k 5 30 multipath -v3 -w "/dev/${a#* }" >"$c-w.out" 2>"$c-w.err"
  timeout -k 5 30 multipath -v3 -a "/dev/${a#* }" >"$c-a-wrote.out" 2>"$c-a-wrote.err"
  timeout -k 5 30 multipath -v3 -a "/dev/${a#* }" >"$c-a-there.out" 2>"$c-a-there.err"
  fault_kx "Detach, deleting the records." detach $FAULT_A:$FAULT_PORT "$iqn" --all-portals --delete
  expect_eq onedead-detach "exit status" "$KX_RC" 0
  expect_clean onedead-clean "$iqn" "$before"
  # multipath's own flush of a map leaves its WWID too: the next attach maps its first path.
  check onedead-wwid-kept "the detach leaves WWID $wwid in the wwids file, as multipath -f does" in_wwids "$wwid"
}

# Attaches that fail leave nothing they made: with --min-paths 2 and one portal dead (the record
# its discovery made goes again, the one there before stays), and with every portal dead.
fault_attach_fails() {
  scenario "Attaches that fail" \
    "--min-paths 2 with $FAULT_B dead, then every portal dead: no session is left, and no record the attach made."
  if ! kx_option attach --min-paths; then
    skip fails "kxiscsi attach has no --min-paths yet"
    return
  fi
  local iqn before
  iqn=$(fault_iqn fails)
  fault_target fails || { fail fails-setup "the target could not be made"; return; }
  forget_records "$iqn"
  fault_records "$iqn" $FAULT_B || { fail fails-setup "no record at $FAULT_B"; return; }
  before=$(leftovers)
  shell "Only $FAULT_B has a record of the target; the attach discovers $FAULT_A." iscsiadm -m node -T "$iqn"
  act "Cut $FAULT_B." cut_portal $FAULT_B
  fault_kx "Attach with --min-paths 2: one path comes up, two are needed." \
    attach $FAULT_A:$FAULT_PORT "$iqn" --all-portals --min-paths 2
  figure attach_min_paths_fails_s "$KX_SECS"
  if [ "$KX_RC" = 1 ] && grep -q "1 of 2 paths came up, 2 needed" "$KX_ERR"; then
    pass fails-min-paths "exit 1 in ${KX_SECS}s: $(grep -m1 'paths came up' "$KX_ERR")"
  else
    fail fails-min-paths "exit $KX_RC: $(head -c 400 "$KX_ERR")"
  fi
  wait_until 30 sessions_of "$iqn" -eq 0
  expect_eq fails-min-paths-sessions "sessions of the target" "$(sysfs_session_count "$iqn")" 0
  expect_eq fails-min-paths-records "records at $FAULT_A (made by the attach) and at $FAULT_B (there before)" \
    "$(node_count "$iqn" $FAULT_A) $(node_count "$iqn" $FAULT_B)" "0 1"
  expect_eq fails-min-paths-left "sd disks, maps, iSCSI hosts and sessions" "$(leftovers)" "$before"

  fault_records "$iqn" || { fail fails-setup "no records at both portals"; return; }
  local startup_before startup_after
  startup_before=$(timeout -k 5 30 iscsiadm -m node -T "$iqn" -o show 2>/dev/null | grep '^node.startup' | sort | paste -sd ' ')
  act "Cut both portals." cut_portal
  fault_kx "Attach with every portal dead." attach $FAULT_A:$FAULT_PORT "$iqn" --all-portals
  figure attach_all_dead_s "$KX_SECS"
  if [ "$KX_RC" = 1 ]; then pass fails-all-dead "exit 1 in ${KX_SECS}s: $(head -n 1 "$KX_ERR")"
  else fail fails-all-dead "exit $KX_RC: $(head -c 400 "$KX_ERR")"; fi
  wait_until 30 sessions_of "$iqn" -eq 0
  startup_after=$(timeout -k 5 30 iscsiadm -m node -T "$iqn" -o show 2>/dev/null | grep '^node.startup' | sort | paste -sd ' ')
  if [ "$(sysfs_session_count "$iqn")" = 0 ] && [ "$(node_count "$iqn")" = 2 ] && [ "$startup_after" = "$startup_before" ] &&
    [ "$(leftovers)" = "$before" ]; then
    pass fails-all-dead-left "no session, disk or map; the two records as they were ($startup_after)"
  else
    fail fails-all-dead-left "$(sysfs_session_count "$iqn") sessions, $(node_count "$iqn") records ($startup_after, before: $startup_before), left: $(comm -13 <(echo "$before") <(leftovers) | tr '\n' ' ')"
  fi
  restore_portals
  forget_records "$iqn"
}

faults() {
  scenario "Storage faults: the set-up" \
    "A tgtd of their own on port $FAULT_PORT of every lo address, tc to cut a portal, NOP-Outs on."
  clean_slate
  faults_setup || { faults_teardown; return; }
  local t0=$SECONDS
  fault_cut_under_io
  fault_dead_path
  fault_one_dead
  fault_attach_fails
  fault_target_gone
  fault_queueing
  faults_teardown
  say ""
  say "   The faults took $((SECONDS - t0)) s; measured: $FAULT_FIGURES"
}

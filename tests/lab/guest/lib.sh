# Helpers of the lab's guest side, sourced by scenarios.sh (bash, inside the guest's chroot).
#
# Reporting: every check becomes a line "CHECK NAME PASS|FAIL DETAIL" in $OUT/checks, under the
# line "SCENARIO TITLE" of its group, which the host reads; everything a person would want to see (commands, their output, explanations, the
# checks) goes to $OUT/transcript, which the host streams in narrated form.

OUT=$LAB/out
CHECKS=$OUT/checks
TRANSCRIPT=$OUT/transcript
RUNS=$OUT/runs
mkdir -p "$RUNS"

say() { printf '%s\n' "$*" >>"$TRANSCRIPT"; }

# The guest's clock at each step, for finding where the time goes.
mark() {
  local up _
  read -r up _ </proc/uptime
  printf '%s %s\n' "$up" "$*" >>"$OUT/timeline"
}

# scenario TITLE SENTENCE: opens a group of steps in the transcript.
scenario() {
  mark "scenario $1"
  printf 'SCENARIO %s\n' "$1" >>"$CHECKS"
  say ""
  say "== $1"
  [ -n "${2:-}" ] && say "   $2"
  return 0
}

# A check's name is one word; the detail is free text on one line.
check_line() {
  local name=$1 verdict=$2; shift 2
  local detail
  detail=$(printf '%s' "$*" | tr '\n' ' ')
  printf 'CHECK %s %s %s\n' "$name" "$verdict" "$detail" >>"$CHECKS"
  mark "check $name $verdict"
  say "   [$verdict] $name: $detail"
}
pass() { check_line "$1" PASS "${@:2}"; }
fail() { check_line "$1" FAIL "${@:2}"; }
# A check that cannot be made here, with the reason; it counts neither way.
skip() { check_line "$1" SKIP "${@:2}"; }

# check NAME DETAIL COMMAND...: PASS when COMMAND succeeds.
check() {
  local name=$1 detail=$2; shift 2
  if "$@"; then pass "$name" "$detail"; else fail "$name" "$detail"; fi
}

# expect_eq NAME WHAT ACTUAL EXPECTED
expect_eq() {
  if [ "$3" == "$4" ]; then pass "$1" "$2: '$3'"; else fail "$1" "$2: got '$3', expected '$4'"; fi
}

# The form an administrator would type: plain words as they are, anything else single-quoted.
shown() {
  local a s=""
  for a in "$@"; do
    if [[ $a =~ ^[A-Za-z0-9@%+=:,./_-]+$ ]]; then s+=" $a"
    else s+=" '${a//\'/\'\\\'\'}'"; fi
  done
  printf '%s' "${s# }"
}

# kx WHY ARGS...: runs kxiscsi as an administrator would, shows it with its output, and leaves
# KX_RC (exit status), KX_OUT and KX_ERR (files holding stdout and stderr). KX_STDIN, when set,
# names a file fed to its standard input (and shown as a redirection). A run that hangs is ended
# after KX_TIMEOUT seconds, so one fault costs one check and not the whole lab.
KX_N=0
kx() {
  local why=$1; shift
  KX_N=$((KX_N + 1))
  KX_OUT=$RUNS/$KX_N.out KX_ERR=$RUNS/$KX_N.err
  local redir=""
  [ -n "${KX_STDIN:-}" ] && redir=" < ${KX_STDIN}"
  say ""
  say "   # $why"
  say "   \$ kxiscsi $(shown "$@")$redir"
  mark "kx $*"
  timeout -k 5 "${KX_TIMEOUT:-60}" kxiscsi "$@" <"${KX_STDIN:-/dev/null}" >"$KX_OUT" 2>"$KX_ERR"
  KX_RC=$?
  mark "kx done $KX_RC"
  sed 's/^/     /' "$KX_OUT" "$KX_ERR" >>"$TRANSCRIPT"
  if [ "$KX_RC" = 124 ] || [ "$KX_RC" = 137 ]; then
    say "     (ended: no answer within ${KX_TIMEOUT:-60} s)"
  else
    say "     (exit status $KX_RC)"
  fi
  printf '%s\n' "$KX_N: kxiscsi $(shown "$@")$redir -> $KX_RC" >>"$RUNS/index"
}

# shell WHY COMMAND...: a step of the lab's own set-up or inspection, shown like kx.
shell() {
  local why=$1; shift
  say ""
  say "   # $why"
  say "   \$ $(shown "$@")"
  local o
  mark "shell $*"
  o=$(timeout -k 5 "${SHELL_TIMEOUT:-60}" "$@" 2>&1)
  local rc=$?
  [ "$rc" = 124 ] && o+=$'\n'"(ended: no answer within ${SHELL_TIMEOUT:-60} s)"
  [ -n "$o" ] && printf '%s\n' "$o" | sed 's/^/     /' >>"$TRANSCRIPT"
  return $rc
}

# --- the kernel's and iscsiadm's own view --------------------------------------------------
# Every iscsiadm run here is bounded too: an old iscsiadm waits for iscsid without a timeout.

# Number of sessions to IQN, from iscsiadm's session list.
session_count() {
  timeout -k 5 30 iscsiadm -m session 2>/dev/null | awk -v t="$1" '$4 == t { n++ } END { print n + 0 }'
}

# Disks of IQN from sysfs, /dev/NAME, in session order.
sysfs_disks() {
  local s b
  for s in $(ls -d /sys/class/iscsi_session/session* 2>/dev/null | sort -V); do
    [ "$(cat "$s/targetname" 2>/dev/null)" == "$1" ] || continue
    for b in "$s"/device/target*/*/block/*; do
      [ -e "$b" ] && echo "/dev/${b##*/}"
    done
  done
}

# Disks of IQN in the order iscsiadm's session report lists them.
report_disks() {
  timeout -k 5 30 iscsiadm -m session -P3 2>/dev/null | awk -v t="$1" '
    /^Target: / { cur = $2 }
    /Attached scsi disk/ && cur == t { print "/dev/" $4 }'
}

# disks_of IQN OP N: the number of IQN's disks in sysfs compares to N by test(1)'s OP (-ge, -eq).
disks_of() { [ "$(sysfs_disks "$1" | wc -l)" "$2" "$3" ]; }

# wait_for_disks IQN N: until sysfs shows N disks of IQN (the scan after a logon is asynchronous).
wait_for_disks() { wait_until 60 disks_of "$1" -ge "$2"; }

# node_count IQN [PORTAL]: node records of IQN (through PORTAL when given).
node_count() {
  timeout -k 5 30 iscsiadm -m node 2>/dev/null | awk -v t="$1" -v p="${2:-}" '
    $2 == t && (p == "" || index($1, p ":") == 1) { n++ } END { print n + 0 }'
}

# "PORTAL IQN" from the JSON object that `kxiscsi --json target` printed.
json_target() {
  jq -r '"\(.portal) \(.iqn)"' "$KX_OUT" 2>&1
}

# capture NAME: what the iscsiadm in place prints for the layout of this moment, kept as a
# fixture for the unit tests (captures/session-P3-GEN-NAME.txt, and session-i-GEN-NAME.txt
# where -i works); the rest of what it printed goes to reports/. Leaves CAPTURE (the -P3
# file) and CAPTURE_RC.
capture() {
  mkdir -p "$OUT/captures" "$OUT/reports"
  local p3=$OUT/captures/session-P3-$GEN-$1.txt i=$OUT/reports/session-i-$GEN-$1.txt rc
  timeout -k 5 60 iscsiadm -m session -P3 >"$p3" 2>"$OUT/reports/session-P3-$GEN-$1.err"
  CAPTURE_RC=$?
  CAPTURE=$p3
  timeout -k 5 60 iscsiadm -m session -i >"$i" 2>&1
  rc=$?
  if [ "$rc" = 0 ]; then
    mv "$i" "$OUT/captures/"
    say "   iscsiadm $GEN -m session -i works: kept as a capture."
  else
    # The bare -i is the old session listing the plug-in falls back to when -P3 fails; the
    # releases the lab runs took it away, so this refusal is what they are known to do.
    say "   iscsiadm $GEN refuses the old listing -m session -i, as expected of it (exit $rc: $(head -n 1 "$i")); the plug-in runs that only when -P3 fails, so only -P3 is kept."
  fi
}

# "/dev/DISK ADDRESS" for each disk of IQN, from the kernel alone: the persistent address of
# the connection of the disk's own session, in session order.
sysfs_disk_portals() {
  local s b c addr
  for s in $(ls -d /sys/class/iscsi_session/session* 2>/dev/null | sort -V); do
    [ "$(cat "$s/targetname" 2>/dev/null)" == "$1" ] || continue
    addr=""
    for c in /sys/class/iscsi_connection/connection"${s##*session}":*; do
      [ -e "$c/persistent_address" ] && addr=$(cat "$c/persistent_address") && break
    done
    for b in "$s"/device/target*/*/block/*; do
      [ -e "$b" ] && echo "/dev/${b##*/} $addr"
    done
  done
}

# Number of sessions to IQN, from sysfs alone (no iscsiadm run, so it can watch others' runs).
sysfs_session_count() {
  local n=0 s
  for s in /sys/class/iscsi_session/session*/targetname; do
    [ -e "$s" ] && [ "$(<"$s")" == "$1" ] && n=$((n + 1))
  done
  echo "$n"
}

# Number of iSCSI sessions the kernel has, whatever their target.
kernel_sessions() {
  local n=0 s
  for s in /sys/class/iscsi_session/session*; do [ -e "$s" ] && n=$((n + 1)); done
  echo "$n"
}

# Conditions for wait_until, which runs its command again at each look: an argument such as
# "$(kernel_sessions)" would be read once, before the wait, and the wait could only time out.
# sessions_of IQN OP N: IQN's sessions in sysfs compare to N by test(1)'s OP.
sessions_of() { [ "$(sysfs_session_count "$1")" "$2" "$3" ]; }
no_sessions() { [ "$(kernel_sessions)" = 0 ]; }

# running PID: the process is alive (a zombie left for its parent to reap is not).
running() {
  local stat
  stat=$(cat "/proc/$1/stat" 2>/dev/null) || return 1
  stat=${stat##*) }
  [ "${stat%% *}" != Z ]
}
ended() { ! running "$1"; }

# holders DEVICE: "PID COMMAND" of each process that holds DEVICE (a /dev path) open through a
# descriptor, one a line, but multipathd and udev's, which a detach passes over too.
holders() {
  local fd pid comm
  # One find for the whole of /proc: a readlink per descriptor costs a process each under emulation.
  find /proc/[0-9]*/fd -maxdepth 1 -lname "$1" 2>/dev/null | while IFS= read -r fd; do
    pid=${fd#/proc/} pid=${pid%%/*}
    read -r comm <"/proc/$pid/comm" 2>/dev/null || continue
    case $comm in multipathd | systemd-udevd | '(udev-worker)' | udevd) continue ;; esac
    echo "$pid $comm"
  done | sort -u
}
nobody_holds() { [ -z "$(holders "$1")" ]; }

# median NUMBER...: the middle one, or the mean of the two middle ones, to three decimals.
median() {
  printf '%s\n' "$@" | grep . | sort -g |
    awk '{ v[NR] = $1 } END { if (NR) printf "%.3f\n", (v[int((NR + 1) / 2)] + v[int(NR / 2) + 1]) / 2 }'
}

# wait_until SECONDS COMMAND...: polls COMMAND every 0.2 s until it succeeds or time is up. The
# bounds are generous: under emulation on a loaded two-core host a step takes several times what
# it takes on an idle one, and a bound only ever costs time when the step fails.
wait_until() {
  local end=$((SECONDS + $1)); shift
  until "$@"; do
    [ "$SECONDS" -ge "$end" ] && return 1
    sleep 0.2
  done
}

# kx_has COMMAND: true when this kxiscsi offers COMMAND (its --help lists it), so a scenario for
# a command still to come skips with that reason instead of failing.
kx_has() {
  timeout -k 5 30 kxiscsi --help 2>/dev/null | grep -qE "^  $1( |\$)"
}

# The recording stand-in for iscsiadm (guest/iscsiadm-recorder): install_recorder puts it in
# place, with the real program beside it, and empties its records; remove_recorder restores it.
RECORDED_RUNS=/run/kxlab-iscsiadm.runs
RECORDED_ARGV=/run/kxlab-iscsiadm.argv
install_recorder() {
  [ -e /usr/sbin/iscsiadm.lab-real ] || mv /usr/sbin/iscsiadm /usr/sbin/iscsiadm.lab-real
  install -m 755 "$LAB/guest/iscsiadm-recorder" /usr/sbin/iscsiadm
  : >"$RECORDED_RUNS"
  rm -f "$RECORDED_ARGV"
}
remove_recorder() {
  [ -e /usr/sbin/iscsiadm.lab-real ] && mv -f /usr/sbin/iscsiadm.lab-real /usr/sbin/iscsiadm
  return 0
}

# Many callers at once, sourced by scenarios.sh: sixteen kxiscsi processes logging on to and off
# from sixteen targets of their own at the same time while another one discovers, sixteen
# attaches of those targets at once, then a kxiscsi killed with SIGKILL in the middle of a logon.
# The recording stand-in for iscsiadm (guest/iscsiadm-recorder) times every run, so the checks
# read the order of the state changes from what really ran, not from what kxiscsi says about
# itself: no two changes of one target's records overlap, nothing overlaps a discovery, and the
# changes of different targets do run at once.

MANY=16
MANY_CYCLES=3
MANY_TID0=10
many_iqn() { printf 'iqn.2026-01.lab.kxiscsi:many%02d' "$1"; }

# The host's lock that kxiscsi takes around every state change of the node database: alone for a
# discovery, shared beside the target's own (targets/IQN.lock) for a change of one target.
HOST_LOCK=/run/lock/kxiscsi/node-db.lock
DISCOVERIES=3

# host_lock_evidence: the lock file as the discovery left it ("root 600"), or why it is not there.
host_lock_evidence() {
  if [ -f "$HOST_LOCK" ] && [ ! -L "$HOST_LOCK" ]; then
    echo "its lock file $HOST_LOCK ($(stat -c '%U %a' "$HOST_LOCK"))"
  else
    echo "no lock file $HOST_LOCK after a discovery"
  fi
}

# many_worker I DIR: worker I's cycles of logon and logoff on its own target, each kxiscsi run
# tagged for the recorder and written to DIR/wI.runs as "START END STATUS I CYCLE OP SESSIONS",
# SESSIONS being the kernel's sessions of the target right after the run.
many_worker() {
  local i=$1 dir=$2 iqn j op t0 t1 rc s
  iqn=$(many_iqn "$i")
  while [ ! -e "$dir/go" ]; do sleep 0.05; done
  for j in $(seq 1 $MANY_CYCLES); do
    for op in login logout; do
      t0=$EPOCHREALTIME
      # Above the host lock's own bound (300 s): a run that waits its turn that long is ended by
      # kxiscsi, which says so, not by timeout(1). The lock is no queue: on a slow host one run
      # may wait out nearly all the others.
      KXLAB_RUN=w$i.$j.$op timeout -k 5 400 kxiscsi -v $op $PORTAL "$iqn" \
        >"$dir/w$i.$j.$op.out" 2>"$dir/w$i.$j.$op.err"
      rc=$?
      t1=$EPOCHREALTIME
      s=$(sysfs_session_count "$iqn")
      # A session the kernel is still tearing down is not a second one.
      if [ "$op" = logout ] && [ "$s" != 0 ]; then
        wait_until 30 sessions_of "$iqn" -eq 0
        s=$(sysfs_session_count "$iqn")
      fi
      echo "$t0 $t1 $rc $i $j $op $s" >>"$dir/w$i.runs"
    done
  done
}

# overlaps FILE: reads "BEGIN TIME ID" and "END TIME ID" lines; prints "MAX OVERLAPS": the most
# intervals open at once and how many intervals began while another was open. An interval that
# ends at the very time another begins does not overlap it.
overlaps() {
  awk '{ print $2, ($1 == "END" ? 0 : 1), $3 }' "$1" | sort -k1,1g -k2,2n |
    awk '$2 == 1 { if (open > 0) n++; open++; if (open > max) max = open; next }
         { open-- } END { print max + 0, n + 0 }'
}

# change_intervals RUNS: the state-changing iscsiadm runs the recorder saw, "BEGIN TIME ID TARGET"
# and "END TIME ID TARGET" lines, TARGET the run's -T (a discovery, which names none, is "*").
change_intervals() {
  awk '$1 == "BEGIN" && $4 == "change" {
         t = "*"
         for (i = 6; i < NF; i++) if ($i == "-T" || $i == "--targetname") t = $(i + 1)
         c[$3] = t; print "BEGIN", $2, $3, t; next }
       $1 == "END" && ($3 in c) { print "END", $2, $3, c[$3]; delete c[$3] }' "$1"
}

# target_clashes INTERVALS: "PAIRS WIDEST": how many pairs of intervals overlapped that must not
# (two of one target, or any beside a discovery), and the most intervals open at once. An
# interval that ends at the very time another begins does not overlap it.
target_clashes() {
  awk '{ print $2, ($1 == "END" ? 0 : 1), $3, $4 }' "$1" | sort -k1,1g -k2,2n |
    awk '$2 == 1 {
           for (id in open) if (open[id] == $4 || open[id] == "*" || $4 == "*") bad++
           open[$3] = $4; n = 0; for (id in open) n++; if (n > most) most = n; next }
         { delete open[$3] }
         END { print bad + 0, most + 0 }'
}

many_callers() {
  scenario "Sixteen kxiscsi processes at once" \
    "Each logs on to and off from its own target $MANY_CYCLES times against the real iscsid and tgtd; state changes must never overlap."
  clean_slate
  local i iqn tid
  for i in $(seq 1 $MANY); do
    tid=$((MANY_TID0 + i)) iqn=$(many_iqn "$i")
    ensure_target $tid "$iqn" "$STATE/many$i.img" || { fail many-setup "tgtadm could not create $iqn"; return; }
  done
  pass many-setup "tgtd serves $MANY targets $(many_iqn 1) to $(many_iqn $MANY)"
  install_recorder
  kx "One discovery records a node for each of them." discover $PORTAL
  local missing=""
  for i in $(seq 1 $MANY); do
    [ "$(node_count "$(many_iqn "$i")" $PORTAL)" = 1 ] || missing+=" $(many_iqn "$i")"
  done
  if [ "$KX_RC" != 0 ] || [ -n "$missing" ]; then
    fail many-discover "exit $KX_RC; no node record for:${missing:- (all there)}"
    remove_recorder
    return
  fi
  pass many-discover "a node record for each of the $MANY targets"
  LOCK_EVIDENCE=$(host_lock_evidence)
  case "$LOCK_EVIDENCE" in
    *"(root 600)") pass many-lock "the discovery took the host-wide lock: $LOCK_EVIDENCE" ;;
    *) fail many-lock "the discovery left not a root-owned 0600 lock file: $LOCK_EVIDENCE" ;;
  esac

  local dir=$STATE/many
  rm -rf "$dir" && mkdir -p "$dir"
  : >"$RECORDED_RUNS"
  say ""
  say "   # $MANY workers start at once; each runs, $MANY_CYCLES times:"
  say "   \$ kxiscsi -v login $PORTAL $(many_iqn 1)   (and so on, each its own target)"
  say "   \$ kxiscsi -v logout $PORTAL $(many_iqn 1)"
  local pids=()
  for i in $(seq 1 $MANY); do
    many_worker "$i" "$dir" &
    pids+=($!)
  done
  # Beside them a discovery of the portal now and then, which writes the records of every target.
  (
    while [ ! -e "$dir/go" ]; do sleep 0.05; done
    for j in $(seq 1 $DISCOVERIES); do
      sleep 2
      t0=$EPOCHREALTIME
      KXLAB_RUN=d.$j.discover timeout -k 5 400 kxiscsi -v discover $PORTAL >"$dir/d.$j.out" 2>"$dir/d.$j.err"
      echo "$t0 $EPOCHREALTIME $? d $j discover -" >>"$dir/d.runs"
    done
  ) &
  pids+=($!)
  say "   # beside them, $DISCOVERIES times: \$ kxiscsi -v discover $PORTAL"
  # The sessions of every target, sampled while the workers run: a second session of one
  # target at any moment is a duplicate.
  # Builtins only, so the sampling costs the workers little.
  (
    declare -A seen
    local most=0 samples=0 f t
    while [ ! -e "$dir/done" ]; do
      seen=()
      for f in /sys/class/iscsi_session/session*/targetname; do
        read -r t <"$f" 2>/dev/null || continue
        seen[$t]=$((${seen[$t]:-0} + 1))
        [ "${seen[$t]}" -gt "$most" ] && most=${seen[$t]}
      done
      samples=$((samples + 1))
      sleep 0.2
    done
    echo "$most $samples" >"$dir/samples"
  ) &
  local sampler=$!
  mark "many go"
  touch "$dir/go"
  wait "${pids[@]}"
  touch "$dir/done"
  wait "$sampler"
  mark "many done"
  remove_recorder

  cat "$dir"/w*.runs "$dir"/d.runs >"$dir/all.runs"
  cp "$RECORDED_RUNS" "$dir/iscsiadm.runs"
  mkdir -p "$OUT/many" && cp "$dir/all.runs" "$dir/iscsiadm.runs" "$OUT/many/"
  local runs failed first last wall
  runs=$(wc -l <"$dir/all.runs")
  failed=$(awk '$3 != 0' "$dir/all.runs" | wc -l)
  first=$(awk 'NR == 1 || $1 < m { m = $1 } END { print m }' "$dir/all.runs")
  last=$(awk 'NR == 1 || $2 > m { m = $2 } END { print m }' "$dir/all.runs")
  wall=$(awk -v a="$first" -v b="$last" 'BEGIN { printf "%.1f", b - a }')
  if [ "$runs" = $((MANY * MANY_CYCLES * 2 + DISCOVERIES)) ] && [ "$failed" = 0 ]; then
    pass many-runs "all $runs kxiscsi runs of the $MANY workers and the discoveries exited 0, in ${wall}s"
  else
    local bad
    bad=$(awk '$3 != 0 { printf "w%s.%s.%s exit %s; ", $4, $5, $6, $3 }' "$dir/all.runs" | head -c 600)
    fail many-runs "$runs of $((MANY * MANY_CYCLES * 2 + DISCOVERIES)) runs recorded, $failed failed: $bad(stderr in out/many/)"
    cp "$dir"/*.err "$OUT/many/" 2>/dev/null
  fi

  # Lifetimes: kxiscsi processes alive at once.
  local life
  life=$(awk '{ print "BEGIN", $1, NR; print "END", $2, NR }' "$dir/all.runs" >"$dir/life" && overlaps "$dir/life")
  local alive=${life% *}
  if [ "$alive" -gt 1 ]; then
    pass many-lifetimes-overlap "up to $alive kxiscsi processes were alive at once"
  else
    fail many-lifetimes-overlap "at most $alive kxiscsi process alive at any time: the workers did not run at once"
  fi

  # State changes: no two of one target at once, none beside a discovery, and those of different
  # targets at the same time (what the target's own lock is for).
  local changes clash over widest discoveries
  change_intervals "$dir/iscsiadm.runs" >"$dir/changes"
  changes=$(grep -c '^BEGIN' "$dir/changes")
  clash=$(target_clashes "$dir/changes")
  over=${clash% *} widest=${clash#* }
  discoveries=$(awk '$1 == "BEGIN" && $4 == "*"' "$dir/changes" | wc -l)
  if [ "$changes" -lt $((MANY * MANY_CYCLES * 2)) ]; then
    fail many-changes-serial "only $changes state-changing iscsiadm runs recorded, expected at least $((MANY * MANY_CYCLES * 2))"
  elif [ "$over" = 0 ]; then
    pass many-changes-serial "no two of the $changes state-changing iscsiadm runs of one target overlapped, and none overlapped one of the $discoveries discovery runs; $LOCK_EVIDENCE"
  else
    fail many-changes-serial "$over pairs of state-changing iscsiadm runs overlapped that must not (of one target, or beside a discovery); $LOCK_EVIDENCE"
  fi
  if [ "$widest" -gt 1 ]; then
    pass many-changes-parallel "changes of different targets ran at once: up to $widest iscsiadm runs at the same time"
  else
    fail many-changes-parallel "at most $widest state-changing iscsiadm run at any time: the targets' changes still took turns"
  fi

  # The first runs, in the order their state changes began: the kxiscsi processes' windows
  # overlap, and so do the iscsiadm runs of different targets.
  say "   The first state changes (seconds from the workers' start): kxiscsi run, its iscsiadm run."
  awk -v t0="$first" 'FNR == NR { k = ($4 == "d" ? "d" : "w" $4) "." $5 "." $6; ks[k] = $1; ke[k] = $2; next }
       $1 == "BEGIN" && $4 == "change" { b[$3] = $2; tag[$3] = $5; next }
       $1 == "END" && ($3 in b) {
         printf "%012.6f     %-16s kxiscsi %7.3f-%7.3f   iscsiadm %7.3f-%7.3f\n", b[$3] - t0, tag[$3],
           ks[tag[$3]] - t0, ke[tag[$3]] - t0, b[$3] - t0, $2 - t0; delete b[$3] }' \
    "$dir/all.runs" "$dir/iscsiadm.runs" | sort | head -n 8 | cut -c 13- >"$dir/excerpt"
  while IFS= read -r line; do say "  $line"; done <"$dir/excerpt"

  # The wait: from a kxiscsi's start to the start of its state-changing iscsiadm run.
  local waits
  waits=$(awk 'FNR == NR { start[($4 == "d" ? "d" : "w" $4) "." $5 "." $6] = $1; next }
               $1 == "BEGIN" && $4 == "change" && ($5 in start) && !($5 in seen) {
                 seen[$5] = 1; printf "%.3f\n", $2 - start[$5] }' "$dir/all.runs" "$dir/iscsiadm.runs" | sort -g)
  local nwaits maxwait medwait
  nwaits=$(grep -c . <<<"$waits")
  maxwait=$(tail -n 1 <<<"$waits")
  medwait=$(median $waits)
  local waitlines
  waitlines=$(cat "$dir"/*.err 2>/dev/null | grep -ic 'lock')
  say "   Figures: $MANY processes, $runs kxiscsi runs, $changes state-changing iscsiadm runs, wall time ${wall}s;"
  say "   from a kxiscsi's start to its state change: median ${medwait:-?}s, longest ${maxwait:-?}s ($nwaits runs);"
  say "   lines of kxiscsi -v that name a lock: $waitlines."
  echo "processes=$MANY runs=$runs changes=$changes wall=${wall}s median_wait=${medwait}s max_wait=${maxwait}s lock_lines=$waitlines overlaps=$over widest=$widest lock='$LOCK_EVIDENCE'" \
    >"$OUT/many/figures"
  local example
  example=$(grep -ih 'lock' "$dir"/*.err 2>/dev/null | head -n 1)
  [ -n "$example" ] && say "   For example: $example"

  # Duplicates: a second session of a target at any sampled moment or right after a logon.
  local maxseen nsamples dup
  read -r maxseen nsamples <"$dir/samples"
  dup=$(awk '$4 != "d" && (($6 == "login" && $3 == 0 && $7 != 1) || ($6 == "logout" && $3 == 0 && $7 != 0)) {
               printf "w%s.%s.%s left %s sessions; ", $4, $5, $6, $7 }' "$dir/all.runs" | head -c 600)
  if [ -z "$dup" ] && [ "${maxseen:-0}" -le 1 ]; then
    pass many-no-duplicate "one session after each logon, none after each logoff; at most ${maxseen:-0} session per target in ${nsamples:-0} samples"
  else
    fail many-no-duplicate "${dup}at most ${maxseen:-?} sessions of one target at once"
  fi
  wait_until 30 no_sessions
  expect_eq many-sessions-gone "iSCSI sessions after all workers ended" "$(kernel_sessions)" 0
}

# usable_disk IQN: the target's disk is there and udev has processed it: its database entry is
# newer than $USABLE_SINCE (an entry of an earlier disk of the same number may still be there).
usable_disk() {
  local d dev
  for d in $(sysfs_disks "$1"); do
    dev=$(cat "/sys/class/block/${d#/dev/}/dev" 2>/dev/null) || return 1
    [ -b "$d" ] && [ "/run/udev/data/b$dev" -nt "$USABLE_SINCE" ] && return 0
  done
  return 1
}
all_usable() {
  local i
  for i in $(seq 1 $MANY); do usable_disk "$(many_iqn "$i")" || return 1; done
}
all_there() {
  local i
  for i in $(seq 1 $MANY); do disks_of "$(many_iqn "$i")" -ge 1 || return 1; done
}

# many_attaches: the sixteen targets attached at once by sixteen kxiscsi processes, beside their
# floor (sixteen iscsiadm logons at once, and udev's processing of each disk), then detached at
# once. The figures are printed, not judged: speed goals live in bench/README.md.
many_attaches() {
  scenario "Sixteen attaches at once" \
    "Sixteen kxiscsi processes attach one target each at the same time, then detach it: no two changes of one target overlap, those of different targets run at once."
  local i iqn missing=""
  for i in $(seq 1 $MANY); do
    [ "$(node_count "$(many_iqn "$i")" $PORTAL)" = 1 ] || missing+=" $(many_iqn "$i")"
  done
  if [ -n "$missing" ] || ! kx_has attach; then
    fail many-attach-setup "needs the node records of the sixteen targets and kxiscsi attach; missing:${missing:- none}"
    return
  fi
  # With udev and multipathd, as a host attaches: the floor waits for udev's processing too.
  [ -n "$STACK_WAY" ] || stack_setup || return
  local dir=$STATE/attaches t0 t1 floor wall pids=()
  rm -rf "$dir" && mkdir -p "$dir"
  # The floor: sixteen logons at once, until every disk is there and processed by udev.
  USABLE_SINCE=$dir/since
  touch "$USABLE_SINCE"
  t0=$EPOCHREALTIME
  for i in $(seq 1 $MANY); do
    (
      timeout -k 5 120 iscsiadm -m node -T "$(many_iqn "$i")" -p $PORTAL --login >"$dir/f$i.out" 2>&1
      echo "$? $EPOCHREALTIME" >"$dir/f$i.rc"
    ) &
    pids+=($!)
  done
  wait "${pids[@]}"
  local logged=$EPOCHREALTIME
  if [ "$STACK_WAY" = udev ]; then
    wait_until 120 all_usable || say "   (not every disk was processed by udev within 120 s)"
  else
    wait_until 120 all_there || say "   (not every disk was there within 120 s)"
  fi
  t1=$EPOCHREALTIME
  floor=$(awk -v a="$t0" -v b="$t1" 'BEGIN { printf "%.2f", b - a }')
  say "   # the floor's logons: exit statuses $(cat "$dir"/f*.rc | cut -d ' ' -f 1 | sort | uniq -c | tr '\n' ' ')after $(awk -v a="$t0" -v b="$logged" 'BEGIN { printf "%.2f", b - a }')s"
  timeout -k 5 120 iscsiadm -m node --logoutall=all >/dev/null 2>&1
  wait_until 60 no_sessions
  say "   # the floor: $MANY iscsiadm logons at once, then until udev has processed every disk: ${floor}s"

  install_recorder
  say "   # $MANY at once: \$ kxiscsi attach $PORTAL $(many_iqn 1)   (and so on, each its own target)"
  pids=()
  t0=$EPOCHREALTIME
  for i in $(seq 1 $MANY); do
    (
      KXLAB_RUN=a$i timeout -k 5 400 kxiscsi -v attach $PORTAL "$(many_iqn "$i")" >"$dir/a$i.out" 2>"$dir/a$i.err"
      echo $? >"$dir/a$i.rc"
    ) &
    pids+=($!)
  done
  wait "${pids[@]}"
  t1=$EPOCHREALTIME
  wall=$(awk -v a="$t0" -v b="$t1" 'BEGIN { printf "%.2f", b - a }')
  local bad="" dev
  for i in $(seq 1 $MANY); do
    dev=$(printed_devices "$dir/a$i.out" | head -n 1)
    [ "$(cat "$dir/a$i.rc")" = 0 ] && [ -b "$dev" ] || bad+="a$i exit $(cat "$dir/a$i.rc"), device '$dev'; "
  done
  if [ -z "$bad" ]; then
    pass many-attach-runs "all $MANY attaches at once exited 0 with their device, in ${wall}s"
  else
    fail many-attach-runs "$(head -c 500 <<<"$bad")"
    cp "$dir"/*.err "$OUT/many/" 2>/dev/null
  fi
  pids=()
  for i in $(seq 1 $MANY); do
    (
      KXLAB_RUN=d$i timeout -k 5 400 kxiscsi detach $PORTAL "$(many_iqn "$i")" >"$dir/d$i.out" 2>"$dir/d$i.err"
      echo $? >"$dir/d$i.rc"
    ) &
    pids+=($!)
  done
  wait "${pids[@]}"
  remove_recorder
  cp "$RECORDED_RUNS" "$dir/iscsiadm.runs"
  mkdir -p "$OUT/many/attaches" && cp "$dir/iscsiadm.runs" "$OUT/many/attaches-iscsiadm.runs" &&
    cp "$dir"/a*.err "$dir"/a*.out "$OUT/many/attaches/"
  bad=""
  for i in $(seq 1 $MANY); do [ "$(cat "$dir/d$i.rc")" = 0 ] || bad+="d$i exit $(cat "$dir/d$i.rc"): $(head -n 1 "$dir/d$i.err"); "; done
  [ -z "$bad" ] && pass many-detach-runs "all $MANY detaches at once exited 0" || fail many-detach-runs "$(head -c 500 <<<"$bad")"
  wait_until 60 no_sessions
  expect_eq many-attach-sessions-gone "iSCSI sessions after the detaches" "$(kernel_sessions)" 0

  local clash over widest changes
  change_intervals "$dir/iscsiadm.runs" >"$dir/changes"
  changes=$(grep -c '^BEGIN' "$dir/changes")
  clash=$(target_clashes "$dir/changes")
  over=${clash% *} widest=${clash#* }
  if [ "$over" = 0 ] && [ "$changes" -ge $((MANY * 2)) ]; then
    pass many-attach-serial "no two of the $changes state-changing iscsiadm runs of one target overlapped"
  else
    fail many-attach-serial "$over pairs of one target's state-changing iscsiadm runs overlapped ($changes recorded)"
  fi
  if [ "$widest" -gt 1 ]; then
    pass many-attach-parallel "the logons of different targets ran at once: up to $widest iscsiadm runs at the same time"
  else
    fail many-attach-parallel "the $MANY attaches changed the node database one at a time"
  fi
  say "   Figures: $MANY attaches at once ${wall}s, beside their floor ${floor}s ($(awk -v a="$wall" -v b="$floor" 'BEGIN { if (b > 0) printf "%.2f", a / b }')x); up to $widest state changes at once."
  echo "attaches=$MANY wall=${wall}s floor=${floor}s widest=$widest overlaps=$over" >"$OUT/many/attaches-figures"
}

# kill_in_logon: kxiscsi is killed with SIGKILL while its logon waits for a target that does not
# answer (tgtd stopped); the iscsiadm it started goes on. The next logon must work and leave one
# session, a readable node record and no iscsiadm behind.
kill_in_logon() {
  scenario "kill -9 in the middle of a logon" \
    "tgtd is stopped, kxiscsi starts a logon and is killed while iscsiadm waits; then tgtd goes on."
  local iqn tgtd tool="" dir=$STATE/kill9
  iqn=$(many_iqn 1)
  rm -rf "$dir" && mkdir -p "$dir"
  tgtd=$(pgrep -x tgtd | head -n 1)
  if [ -z "$tgtd" ] || [ "$(node_count "$iqn" $PORTAL)" != 1 ]; then
    fail kill9-setup "needs tgtd (pid '${tgtd}') and the node record of $iqn from the scenario before"
    return
  fi
  install_recorder
  shell "Stop tgtd, so that a logon hangs in the middle." kill -STOP "$tgtd"
  say ""
  say "   # A logon in the background (pid shown), killed once its iscsiadm runs."
  say "   \$ kxiscsi -v login $PORTAL $iqn &"
  KXLAB_RUN=kill9 kxiscsi -v login $PORTAL "$iqn" >"$dir/out" 2>"$dir/err" &
  local kx=$!
  # Killed once the real iscsiadm runs, not only the recorder in front of it.
  if wait_until 30 grep -q "^BEGIN [^ ]* [^ ]* change kill9 " "$RECORDED_RUNS" &&
    wait_until 30 pgrep -f 'iscsiadm[.]lab-real' >/dev/null; then
    tool=$(awk '$1 == "BEGIN" && $5 == "kill9" { print $3; exit }' "$RECORDED_RUNS")
    shell "kxiscsi (pid $kx) is in its logon: iscsiadm's run (pid $tool) has begun and not ended." \
      sh -c "ps -o pid,ppid,args -p $kx,$tool"
    kill -9 "$kx"
    wait "$kx" 2>/dev/null
    local status=$?
    if [ "$status" = 137 ]; then
      pass kill9-killed "kxiscsi died of SIGKILL (status $status) in the middle of its logon"
    else
      fail kill9-killed "kxiscsi ended with status $status before the kill: $(tr '\n' ' ' <"$dir/err")"
    fi
  else
    fail kill9-killed "kxiscsi's logon never started iscsiadm: $(tr '\n' ' ' <"$dir/err")"
    kill -9 "$kx" 2>/dev/null
    wait "$kx" 2>/dev/null
  fi
  # The next logon starts while the orphaned iscsiadm still waits for tgtd: the target's lock
  # that the tool holds on for its killed caller keeps it waiting until that run ends.
  say ""
  say "   # The next logon, while tgtd is still stopped and the killed kxiscsi's iscsiadm still runs."
  say "   \$ kxiscsi -v login $PORTAL $iqn &"
  KXLAB_RUN=next timeout -k 5 180 kxiscsi -v login $PORTAL "$iqn" >"$dir/next.out" 2>"$dir/next.err" &
  local next=$!
  # tgtd goes on once the next logon waits behind the lock that the orphaned run holds.
  if wait_until 60 grep -q 'Waiting for the lock of target' "$dir/next.err"; then
    say "     (the next logon waits for the target's lock: $(grep -m 1 'Waiting for the lock of target' "$dir/next.err"))"
  else
    say "     (the next logon said no wait for the target's lock within 60 s)"
  fi
  shell "tgtd goes on." kill -CONT "$tgtd"
  wait "$next"
  local next_rc=$?
  sed 's/^/     /' "$dir/next.out" "$dir/next.err" >>"$TRANSCRIPT"
  say "     (exit status $next_rc)"
  expect_eq kill9-next-logon "exit status of the next logon" "$next_rc" 0
  wait_until 30 sessions_of "$iqn" -ge 1
  local orphan_end next_begin
  orphan_end=$(awk -v p="$tool" '$1 == "END" && $3 == p { print $2; exit }' "$RECORDED_RUNS")
  next_begin=$(awk '$1 == "BEGIN" && $4 == "change" && $5 == "next" { print $2; exit }' "$RECORDED_RUNS")
  if [ -z "$orphan_end" ] || [ -z "$next_begin" ]; then
    fail kill9-lock-outlives "the recorder saw no end of the orphaned run ('$orphan_end') or no run of the next logon ('$next_begin')"
  elif awk -v e="$orphan_end" -v b="$next_begin" 'BEGIN { exit !(b >= e) }'; then
    pass kill9-lock-outlives "the next logon's iscsiadm began $(awk -v e="$orphan_end" -v b="$next_begin" 'BEGIN { printf "%.3f", b - e }')s after the orphaned run ended: the lock outlived its killed holder"
  else
    fail kill9-lock-outlives "the next logon's iscsiadm began while the orphaned one still ran; $LOCK_EVIDENCE"
  fi
  # The orphaned iscsiadm finishes on its own, within its own logon bound.
  # (The bracket keeps the pattern from matching the command line that holds it.)
  if wait_until 150 sh -c "! pgrep -f 'iscsiadm[.]lab-real' >/dev/null"; then
    pass kill9-no-tool-left "no iscsiadm is left running"
  else
    fail kill9-no-tool-left "iscsiadm still runs: $(pgrep -af 'iscsiadm[.]lab-real' | tr '\n' ' ')"
  fi
  # The tool whose reader was killed should finish its work, not die of SIGPIPE at its next
  # line of output (status 141, 128 + 13).
  local tool_rc
  tool_rc=$(awk -v p="$tool" '$1 == "END" && $3 == p { print $4; exit }' "$RECORDED_RUNS")
  if [ "$tool_rc" = 0 ]; then
    pass kill9-tool-finished "the orphaned iscsiadm finished its logon (exit 0)"
  elif [ "$tool_rc" = 141 ]; then
    fail kill9-tool-finished "the orphaned iscsiadm died of SIGPIPE (141) writing to the killed kxiscsi's output"
  else
    fail kill9-tool-finished "the orphaned iscsiadm ended with status '${tool_rc:-none recorded}'"
  fi
  remove_recorder
  cp "$RECORDED_RUNS" "$OUT/many/kill9-iscsiadm.runs" 2>/dev/null
  expect_eq kill9-one-session "sessions of $iqn" "$(sysfs_session_count "$iqn")" 1
  check kill9-disk "its disk is there" wait_for_disks "$iqn" 1
  check kill9-record "its node record reads back" \
    sh -c "timeout -k 5 30 iscsiadm -m node -T '$iqn' -p $PORTAL | grep -qx 'node.name = $iqn'"
  check kill9-no-db-lock "no node-database lock is left behind" \
    sh -c '! ls /run/lock/iscsi/lock.write /var/lock/iscsi/lock.write >/dev/null 2>&1'
  kx "Log off again." logout $PORTAL "$iqn"
  expect_eq kill9-logoff "exit status of the logoff" "$KX_RC" 0
  wait_until 30 no_sessions
  expect_eq kill9-sessions-gone "iSCSI sessions after it" "$(kernel_sessions)" 0
}

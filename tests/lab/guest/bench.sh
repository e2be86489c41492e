# The benchmark beside os-brick, sourced by scenarios.sh: kxiscsi attach and detach, os-brick's
# ISCSIConnector.connect_volume and disconnect_volume, and the kernel's own floor (iscsiadm's
# logon and a wait on the disk, iscsiadm's logoff and a wait until the disk is gone), on one
# target, alternating, in one guest. The goals live in bench/README.md; the checks here are only
# that every call worked and left nothing behind, never a time.

IQN_BENCH=iqn.2026-01.lab.kxiscsi:bench
BENCH_TID=9
# Cycles on the target of 64 LUNs (volume.sh's); each takes about a minute under emulation.
BENCH_MANY_CYCLES=${BENCH_MANY_CYCLES:-2}

# brick REQUEST...: one request to the driver; leaves B_OK (ok or error), B_SECS and B_TEXT.
# The driver talks over two FIFOs (BRICK_IN, BRICK_OUT: descriptors of this shell), so a driver
# that died costs an answer, never this script (SIGPIPE is ignored while it runs).
brick() {
  local answer
  printf '%s\n' "$*" >&"$BRICK_IN" 2>/dev/null
  if IFS= read -r -t 150 answer <&"$BRICK_OUT"; then
    B_OK=${answer%% *} answer=${answer#* }
    B_SECS=${answer%% *} B_TEXT=${answer#* }
  else
    B_OK=error B_SECS=0 B_TEXT="no answer from the driver within 150 s"
  fi
}

# bench_record: the target's node record, so every contender starts from the same state (a
# record, no session); os-brick's disconnect deletes it, kxiscsi's detach keeps it.
bench_record() {
  [ "$(node_count $IQN_BENCH $PORTAL)" = 1 ] ||
    timeout -k 5 30 iscsiadm -m node -o new -T $IQN_BENCH -p $PORTAL:3260 >/dev/null 2>&1
}

# bench_clean: nothing of the target is left; else the cycle's problem is noted.
# bench_many_record: the same for the many-LUN target.
bench_many_record() {
  [ "$(node_count $IQN_MANY $PORTAL)" = 1 ] ||
    timeout -k 5 30 iscsiadm -m node -o new -T $IQN_MANY -p $PORTAL:3260 >/dev/null 2>&1
}

bench_clean() {
  wait_until 30 sessions_of $IQN_BENCH -eq 0 &&
    [ "$(leftovers)" = "$BENCH_BEFORE" ] ||
    BENCH_BAD+="$1 left $(comm -13 <(echo "$BENCH_BEFORE") <(leftovers) | tr '\n' ' '); "
}

bench_vs_osbrick() {
  scenario "Beside os-brick: attach, detach and their floor" \
    "$BENCH_CYCLES cycles of each, alternating, on one target: kxiscsi, os-brick in-process, and the kernel's own logon and logoff."
  clean_slate
  if ! /usr/bin/python3 -c 'import os_brick' 2>"$STATE/os-brick.err"; then
    skip bench-osbrick "os-brick cannot be imported (python3-os-brick, scripts/install-deps.sh): $(tail -n 1 "$STATE/os-brick.err")"
    return
  fi
  ensure_target $BENCH_TID $IQN_BENCH "$STATE/bench.img" || { fail bench-setup "tgtadm could not create $IQN_BENCH"; return; }
  # os-brick finds a disk's WWN through udev's /dev/disk/by-id, as on any host it serves.
  [ -n "$STACK_WAY" ] || stack_setup || return
  [ "$STACK_WAY" = udev ] ||
    say "   Without udev os-brick waits up to 10 s per connect for /dev/disk/by-id: its figures are not comparable."
  local with_kx=1
  if ! kx_has attach || ! kx_has detach; then
    with_kx=0
    say "   kxiscsi has no attach command yet: this run measures os-brick and the floor only."
  fi
  rm -f "$STATE/brick.in" "$STATE/brick.out"
  mkfifo "$STATE/brick.in" "$STATE/brick.out"
  KXLAB_BRICK_DEBUG=$BRICK_DEBUG /usr/bin/python3 "$LAB/guest/bench-driver.py" "$STATE/os-brick-locks" \
    <"$STATE/brick.in" >"$STATE/brick.out" 2>"$STATE/os-brick.log" &
  local driver=$!
  trap '' PIPE
  exec {BRICK_IN}>"$STATE/brick.in" {BRICK_OUT}<"$STATE/brick.out"
  local ready=""
  IFS= read -r -t 120 ready <&"$BRICK_OUT"
  if [ "$ready" != ready ]; then
    fail bench-driver "the os-brick driver did not start: $(tail -n 3 "$STATE/os-brick.log" | tr '\n' ' ')"
    exec {BRICK_IN}>&- {BRICK_OUT}<&-
    kill "$driver" 2>/dev/null
    wait "$driver" 2>/dev/null
    trap - PIPE
    return
  fi
  bench_record
  BENCH_BEFORE=$(leftovers)
  BENCH_BAD=""
  local c t0 t1 t1b t2 rc dev
  local kxa=() kxd=() ba=() bd=() fa=() fd=() bad_kx=0 bad_b=0 bad_f=0 steps_a=() steps_d=()
  say ""
  say "   # $BENCH_CYCLES cycles, each of:"
  [ "$with_kx" = 1 ] && say "   \$ kxiscsi attach $PORTAL $IQN_BENCH; kxiscsi detach $PORTAL $IQN_BENCH"
  say "   os-brick: connector.connect_volume(props); connector.disconnect_volume(props, info)"
  say "   floor: iscsiadm -m node -T $IQN_BENCH -p $PORTAL --login, wait for the disk; --logout, wait until it is gone"
  mark "bench start"
  for c in $(seq 1 "$BENCH_CYCLES"); do
    if [ "$with_kx" = 1 ]; then
      bench_record
      t0=$EPOCHREALTIME
      timeout -k 5 120 kxiscsi -v --log-file "$RUNS/bench$c.attach.log" attach $PORTAL $IQN_BENCH \
        >"$RUNS/bench$c.attach.out" 2>"$RUNS/bench$c.attach.err"
      rc=$?
      t1=$EPOCHREALTIME
      steps_a+=("$t0" "$RUNS/bench$c.attach.log")
      dev=$(printed_devices "$RUNS/bench$c.attach.out" | head -n 1)
      if [ "$rc" != 0 ] || [ ! -b "$dev" ]; then
        bad_kx=$((bad_kx + 1)) BENCH_BAD+="kxiscsi attach $c: exit $rc, device '$dev'; "
      fi
      t1b=$EPOCHREALTIME
      timeout -k 5 120 kxiscsi -v --log-file "$RUNS/bench$c.detach.log" detach $PORTAL $IQN_BENCH \
        >"$RUNS/bench$c.detach.out" 2>"$RUNS/bench$c.detach.err"
      rc=$?
      t2=$EPOCHREALTIME
      steps_d+=("$t1b" "$RUNS/bench$c.detach.log")
      [ "$rc" = 0 ] || { bad_kx=$((bad_kx + 1)) BENCH_BAD+="kxiscsi detach $c: exit $rc; "; }
      kxa+=("$(awk -v a="$t0" -v b="$t1" 'BEGIN { print b - a }')")
      kxd+=("$(awk -v a="$t1b" -v b="$t2" 'BEGIN { print b - a }')")
      bench_clean "kxiscsi cycle $c"
    fi

    bench_record
    brick brick-connect $PORTAL $IQN_BENCH 1
    if [ "$B_OK" = ok ] && [ -b "$B_TEXT" ]; then ba+=("$B_SECS"); else bad_b=$((bad_b + 1)) BENCH_BAD+="os-brick connect $c: $B_TEXT; "; fi
    brick brick-disconnect $PORTAL $IQN_BENCH 1
    if [ "$B_OK" = ok ]; then bd+=("$B_SECS"); else bad_b=$((bad_b + 1)) BENCH_BAD+="os-brick disconnect $c: $B_TEXT; "; fi
    bench_clean "os-brick cycle $c"

    bench_record
    brick floor-attach $PORTAL $IQN_BENCH
    if [ "$B_OK" = ok ]; then fa+=("$B_SECS"); else bad_f=$((bad_f + 1)) BENCH_BAD+="floor attach $c: $B_TEXT; "; fi
    brick floor-detach $PORTAL $IQN_BENCH
    if [ "$B_OK" = ok ]; then fd+=("$B_SECS"); else bad_f=$((bad_f + 1)) BENCH_BAD+="floor detach $c: $B_TEXT; "; fi
    bench_clean "floor cycle $c"
  done
  mark "bench end"
  # The same with MANY_LUNS LUNs (volume.sh): kxiscsi with its default --wait, and the floor.
  local ma=() md=() mfa=() mfd=() steps_ma=() many_bad=0
  if many_target; then
    say "   # $BENCH_MANY_CYCLES cycles of the same on $IQN_MANY ($MANY_LUNS LUNs); the floor waits for all $MANY_LUNS disks"
    for c in $(seq 1 "$BENCH_MANY_CYCLES"); do
      if [ "$with_kx" = 1 ]; then
        bench_many_record
        t0=$EPOCHREALTIME
        timeout -k 5 400 kxiscsi -v --log-file "$RUNS/benchmany$c.attach.log" attach $PORTAL $IQN_MANY \
          >"$RUNS/benchmany$c.attach.out" 2>"$RUNS/benchmany$c.attach.err"
        rc=$?
        t1=$EPOCHREALTIME
        [ "$rc" = 0 ] && [ "$(printed_devices "$RUNS/benchmany$c.attach.out" | grep -c .)" = "$MANY_LUNS" ] ||
          { many_bad=$((many_bad + 1)) BENCH_BAD+="kxiscsi attach of $MANY_LUNS LUNs $c: exit $rc; "; }
        steps_ma+=("$t0" "$RUNS/benchmany$c.attach.log")
        timeout -k 5 400 kxiscsi detach $PORTAL $IQN_MANY >"$RUNS/benchmany$c.detach.out" 2>"$RUNS/benchmany$c.detach.err" ||
          { many_bad=$((many_bad + 1)) BENCH_BAD+="kxiscsi detach of $MANY_LUNS LUNs $c failed; "; }
        t2=$EPOCHREALTIME
        ma+=("$(awk -v a="$t0" -v b="$t1" 'BEGIN { print b - a }')")
        md+=("$(awk -v a="$t1" -v b="$t2" 'BEGIN { print b - a }')")
        bench_clean "kxiscsi $MANY_LUNS-LUN cycle $c"
      fi
      bench_many_record
      brick floor-attach $PORTAL $IQN_MANY $MANY_LUNS
      if [ "$B_OK" = ok ]; then mfa+=("$B_SECS"); else many_bad=$((many_bad + 1)) BENCH_BAD+="floor attach of $MANY_LUNS LUNs $c: $B_TEXT; "; fi
      brick floor-detach $PORTAL $IQN_MANY
      if [ "$B_OK" = ok ]; then mfd+=("$B_SECS"); else many_bad=$((many_bad + 1)) BENCH_BAD+="floor detach of $MANY_LUNS LUNs $c: $B_TEXT; "; fi
      bench_clean "floor $MANY_LUNS-LUN cycle $c"
    done
    [ "$many_bad" = 0 ] && pass bench-many "$BENCH_MANY_CYCLES cycles of $MANY_LUNS LUNs, kxiscsi and the floor, worked" ||
      fail bench-many "$many_bad calls of the $MANY_LUNS-LUN cycles failed"
  else
    fail bench-many "tgtadm could not create $IQN_MANY with $MANY_LUNS LUNs"
  fi
  mark "bench many end"
  exec {BRICK_IN}>&- {BRICK_OUT}<&-
  # The driver ends at the end of its input; one stuck in a call is ended.
  wait_until 30 ended "$driver" || kill -9 "$driver" 2>/dev/null
  wait "$driver" 2>/dev/null
  trap - PIPE
  mkdir -p "$OUT/state" && cp "$STATE/os-brick.log" "$OUT/state/"

  if [ "$with_kx" = 1 ]; then
    [ "$bad_kx" = 0 ] && pass bench-kxiscsi "$BENCH_CYCLES cycles of kxiscsi attach and detach worked" ||
      fail bench-kxiscsi "$bad_kx of $((BENCH_CYCLES * 2)) kxiscsi calls failed"
  else
    skip bench-kxiscsi "kxiscsi has no attach command yet"
  fi
  [ "$bad_b" = 0 ] && pass bench-osbrick "$BENCH_CYCLES cycles of os-brick's connect_volume and disconnect_volume worked" ||
    fail bench-osbrick "$bad_b of $((BENCH_CYCLES * 2)) os-brick calls failed (log: state/os-brick.log)"
  [ "$bad_f" = 0 ] && pass bench-floor "$BENCH_CYCLES cycles of the floor worked" ||
    fail bench-floor "$bad_f of $((BENCH_CYCLES * 2)) floor steps failed"
  if [ -z "$BENCH_BAD" ]; then
    pass bench-nothing-left "every call of every contender left nothing of the target behind"
  else
    fail bench-nothing-left "$(head -c 600 <<<"$BENCH_BAD")"
  fi

  # Medians in milliseconds, and what the goals ask of them (bench/README.md): attach and
  # detach within 200 ms of their floor, each at most 0.5x os-brick's time where the floor allows.
  local m_fa m_fd m_ba m_bd m_ka="" m_kd=""
  ms() { awk -v s="$1" 'BEGIN { if (s != "") printf "%.0f", s * 1000 }'; }
  m_fa=$(ms "$(median "${fa[@]}")") m_fd=$(ms "$(median "${fd[@]}")")
  m_ba=$(ms "$(median "${ba[@]}")") m_bd=$(ms "$(median "${bd[@]}")")
  if [ "$with_kx" = 1 ]; then m_ka=$(ms "$(median "${kxa[@]}")") m_kd=$(ms "$(median "${kxd[@]}")"); fi
  mkdir -p "$OUT/bench"
  {
    echo "cycles=$BENCH_CYCLES stack=$STACK_WAY kernel=$(uname -r)"
    echo "floor_attach_ms=$m_fa floor_detach_ms=$m_fd"
    echo "osbrick_connect_ms=$m_ba osbrick_disconnect_ms=$m_bd"
    echo "kxiscsi_attach_ms=${m_ka:-none} kxiscsi_detach_ms=${m_kd:-none}"
    echo "floor_attach_s=${fa[*]}"
    echo "floor_detach_s=${fd[*]}"
    echo "osbrick_connect_s=${ba[*]}"
    echo "osbrick_disconnect_s=${bd[*]}"
    echo "kxiscsi_attach_s=${kxa[*]}"
    echo "kxiscsi_detach_s=${kxd[*]}"
    echo "many_luns=$MANY_LUNS many_cycles=$BENCH_MANY_CYCLES"
    echo "many_floor_attach_s=${mfa[*]}"
    echo "many_floor_detach_s=${mfd[*]}"
    echo "many_kxiscsi_attach_s=${ma[*]}"
    echo "many_kxiscsi_detach_s=${md[*]}"
  } >"$OUT/bench/figures"
  # Where kxiscsi's time goes: each step's median, from the timestamps of its -v log.
  bench_steps() {
    local title=$1 iqn=$2 file=$3
    shift 3
    [ "$#" -gt 0 ] || return 0
    /usr/bin/python3 "$LAB/guest/bench-driver.py" --steps "$iqn" "$PORTAL" "$@" >"$OUT/bench/$file" 2>&1
    say ""
    say "   $title, median ms per step (out/bench/$file):"
    awk -F '\t' '{ printf "     %7s  %s\n", $2, $1 }' "$OUT/bench/$file" | head -n 25 >>"$TRANSCRIPT"
  }
  bench_steps "kxiscsi attach, 1 LUN" $IQN_BENCH steps-attach "${steps_a[@]}"
  bench_steps "kxiscsi detach, 1 LUN" $IQN_BENCH steps-detach "${steps_d[@]}"
  bench_steps "kxiscsi attach, $MANY_LUNS LUNs" $IQN_MANY steps-attach-many "${steps_ma[@]}"
  if [ "${#mfa[@]}" -gt 0 ]; then
    local m_mfa m_mfd m_ma m_md
    m_mfa=$(ms "$(median "${mfa[@]}")") m_mfd=$(ms "$(median "${mfd[@]}")")
    m_ma=$(ms "$(median "${ma[@]}")") m_md=$(ms "$(median "${md[@]}")")
    say ""
    say "   $MANY_LUNS LUNs, medians of $BENCH_MANY_CYCLES cycles (ms):  attach   detach"
    say "$(printf '     %-30s %8s %8s' "floor (iscsiadm + wait)" "$m_mfa" "$m_mfd")"
    say "$(printf '     %-30s %8s %8s' "kxiscsi (default --wait)" "${m_ma:-none}" "${m_md:-none}")"
    [ -n "$m_ma" ] && say "$(awk -v k="$m_ma" -v f="$m_mfa" 'BEGIN { r = (f > 0) ? k / f : 0
      printf "     attach: %.2fx the floor (goal: 1.5x, %s)", r, (r <= 1.5 ? "met" : "missed") }')"
  fi
  say ""
  say "   Medians of $BENCH_CYCLES cycles (ms):      attach   detach"
  say "$(printf '     %-30s %8s %8s' "floor (iscsiadm + wait)" "$m_fa" "$m_fd")"
  say "$(printf '     %-30s %8s %8s' "os-brick" "$m_ba" "$m_bd")"
  if [ "$with_kx" = 1 ]; then
    say "$(printf '     %-30s %8s %8s' "kxiscsi" "$m_ka" "$m_kd")"
    local what
    for what in attach detach; do
      local k f b
      if [ $what = attach ]; then k=$m_ka f=$m_fa b=$m_ba; else k=$m_kd f=$m_fd b=$m_bd; fi
      say "$(awk -v w=$what -v k="$k" -v f="$f" -v b="$b" 'BEGIN {
        d = k - f; r = (b > 0) ? k / b : 0; fr = (b > 0) ? f / b : 0
        printf "     %s: %+d ms over the floor (goal: 200 ms, %s); %.2fx os-brick (goal: 0.5x, %s; the floor alone is %.2fx)",
          w, d, (d <= 200 ? "met" : "missed"), r, (r <= 0.5 ? "met" : (fr > 0.5 ? "out of reach of the floor" : "missed")), fr }')"
    done
  else
    say "     kxiscsi: no attach command yet"
  fi
  say "   Every figure is in out/bench/figures."
}

# --- the faults beside os-brick ---------------------------------------------------------------
# The faults group's faults (faults.sh), each met by kxiscsi and by os-brick's multipath connector
# in turn, on a target of the fault's own: a detach with one path dead, a detach with the target
# gone, an attach with one portal dead, an attach with every portal dead. os-brick runs one call
# per process (bench-driver.py --once), bounded, as a call of it may hang on a dead path; its time
# is the call's alone, without Python's start. The checks are that each call did what it should
# and left nothing behind; the times and their ratios are figures (bench/README.md has the goals).

# brick_once REQUEST...: one call of os-brick's multipath connector; B_OK, B_SECS, B_TEXT as brick.
brick_once() {
  local answer
  answer=$(KXLAB_BRICK_DEBUG=$BRICK_DEBUG timeout -k 5 150 /usr/bin/python3 "$LAB/guest/bench-driver.py" --once \
    "$STATE/os-brick-locks" "$STATE/brick-mp.json" "$@" 2>>"$STATE/os-brick.log" | tail -n 1)
  [ -n "$answer" ] || answer="error 150 no answer within 150 s"
  B_OK=${answer%% *} answer=${answer#* }
  B_SECS=${answer%% *} B_TEXT=${answer#* }
}

# bf_attach WHO IQN: kxiscsi's attach or os-brick's connect through both portals; leaves BF_OK
# (ok or error), BF_SECS, BF_DEV (the device it answered) and BF_WHY.
bf_attach() {
  if [ "$1" = kxiscsi ]; then
    fault_records "$2"
    local t0=$EPOCHREALTIME
    timeout -k 5 150 kxiscsi attach $FAULT_A:$FAULT_PORT "$2" --all-portals >"$STATE/bf.out" 2>"$STATE/bf.err"
    local rc=$?
    BF_SECS=$(awk -v a="$t0" -v b="$EPOCHREALTIME" 'BEGIN { printf "%.2f", b - a }')
    BF_DEV=$(printed_devices "$STATE/bf.out" | head -n 1)
    BF_OK=ok BF_WHY=""
    [ "$rc" = 0 ] || BF_OK=error BF_WHY="exit $rc: $(head -n 1 "$STATE/bf.err")"
  else
    brick_once brick-mp-connect "$FAULT_A:$FAULT_PORT,$FAULT_B:$FAULT_PORT" "$2" 1
    BF_OK=$B_OK BF_SECS=$B_SECS BF_DEV="" BF_WHY=""
    if [ "$B_OK" = ok ]; then BF_DEV=$B_TEXT; else BF_WHY=$B_TEXT; fi
  fi
}

# bf_detach WHO IQN: kxiscsi's detach (deleting the records, as os-brick's disconnect does) or
# os-brick's disconnect; BF_OK, BF_SECS, BF_WHY.
bf_detach() {
  if [ "$1" = kxiscsi ]; then
    local t0=$EPOCHREALTIME
    timeout -k 5 150 kxiscsi detach $FAULT_A:$FAULT_PORT "$2" --all-portals --delete >"$STATE/bf.out" 2>"$STATE/bf.err"
    local rc=$?
    BF_SECS=$(awk -v a="$t0" -v b="$EPOCHREALTIME" 'BEGIN { printf "%.2f", b - a }')
    BF_OK=ok BF_WHY=""
    [ "$rc" = 0 ] || BF_OK=error BF_WHY="exit $rc: $(head -n 1 "$STATE/bf.err")"
  else
    brick_once brick-mp-disconnect "$FAULT_A:$FAULT_PORT,$FAULT_B:$FAULT_PORT" "$2" 1
    BF_OK=$B_OK BF_SECS=$B_SECS BF_WHY=""
    [ "$B_OK" = ok ] || BF_WHY=$B_TEXT
  fi
}

# bf_is_map DEVICE: the device is a multipath map (/dev/mapper/NAME or /dev/dm-N).
bf_is_map() {
  local dm
  dm=$(readlink -f "$1" 2>/dev/null)
  [ -n "$dm" ] && [ -e "/sys/class/block/${dm#/dev/}/dm/uuid" ] &&
    [[ $(cat "/sys/class/block/${dm#/dev/}/dm/uuid") == mpath-* ]]
}

# bf_settle IQN BEFORE WHAT [RECORDS]: nothing of the target is left but the RECORDS node records
# that were there before (BF_BAD notes what is); then its records go too.
bf_settle() {
  wait_until 30 fault_clean "$1" "$2" "${4:-0}"
  local left
  left=$(fault_left "$1" "$2" "${4:-0}")
  [ -z "$left" ] || BF_BAD+="$3 left $left; "
  timeout -k 5 90 iscsiadm -m node -T "$1" --logout >/dev/null 2>&1
  forget_records "$1"
  wait_until 30 sessions_of "$1" -eq 0
}

bf_figure() {
  BF_FIGURES+="$1=$2 "
  mkdir -p "$OUT/bench" && echo "$1=$2" >>"$OUT/bench/fault-figures"
}

bench_faults() {
  scenario "Beside os-brick: faults" \
    "kxiscsi and os-brick's multipath connector in turn: detach with a dead path and with the target gone, attach with one and with every portal dead."
  clean_slate
  if ! /usr/bin/python3 -c 'import os_brick' 2>"$STATE/os-brick.err"; then
    skip bench-faults "os-brick cannot be imported: $(tail -n 1 "$STATE/os-brick.err")"
    return
  fi
  faults_setup || { faults_teardown; return; }
  BF_BAD="" BF_FIGURES=""
  local who iqn before sid disk sids
  local -A took  # "FAULT:WHO": seconds
  for who in kxiscsi os-brick; do
    # A detach with one path dead: its session failed and its disk transport-offline.
    iqn=$(fault_iqn bdead)
    fault_target bdead
    before=$(leftovers)
    bf_attach $who "$iqn"
    if [ "$BF_OK" = ok ] && wait_until 30 path_at "$iqn" $FAULT_B >/dev/null; then
      read -r sid disk <<<"$(path_at "$iqn" $FAULT_B)"
      cut_portal $FAULT_B
      wait_until 60 session_down "$sid"
      wait_until 60 sh -c '[ "$(cat /sys/class/block/$1/device/state 2>/dev/null)" = transport-offline ]' _ "$disk"
      say "   $who: session $sid $(session_state "$sid"), /dev/$disk $(disk_state "$disk")"
      bf_detach $who "$iqn"
      took[dead:$who]=$BF_SECS
      [ "$BF_OK" = ok ] || BF_BAD+="$who's detach with a dead path: $BF_WHY; "
    else
      BF_BAD+="$who's attach for the dead path: $BF_WHY; "
    fi
    restore_portals
    bf_settle "$iqn" "$before" "$who's detach with a dead path"

    # A detach with the target gone: both portals cut, its tgtd killed.
    iqn=$(fault_iqn bgone)
    fault_target bgone
    before=$(leftovers)
    bf_attach $who "$iqn"
    if [ "$BF_OK" = ok ]; then
      sids=$(for s in /sys/class/iscsi_session/session*; do [ "$(cat "$s/targetname" 2>/dev/null)" = "$iqn" ] && echo "${s##*session}"; done)
      cut_portal
      kill_fault_tgtd
      for sid in $sids; do wait_until 60 session_down "$sid"; done
      bf_detach $who "$iqn"
      took[gone:$who]=$BF_SECS
      [ "$BF_OK" = ok ] || BF_BAD+="$who's detach with the target gone: $BF_WHY; "
    else
      BF_BAD+="$who's attach for the target gone: $BF_WHY; "
    fi
    restore_portals
    [ -n "$FAULT_TGTD_PID" ] || start_fault_tgtd || BF_BAD+="the faults' tgtd did not come back; "
    bf_settle "$iqn" "$before" "$who's detach with the target gone"

    # An attach with one portal dead: a map over the one path; then the detach, the portal back.
    iqn=$(fault_iqn bone)
    fault_target bone
    before=$(leftovers)
    cut_portal $FAULT_B
    bf_attach $who "$iqn"
    took[one:$who]=$BF_SECS
    if [ "$BF_OK" != ok ]; then
      BF_BAD+="$who's attach with one portal dead: $BF_WHY; "
    elif ! bf_is_map "$BF_DEV"; then
      say "   $who: the attach with one portal dead answered $BF_DEV, no map"
      bf_figure "${who}_one_dead_map" no
    else
      bf_figure "${who}_one_dead_map" yes
    fi
    restore_portals
    [ "$BF_OK" = ok ] && bf_detach $who "$iqn"
    bf_settle "$iqn" "$before" "$who's attach with one portal dead"

    # An attach with every portal dead fails and leaves no session.
    iqn=$(fault_iqn bfail)
    fault_target bfail
    before=$(leftovers)
    cut_portal
    # kxiscsi's attach finds the records that fault_records makes, and leaves them.
    local records=0
    [ $who = kxiscsi ] && records=2
    bf_attach $who "$iqn"
    took[all:$who]=$BF_SECS
    [ "$BF_OK" = error ] || BF_BAD+="$who's attach with every portal dead did not fail ($BF_DEV); "
    restore_portals
    bf_settle "$iqn" "$before" "$who's failed attach" $records
  done
  faults_teardown
  if [ -z "$BF_BAD" ]; then
    pass bench-faults "kxiscsi and os-brick met each fault and left nothing behind"
  else
    fail bench-faults "$(head -c 600 <<<"$BF_BAD")"
  fi
  local what k b
  say ""
  say "   One run of each (s):                   kxiscsi   os-brick   ratio"
  for what in dead gone one all; do
    k=${took[$what:kxiscsi]:-} b=${took[$what:os-brick]:-}
    bf_figure "kxiscsi_$what" "${k:-none}"
    bf_figure "osbrick_$what" "${b:-none}"
    local label
    case $what in
      dead) label="detach, one path dead" ;; gone) label="detach, target gone" ;;
      one) label="attach, one portal dead" ;; all) label="attach, every portal dead" ;;
    esac
    say "$(awk -v l="$label" -v k="$k" -v b="$b" 'BEGIN { r = (k != "" && b > 0) ? sprintf("%.2fx", k / b) : "-"
      printf "     %-32s %8s %10s %7s", l, (k == "" ? "-" : k), (b == "" ? "-" : b), r }')"
  done
  k=${took[dead:kxiscsi]:-} b=${took[dead:os-brick]:-}
  [ -n "$k" ] && [ -n "$b" ] && say "$(awk -v k="$k" -v b="$b" 'BEGIN { r = (b > 0) ? k / b : 0
    printf "     detach with a dead path: %.2fx os-brick'"'"'s disconnect (goal: 2x, %s)", r, (r <= 2 ? "met" : "missed") }')"
  say "   Every figure is in out/bench/fault-figures."
}

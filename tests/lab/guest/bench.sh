# The benchmark beside os-brick, sourced by scenarios.sh: kxiscsi attach and detach, os-brick's
# ISCSIConnector.connect_volume and disconnect_volume, and the kernel's own floors, on one
# target of one LUN, one of 64 LUNs and sixteen of 4 LUNs each (those all at once), alternating,
# in one guest. The raw floor is iscsiadm's logon and a wait for the disks' nodes (a /dev node
# udev has not processed yet); the usable-device floor is the logon and a wait until udev has
# processed every disk (its entry in udev's database is written) and, for a multipath target,
# the map too; the settled floor waits on until udev has processed every event of the disks (the
# change that follows each add included), which is where kxiscsi's attach returns. The goals live
# in bench/README.md; the checks here are only that every call worked and left nothing behind,
# never a time.

IQN_BENCH=iqn.2026-01.lab.kxiscsi:bench
BENCH_TID=9
# Cycles of kxiscsi on the target of 64 LUNs (volume.sh's), each an attach and a detach right
# after it (which udev's programs must not trip), and cycles of its floors; each takes about
# half a minute under emulation.
BENCH_MANY_CYCLES=${BENCH_MANY_CYCLES:-20}
BENCH_MANY_FLOOR_CYCLES=${BENCH_MANY_FLOOR_CYCLES:-2}
# Sixteen targets of four LUNs, all attached at once: cycles of kxiscsi and of each floor.
BENCH_PAR=16
BENCH_PAR_LUNS=4
BENCH_PAR_TID0=40
BENCH_PAR_CYCLES=${BENCH_PAR_CYCLES:-3}
par_iqn() { printf 'iqn.2026-01.lab.kxiscsi:par%02d' "$1"; }

# brick REQUEST...: one request to the driver; leaves B_OK (ok or error), B_SECS and B_TEXT.
# The driver talks over two FIFOs (BRICK_IN, BRICK_OUT: descriptors of this shell), so a driver
# that died costs an answer, never this script (SIGPIPE is ignored while it runs).
brick() {
  local answer
  printf '%s\n' "$*" >&"$BRICK_IN" 2>/dev/null
  if IFS= read -r -t 600 answer <&"$BRICK_OUT"; then
    B_OK=${answer%% *} answer=${answer#* }
    B_SECS=${answer%% *} B_TEXT=${answer#* }
  else
    B_OK=error B_SECS=0 B_TEXT="no answer from the driver within 600 s"
  fi
}

# kx_timed SECONDS LOG ARGS...: one kxiscsi run, started by the driver as os-brick's and the
# floors' calls are made (so its time is its own process's, with no timeout(1) in front);
# leaves KX_OK (1 when it exited 0), KX_SECS and KX_EXIT, its output in LOG.out and LOG.err.
kx_timed() {
  local bound=$1 log=$2
  shift 2
  brick run "$bound" "$log" "$BUILD/bin/kxiscsi" "$@"
  KX_SECS=$B_SECS KX_EXIT=$B_TEXT KX_OK=0
  [ "$B_OK" = ok ] && [ "$B_TEXT" = 0 ] && KX_OK=1
}

# bench_record IQN: the target's node record, so every contender starts from the same state (a
# record, no session); os-brick's disconnect deletes it, kxiscsi's detach keeps it.
bench_record() {
  local iqn=${1:-$IQN_BENCH}
  [ "$(node_count "$iqn" $PORTAL)" = 1 ] ||
    timeout -k 5 30 iscsiadm -m node -o new -T "$iqn" -p $PORTAL:3260 >/dev/null 2>&1
}

# par_why OUT CODES: for each run of a run-all whose exit status in CODES (a,b,...) is not 0, its
# number and the first line of what it wrote to stderr (OUT.N.err).
par_why() {
  local n=0 code
  for code in ${2//,/ }; do
    n=$((n + 1))
    [ "$code" = 0 ] || printf ' [%d: %s]' "$n" "$(grep -m 1 . "$1.$n.err" 2>/dev/null | head -c 200)"
  done
}

# bench_clean WHAT: nothing of any bench target is left; else the cycle's problem is noted.
bench_clean() {
  wait_until 60 no_sessions &&
    [ "$(leftovers)" = "$BENCH_BEFORE" ] ||
    BENCH_BAD+="$1 left $(comm -13 <(echo "$BENCH_BEFORE") <(leftovers) | tr '\n' ' '); "
}

# par_targets: the sixteen targets of four LUNs each (sparse 4 MiB files), made once per guest.
par_targets() {
  local i l tid iqn
  for i in $(seq 1 $BENCH_PAR); do
    tid=$((BENCH_PAR_TID0 + i)) iqn=$(par_iqn "$i")
    tgt --mode target --op show 2>/dev/null | grep -q "^Target $tid: " && continue
    tgt --op new --mode target --tid $tid -T "$iqn" || return 1
    for l in $(seq 1 $BENCH_PAR_LUNS); do
      truncate -s 4M "$STATE/par$i-$l.img" &&
        tgt --op new --mode logicalunit --tid $tid --lun "$l" -b "$STATE/par$i-$l.img" || return 1
    done
    tgt --op bind --mode target --tid $tid -I ALL || return 1
  done
}

ms() { awk -v s="$1" 'BEGIN { if (s != "") printf "%.0f", s * 1000 }'; }
# lowest_highest NUMBER...: "LOW-HIGH" in ms, or one figure where they round alike.
spread() {
  printf '%s\n' "$@" | grep . | sort -g | awk '{ v[NR] = $1 } END {
    if (!NR) exit; lo = sprintf("%.0f", v[1] * 1000); hi = sprintf("%.0f", v[NR] * 1000)
    print (lo == hi ? lo : lo "-" hi) }'
}
# verdict RATIO GOAL: "met" or "missed".
verdict() { awk -v r="$1" -v g="$2" 'BEGIN { print (r != "" && r <= g ? "met" : "missed") }'; }
ratio() { awk -v a="$1" -v b="$2" 'BEGIN { if (a != "" && b > 0) printf "%.2f", a / b }'; }

bench_vs_osbrick() {
  scenario "Beside os-brick: attach, detach and their floors" \
    "$BENCH_CYCLES cycles of each, alternating, on one target: kxiscsi, os-brick in-process, the kernel's raw and usable-device floors; then 64 LUNs and sixteen targets at once."
  clean_slate
  if ! /usr/bin/python3 -c 'import os_brick' 2>"$STATE/os-brick.err"; then
    skip bench-osbrick "os-brick cannot be imported (python3-os-brick, scripts/install-deps.sh): $(tail -n 1 "$STATE/os-brick.err")"
    return
  fi
  ensure_target $BENCH_TID $IQN_BENCH "$STATE/bench.img" || { fail bench-setup "tgtadm could not create $IQN_BENCH"; return; }
  # os-brick finds a disk's WWN through udev's /dev/disk/by-id, as on any host it serves.
  [ -n "$STACK_WAY" ] || stack_setup || return
  [ "$STACK_WAY" = udev ] ||
    say "   Without udev os-brick waits up to 10 s per connect for /dev/disk/by-id, and the usable-device floor is the raw one: the figures are not comparable."
  if ! kx_has attach || ! kx_has detach; then
    skip bench-kxiscsi "kxiscsi has no attach command yet"
    return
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
  local c t0 dev
  local kxa=() kxd=() ba=() bd=() fa=() fd=() ua=() sa=() bad_kx=0 bad_b=0 bad_f=0 steps_a=() steps_d=()
  say ""
  say "   # $BENCH_CYCLES cycles, each of:"
  say "   \$ kxiscsi attach $PORTAL $IQN_BENCH; kxiscsi detach $PORTAL $IQN_BENCH"
  say "   os-brick: connector.connect_volume(props); connector.disconnect_volume(props, info)"
  say "   raw floor: iscsiadm -m node -T $IQN_BENCH -p $PORTAL --login, wait for the disk's node; --logout, wait until it is gone"
  say "   usable-device floor: the same logon, then a wait until udev has processed the disk (/run/udev/data/bMAJ:MIN)"
  say "   settled floor: the same logon, then a wait until udev has processed every event of the disk"
  mark "bench start"
  for c in $(seq 1 "$BENCH_CYCLES"); do
    bench_record
    t0=$EPOCHREALTIME
    kx_timed 120 "$RUNS/bench$c.attach" -v --log-file "$RUNS/bench$c.attach.log" attach $PORTAL $IQN_BENCH
    steps_a+=("$t0" "$RUNS/bench$c.attach.log")
    dev=$(printed_devices "$RUNS/bench$c.attach.out" | head -n 1)
    if [ "$KX_OK" = 1 ] && [ -b "$dev" ]; then kxa+=("$KX_SECS")
    else bad_kx=$((bad_kx + 1)) BENCH_BAD+="kxiscsi attach $c: exit $KX_EXIT, device '$dev'; "; fi
    t0=$EPOCHREALTIME
    kx_timed 120 "$RUNS/bench$c.detach" -v --log-file "$RUNS/bench$c.detach.log" detach $PORTAL $IQN_BENCH
    steps_d+=("$t0" "$RUNS/bench$c.detach.log")
    if [ "$KX_OK" = 1 ]; then kxd+=("$KX_SECS")
    else bad_kx=$((bad_kx + 1)) BENCH_BAD+="kxiscsi detach $c: exit $KX_EXIT: $(head -c 200 "$RUNS/bench$c.detach.err"); "; fi
    bench_clean "kxiscsi cycle $c"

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

    bench_record
    brick usable-attach $PORTAL $IQN_BENCH 1
    if [ "$B_OK" = ok ]; then ua+=("$B_SECS"); else bad_f=$((bad_f + 1)) BENCH_BAD+="usable floor attach $c: $B_TEXT; "; fi
    brick floor-detach $PORTAL $IQN_BENCH
    [ "$B_OK" = ok ] || { bad_f=$((bad_f + 1)) BENCH_BAD+="usable floor detach $c: $B_TEXT; "; }
    bench_clean "usable floor cycle $c"

    bench_record
    brick settled-attach $PORTAL $IQN_BENCH 1
    if [ "$B_OK" = ok ]; then sa+=("$B_SECS"); else bad_f=$((bad_f + 1)) BENCH_BAD+="settled floor attach $c: $B_TEXT; "; fi
    brick floor-detach $PORTAL $IQN_BENCH
    [ "$B_OK" = ok ] || { bad_f=$((bad_f + 1)) BENCH_BAD+="settled floor detach $c: $B_TEXT; "; }
    bench_clean "settled floor cycle $c"
  done
  mark "bench end"

  # 64 LUNs (volume.sh's target): the floors, then kxiscsi, each attach with its detach right
  # after it, as a host that attaches and detaches at once would.
  local ma=() md=() mfa=() mfd=() mua=() msa=() steps_ma=() many_bad=0 refused=0 refusals=""
  if many_target; then
    say ""
    say "   # $BENCH_MANY_FLOOR_CYCLES cycles of each floor on $IQN_MANY ($MANY_LUNS LUNs), then $BENCH_MANY_CYCLES of kxiscsi attach and at once detach"
    for c in $(seq 1 "$BENCH_MANY_FLOOR_CYCLES"); do
      bench_record $IQN_MANY
      brick floor-attach $PORTAL $IQN_MANY $MANY_LUNS
      if [ "$B_OK" = ok ]; then mfa+=("$B_SECS"); else many_bad=$((many_bad + 1)) BENCH_BAD+="floor attach of $MANY_LUNS LUNs $c: $B_TEXT; "; fi
      brick floor-detach $PORTAL $IQN_MANY
      if [ "$B_OK" = ok ]; then mfd+=("$B_SECS"); else many_bad=$((many_bad + 1)) BENCH_BAD+="floor detach of $MANY_LUNS LUNs $c: $B_TEXT; "; fi
      bench_clean "floor $MANY_LUNS-LUN cycle $c"
      bench_record $IQN_MANY
      brick usable-attach $PORTAL $IQN_MANY $MANY_LUNS
      if [ "$B_OK" = ok ]; then mua+=("$B_SECS"); else many_bad=$((many_bad + 1)) BENCH_BAD+="usable floor attach of $MANY_LUNS LUNs $c: $B_TEXT; "; fi
      brick floor-detach $PORTAL $IQN_MANY
      [ "$B_OK" = ok ] || { many_bad=$((many_bad + 1)) BENCH_BAD+="usable floor detach of $MANY_LUNS LUNs $c: $B_TEXT; "; }
      bench_clean "usable floor $MANY_LUNS-LUN cycle $c"
      bench_record $IQN_MANY
      brick settled-attach $PORTAL $IQN_MANY $MANY_LUNS
      if [ "$B_OK" = ok ]; then msa+=("$B_SECS"); else many_bad=$((many_bad + 1)) BENCH_BAD+="settled floor attach of $MANY_LUNS LUNs $c: $B_TEXT; "; fi
      brick floor-detach $PORTAL $IQN_MANY
      [ "$B_OK" = ok ] || { many_bad=$((many_bad + 1)) BENCH_BAD+="settled floor detach of $MANY_LUNS LUNs $c: $B_TEXT; "; }
      bench_clean "settled floor $MANY_LUNS-LUN cycle $c"
    done
    for c in $(seq 1 "$BENCH_MANY_CYCLES"); do
      bench_record $IQN_MANY
      t0=$EPOCHREALTIME
      kx_timed 600 "$RUNS/benchmany$c.attach" -v --log-file "$RUNS/benchmany$c.attach.log" attach $PORTAL $IQN_MANY
      if [ "$KX_OK" = 1 ] && [ "$(printed_devices "$RUNS/benchmany$c.attach.out" | grep -c .)" = "$MANY_LUNS" ]; then
        ma+=("$KX_SECS")
      else
        many_bad=$((many_bad + 1)) BENCH_BAD+="kxiscsi attach of $MANY_LUNS LUNs $c: exit $KX_EXIT; "
      fi
      steps_ma+=("$t0" "$RUNS/benchmany$c.attach.log")
      kx_timed 600 "$RUNS/benchmany$c.detach" detach $PORTAL $IQN_MANY
      if [ "$KX_OK" = 1 ]; then
        md+=("$KX_SECS")
      else
        many_bad=$((many_bad + 1))
        if grep -q ' open$' "$RUNS/benchmany$c.detach.err"; then
          refused=$((refused + 1))
          refusals+="cycle $c: $(head -n 1 "$RUNS/benchmany$c.detach.err" | cut -c 1-160); "
        fi
        BENCH_BAD+="kxiscsi detach of $MANY_LUNS LUNs $c: exit $KX_EXIT: $(head -c 200 "$RUNS/benchmany$c.detach.err"); "
        # What was left goes, so that the next cycle starts clean.
        sleep 5
        timeout -k 5 600 kxiscsi detach $PORTAL $IQN_MANY >/dev/null 2>&1
      fi
      bench_clean "kxiscsi $MANY_LUNS-LUN cycle $c"
    done
    [ "$many_bad" = 0 ] && pass bench-many "$BENCH_MANY_CYCLES cycles of kxiscsi and $BENCH_MANY_FLOOR_CYCLES of each floor on $MANY_LUNS LUNs worked" ||
      fail bench-many "$many_bad calls of the $MANY_LUNS-LUN cycles failed"
    if [ "$refused" = 0 ] && [ "${#md[@]}" = "$BENCH_MANY_CYCLES" ]; then
      pass bench-many-detach-right-after "none of the $BENCH_MANY_CYCLES detaches of $MANY_LUNS LUNs right after their attach was refused"
    else
      fail bench-many-detach-right-after "$refused of $BENCH_MANY_CYCLES detaches right after the attach were refused: $(head -c 400 <<<"$refusals")"
    fi
  else
    fail bench-many "tgtadm could not create $IQN_MANY with $MANY_LUNS LUNs"
  fi
  mark "bench many end"

  # Sixteen targets of four LUNs, all at once: the floors (sixteen iscsiadm logons at once), and
  # sixteen kxiscsi attaches at once, then sixteen detaches.
  local pa=() pd=() pfa=() pfd=() pua=() par_bad=0 i iqns=() codes
  if par_targets; then
    for i in $(seq 1 $BENCH_PAR); do iqns+=("$(par_iqn "$i")"); done
    : >"$STATE/par-detach"
    for i in "${iqns[@]}"; do echo "$BUILD/bin/kxiscsi detach $PORTAL $i" >>"$STATE/par-detach"; done
    say ""
    say "   # $BENCH_PAR_CYCLES cycles on $BENCH_PAR targets of $BENCH_PAR_LUNS LUNs, all at once: each floor, then $BENCH_PAR kxiscsi attaches, then $BENCH_PAR detaches"
    for c in $(seq 1 "$BENCH_PAR_CYCLES"); do
      for i in "${iqns[@]}"; do bench_record "$i"; done
      brick parallel-attach $PORTAL $BENCH_PAR_LUNS 0 "${iqns[@]}"
      if [ "$B_OK" = ok ]; then pfa+=("$B_SECS"); else par_bad=$((par_bad + 1)) BENCH_BAD+="parallel floor attach $c: $B_TEXT; "; fi
      brick parallel-detach $PORTAL "${iqns[@]}"
      if [ "$B_OK" = ok ]; then pfd+=("$B_SECS"); else par_bad=$((par_bad + 1)) BENCH_BAD+="parallel floor detach $c: $B_TEXT; "; fi
      bench_clean "parallel floor cycle $c"
      brick parallel-attach $PORTAL $BENCH_PAR_LUNS 1 "${iqns[@]}"
      if [ "$B_OK" = ok ]; then pua+=("$B_SECS"); else par_bad=$((par_bad + 1)) BENCH_BAD+="parallel usable floor attach $c: $B_TEXT; "; fi
      brick parallel-detach $PORTAL "${iqns[@]}"
      [ "$B_OK" = ok ] || { par_bad=$((par_bad + 1)) BENCH_BAD+="parallel usable floor detach $c: $B_TEXT; "; }
      bench_clean "parallel usable floor cycle $c"
      : >"$STATE/par-attach"
      for i in $(seq 1 $BENCH_PAR); do
        echo "$BUILD/bin/kxiscsi -v --log-file $RUNS/benchpar$c.$i.attach.log attach $PORTAL $(par_iqn "$i")" >>"$STATE/par-attach"
      done
      brick run-all 600 "$RUNS/benchpar$c.attach" "$STATE/par-attach"
      codes=$B_TEXT
      if [ "$B_OK" = ok ] && [ -z "$(tr ',' '\n' <<<"$codes" | grep -vx 0)" ]; then pa+=("$B_SECS")
      else par_bad=$((par_bad + 1)) BENCH_BAD+="$BENCH_PAR kxiscsi attaches at once, cycle $c: exit statuses $codes$(par_why "$RUNS/benchpar$c.attach" "$codes"); "; fi
      brick run-all 600 "$RUNS/benchpar$c.detach" "$STATE/par-detach"
      codes=$B_TEXT
      if [ "$B_OK" = ok ] && [ -z "$(tr ',' '\n' <<<"$codes" | grep -vx 0)" ]; then pd+=("$B_SECS")
      else par_bad=$((par_bad + 1)) BENCH_BAD+="$BENCH_PAR kxiscsi detaches at once, cycle $c: exit statuses $codes$(par_why "$RUNS/benchpar$c.detach" "$codes"); "; fi
      bench_clean "parallel kxiscsi cycle $c"
    done
    [ "$par_bad" = 0 ] && pass bench-parallel "$BENCH_PAR_CYCLES cycles of $BENCH_PAR targets at once, kxiscsi and both floors, worked" ||
      fail bench-parallel "$par_bad steps of the parallel cycles failed"
  else
    fail bench-parallel "tgtadm could not create the $BENCH_PAR targets of $BENCH_PAR_LUNS LUNs"
  fi
  mark "bench parallel end"
  exec {BRICK_IN}>&- {BRICK_OUT}<&-
  # The driver ends at the end of its input; one stuck in a call is ended.
  wait_until 30 ended "$driver" || kill -9 "$driver" 2>/dev/null
  wait "$driver" 2>/dev/null
  trap - PIPE
  mkdir -p "$OUT/state" && cp "$STATE/os-brick.log" "$OUT/state/"

  [ "$bad_kx" = 0 ] && pass bench-kxiscsi "$BENCH_CYCLES cycles of kxiscsi attach and detach worked" ||
    fail bench-kxiscsi "$bad_kx of $((BENCH_CYCLES * 2)) kxiscsi calls failed"
  [ "$bad_b" = 0 ] && pass bench-osbrick "$BENCH_CYCLES cycles of os-brick's connect_volume and disconnect_volume worked" ||
    fail bench-osbrick "$bad_b of $((BENCH_CYCLES * 2)) os-brick calls failed (log: state/os-brick.log)"
  [ "$bad_f" = 0 ] && pass bench-floor "$BENCH_CYCLES cycles of both floors worked" ||
    fail bench-floor "$bad_f of $((BENCH_CYCLES * 6)) floor steps failed"
  if [ -z "$BENCH_BAD" ]; then
    pass bench-nothing-left "every call of every contender left nothing of the targets behind"
  else
    fail bench-nothing-left "$(head -c 600 <<<"$BENCH_BAD")"
  fi

  # Medians in milliseconds (64 LUNs and the parallel cycles too), and what the goals ask of
  # them (bench/README.md).
  local m_sa m_msa m_fa m_fd m_ua m_ba m_bd m_ka m_kd m_mfa m_mua m_mfd m_ma m_md m_pfa m_pua m_pfd m_pa m_pd
  m_fa=$(ms "$(median "${fa[@]}")") m_fd=$(ms "$(median "${fd[@]}")") m_ua=$(ms "$(median "${ua[@]}")")
  m_sa=$(ms "$(median "${sa[@]}")") m_msa=$(ms "$(median "${msa[@]}")")
  m_ba=$(ms "$(median "${ba[@]}")") m_bd=$(ms "$(median "${bd[@]}")")
  m_ka=$(ms "$(median "${kxa[@]}")") m_kd=$(ms "$(median "${kxd[@]}")")
  m_mfa=$(ms "$(median "${mfa[@]}")") m_mua=$(ms "$(median "${mua[@]}")") m_mfd=$(ms "$(median "${mfd[@]}")")
  m_ma=$(ms "$(median "${ma[@]}")") m_md=$(ms "$(median "${md[@]}")")
  m_pfa=$(ms "$(median "${pfa[@]}")") m_pua=$(ms "$(median "${pua[@]}")") m_pfd=$(ms "$(median "${pfd[@]}")")
  m_pa=$(ms "$(median "${pa[@]}")") m_pd=$(ms "$(median "${pd[@]}")")
  mkdir -p "$OUT/bench"
  {
    echo "cycles=$BENCH_CYCLES stack=$STACK_WAY kernel=$(uname -r) load=$(cut -d ' ' -f 1-3 /proc/loadavg)"
    echo "floor_attach_ms=$m_fa usable_attach_ms=$m_ua settled_attach_ms=$m_sa floor_detach_ms=$m_fd"
    echo "osbrick_connect_ms=$m_ba osbrick_disconnect_ms=$m_bd"
    echo "kxiscsi_attach_ms=$m_ka kxiscsi_detach_ms=$m_kd"
    echo "floor_attach_s=${fa[*]}"
    echo "usable_attach_s=${ua[*]}"
    echo "settled_attach_s=${sa[*]}"
    echo "floor_detach_s=${fd[*]}"
    echo "osbrick_connect_s=${ba[*]}"
    echo "osbrick_disconnect_s=${bd[*]}"
    echo "kxiscsi_attach_s=${kxa[*]}"
    echo "kxiscsi_detach_s=${kxd[*]}"
    echo "many_luns=$MANY_LUNS many_cycles=$BENCH_MANY_CYCLES many_floor_cycles=$BENCH_MANY_FLOOR_CYCLES refused=$refused"
    echo "many_floor_attach_s=${mfa[*]}"
    echo "many_usable_attach_s=${mua[*]}"
    echo "many_settled_attach_s=${msa[*]}"
    echo "many_floor_detach_s=${mfd[*]}"
    echo "many_kxiscsi_attach_s=${ma[*]}"
    echo "many_kxiscsi_detach_s=${md[*]}"
    echo "parallel=$BENCH_PAR parallel_luns=$BENCH_PAR_LUNS parallel_cycles=$BENCH_PAR_CYCLES"
    echo "parallel_floor_attach_s=${pfa[*]}"
    echo "parallel_usable_attach_s=${pua[*]}"
    echo "parallel_floor_detach_s=${pfd[*]}"
    echo "parallel_kxiscsi_attach_s=${pa[*]}"
    echo "parallel_kxiscsi_detach_s=${pd[*]}"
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

  say ""
  say "   Medians (ms); the spread of the cycles in brackets:"
  say "$(printf '     %-44s %16s %16s' "" attach detach)"
  row() { say "$(printf '     %-44s %16s %16s' "$1" "$2" "$3")"; }
  row "1 LUN, raw floor (iscsiadm + the node)" "$m_fa [$(spread "${fa[@]}")]" "$m_fd [$(spread "${fd[@]}")]"
  row "1 LUN, usable-device floor (+ udev)" "$m_ua [$(spread "${ua[@]}")]" ""
  row "1 LUN, settled floor (+ udev's every event)" "$m_sa [$(spread "${sa[@]}")]" ""
  row "1 LUN, os-brick" "$m_ba [$(spread "${ba[@]}")]" "$m_bd [$(spread "${bd[@]}")]"
  row "1 LUN, kxiscsi" "$m_ka [$(spread "${kxa[@]}")]" "$m_kd [$(spread "${kxd[@]}")]"
  row "$MANY_LUNS LUNs, raw floor" "$m_mfa [$(spread "${mfa[@]}")]" "$m_mfd [$(spread "${mfd[@]}")]"
  row "$MANY_LUNS LUNs, usable-device floor" "$m_mua [$(spread "${mua[@]}")]" ""
  row "$MANY_LUNS LUNs, settled floor" "$m_msa [$(spread "${msa[@]}")]" ""
  row "$MANY_LUNS LUNs, kxiscsi (detach right after)" "$m_ma [$(spread "${ma[@]}")]" "$m_md [$(spread "${md[@]}")]"
  row "$BENCH_PAR x $BENCH_PAR_LUNS LUNs at once, raw floor" "$m_pfa [$(spread "${pfa[@]}")]" "$m_pfd [$(spread "${pfd[@]}")]"
  row "$BENCH_PAR x $BENCH_PAR_LUNS LUNs at once, usable-device floor" "$m_pua [$(spread "${pua[@]}")]" ""
  row "$BENCH_PAR x $BENCH_PAR_LUNS LUNs at once, kxiscsi" "$m_pa [$(spread "${pa[@]}")]" "$m_pd [$(spread "${pd[@]}")]"
  say ""
  say "   Goals (bench/README.md):"
  local r
  r=$(ratio "$m_ka" "$m_ua"); say "     attach, 1 LUN: ${r}x the usable-device floor (goal 1.3x: $(verdict "$r" 1.3))"
  r=$(ratio "$m_ka" "$m_ba"); say "     attach, 1 LUN: ${r}x os-brick (goal 0.4x: $(verdict "$r" 0.4))"
  say "     attach, 1 LUN: $(ratio "$m_ka" "$m_sa")x the settled floor; $MANY_LUNS LUNs: $(ratio "$m_ma" "$m_msa")x"
  r=$(ratio "$m_ma" "$m_mua"); say "     attach, $MANY_LUNS LUNs: ${r}x the usable-device floor (goal 1.3x: $(verdict "$r" 1.3))"
  r=$(ratio "$m_kd" "$m_fd"); say "     detach, 1 LUN: ${r}x the raw floor (goal 1.5x: $(verdict "$r" 1.5))"
  r=$(ratio "$m_kd" "$m_bd"); say "     detach, 1 LUN: ${r}x os-brick (goal 0.4x: $(verdict "$r" 0.4))"
  r=$(ratio "$m_pa" "$m_pua"); say "     $BENCH_PAR attaches at once: ${r}x the parallel usable-device floor (goal 1.5x: $(verdict "$r" 1.5))"
  say "     $MANY_LUNS-LUN detach right after the attach refused: $refused of $BENCH_MANY_CYCLES (goal: never: $([ "$refused" = 0 ] && echo met || echo missed))"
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

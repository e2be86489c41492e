# The field's layouts for every open-iscsi generation, sourced by scenarios.sh: for each
# generation an IPv4-mapped portal, and one target through two portals with a multipath map, its
# kpartx partition and an LVM volume on it (the layers are stack.sh's), a plain target beside.
# Each generation's iscsid makes the sessions and its iscsiadm reports them. Where its iscsid
# cannot run here, Debian's makes them and is stopped for the report: the generation's iscsiadm
# then runs beside no iscsid at all (reader_on / reader_off), never beside another generation's.

MAKER=$DEBIAN_GEN

reader_on() {
  [ "$MAKER" = "$1" ] && return 0
  stop_iscsid
  use_generation "$1"
}

reader_off() {
  [ "$MAKER" = "$1" ] && return 0
  use_generation "$MAKER"
  start_iscsid "$MAKER"
}

# report_disks_in FILE IQN: the disks of IQN in the order a -P3 report lists them.
report_disks_in() {
  awk -v t="$2" '/^Target: / { cur = $2 } /Attached scsi disk/ && cur == t { print "/dev/" $4 }' "$1"
}

discover_both_portals() {
  local p
  for p in $PORTAL $PORTAL_B; do
    shell "Discovery through $p (open-iscsi $GEN)." iscsiadm -m discovery -t sendtargets -p $p
    if [ "$(node_count $IQN_TWO $p)" = 0 ]; then
      shell "Discovery through $p made no record of $IQN_TWO at $p: one by hand." \
        iscsiadm -m node -o new -T $IQN_TWO -p $p:3260
    fi
  done
}

# logon_layout: the two-portal target through 127.0.0.1, then the plain target, then the
# two-portal target through 127.0.0.2, so that 2.1.x, which prints sessions in the order of
# their sysfs names, lists the target's two sessions apart whenever their numbers allow it.
logon_layout() {
  shell "Logon through $PORTAL (open-iscsi $GEN)." iscsiadm -m node -T $IQN_TWO -p $PORTAL --login
  shell "A plain target beside it." iscsiadm -m node -T $IQN_PLAIN -p $PORTAL --login
  shell "Logon through $PORTAL_B (open-iscsi $GEN)." iscsiadm -m node -T $IQN_TWO -p $PORTAL_B --login
  wait_for_disks $IQN_TWO 2 && wait_for_disks $IQN_PLAIN 1
}

# An iscsid started beside existing sessions first recovers each of them, and refuses to log
# off a session while it does ("try again later"): so this tries again, within a bound.
logoff_all() {
  local end=$((SECONDS + 60))
  while :; do
    timeout -k 5 90 iscsiadm -m node --logoutall=all >>"$STATE/logoff.log" 2>&1
    wait_until 10 no_sessions && return 0
    [ "$SECONDS" -ge "$end" ] && return 1
    sleep 2
  done
}

# expect_target NAME DEVICE PORTAL IQN: `kxiscsi target DEVICE` names PORTAL and IQN.
expect_target() {
  kx "Which target is behind $2?" target "$2"
  expect_eq "$1" "target of $2" "$(cat "$KX_OUT")" "portal $3
iqn $4"
}

# gen_start VERSION: the generation's iscsid, or Debian's where that one cannot run here.
gen_start() {
  local v=$1 why=""
  stop_iscsid
  forget_nodes
  use_generation "$v"
  MAKER=$v
  if [[ " $ISCSID_OFF " == *" $v "* ]]; then
    why="KXLAB_ISCSID_OFF names it"
  elif ! start_iscsid "$v"; then
    why=$ISCSID_WHY
  fi
  if [ -n "$why" ]; then
    stop_iscsid
    skip $v-iscsid "iscsid $v does not run here ($why): Debian's iscsid makes the sessions and iscsiadm $v reports them with no iscsid running"
    MAKER=$DEBIAN_GEN
    use_generation "$MAKER"
    start_iscsid "$MAKER"
  else
    pass $v-iscsid "iscsid $v runs on kernel $(uname -r)"
  fi
}

gen_end() {
  stop_iscsid
  forget_nodes
  use_generation $DEBIAN_GEN
}

# mapped_layout VERSION: a node record moved by hand to ::ffff:127.0.0.1, which no -p value can
# name (iscsiadm splits a value holding "." at its first colon), logged on over IPv6.
mapped_layout() {
  local v=$1
  scenario "IPv4-mapped portal: open-iscsi $v" \
    "A node record made by hand at ::ffff:127.0.0.1 logs on over IPv6 to an IPv4 address."
  gen_start $v
  [ "$v" = "$DEBIAN_GEN" ] && shell "iscsiadm's -p cannot name it: \"[::ffff:127.0.0.1]:3260\" holds a \".\" and is split at its first colon." \
    iscsiadm -m node -o new -T $IQN_MAPPED -p "$MAPPED_PORTAL"
  timeout -k 5 30 iscsiadm -m node -T $IQN_MAPPED -o delete >/dev/null 2>&1
  forget_nodes
  shell "A node record for $PORTAL (open-iscsi $MAKER) ..." iscsiadm -m node -o new -T $IQN_MAPPED -p $PORTAL:3260
  # Each generation keeps its records elsewhere; a record without a portal group tag is a file
  # IP,PORT, with one a folder IP,PORT,TPGT.
  local rec
  rec=$(ls -d /etc/iscsi/nodes/$IQN_MAPPED/$PORTAL,3260* /var/lib/iscsi/nodes/$IQN_MAPPED/$PORTAL,3260* 2>/dev/null | head -n 1)
  if [ -z "$rec" ]; then
    fail $v-mapped-record "no node record of $IQN_MAPPED in /etc/iscsi/nodes or /var/lib/iscsi/nodes"
    return
  fi
  local mrec=${rec%/*}/::ffff:${rec##*/}
  mv "$rec" "$mrec" && find "$mrec" -type f -exec sed -i "s/= $PORTAL\$/= ::ffff:$PORTAL/" {} +
  shell "... moved by hand to ::ffff:$PORTAL." iscsiadm -m node
  shell "Logon to the target through its only record." iscsiadm -m node -T $IQN_MAPPED --login
  local disk=/dev/sd-missing
  if wait_for_disks $IQN_MAPPED 1; then
    disk=$(sysfs_disks $IQN_MAPPED | head -n 1)
    pass $v-mapped-logon "logged on at $(sysfs_disk_portals $IQN_MAPPED | head -n 1 | cut -d' ' -f2); disk $disk"
  else
    fail $v-mapped-logon "no session or disk for $IQN_MAPPED"
  fi
  reader_on "$v"
  capture ipv4-mapped
  shell "How iscsiadm $v prints this session's portals." grep -F "Portal:" "$CAPTURE"
  kx "The disks of the target." devices $IQN_MAPPED
  expect_eq $v-mapped-devices "devices of $IQN_MAPPED" "$(cat "$KX_OUT")" "$disk"
  kx "Which target is behind its disk? No portal form names this address: a clear refusal." target $disk
  if [ "$KX_RC" = 1 ] && [ ! -s "$KX_OUT" ] && grep -qF "::ffff:127.0.0.1" "$KX_ERR"; then
    pass $v-mapped-target "refused with: $(head -n 1 "$KX_ERR")"
  else
    fail $v-mapped-target "exit $KX_RC, stdout '$(cat "$KX_OUT")', stderr '$(cat "$KX_ERR")'; expected exit 1 and a line naming ::ffff:127.0.0.1"
  fi
  reader_off "$v"
  logoff_all
  expect_eq $v-mapped-logoff "iSCSI sessions after logoff" "$(kernel_sessions)" 0
  timeout -k 5 30 iscsiadm -m node -T $IQN_MAPPED -o delete >/dev/null 2>&1
  forget_nodes
}

# two_portal_layout VERSION: one target through two portals with a plain target between, one
# multipath map over the two paths, a kpartx partition on it, an LVM volume on that.
two_portal_layout() {
  local v=$1
  scenario "Two portals, one target: open-iscsi $v" \
    "One target through 127.0.0.1 and 127.0.0.2, a map over both disks, its kpartx partition, an LVM volume on it; a plain target beside."
  discover_both_portals
  logon_layout
  local dp a b plain
  dp=$(sysfs_disk_portals $IQN_TWO)
  a=$(awk -v p=$PORTAL '$2 == p { print $1; exit }' <<<"$dp")
  b=$(awk -v p=$PORTAL_B '$2 == p { print $1; exit }' <<<"$dp")
  plain=$(sysfs_disks $IQN_PLAIN | head -n 1)
  if [ -z "$a" ] || [ -z "$b" ] || [ -z "$plain" ]; then
    fail $v-logon "no disk through each portal and of the plain target; the kernel shows: $(tr '\n' ' ' <<<"$dp") plain '$plain'"
    logoff_all
    return
  fi
  pass $v-logon "$a through $PORTAL, $b through $PORTAL_B, $plain of the plain target"
  local built=0
  stack_build $a $b $v && built=1

  reader_on "$v"
  capture two-portals
  local order
  order=$(report_disks_in "$CAPTURE" $IQN_TWO)
  if [ "$CAPTURE_RC" = 0 ] && [ "$(sort <<<"$order")" = "$(printf '%s\n' $a $b | sort)" ]; then
    pass $v-report "iscsiadm $v -m session -P3 lists $(tr '\n' ' ' <<<"$order")in $(grep -c "^Target: $IQN_TWO" "$CAPTURE") section(s)"
  else
    fail $v-report "iscsiadm $v -m session -P3: exit $CAPTURE_RC, disks '$(tr '\n' ' ' <<<"$order")': $(head -n 2 "$OUT/reports/session-P3-$v-two-portals.err" | tr '\n' ' ')"
  fi
  # A stacked device's portal: that of its first path disk in report order.
  local first_portal
  first_portal=$(awk -v d="$(head -n 1 <<<"$order")" '$1 == d { print $2 }' <<<"$dp")

  kx "The disks of the target, through both portals." devices $IQN_TWO
  expect_eq $v-devices "devices of $IQN_TWO (report order)" "$(cat "$KX_OUT")" "$order"
  expect_target $v-target-disk-a $a $PORTAL $IQN_TWO
  expect_target $v-target-disk-b $b $PORTAL_B $IQN_TWO
  if [ -e /sys/class/block/${plain#/dev/}1/partition ]; then
    expect_target $v-target-partition ${plain}1 $PORTAL $IQN_PLAIN
  else
    fail $v-target-partition "no partition ${plain}1 of the plain target's disk"
  fi
  if [ "$built" = 1 ]; then
    expect_target $v-target-map "/dev/$(map_dm $MAP)" "$first_portal" $IQN_TWO
    expect_target $v-target-mapper /dev/mapper/$MAP "$first_portal" $IQN_TWO
    expect_target $v-target-map-partition /dev/mapper/$MAP_PART "$first_portal" $IQN_TWO
    expect_target $v-target-lv /dev/$VG/$LV "$first_portal" $IQN_TWO
  fi
  reader_off "$v"

  check $v-stack-down "the map, its partition and the volume are gone" stack_teardown
  logoff_all
  expect_eq $v-logoff "iSCSI sessions after logoff" "$(kernel_sessions)" 0
}

layouts() {
  scenario "The multipath layer" "How the map, its partition and the volume group are made here."
  clean_slate
  stop_iscsid
  stack_setup || return
  local v g
  for g in "${SKIPPED_GENERATIONS[@]}"; do
    v=${g%%:*}
    scenario "open-iscsi $v"
    skip $v-built "open-iscsi $v is not in this run: ${g#*: }"
  done
  for v in $GENERATIONS; do
    mapped_layout $v
    two_portal_layout $v
    gen_end
  done
  # Debian's iscsid again, for whatever follows.
  start_iscsid $DEBIAN_GEN
}

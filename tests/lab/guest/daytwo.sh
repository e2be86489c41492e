# The second day of a volume, sourced by scenarios.sh: `kxiscsi doctor` on the healthy lab says
# nothing is wrong, and finds each fault made on purpose: iscsid's socket disabled, a mounted
# volume's /etc/fstab line without _netdev, a blacklisted WWID of a two-portal target; `kxiscsi
# health --format prometheus` passes promtool's check in each state. Every fault is undone
# before the next, and the group leaves no session, record, mount or line of /etc/fstab behind.

IQN_DAYTWO=iqn.2026-01.lab.kxiscsi:daytwo
IQN_DAYTWO_BL=iqn.2026-01.lab.kxiscsi:daytwo-blacklisted
DAYTWO_TID=44
DAYTWO_BL_TID=45
DAYTWO_MOUNT=/tmp/kxdaytwo
DAYTWO_FSTAB=""  # /etc/fstab as it was before the group

# doctor_line VERDICT CHECK: the first line of the last doctor run's stdout that has this verdict
# and check (the target after the check where there is one).
doctor_line() {
  grep -E "^$1 +$2( |:)" "$KX_OUT" | head -n 1
}

# not_ok: the lines of the last doctor run that are no ok finding (its summary line aside).
not_ok() {
  tail -n +2 "$KX_OUT" | grep -vE '^ok +' || true
}

# expect_doctor NAME WHAT STATUS: the last doctor run ended with STATUS; else its findings are shown.
expect_doctor() {
  if [ "$KX_RC" = "$3" ]; then
    pass "$1" "$2: exit $KX_RC, $(head -n 1 "$KX_OUT")"
  else
    fail "$1" "$2: exit $KX_RC, expected $3: $(tr '\n' ' ' <"$KX_OUT")"
  fi
}

# expect_promtool NAME WHAT: `kxiscsi health --format prometheus` passes promtool's check.
expect_promtool() {
  if ! command -v promtool >/dev/null; then
    skip "$1" "promtool is not installed (Debian's prometheus package)"
    return
  fi
  if ! kx_option health --format; then
    skip "$1" "kxiscsi health has no --format option yet"
    return
  fi
  kx "$2 as Prometheus metrics." health --format prometheus
  local out
  if out=$(promtool check metrics <"$KX_OUT" 2>&1); then
    pass "$1" "$2: promtool check metrics passes ($(grep -c '^kxiscsi_' "$KX_OUT") samples)"
  else
    fail "$1" "$2: promtool check metrics: $(printf '%s' "$out" | tr '\n' ' ')"
  fi
}

daytwo_targets() {
  local made=1 t
  for t in "$DAYTWO_TID $IQN_DAYTWO daytwo" "$DAYTWO_BL_TID $IQN_DAYTWO_BL daytwo-bl"; do
    set -- $t
    ensure_target "$1" "$2" "$STATE/$3.img" &&
      tgt --op update --mode logicalunit --tid "$1" --lun 1 \
        --params vendor_id=$LAB_VENDOR,product_id=$LAB_PRODUCT || made=0
  done
  [ "$made" = 1 ]
}

daytwo_healthy() {
  scenario "doctor on a healthy host" \
    "A volume through two portals in one map, mounted through its /etc/fstab line with _netdev,nofail: every finding is ok."
  DAYTWO_READY=0
  clean_slate
  kx_has doctor || { skip daytwo-doctor "kxiscsi has no doctor command yet"; return; }
  daytwo_targets || { fail daytwo-setup "tgtadm could not create the group's targets"; return; }
  [ -n "$STACK_WAY" ] || stack_setup || return
  if [ "$STACK_WAY" != udev ]; then
    skip daytwo-doctor "no multipathd here ($STACK_WAY way): the doctor's healthy host has its map"
    return
  fi
  DAYTWO_FSTAB=$(cat /etc/fstab 2>/dev/null)
  records_through_both $IQN_DAYTWO
  kx "Attach the volume through both portals." attach --all-portals $PORTAL $IQN_DAYTWO
  expect_eq daytwo-attach "exit status" "$KX_RC" 0
  local device
  device=$(head -n 1 "$KX_OUT")
  case $device in
    /dev/mapper/*) pass daytwo-map "the volume is the map $device" ;;
    *) fail daytwo-map "attach printed '$device', not a map"; return ;;
  esac
  timeout -k 5 30 modprobe ext4 || fail daytwo-ext4 "modprobe ext4 failed"
  shell "A file system on it." mkfs.ext4 -q -F "$device" || { fail daytwo-mkfs "mkfs.ext4 $device failed"; return; }
  local uuid
  uuid=$(blkid -o value -s UUID "$device")
  mkdir -p $DAYTWO_MOUNT
  printf 'UUID=%s %s ext4 _netdev,nofail 0 0\n' "$uuid" $DAYTWO_MOUNT >>/etc/fstab
  shell "Mounted through its /etc/fstab line." mount $DAYTWO_MOUNT
  check daytwo-mounted "$DAYTWO_MOUNT is mounted" mounted_at $DAYTWO_MOUNT
  DAYTWO_READY=1

  kx "Examine the host and its volumes." doctor
  expect_doctor daytwo-healthy "doctor on the healthy lab" 0
  expect_eq daytwo-nothing-wrong "findings that are not ok" "$(not_ok)" ""
  local check line
  for check in iscsid iscsid-boot boot-login initiator-name "fstab $IQN_DAYTWO" "startup $IQN_DAYTWO" \
    "multipath $IQN_DAYTWO" "timeout $IQN_DAYTWO"; do
    line=$(doctor_line ok "$check")
    if [ -n "$line" ]; then pass "daytwo-looked-${check%% *}" "$line"
    else fail "daytwo-looked-${check%% *}" "no ok finding of $check"; fi
  done
  kx "The same as JSON." --json doctor
  expect_eq daytwo-json "status and initiator name" \
    "$(jq -r '"\(.status) \(.initiator_name)"' "$KX_OUT" 2>&1)" "OK iqn.2026-01.lab.kxiscsi:initiator"
  expect_promtool daytwo-prom-healthy "Health of the healthy lab"
}

daytwo_socket() {
  scenario "iscsid's socket disabled" "iscsid runs now, but nothing starts it at the next boot."
  [ "$DAYTWO_READY" = 1 ] || { skip daytwo-socket "no healthy host to start from"; return; }
  shell "Disable iscsid's socket." systemctl disable iscsid.socket
  kx "Examine the host." doctor
  expect_doctor daytwo-socket-exit "doctor with iscsid.socket disabled" 1
  local line
  line=$(doctor_line warning iscsid-boot)
  case $line in
    *"iscsid does not start at boot"*"next step: systemctl enable --now iscsid.socket"*)
      pass daytwo-socket-found "$line" ;;
    *) fail daytwo-socket-found "no iscsid-boot warning with its next step: $(not_ok | tr '\n' ' ')" ;;
  esac
  shell "Enable it again." systemctl enable iscsid.socket
}

daytwo_netdev() {
  scenario "A mounted volume's /etc/fstab line without _netdev" \
    "The next boot would mount it before the network and stop in emergency mode."
  [ "$DAYTWO_READY" = 1 ] || { skip daytwo-netdev "no healthy host to start from"; return; }
  shell "Take _netdev,nofail out of its line." sed -i "s| $DAYTWO_MOUNT ext4 _netdev,nofail | $DAYTWO_MOUNT ext4 defaults |" /etc/fstab
  kx "Examine the volume." doctor $IQN_DAYTWO
  expect_doctor daytwo-netdev-exit "doctor with the line without _netdev" 2
  local line
  line=$(doctor_line critical "fstab $IQN_DAYTWO")
  case $line in
    *"$DAYTWO_MOUNT (/etc/fstab line "*") has no _netdev"*"next step: add _netdev,nofail"*)
      pass daytwo-netdev-found "$line" ;;
    *) fail daytwo-netdev-found "no critical fstab finding: $(not_ok | tr '\n' ' ')" ;;
  esac
  expect_promtool daytwo-prom-netdev "Health beside the doctor's critical finding"
  shell "Put _netdev,nofail back." sed -i "s| $DAYTWO_MOUNT ext4 defaults | $DAYTWO_MOUNT ext4 _netdev,nofail |" /etc/fstab
  kx "Examine it again." doctor $IQN_DAYTWO
  expect_doctor daytwo-netdev-mended "doctor once the line is mended" 0
}

daytwo_blacklist() {
  scenario "A blacklisted WWID of a two-portal target" \
    "Two sessions, two disks and no map: multipath says why."
  [ "$DAYTWO_READY" = 1 ] || { skip daytwo-blacklist "no healthy host to start from"; return; }
  records_through_both $IQN_DAYTWO_BL
  kx "Attach the second volume through both portals, to learn its WWID from its map." \
    attach --all-portals $PORTAL $IQN_DAYTWO_BL
  local disks wwid map
  disks=($(sysfs_disks $IQN_DAYTWO_BL))
  map=$( [ "${#disks[@]}" = 2 ] && map_over "${disks[@]}")
  wwid=$( [ -n "$map" ] && sed -n 's/^mpath-//p' /sys/class/block/$map/dm/uuid)
  if [ -z "$wwid" ]; then
    fail daytwo-blacklist-wwid "no map over the target's disks (${disks[*]}) to read a WWID from"
    kx "Detach it." detach --all-portals --delete $PORTAL $IQN_DAYTWO_BL
    return
  fi
  pass daytwo-blacklist-wwid "its map $map has WWID $wwid"
  kx "Detach it." detach --all-portals $PORTAL $IQN_DAYTWO_BL
  cp /etc/multipath.conf "$STATE/multipath.conf.daytwo"
  sed -i "/^blacklist {/a\\\twwid \"$wwid\"" /etc/multipath.conf
  shell "Blacklist its WWID, and have multipathd read the configuration again." multipathd reconfigure
  wait_until 30 sh -c "multipathd show config 2>/dev/null | grep -q '$wwid'"
  kx "Attach it again: two sessions, and no map." attach --all-portals $PORTAL $IQN_DAYTWO_BL
  disks=($(sysfs_disks $IQN_DAYTWO_BL))
  if [ "${#disks[@]}" = 2 ] && ! map_over "${disks[@]}" >/dev/null; then
    pass daytwo-blacklist-nomap "two disks, ${disks[*]}, in no map"
  else
    fail daytwo-blacklist-nomap "disks '${disks[*]}', map $(map_over "${disks[@]}")"
  fi
  # What multipath says of the disk, kept for the unit tests' fixtures.
  mkdir -p "$OUT/captures"
  timeout -k 5 60 multipath -v3 -c "${disks[0]}" >"$OUT/captures/multipath-v3-c-blacklisted-0.9.4.txt" 2>&1
  timeout -k 5 30 multipathd show config >"$OUT/captures/multipathd-show-config-0.9.4.txt" 2>&1
  kx "Examine the second volume." doctor $IQN_DAYTWO_BL
  expect_doctor daytwo-blacklist-exit "doctor with the blacklisted WWID" 1
  local line
  line=$(doctor_line warning "multipath $IQN_DAYTWO_BL")
  case $line in
    *"in no multipath map: multipath says wwid $wwid blacklisted"*"next step: take the disks off multipath's blacklist"*"multipathd reconfigure"*)
      pass daytwo-blacklist-found "$line" ;;
    *) fail daytwo-blacklist-found "no multipath warning naming the WWID: $(not_ok | tr '\n' ' ')" ;;
  esac
  expect_promtool daytwo-prom-blacklist "Health with a volume of two disks and no map"
  kx "Detach it." detach --all-portals --delete $PORTAL $IQN_DAYTWO_BL
  cp "$STATE/multipath.conf.daytwo" /etc/multipath.conf
  shell "Take the WWID off the blacklist again." multipathd reconfigure
}

daytwo_leave() {
  scenario "The lab as it was" "No mount, /etc/fstab as before, no session or record, iscsid.socket enabled."
  mounted_at $DAYTWO_MOUNT && shell "Unmount the volume." umount $DAYTWO_MOUNT
  [ -n "$DAYTWO_FSTAB" ] && printf '%s\n' "$DAYTWO_FSTAB" >/etc/fstab
  kx "Detach the volume." detach --all-portals --delete $PORTAL $IQN_DAYTWO
  clean_slate
  local why=""
  mounted_at $DAYTWO_MOUNT && why+=" $DAYTWO_MOUNT mounted;"
  grep -q " $DAYTWO_MOUNT " /etc/fstab && why+=" its /etc/fstab line;"
  [ "$(kernel_sessions)" = 0 ] || why+=" $(kernel_sessions) sessions;"
  [ "$(systemctl is-enabled iscsid.socket 2>/dev/null)" = enabled ] || why+=" iscsid.socket not enabled;"
  if [ -z "$why" ]; then pass daytwo-left-clean "no mount, no fstab line, no session; iscsid.socket enabled"
  else fail daytwo-left-clean "$why"; fi
}

daytwo() {
  daytwo_healthy
  daytwo_socket
  daytwo_netdev
  daytwo_blacklist
  daytwo_leave
}

# A live volume rescanned, sourced by scenarios.sh: a target attached through two portals gets a
# second LUN while logged on, and `kxiscsi rescan` shows its disks and its multipath map; then its
# first LUN grows (the backing file first, then tgtd's LUN deleted and made again, since tgtd
# reads a LUN's size only when it makes it), and the disks and the map show the new size. Every
# size is judged against sysfs.

IQN_RESCAN=iqn.2026-01.lab.kxiscsi:rescan
RESCAN_TID=33
RESCAN_MIB=16
RESCAN_GROWN_MIB=32
RESCAN_LUN2_MIB=8

# rescan_lun LUN IMAGE: LUN of the rescan target on IMAGE, named so that multipathd maps its paths.
rescan_lun() {
  tgt --op new --mode logicalunit --tid $RESCAN_TID --lun "$1" -b "$2" &&
    tgt --op update --mode logicalunit --tid $RESCAN_TID --lun "$1" \
      --params vendor_id=$LAB_VENDOR,product_id=$LAB_PRODUCT
}

# The rescan target with its first LUN only, made afresh (a run before may have grown it).
rescan_target() {
  tgt --mode target --op show 2>/dev/null | grep -q "^Target $RESCAN_TID: " &&
    tgt --op delete --mode target --tid $RESCAN_TID --force
  rm -f "$STATE/rescan1.img" "$STATE/rescan2.img"
  truncate -s ${RESCAN_MIB}M "$STATE/rescan1.img" &&
    tgt --op new --mode target --tid $RESCAN_TID -T $IQN_RESCAN &&
    rescan_lun 1 "$STATE/rescan1.img" &&
    tgt --op bind --mode target --tid $RESCAN_TID -I ALL
}

# The disks of IQN_RESCAN at LUN N (the H:C:T:L's last field), /dev/NAME, in session order.
rescan_disks_of_lun() {
  local d hctl
  for d in $(sysfs_disks $IQN_RESCAN); do
    hctl=$(basename "$(readlink -f /sys/class/block/${d#/dev/}/device)")
    [ "${hctl##*:}" = "$1" ] && echo "$d"
  done
}

# Bytes of block device NAME (sdb, dm-0), from sysfs.
bytes_of() { echo $(($(cat /sys/class/block/${1#/dev/}/size 2>/dev/null || echo 0) * 512)); }

# The JSON device of `kxiscsi --json rescan` for /dev/NAME or, for a map, /dev/mapper/NAME.
rescan_json_device() {
  jq -c --arg d "$1" '[.devices[] | select(.device == $d)] | first // empty' "$KX_OUT" 2>/dev/null
}

# expect_sizes PREFIX MIB DEVICE...: sysfs gives each DEVICE MIB MiB.
expect_sizes() {
  local prefix=$1 want=$(($2 * 1048576)) d bad="" seen=""
  shift 2
  for d in "$@"; do
    seen+=" ${d#/dev/}=$(bytes_of "$d")"
    [ "$(bytes_of "$d")" = "$want" ] || bad+=" ${d#/dev/}"
  done
  if [ "$#" -gt 0 ] && [ -z "$bad" ]; then
    pass "$prefix" "sysfs:$seen (${want} bytes each)"
  else
    fail "$prefix" "expected $want bytes each, sysfs:$seen"
  fi
}

volume_rescan() {
  scenario "Rescan a live volume" \
    "A LUN added while logged on comes with its disks and map; a grown LUN shows its new size on the disks and the map."
  clean_slate
  volume_ready rescan-attach || return
  if ! kx_has rescan; then
    skip rescan "kxiscsi has no rescan command yet"
    return
  fi
  rescan_target || { fail rescan-setup "tgtadm could not create $IQN_RESCAN"; return; }
  [ -n "$STACK_WAY" ] || stack_setup || return
  local p
  for p in $PORTAL $PORTAL_B; do
    shell "A node record of $IQN_RESCAN at $p." iscsiadm -m node -o new -T $IQN_RESCAN -p $p:3260
  done
  local before
  before=$(leftovers)
  kx "Attach through both portals: a disk per session, one multipath map over them." \
    attach $PORTAL $IQN_RESCAN --all-portals
  expect_eq rescan-attach "exit status" "$KX_RC" 0
  local a1 b1 map1=""
  read -r a1 b1 <<<"$(rescan_disks_of_lun 1 | paste -sd ' ')"
  if [ -z "$a1" ] || [ -z "$b1" ]; then
    fail rescan-attach-disks "not a disk of LUN 1 through each portal: $(sysfs_disks $IQN_RESCAN | tr '\n' ' ')"
    return
  fi
  if [ "$STACK_WAY" = udev ]; then
    map1=$(map_over $a1 $b1)
  else
    local wwid
    wwid=$(cat /sys/class/block/${a1#/dev/}/device/wwid 2>/dev/null)
    # No /dev/mapper node: without udev, the detach's dmsetup remove would leave one that
    # dmsetup mknodes made.
    shell "The map over both paths, by hand (no multipathd here)." dmsetup create --noudevsync rescanmp \
      --uuid "mpath-3${wwid#naa.}" --table \
      "0 $(cat /sys/class/block/${a1#/dev/}/size) multipath 0 0 1 1 round-robin 0 2 1 $(cat /sys/class/block/${a1#/dev/}/dev) 1 $(cat /sys/class/block/${b1#/dev/}/dev) 1"
    map1=$(map_over $a1 $b1)
  fi
  [ -n "$map1" ] || { fail rescan-map "no map over ${a1#/dev/} and ${b1#/dev/}"; return; }
  local name1 wwid1
  name1=$(cat /sys/class/block/$map1/dm/name)
  wwid1=$(cat /sys/class/block/${a1#/dev/}/device/wwid 2>/dev/null)
  pass rescan-attach-map "/dev/$map1 ($name1) over ${a1#/dev/} and ${b1#/dev/}, ${RESCAN_MIB} MiB"

  # --- a LUN added while logged on ---
  truncate -s ${RESCAN_LUN2_MIB}M "$STATE/rescan2.img"
  if ! shell "The target maps a second LUN while the initiator is logged on." \
    sh -c "tgtadm --lld iscsi --op new --mode logicalunit --tid $RESCAN_TID --lun 2 -b $STATE/rescan2.img && tgtadm --lld iscsi --op update --mode logicalunit --tid $RESCAN_TID --lun 2 --params vendor_id=$LAB_VENDOR,product_id=$LAB_PRODUCT"; then
    fail rescan-lun2-setup "tgtadm could not add LUN 2"
    return
  fi
  expect_eq rescan-lun2-unseen "disks of LUN 2 before the rescan" "$(rescan_disks_of_lun 2 | wc -l)" 0
  kx "Rescan every session of the target: the new LUN's disks, and its map where multipathd runs." \
    rescan $PORTAL $IQN_RESCAN --all-portals
  expect_eq rescan-lun2-exit "exit status" "$KX_RC" 0
  local a2 b2 map2=""
  read -r a2 b2 <<<"$(rescan_disks_of_lun 2 | paste -sd ' ')"
  if [ -n "$a2" ] && [ -n "$b2" ] && [ -b "$a2" ] && [ -b "$b2" ]; then
    pass rescan-lun2-disks "LUN 2 is $a2 and $b2, each a block device when rescan returns"
    expect_sizes rescan-lun2-size $RESCAN_LUN2_MIB "$a2" "$b2"
  else
    fail rescan-lun2-disks "LUN 2's disks when rescan returns: '$a2' '$b2' (all: $(sysfs_disks $IQN_RESCAN | tr '\n' ' '))"
  fi
  # Each device on a line of its own, the new disks among them.
  local d missing=""
  for d in $a1 $b1 $a2 $b2; do grep -qE "(^|[[:space:]])$d([[:space:]]|\$)" "$KX_OUT" || missing+=" $d"; done
  if [ -n "$a2" ] && [ -z "$missing" ]; then
    pass rescan-lun2-printed "$(grep -E "$a2|$b2" "$KX_OUT" | tr '\n' ';' | sed 's/  */ /g')"
  else
    fail rescan-lun2-printed "not printed:$missing: $(tr '\n' ';' <"$KX_OUT")"
  fi
  if [ "$STACK_WAY" = udev ] && [ -n "$a2" ]; then
    if map2=$(map_over $a2 $b2); then
      local name2
      name2=$(cat /sys/class/block/$map2/dm/name)
      if grep -qF "/dev/mapper/$name2" "$KX_OUT"; then
        pass rescan-lun2-map "/dev/$map2 ($name2) over ${a2#/dev/} and ${b2#/dev/} when rescan returns, and printed"
      else
        fail rescan-lun2-map "/dev/$map2 ($name2) is there but not printed: $(tr '\n' ';' <"$KX_OUT")"
      fi
    else
      fail rescan-lun2-map "no map over ${a2#/dev/} and ${b2#/dev/} when rescan returns"
    fi
  else
    skip rescan-lun2-map "no multipathd here ($STACK_WAY way): nothing maps a new LUN by itself"
  fi

  # --- a grown LUN ---
  shell "The backing file of LUN 1 grows to ${RESCAN_GROWN_MIB} MiB." truncate -s ${RESCAN_GROWN_MIB}M "$STATE/rescan1.img"
  # tgtd reads a LUN's size when it makes it: LUN 1 is deleted and made again, with no I/O in
  # flight (nothing uses the disks; the path checkers' probes may meet the gap and fail a path
  # for a moment).
  if ! shell "tgtd learns the size: LUN 1 deleted and made again, named as before." \
    sh -c "tgtadm --lld iscsi --op delete --mode logicalunit --tid $RESCAN_TID --lun 1 && tgtadm --lld iscsi --op new --mode logicalunit --tid $RESCAN_TID --lun 1 -b $STATE/rescan1.img && tgtadm --lld iscsi --op update --mode logicalunit --tid $RESCAN_TID --lun 1 --params vendor_id=$LAB_VENDOR,product_id=$LAB_PRODUCT"; then
    fail rescan-grow-setup "tgtadm could not make LUN 1 again"
    return
  fi
  expect_sizes rescan-grow-unseen $RESCAN_MIB "$a1" "$b1" "/dev/$map1"
  kx "A check first: what a rescan would do, and nothing done." --json rescan $PORTAL $IQN_RESCAN --all-portals --check
  if [ "$KX_RC" = 0 ] && jq -e '.changed == true and (.actions | length == 2 and all(startswith("rescan session ")))' "$KX_OUT" >/dev/null 2>&1; then
    pass rescan-check "exit 0, would change: $(jq -c .actions "$KX_OUT")"
  else
    fail rescan-check "exit $KX_RC: $(head -c 400 "$KX_OUT")"
  fi
  expect_sizes rescan-check-untouched $RESCAN_MIB "$a1" "$b1" "/dev/$map1"
  kx "Rescan, as JSON: the disks of LUN 1 grow, then the map through multipathd." \
    --json rescan $PORTAL $IQN_RESCAN --all-portals
  expect_eq rescan-grow-exit "exit status" "$KX_RC" 0
  expect_sizes rescan-grow-disks $RESCAN_GROWN_MIB "$a1" "$b1"
  local small=$((RESCAN_MIB * 1048576)) big=$((RESCAN_GROWN_MIB * 1048576)) j bad=""
  for d in $a1 $b1; do
    j=$(rescan_json_device "$d")
    [ "$(jq -r '"\(.kind) \(.size_before) \(.size_after)"' <<<"$j" 2>/dev/null)" = "disk $small $big" ] || bad+=" $d: ${j:-none};"
  done
  if [ -z "$bad" ] && jq -e '.ok == true and .changed == true' "$KX_OUT" >/dev/null 2>&1; then
    pass rescan-grow-json "changed; $(rescan_json_device "$a1"); $(rescan_json_device "$b1")"
  else
    fail rescan-grow-json "$bad $(head -c 600 "$KX_OUT")"
  fi
  local wwid_after
  wwid_after=$(cat /sys/class/block/${a1#/dev/}/device/wwid 2>/dev/null)
  if [ -n "$wwid1" ] && [ "$wwid_after" = "$wwid1" ] && [ "$(map_over $a1 $b1)" = "$map1" ]; then
    pass rescan-grow-same-lun "tgtd kept the LUN's SCSI ID ($wwid1): the same disks and the same map /dev/$map1"
  else
    fail rescan-grow-same-lun "wwid '$wwid1' before, '$wwid_after' after; map over the paths: '$(map_over $a1 $b1)'"
  fi
  j=$(rescan_json_device "/dev/mapper/$name1")
  if [ "$STACK_WAY" = udev ]; then
    expect_sizes rescan-grow-map $RESCAN_GROWN_MIB "/dev/$map1"
    if [ "$(jq -r '"\(.kind) \(.size_before) \(.size_after)"' <<<"$j" 2>/dev/null)" = "multipath $small $big" ] &&
      jq -e --arg a "resize map $name1" '.actions | index($a) != null' "$KX_OUT" >/dev/null 2>&1; then
      pass rescan-grow-map-json "actions $(jq -c .actions "$KX_OUT"); $j"
    else
      fail rescan-grow-map-json "map ${j:-not in devices}, actions $(jq -c .actions "$KX_OUT" 2>/dev/null)"
    fi
  else
    expect_sizes rescan-grow-map-kept $RESCAN_MIB "/dev/$map1"
    if jq -e --arg n "$name1" '[.notes[] | select(contains("map " + $n + " keeps its size") and contains("multipathd does not run"))] | length == 1' "$KX_OUT" >/dev/null 2>&1; then
      pass rescan-grow-map-note "$(jq -r --arg n "$name1" '.notes[] | select(contains("map " + $n))' "$KX_OUT")"
    else
      fail rescan-grow-map-note "no note that $name1 keeps its size: $(jq -c .notes "$KX_OUT" 2>/dev/null)"
    fi
  fi
  if jq -e '[.notes[] | select(startswith("file systems are not grown"))] | length == 1' "$KX_OUT" >/dev/null 2>&1; then
    pass rescan-fs-note "$(jq -r '.notes[] | select(startswith("file systems"))' "$KX_OUT")"
  else
    fail rescan-fs-note "no note on file systems: $(jq -c .notes "$KX_OUT" 2>/dev/null)"
  fi

  kx "Rescan again: nothing new, nothing changed." --json rescan $PORTAL $IQN_RESCAN --all-portals
  if [ "$KX_RC" = 0 ] && jq -e '.changed == false and ([.devices[] | select(.size_before != .size_after)] | length == 0)' "$KX_OUT" >/dev/null 2>&1; then
    pass rescan-again "exit 0, not changed, actions $(jq -c .actions "$KX_OUT")"
  else
    fail rescan-again "exit $KX_RC: $(head -c 400 "$KX_OUT")"
  fi

  kx "Detach through both portals, deleting the node records." detach $PORTAL $IQN_RESCAN --all-portals --delete
  expect_eq rescan-detach-exit "exit status" "$KX_RC" 0
  expect_gone rescan-detach "$before" $a1 $b1 $a2 $b2
  tgt --op delete --mode target --tid $RESCAN_TID --force >/dev/null 2>&1
}

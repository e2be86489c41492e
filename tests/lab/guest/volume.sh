# A volume's whole life, sourced by scenarios.sh: kxiscsi attach until the device is there, a
# file system on it, detach refused while it is mounted, detach leaving nothing behind, with a
# plain, a CHAP and a two-portal target, twenty cycles of attach and detach, and a target of
# 64 LUNs attached with the default --wait. Every check is
# made against the kernel (sysfs, /dev, /proc/mounts) and iscsiadm's node records.

IQN_VOL=iqn.2026-01.lab.kxiscsi:vol
IQN_VOLMP=iqn.2026-01.lab.kxiscsi:volmp
VOL_TID=30
VOLMP_TID=31
VOL_MNT=/tmp/kxvol
VOL_CYCLES=20

# What is left of every iSCSI volume: the sd disks and dm devices the kernel has, its iSCSI
# hosts and sessions. A detach must bring these back to what they were before the attach.
leftovers() {
  local b
  {
    for b in /sys/class/block/sd* /sys/class/block/dm-*; do
      [ -e "$b" ] && [ ! -e "$b/partition" ] && echo "${b##*/}"
    done
    for b in /sys/class/iscsi_host/host* /sys/class/iscsi_session/session*; do
      [ -e "$b" ] && echo "iscsi-${b##*/}"
    done
  } | sort
}

# The /dev paths that kxiscsi printed on stdout, one per line, sorted.
printed_devices() {
  grep -oE '/dev/[^[:space:]",]+' "${1:-$KX_OUT}" | sort -u
}

# map_over DISK...: the dm device whose paths are exactly these disks (dm-N), if there is one.
map_over() {
  local want have d
  want=$(printf '%s\n' "${@#/dev/}" | sort | tr '\n' ' ')
  for d in /sys/class/block/dm-*; do
    [ -e "$d/slaves" ] || continue
    have=$(ls "$d/slaves" | sort | tr '\n' ' ')
    [ "$have" = "$want" ] && { echo "${d##*/}"; return 0; }
  done
  return 1
}

mounted_at() { grep -q " $1 " /proc/mounts; }

# expect_refused PREFIX DEVICE IQN SESSIONS: the detach just run was refused, naming the mount
# point, and left the mount, DEVICE and the target's SESSIONS sessions as they were.
expect_refused() {
  if [ "$KX_RC" != 0 ] && grep -qF "$VOL_MNT" "$KX_OUT" "$KX_ERR"; then
    local said
    # kxiscsi's own line rather than the plug-in's log line, where it has one.
    said=$({ grep -hF "$VOL_MNT" "$KX_OUT" "$KX_ERR" | grep '^kxiscsi:'; grep -hF "$VOL_MNT" "$KX_OUT" "$KX_ERR"; } | head -n 1)
    pass "$1-detach-refused" "refused (exit $KX_RC), naming $VOL_MNT: $said"
  else
    fail "$1-detach-refused" "exit $KX_RC: $(cat "$KX_OUT" "$KX_ERR" | tr '\n' ' ' | head -c 400)"
  fi
  local m=no d=gone n
  mounted_at $VOL_MNT && m=yes
  [ -b "$2" ] && d=there
  n=$(sysfs_session_count "$3")
  if [ $m = yes ] && [ $d = there ] && [ "$n" = "$4" ]; then
    pass "$1-refused-untouched" "still mounted; $2 and the $4 session(s) are still there"
  else
    fail "$1-refused-untouched" "after the refusal: mounted $m, $2 $d, $n of $4 sessions"
  fi
}

volume_targets() {
  local made=1
  # The kernel loads no module by itself here.
  timeout -k 5 30 modprobe ext4 || fail vol-ext4 "modprobe ext4 failed"
  ensure_target $VOL_TID $IQN_VOL "$STATE/vol.img" || made=0
  # Named like the two-portal target, so that multipathd maps its two paths.
  ensure_target $VOLMP_TID $IQN_VOLMP "$STATE/volmp.img" &&
    tgt --op update --mode logicalunit --tid $VOLMP_TID --lun 1 \
      --params vendor_id=$LAB_VENDOR,product_id=$LAB_PRODUCT || made=0
  [ "$made" = 1 ]
}

# The volume scenarios need kxiscsi's attach and detach; until it has them they say so.
volume_ready() {
  local c
  for c in attach detach; do
    if ! kx_has $c; then
      skip "$1" "kxiscsi has no $c command yet"
      return 1
    fi
  done
}

# expect_gone PREFIX BEFORE DISKS...: after a detach, what BEFORE listed is all there is, and no
# /dev node of the disks is left.
expect_gone() {
  local prefix=$1 before=$2 d nodes=""
  shift 2
  for d in "$@"; do [ -e "/dev/${d#/dev/}" ] && nodes+=" /dev/${d#/dev/}"; done
  local now
  now=$(leftovers)
  if [ "$now" = "$before" ] && [ -z "$nodes" ]; then
    local of
    if [ "$#" -gt 4 ]; then of="its $# disks"; else of=$(echo "$@"); fi
    pass "$prefix-nothing-left" "no disk, map, iSCSI host or session of the target is left, no /dev node of $of"
  else
    fail "$prefix-nothing-left" "left over: $(comm -13 <(echo "$before") <(echo "$now") | tr '\n' ' ')${nodes:+; /dev nodes:$nodes}"
  fi
}

# volume_status DISK: `kxiscsi status` of the attached, mounted volume names its session (as the
# kernel numbers it), the disk and the mount point.
volume_status() {
  if ! kx_has status; then
    skip vol-status "kxiscsi has no status command yet"
    return
  fi
  local sid s
  for s in /sys/class/iscsi_session/session*; do
    [ "$(cat "$s/targetname" 2>/dev/null)" = $IQN_VOL ] && sid=${s##*session}
  done
  kx "What is attached: the sessions, their disks, what holds them, the mounts." status $IQN_VOL
  if [ "$KX_RC" = 0 ] && grep -qF "${1#/dev/}" "$KX_OUT" && grep -qF "$VOL_MNT" "$KX_OUT"; then
    pass vol-status "exit 0, names ${1#/dev/} and $VOL_MNT"
  else
    fail vol-status "exit $KX_RC: $(head -c 400 "$KX_OUT")"
  fi
  kx "The same as JSON." --json status $IQN_VOL
  if jq -e --arg d "${1#/dev/}" --arg m "$VOL_MNT" --arg sid "$sid" '
       .ok == true
       and ([.. | strings | select(. == $d or . == "/dev/" + $d)] | length > 0)
       and ([.. | strings | select(. == $m)] | length > 0)
       and ([.. | objects | select(has("sid")) | .sid | tostring | select(. == $sid)] | length > 0)' \
    "$KX_OUT" >/dev/null 2>&1; then
    pass vol-status-json "ok, session $sid, disk ${1#/dev/} and mount point $VOL_MNT in it"
  else
    fail vol-status-json "expected session $sid, disk ${1#/dev/}, $VOL_MNT: $(head -c 400 "$KX_OUT")"
  fi
}

volume_life() {
  scenario "A volume's whole life" \
    "Attach, a file system, mount, detach refused while mounted, unmount, detach: nothing is left."
  clean_slate
  volume_targets || { fail vol-setup "tgtadm could not create the volume targets"; return; }
  volume_ready vol-attach || return
  local before dev disk
  before=$(leftovers)
  kx "Attach the volume: no node record yet, so discovery first; then the logon and a wait until its disk is there." \
    attach $PORTAL $IQN_VOL
  expect_eq vol-attach-exit "exit status" "$KX_RC" 0
  disk=$(sysfs_disks $IQN_VOL)
  expect_eq vol-attach-device "the device printed" "$(printed_devices)" "$disk"
  dev=$disk
  # No wait here: attach has waited until the disk is there.
  check vol-attach-ready "$disk is a block device in sysfs and /dev when attach returns" \
    test -n "$disk" -a -b "$disk" -a -e "/sys/class/block/${disk#/dev/}"
  expect_eq vol-attach-record "node records of $IQN_VOL" "$(node_count $IQN_VOL $PORTAL)" 1
  # Its discovery made a record of every target the portal offers: those of the others went again.
  expect_eq vol-attach-others "node records of the portal's other targets after the attach" \
    "$(timeout -k 5 30 iscsiadm -m node 2>/dev/null |
      awk -v t=$IQN_VOL -v p=$PORTAL '$2 != t && index($1, p ":") == 1 { n++ } END { print n + 0 }')" 0
  [ -b "$dev" ] || { fail vol-device "no device to put a file system on"; return; }

  local first
  first=$(cat "$KX_OUT")
  kx "Attach again: already attached, the same answer." attach $PORTAL $IQN_VOL
  if [ "$KX_RC" = 0 ] && [ "$(cat "$KX_OUT")" = "$first" ] && [ "$(sysfs_session_count $IQN_VOL)" = 1 ]; then
    pass vol-reattach "exit 0, the same answer, one session"
  else
    fail vol-reattach "exit $KX_RC, '$(tr '\n' ' ' <"$KX_OUT")' after '$(tr '\n' ' ' <<<"$first")', $(sysfs_session_count $IQN_VOL) sessions"
  fi
  kx "The same as JSON: its sessions, disks and map." --json attach $PORTAL $IQN_VOL
  if jq -e --arg d "${disk#/dev/}" '.ok == true and ([.. | strings | select(. == $d or . == "/dev/" + $d)] | length > 0)' \
    "$KX_OUT" >/dev/null 2>&1; then
    pass vol-attach-json "ok, and the disk ${disk#/dev/} is in it"
  else
    fail vol-attach-json "$(head -c 400 "$KX_OUT")"
  fi

  shell "A file system on the device." mkfs.ext4 -q -F "$dev"
  mkdir -p $VOL_MNT
  shell "Mount it and write a file." sh -c "mount $dev $VOL_MNT && echo 'written before detach' >$VOL_MNT/proof && sync"
  check vol-mounted "$dev is mounted on $VOL_MNT" mounted_at $VOL_MNT

  volume_status "$disk"

  kx "Detach while it is mounted: refused, naming the mount point." detach $PORTAL $IQN_VOL
  expect_refused vol "$dev" $IQN_VOL 1

  # A logoff takes the disk away under the mount as surely as a detach would.
  kx "Logout while it is mounted: refused, naming the mount point." logout $PORTAL $IQN_VOL
  if [ "$KX_RC" = 1 ] && grep -qF "refusing to log off $IQN_VOL: $dev is mounted on $VOL_MNT" "$KX_ERR" &&
      [ "$(sysfs_session_count $IQN_VOL)" = 1 ] && mounted_at $VOL_MNT; then
    pass vol-logout-refused "exit 1: $(head -n 1 "$KX_ERR"); the session and the mount are still there"
  else
    fail vol-logout-refused "exit $KX_RC, $(sysfs_session_count $IQN_VOL) sessions: $(cat "$KX_OUT" "$KX_ERR" | tr '\n' ' ' | head -c 400)"
  fi

  volume_boot "$dev"

  shell "Unmount it." umount $VOL_MNT
  kx "Detach: the disk goes, then the session." detach $PORTAL $IQN_VOL
  expect_eq vol-detach-exit "exit status" "$KX_RC" 0
  expect_gone vol-detach "$before" "$disk"
  expect_eq vol-detach-record "node records of $IQN_VOL (kept without --delete)" "$(node_count $IQN_VOL $PORTAL)" 1
  # As a detach stopped after its logoff leaves it: running the detach again finishes it.
  shell "Its record automatic by hand." iscsiadm -m node -T $IQN_VOL -p $PORTAL -o update -n node.startup -v automatic
  kx "Detach again: not attached, said so; its record becomes manual all the same." detach $PORTAL $IQN_VOL
  if [ "$KX_RC" = 0 ] && [ -s "$KX_OUT" -o -s "$KX_ERR" ]; then
    pass vol-detach-again "exit 0 with: $(cat "$KX_OUT" "$KX_ERR" | head -n 1)"
  else
    fail vol-detach-again "exit $KX_RC, output '$(cat "$KX_OUT" "$KX_ERR" | tr '\n' ' ')'"
  fi
  expect_eq vol-detach-again-startup "node.startup of $IQN_VOL's record" \
    "$(timeout -k 5 30 iscsiadm -m node -T $IQN_VOL -p $PORTAL -o show 2>/dev/null | awk '$1 == "node.startup" { print $3 }')" \
    manual

  kx "Attach again: the file written before the detach is there." attach $PORTAL $IQN_VOL
  dev=$(sysfs_disks $IQN_VOL)
  if [ "$KX_RC" = 0 ] && [ -b "$dev" ] && timeout -k 5 60 mount "$dev" $VOL_MNT 2>/dev/null; then
    expect_eq vol-data-kept "the file after detach and attach" "$(cat $VOL_MNT/proof 2>&1)" "written before detach"
    timeout -k 5 60 umount $VOL_MNT
  else
    fail vol-data-kept "attach exit $KX_RC, device '$dev' could not be mounted"
  fi
  volume_live_writer "$dev"
  volume_loop "$dev"
  volume_timeout
  dev=$(sysfs_disks $IQN_VOL)
  kx "Detach with --delete: the node record goes too." detach $PORTAL $IQN_VOL --delete
  expect_eq vol-delete-exit "exit status" "$KX_RC" 0
  expect_gone vol-delete "$before" "$dev"
  expect_eq vol-delete-record "node records of $IQN_VOL" "$(node_count $IQN_VOL $PORTAL)" 0
}

# volume_boot DEVICE: the mounted volume stands for the host's root file system (the lab's seam
# $KXISCSI_TEST_ROOT_MOUNT names its mount point): detach and logout refuse it, --force or not,
# naming why, and leave the session and the mount; status marks it; with --boot-volume (and
# --force, for the mount is in use too) a --check says it would go on. The guest's firmware has no
# iBFT, so iscsiadm -m fw is not run.
volume_boot() {
  if ! timeout -k 5 30 kxiscsi detach --help 2>/dev/null | grep -q -- --boot-volume; then
    skip vol-boot "kxiscsi has no --boot-volume yet"
    return
  fi
  local why="${1} carries $VOL_MNT (the root file system)"
  export KXISCSI_TEST_ROOT_MOUNT=$VOL_MNT
  local cmd
  for cmd in detach logout; do
    kx "With $VOL_MNT standing for the root file system: $cmd --force is refused, naming why." \
      $cmd $PORTAL $IQN_VOL --force
    if [ "$KX_RC" = 1 ] && grep -qF "$why: the host runs from it" "$KX_ERR" &&
        grep -qF -- "--boot-volume" "$KX_ERR" && [ "$(sysfs_session_count $IQN_VOL)" = 1 ] && mounted_at $VOL_MNT; then
      pass vol-boot-$cmd-refused "exit 1: $(head -n 1 "$KX_ERR"); the session and the mount are still there"
    else
      fail vol-boot-$cmd-refused "exit $KX_RC, $(sysfs_session_count $IQN_VOL) sessions: $(cat "$KX_OUT" "$KX_ERR" | tr '\n' ' ' | head -c 400)"
    fi
  done
  kx "Its status marks it as the host's own." --json status $IQN_VOL
  if jq -e --arg w "$why" '.volumes[0].boot == true and .volumes[0].boot_why == $w' "$KX_OUT" >/dev/null 2>&1; then
    pass vol-boot-status "boot, with why: $why"
  else
    fail vol-boot-status "$(head -c 400 "$KX_OUT")"
  fi
  kx "--boot-volume with --force goes past both, as a check shows (nothing is changed)." \
    detach $PORTAL $IQN_VOL --boot-volume --force --check
  if [ "$KX_RC" = 0 ] && grep -qF "boot volume: going on although $why" "$KX_ERR" &&
      grep -q "^would log off" "$KX_OUT" && [ "$(sysfs_session_count $IQN_VOL)" = 1 ]; then
    pass vol-boot-past "exit 0: $(grep -F 'boot volume' "$KX_ERR" | head -n 1)"
  else
    fail vol-boot-past "exit $KX_RC: $(cat "$KX_OUT" "$KX_ERR" | tr '\n' ' ' | head -c 400)"
  fi
  unset KXISCSI_TEST_ROOT_MOUNT
}

# The SID of the one session of target $1, and that session's recovery_tmo.
session_sid() {
  local s
  for s in /sys/class/iscsi_session/session*; do
    [ "$(cat "$s/targetname" 2>/dev/null)" = "$1" ] && echo "${s##*session}"
  done
}
recovery_tmo() { cat "/sys/class/iscsi_session/session$1/recovery_tmo" 2>/dev/null; }
record_timeout() {
  timeout -k 5 30 iscsiadm -m node -T "$1" -p $PORTAL -o show 2>/dev/null |
    awk '$1 == "node.session.timeo.replacement_timeout" { print $3 }'
}

# volume_timeout: the attached single-path volume given a replacement timeout: --check says what it
# would set and sets nothing; the attach sets its record's and its session's, which the kernel
# shows; a detach and an attach without the option give the new session the record's; an attach
# that logs on with the option leaves the new session with its value.
volume_timeout() {
  if ! timeout -k 5 30 kxiscsi attach --help 2>/dev/null | grep -q -- --replacement-timeout; then
    skip vol-timeout "kxiscsi has no --replacement-timeout yet"
    return
  fi
  local sid before
  sid=$(session_sid $IQN_VOL)
  before=$(recovery_tmo "$sid")
  kx "What a replacement timeout of 41 s would set: the record and the session." \
    attach $PORTAL $IQN_VOL --replacement-timeout 41 --check
  if [ "$KX_RC" = 0 ] && grep -q "^would set node.session.timeo.replacement_timeout 41 on $IQN_VOL" "$KX_OUT" &&
      grep -qx "would set recovery_tmo 41 on session $sid" "$KX_OUT" && [ "$(recovery_tmo "$sid")" = "$before" ]; then
    pass vol-timeout-check "exit 0, both would be set; recovery_tmo still $before"
  else
    fail vol-timeout-check "exit $KX_RC, recovery_tmo $(recovery_tmo "$sid"): $(cat "$KX_OUT" "$KX_ERR" | tr '\n' ' ' | head -c 400)"
  fi
  kx "A replacement timeout of 37 s on the attached volume." --json attach $PORTAL $IQN_VOL --replacement-timeout 37
  if [ "$KX_RC" = 0 ] && [ "$(recovery_tmo "$sid")" = 37 ] && [ "$(record_timeout $IQN_VOL)" = 37 ] &&
      jq -e '.changed == true' "$KX_OUT" >/dev/null 2>&1; then
    pass vol-timeout-set "session $sid's recovery_tmo and its record's replacement_timeout are 37"
  else
    fail vol-timeout-set "exit $KX_RC, recovery_tmo $(recovery_tmo "$sid"), record $(record_timeout $IQN_VOL): $(head -c 400 "$KX_OUT")"
  fi
  kx "Detach, then attach without the option: the next logon takes the record's." detach $PORTAL $IQN_VOL
  kx "Attach again." attach $PORTAL $IQN_VOL
  sid=$(session_sid $IQN_VOL)
  if [ "$KX_RC" = 0 ] && [ -n "$sid" ] && [ "$(recovery_tmo "$sid")" = 37 ]; then
    pass vol-timeout-next-logon "the new session $sid's recovery_tmo is 37"
  else
    fail vol-timeout-next-logon "exit $KX_RC, session '$sid', recovery_tmo $(recovery_tmo "$sid")"
  fi
  kx "Detach again." detach $PORTAL $IQN_VOL
  kx "Attach with a replacement timeout of 43 s: the session it logs on has it when attach returns." \
    attach $PORTAL $IQN_VOL --replacement-timeout 43
  sid=$(session_sid $IQN_VOL)
  if [ "$KX_RC" = 0 ] && [ -n "$sid" ] && [ "$(recovery_tmo "$sid")" = 43 ] && [ "$(record_timeout $IQN_VOL)" = 43 ]; then
    pass vol-timeout-attach "session $sid's recovery_tmo and its record's replacement_timeout are 43"
  else
    fail vol-timeout-attach "exit $KX_RC, session '$sid', recovery_tmo $(recovery_tmo "$sid"), record $(record_timeout $IQN_VOL)"
  fi
}

# volume_live_writer DEVICE: a process that writes to the attached DEVICE without O_EXCL (as dd,
# a VM's raw image or a database does) refuses the detach, which names it in text and JSON and
# changes nothing; once it is gone, the caller's detach goes on. Its writes land past the file
# system's first blocks, after the data check.
volume_live_writer() {
  local dev=$1 writer pidfile=$STATE/writer.pid
  scenario "Detach under a live writer" \
    "A process writing to the disk without O_EXCL refuses the detach, named by pid and command; nothing changes."
  # A session of its own, for a non-interactive shell's & makes no process group: the dd and the
  # sleep that the loop runs hold the disk as its shell does, so the whole group has to go. The
  # shell writes its own pid, which $! is not where setsid forks (when its caller leads a group).
  rm -f "$pidfile"
  setsid sh -c 'echo $$ >"$1"; while :; do dd if=/dev/zero bs=4096 count=1 seek=256 conv=notrunc 2>/dev/null; sleep 0.2; done' \
    writer "$pidfile" 1<>"$dev" &
  local started=$!
  # Its descriptor is open before the shell runs a line (the redirection comes first).
  if ! wait_until 30 test -s "$pidfile"; then
    fail writer-started "the writer did not start within 30 s"
    kill "$started" 2>/dev/null
    wait "$started" 2>/dev/null
    return
  fi
  writer=$(<"$pidfile")
  kx "Detach while a process writes to the disk: refused, naming the process." detach $PORTAL $IQN_VOL --delete
  if [ "$KX_RC" = 1 ] && grep -qF "pid $writer (sh) holds $dev open" "$KX_ERR"; then
    pass writer-refused "exit 1: $(grep -F "pid $writer" "$KX_ERR" | head -n 1)"
  else
    fail writer-refused "exit $KX_RC: $(cat "$KX_OUT" "$KX_ERR" | tr '\n' ' ' | head -c 400)"
  fi
  if [ -b "$dev" ] && [ "$(sysfs_session_count $IQN_VOL)" = 1 ] && [ "$(node_count $IQN_VOL $PORTAL)" = 1 ]; then
    pass writer-untouched "$dev, its session and its node record are still there"
  else
    fail writer-untouched "after the refusal: $dev $([ -b "$dev" ] && echo there || echo gone), $(sysfs_session_count $IQN_VOL) sessions, $(node_count $IQN_VOL $PORTAL) records"
  fi
  kx "The same in JSON: the use is open, with the pid and the command." --json detach $PORTAL $IQN_VOL
  if jq -e --argjson pid "$writer" '.ok == false and ([.uses[] | select(.use == "open" and .pid == $pid and .command == "sh")] | length) == 1' "$KX_OUT" >/dev/null 2>&1; then
    pass writer-json "uses: $(jq -c '.uses' "$KX_OUT")"
  else
    fail writer-json "exit $KX_RC: $(head -c 400 "$KX_OUT")"
  fi
  kill -- -"$writer" 2>/dev/null
  wait "$started" 2>/dev/null
  if wait_until 30 nobody_holds "$dev"; then
    pass writer-gone "the writer's process group ended: nothing holds $dev"
  else
    fail writer-gone "30 s after the writer's group was ended $dev is still held: $(holders "$dev" | paste -sd ' ')"
  fi
}

# volume_loop DEVICE: a loop device backed by the attached DEVICE (losetup --find --show) holds
# it for no process, and the loop driver claims nothing of it, so that the O_EXCL probe passes:
# the detach is refused all the same, naming the loop in text and JSON, and nothing changes.
# Once the loop is gone (losetup -d) the caller's detach goes on.
volume_loop() {
  local dev=$1 loop
  scenario "Detach under a loop device" \
    "A loop device backed by the disk refuses the detach, naming the loop; nothing changes; after losetup -d the detach goes on."
  modprobe loop 2>/dev/null
  if ! loop=$(timeout -k 5 30 losetup --find --show "$dev" 2>&1) || [ ! -b "$loop" ]; then
    fail loop-setup "losetup --find --show $dev: $loop"
    return
  fi
  shell "The loop device and what it is backed by." losetup --list "$loop"
  kx "Detach while $loop is backed by the disk: refused, naming the loop." detach $PORTAL $IQN_VOL --delete
  if [ "$KX_RC" = 1 ] && grep -qF "$dev is open ($loop is backed by it)" "$KX_ERR"; then
    pass loop-refused "exit 1: $(grep -F "$loop" "$KX_ERR" | head -n 1)"
  else
    fail loop-refused "exit $KX_RC: $(cat "$KX_OUT" "$KX_ERR" | tr '\n' ' ' | head -c 400)"
  fi
  if [ -b "$dev" ] && [ "$(sysfs_session_count $IQN_VOL)" = 1 ] && [ "$(node_count $IQN_VOL $PORTAL)" = 1 ] &&
      [ "$(cat /sys/class/block/${loop#/dev/}/loop/backing_file 2>/dev/null)" = "$dev" ]; then
    pass loop-untouched "$dev, its session, its node record and $loop on it are still there"
  else
    fail loop-untouched "after the refusal: $dev $([ -b "$dev" ] && echo there || echo gone), $(sysfs_session_count $IQN_VOL) sessions, $(node_count $IQN_VOL $PORTAL) records, $loop on '$(cat /sys/class/block/${loop#/dev/}/loop/backing_file 2>/dev/null)'"
  fi
  kx "The same in JSON: the use is open, by the loop." --json detach $PORTAL $IQN_VOL
  if jq -e --arg dev "$dev" --arg by "$loop is backed by it" \
      '.ok == false and ([.uses[] | select(.device == $dev and .use == "open" and .by == $by)] | length) == 1' \
      "$KX_OUT" >/dev/null 2>&1; then
    pass loop-json "uses: $(jq -c '.uses' "$KX_OUT")"
  else
    fail loop-json "exit $KX_RC: $(head -c 400 "$KX_OUT")"
  fi
  shell "Take the loop device away." losetup -d "$loop"
  wait_until 10 test ! -e /sys/class/block/${loop#/dev/}/loop/backing_file
}

volume_chap() {
  scenario "Attach with CHAP" "A wrong password is refused with an explained error; the right one attaches."
  clean_slate
  volume_ready chap-attach || return
  local before disk
  chap_files
  before=$(leftovers)
  KX_STDIN=/etc/kxlab/chap.wrong kx "A wrong password (from stdin), as JSON: the error explained." \
    --json attach $PORTAL $IQN_CHAP --chap-user "$CHAP_USER" --chap-password-stdin
  local code hint
  code=$(jq -r '.error.code // empty' "$KX_OUT" 2>/dev/null)
  hint=$(jq -r '.error.hint // empty' "$KX_OUT" 2>/dev/null)
  if [ "$KX_RC" = 1 ] && [ "$code" = 24 ] && [ -n "$hint" ]; then
    pass chap-attach-wrong "exit 1, error 24 ($(jq -r '.error.name // empty' "$KX_OUT")): $hint"
  else
    fail chap-attach-wrong "exit $KX_RC, error code '$code', hint '$hint': $(head -c 300 "$KX_OUT")"
  fi
  expect_eq chap-attach-wrong-session "sessions of $IQN_CHAP" "$(sysfs_session_count $IQN_CHAP)" 0
  kx "The right password, from a file." \
    attach $PORTAL $IQN_CHAP --chap-user "$CHAP_USER" --chap-password-file /etc/kxlab/chap.secret
  expect_eq chap-attach-exit "exit status" "$KX_RC" 0
  disk=$(sysfs_disks $IQN_CHAP)
  expect_eq chap-attach-device "the device printed" "$(printed_devices)" "$disk"
  check chap-attach-ready "$disk is a block device when attach returns" test -n "$disk" -a -b "$disk"
  kx "Detach with --delete." detach $PORTAL $IQN_CHAP --delete
  expect_eq chap-detach-exit "exit status" "$KX_RC" 0
  expect_gone chap-detach "$before" "$disk"
  expect_eq chap-detach-record "node records of $IQN_CHAP" "$(node_count $IQN_CHAP $PORTAL)" 0
}

volume_two_portals() {
  scenario "Attach through two portals" \
    "Both portals' sessions, one multipath map over their disks, a file system on the map; detach removes all of it."
  clean_slate
  volume_targets || { fail mp-setup "tgtadm could not create the volume targets"; return; }
  volume_ready mp-attach || return
  [ -n "$STACK_WAY" ] || stack_setup || return
  local p
  for p in $PORTAL $PORTAL_B; do
    kx "Discovery through $p, so that a node record lists each portal." discover $p
    if [ "$(node_count $IQN_VOLMP $p)" = 0 ]; then
      shell "Discovery through $p made no record of $IQN_VOLMP at $p: one by hand." \
        iscsiadm -m node -o new -T $IQN_VOLMP -p $p:3260
    fi
  done
  local before
  before=$(leftovers)
  kx "Attach through every portal the node records list." -v --log-file "$RUNS/mp.attach.log" attach $PORTAL $IQN_VOLMP --all-portals
  expect_eq mp-attach-exit "exit status" "$KX_RC" 0
  local dp disks a b map dev
  dp=$(sysfs_disk_portals $IQN_VOLMP)
  a=$(awk -v p=$PORTAL '$2 == p { print $1; exit }' <<<"$dp")
  b=$(awk -v p=$PORTAL_B '$2 == p { print $1; exit }' <<<"$dp")
  if [ -n "$a" ] && [ -n "$b" ]; then
    pass mp-attach-sessions "$a through $PORTAL, $b through $PORTAL_B"
  else
    fail mp-attach-sessions "not a disk through each portal: $(tr '\n' ' ' <<<"$dp")"
    return
  fi
  if [ "$STACK_WAY" = udev ]; then
    # attach waits for the map where multipathd maps the disks.
    if map=$(map_over $a $b); then
      pass mp-attach-map "/dev/$map over ${a#/dev/} and ${b#/dev/} ($(cat /sys/class/block/$map/dm/name)) right after attach returned"
    else
      fail mp-attach-map "no map over ${a#/dev/} and ${b#/dev/} when attach returns"
      wait_until 30 map_over $a $b >/dev/null
      map=$(map_over $a $b)
    fi
    local printed
    printed=$(printed_devices | while read -r d; do readlink -f "$d"; done | sort -u)
    expect_eq mp-attach-device "the device printed (resolved)" "$printed" "/dev/$map"
    # The two paths of one LUN: udev's own answer of either may have been made before it saw the
    # other (both "no path" when processed at once), so the attach asks multipathd or multipath -c.
    local decided
    decided=$(grep -E 'is (a|no) multipath path' "$RUNS/mp.attach.log" | sed 's/^[^[]*//' | tr '\n' ' ')
    if grep -q 'multipath path (udev:' "$RUNS/mp.attach.log"; then
      fail mp-attach-asked "udev's answer was taken for a path with a sibling: $decided"
    elif grep -qE 'Running \[/sbin/multipath(d show paths| -c)' "$RUNS/mp.attach.log"; then
      pass mp-attach-asked "multipath was asked of the two sibling paths, not udev's entry: $decided"
    else
      fail mp-attach-asked "neither multipathd nor multipath -c was asked: $decided"
    fi
  else
    skip mp-attach-map "no multipathd here ($STACK_WAY way): the map is made by hand for the detach"
    local wwid=$(cat /sys/class/block/${a#/dev/}/device/wwid 2>/dev/null)
    shell "The map over both paths, by hand." dmsetup create --noudevsync volmp --uuid "mpath-3${wwid#naa.}" --table \
      "0 $(cat /sys/class/block/${a#/dev/}/size) multipath 0 0 1 1 round-robin 0 2 1 $(cat /sys/class/block/${a#/dev/}/dev) 1 $(cat /sys/class/block/${b#/dev/}/dev) 1"
    map=$(map_over $a $b)
  fi
  dev=/dev/${map:-missing}
  if [ -b "$dev" ]; then
    shell "A file system on the map, mounted." sh -c "mkfs.ext4 -q -F $dev && mkdir -p $VOL_MNT && mount $dev $VOL_MNT"
  fi
  check mp-mounted "the map $dev is mounted on $VOL_MNT" mounted_at $VOL_MNT
  kx "Which target is behind the map, with every portal of its paths?" --json target "$dev"
  local portals
  # With or without the port, as the portal is written.
  portals=$(jq -r '.portals // [] | .[] | if type == "object" then .portal // .address else . end' "$KX_OUT" 2>/dev/null |
    sed 's/,[0-9]*$//; s/:3260$//' | sort | paste -sd ' ')
  expect_eq mp-target-portals "the portals of $dev" "$portals" "$PORTAL $PORTAL_B"
  kx "Detach while the map is mounted: refused, naming the mount point." detach $PORTAL $IQN_VOLMP --all-portals
  expect_refused mp "$dev" $IQN_VOLMP 2
  shell "Unmount it." umount $VOL_MNT
  local name
  name=$(cat /sys/class/block/$map/dm/name 2>/dev/null)
  kx "Detach through both portals, deleting the node records." detach $PORTAL $IQN_VOLMP --all-portals --delete
  expect_eq mp-detach-exit "exit status" "$KX_RC" 0
  expect_gone mp-detach "$before" $a $b ${map:+/dev/$map}
  check mp-detach-no-mapper "no /dev/mapper/$name is left" test ! -e "/dev/mapper/$name"
  expect_eq mp-detach-records "node records of $IQN_VOLMP" "$(node_count $IQN_VOLMP)" 0
}

volume_cycles() {
  scenario "Attach and detach, $VOL_CYCLES cycles" "Each cycle must leave nothing behind; the last one deletes the node record."
  clean_slate
  volume_targets || { fail cycles-setup "tgtadm could not create the volume targets"; return; }
  volume_ready cycles || return
  local before c rc disk bad="" ta="" td="" t0 t1 t2 extra
  before=$(leftovers)
  say ""
  say "   # $VOL_CYCLES times:"
  say "   \$ kxiscsi attach $PORTAL $IQN_VOL"
  say "   \$ kxiscsi detach $PORTAL $IQN_VOL      (the last time with --delete)"
  for c in $(seq 1 $VOL_CYCLES); do
    extra=""
    [ "$c" = $VOL_CYCLES ] && extra=--delete
    t0=$EPOCHREALTIME
    timeout -k 5 120 kxiscsi attach $PORTAL $IQN_VOL >"$RUNS/cycle$c.attach.out" 2>"$RUNS/cycle$c.attach.err"
    rc=$?
    t1=$EPOCHREALTIME
    disk=$(printed_devices "$RUNS/cycle$c.attach.out")
    if [ "$rc" != 0 ] || [ -z "$disk" ] || [ ! -b "$disk" ]; then
      bad+="cycle $c: attach exit $rc, device '$disk'; "
    fi
    timeout -k 5 120 kxiscsi detach $PORTAL $IQN_VOL $extra >"$RUNS/cycle$c.detach.out" 2>"$RUNS/cycle$c.detach.err"
    rc=$?
    t2=$EPOCHREALTIME
    [ "$rc" = 0 ] || bad+="cycle $c: detach exit $rc: $(head -n 1 "$RUNS/cycle$c.detach.err"); "
    [ "$(leftovers)" = "$before" ] || bad+="cycle $c left $(comm -13 <(echo "$before") <(leftovers) | tr '\n' ' '); "
    [ -n "$disk" ] && [ -e "$disk" ] && bad+="cycle $c left the node $disk; "
    ta+="$(awk -v a="$t0" -v b="$t1" 'BEGIN { print b - a }') "
    td+="$(awk -v a="$t1" -v b="$t2" 'BEGIN { print b - a }') "
  done
  local ma md
  ma=$(median $ta) md=$(median $td)
  say "   attach took ${ma}s and detach ${md}s in the median cycle."
  if [ -z "$bad" ]; then
    pass cycles-clean "$VOL_CYCLES cycles of attach and detach, nothing left over (median attach ${ma}s, detach ${md}s)"
  else
    fail cycles-clean "$(head -c 600 <<<"$bad")"
  fi
  expect_eq cycles-record "node records of $IQN_VOL after the last detach --delete" "$(node_count $IQN_VOL $PORTAL)" 0
}

# --- many LUNs -------------------------------------------------------------------------------
IQN_MANY=iqn.2026-01.lab.kxiscsi:many
MANY_TID=32
MANY_LUNS=64

# many_target: target MANY_TID with MANY_LUNS disks of 4 MiB (sparse files), named so that
# multipathd keeps them (each one an orphan: it has a single path). Made once per guest.
many_target() {
  tgt --mode target --op show 2>/dev/null | grep -q "^Target $MANY_TID: " && return 0
  tgt --op new --mode target --tid $MANY_TID -T $IQN_MANY || return 1
  local l
  for l in $(seq 1 $MANY_LUNS); do
    truncate -s 4M "$STATE/many$l.img" &&
      tgt --op new --mode logicalunit --tid $MANY_TID --lun "$l" -b "$STATE/many$l.img" &&
      tgt --op update --mode logicalunit --tid $MANY_TID --lun "$l" \
        --params vendor_id=$LAB_VENDOR,product_id=$LAB_MANY_PRODUCT || return 1
  done
  tgt --op bind --mode target --tid $MANY_TID -I ALL
}

volume_many() {
  scenario "Attach and detach of $MANY_LUNS LUNs" \
    "One target with $MANY_LUNS disks, attached with the default --wait: every disk is there when attach returns; the detach leaves nothing behind."
  clean_slate
  volume_ready many || return
  many_target || { fail many-setup "tgtadm could not create $IQN_MANY with $MANY_LUNS LUNs"; return; }
  [ -n "$STACK_WAY" ] || stack_setup || return
  local before rc t0 t1 t2 printed sysfs n_printed n_sysfs not_block="" d
  before=$(leftovers)
  say ""
  say "   \$ kxiscsi -v --log-file runs/many.attach.log attach $PORTAL $IQN_MANY"
  t0=$EPOCHREALTIME
  timeout -k 5 400 kxiscsi -v --log-file "$RUNS/many.attach.log" attach $PORTAL $IQN_MANY \
    >"$RUNS/many.attach.out" 2>"$RUNS/many.attach.err"
  rc=$?
  t1=$EPOCHREALTIME
  printed=$(printed_devices "$RUNS/many.attach.out")
  sysfs=$(sysfs_disks $IQN_MANY | sort -u)
  n_printed=$(grep -c . <<<"$printed")
  n_sysfs=$(grep -c . <<<"$sysfs")
  for d in $printed; do [ -b "$d" ] || not_block+=" $d"; done
  say "   exit $rc after $(awk -v a="$t0" -v b="$t1" 'BEGIN { printf "%.1f", b - a }') s; $n_printed devices printed, $n_sysfs disks in sysfs"
  [ "$rc" = 0 ] && pass many-attach "kxiscsi attach of $MANY_LUNS LUNs with the default --wait worked" ||
    fail many-attach "exit $rc: $(head -c 400 "$RUNS/many.attach.err")"
  expect_eq many-disks "disks of $IQN_MANY in sysfs" "$n_sysfs" $MANY_LUNS
  if [ "$printed" = "$sysfs" ] && [ -z "$not_block" ]; then
    pass many-devices "the $n_printed devices printed are the target's disks in sysfs, each a block device"
  else
    fail many-devices "printed and sysfs differ or are no block devices:$not_block $(comm -3 <(echo "$printed") <(echo "$sysfs") | head -c 300 | tr '\n' ' ')"
  fi
  # What multipathd says of the paths, as attach reads it (no header with "raw").
  if [ "$STACK_WAY" = udev ]; then
    say "   \$ multipathd show paths raw format \"%d %w %m\"    (the first lines)"
    timeout -k 5 30 multipathd show paths raw format "%d %w %m" 2>&1 | head -n 3 | sed 's/^/     /' >>"$TRANSCRIPT"
    say "   multipathd runs asked by attach: $(grep -c 'Running \[/sbin/multipathd ' "$RUNS/many.attach.log"); multipath -c runs: $(grep -c 'Running \[/sbin/multipath -c' "$RUNS/many.attach.log")"
  fi
  say "   \$ kxiscsi detach $PORTAL $IQN_MANY"
  timeout -k 5 400 kxiscsi detach $PORTAL $IQN_MANY >"$RUNS/many.detach.out" 2>"$RUNS/many.detach.err"
  rc=$?
  t2=$EPOCHREALTIME
  say "   exit $rc after $(awk -v a="$t1" -v b="$t2" 'BEGIN { printf "%.1f", b - a }') s"
  [ "$rc" = 0 ] && pass many-detach "kxiscsi detach of $MANY_LUNS LUNs worked" ||
    fail many-detach "exit $rc: $(head -c 400 "$RUNS/many.detach.err")"
  wait_until 30 sessions_of $IQN_MANY -eq 0
  # shellcheck disable=SC2086
  expect_gone many "$before" $sysfs
}

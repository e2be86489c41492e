# The lab's storage stack, sourced by scenarios.sh: which open-iscsi generation is in place, its
# iscsid, and the multipath, partition and LVM layers above the iSCSI disks.
#
# Generations. Debian's 2.1.8 is the machine's own; the others were built on the host into
# $OI_DIR/VERSION (the build tree, shared read-only). A generation's iscsiadm talks to iscsid
# over a request whose size changed between releases, and 2.0.87x waits for the answer without
# a timeout, so an iscsiadm only ever runs beside its own generation's iscsid or beside none.

DEBIAN_GEN=2.1.8
GEN=$DEBIAN_GEN
ISCSID_PID=""

# use_generation VERSION: VERSION's iscsiadm becomes /sbin/iscsiadm, as the plug-in runs it.
use_generation() {
  local v=$1 next=/usr/sbin/.iscsiadm.next
  [ -e /usr/sbin/iscsiadm.debian ] || cp -p /usr/sbin/iscsiadm /usr/sbin/iscsiadm.debian
  if [ "$v" = "$DEBIAN_GEN" ]; then
    cp -p /usr/sbin/iscsiadm.debian "$next"
  else
    # 2.1.4's iscsiadm finds its user library only through the loader's path.
    printf '#!/bin/sh\n# open-iscsi %s, built for the lab\nLD_LIBRARY_PATH=%s/lib exec %s/iscsiadm "$@"\n' \
      "$v" "$OI_DIR/$v" "$OI_DIR/$v" >"$next"
    chmod 755 "$next"
  fi
  mv -f "$next" /usr/sbin/iscsiadm
  GEN=$v
}

iscsid_answers() { grep -q '@ISCSIADM_ABSTRACT_NAMESPACE' /proc/net/unix; }

# start_iscsid VERSION: runs VERSION's iscsid; false (with ISCSID_WHY) when it does not come up.
start_iscsid() {
  local v=$1 bin=/usr/sbin/iscsid lib=""
  if [ "$v" != "$DEBIAN_GEN" ]; then bin=$OI_DIR/$v/iscsid lib=$OI_DIR/$v/lib; fi
  mark "iscsid $v start"
  # Its own session: on SIGTERM iscsid signals its whole process group (killpg with its gid,
  # 0 for root), which would otherwise be this script.
  LD_LIBRARY_PATH=$lib setsid "$bin" -f -n >>"$STATE/iscsid-$v.log" 2>&1 &
  ISCSID_PID=$!
  ISCSID_WHY=""
  local end=$((SECONDS + 30))
  while [ "$SECONDS" -lt "$end" ]; do
    if ! kill -0 "$ISCSID_PID" 2>/dev/null; then
      wait "$ISCSID_PID"
      ISCSID_WHY="iscsid $v exited with status $? at start: $(tail -n 2 "$STATE/iscsid-$v.log" | tr '\n' ' ')"
      ISCSID_PID=""
      return 1
    fi
    iscsid_answers && return 0
    sleep 0.2
  done
  ISCSID_WHY="iscsid $v did not open its control socket within 30 s"
  stop_iscsid
  return 1
}

# stop_iscsid: ends the iscsid this lab started; the kernel's sessions stay as they are.
stop_iscsid() {
  [ -n "$ISCSID_PID" ] || return 0
  kill "$ISCSID_PID" 2>/dev/null
  local i
  for i in $(seq 1 50); do kill -0 "$ISCSID_PID" 2>/dev/null || break; sleep 0.2; done
  kill -9 "$ISCSID_PID" 2>/dev/null
  wait "$ISCSID_PID" 2>/dev/null
  ISCSID_PID=""
  wait_until 10 sh -c '! grep -q "@ISCSIADM_ABSTRACT_NAMESPACE" /proc/net/unix'
}

# Forgets every node record of every generation (their databases live in different places).
forget_nodes() {
  rm -rf /etc/iscsi/nodes /etc/iscsi/send_targets /etc/iscsi/static /etc/iscsi/isns \
         /etc/iscsi/slp /etc/iscsi/fw /var/lib/iscsi/nodes /var/lib/iscsi/send_targets \
         /var/lib/iscsi/static /var/lib/iscsi/isns /var/lib/iscsi/slp /var/lib/iscsi/fw
}

# --- multipath, partitions, LVM -------------------------------------------------------------
# With udev (as an initramfs runs it): systemd-udevd, multipathd mapping a new WWID on its own,
# kpartx from the udev rules. Without: the map by dmsetup, kpartx and LVM by hand, and
# `dmsetup mknodes` for the /dev/mapper nodes. STACK_WAY says which one runs.
MAP=mpatha
MAP_PART=mpatha-part1
VG=kxlabvg
LV=lv
STACK_WAY=""
# The two-portal target's disks say who they are, so multipathd maps them and nothing else.
LAB_VENDOR=KXLAB
LAB_PRODUCT=TWOPORTAL
# The many-LUN target's disks: multipathd keeps them too (each an orphan, with one path only).
LAB_MANY_PRODUCT=MANYLUNS
# A target whose map queues what is written while no path is left (the faults group).
LAB_QUEUE_PRODUCT=QUEUEING

write_stack_config() {
  mkdir -p /etc/multipath
  : >/etc/multipath/bindings
  : >/etc/multipath/wwids
  cat >/etc/multipath.conf <<EOF
defaults {
	user_friendly_names yes
	find_multipaths yes
	# A lost path fails I/O at once: nothing here may wait for a path that will not return.
	no_path_retry fail
	flush_on_last_del yes
}
blacklist {
	device {
		vendor ".*"
		product ".*"
	}
}
blacklist_exceptions {
	device {
		vendor "$LAB_VENDOR"
		product "$LAB_PRODUCT|$LAB_MANY_PRODUCT|$LAB_QUEUE_PRODUCT"
	}
}
devices {
	device {
		vendor "$LAB_VENDOR"
		product "$LAB_PRODUCT"
		path_grouping_policy multibus
		no_path_retry fail
	}
	device {
		vendor "$LAB_VENDOR"
		product "$LAB_QUEUE_PRODUCT"
		path_grouping_policy multibus
		no_path_retry queue
	}
}
EOF
  # The filter keeps LVM off the path disks and their partitions: it sees the volume group
  # only through the multipath map's partition, never twice through the paths.
  local udev_bits
  if [ "$1" = udev ]; then
    udev_bits=""
  else
    udev_bits='
	udev_sync = 0
	udev_rules = 0'
  fi
  mkdir -p /etc/lvm
  cat >/etc/lvm/lvm.conf <<EOF
devices {
	filter = [ "a|^/dev/mapper/|", "a|^/dev/dm-|", "r|.*|" ]
	global_filter = [ "a|^/dev/mapper/|", "a|^/dev/dm-|", "r|.*|" ]
	obtain_device_list_from_udev = $([ "$1" = udev ] && echo 1 || echo 0)
	external_device_info_source = "none"
	use_devicesfile = 0
}
activation {
	monitoring = 0$udev_bits
}
global {
	use_lvmpolld = 0
}
EOF
}

start_udev() {
  local udevd=/lib/systemd/systemd-udevd
  timeout -k 5 20 "$udevd" --daemon --resolve-names=never >"$STATE/udevd.log" 2>&1 || return 1
  timeout -k 5 30 udevadm trigger --type=subsystems --action=add &&
    timeout -k 5 30 udevadm trigger --type=devices --action=add &&
    timeout -k 5 60 udevadm settle --timeout=50
}

start_multipathd() {
  setsid multipathd -d -s >"$STATE/multipathd.log" 2>&1 &
  MULTIPATHD_PID=$!
  wait_until 60 sh -c 'timeout 5 multipathd show daemon >/dev/null 2>&1'
}

# stack_setup: decides the way (UDEV_WAY: auto, yes, no) and reports it as a check.
stack_setup() {
  STACK_WAY=hand
  local why="KXLAB_UDEV=no"
  if [ "$UDEV_WAY" != no ]; then
    write_stack_config udev
    if ! start_udev; then
      why="systemd-udevd did not start: $(tail -n 2 "$STATE/udevd.log" | tr '\n' ' ')"
    elif ! start_multipathd; then
      why="multipathd did not answer: $(tail -n 2 "$STATE/multipathd.log" | tr '\n' ' ')"
      kill "$MULTIPATHD_PID" 2>/dev/null
      wait "$MULTIPATHD_PID" 2>/dev/null
    else
      STACK_WAY=udev
    fi
  fi
  if [ "$STACK_WAY" = udev ]; then
    pass stack-way "with udev: systemd-udevd, multipathd (find_multipaths yes) maps the paths, kpartx runs from the udev rules"
    return 0
  fi
  write_stack_config hand
  if [ "$UDEV_WAY" = yes ]; then
    fail stack-way "KXLAB_UDEV=yes, but $why"
    return 1
  fi
  pass stack-way "without udev ($why): the map by dmsetup, kpartx and LVM by hand, /dev/mapper by dmsetup mknodes"
}

map_dm() {
  local d
  for d in /sys/class/block/dm-*; do
    [ "$(cat "$d/dm/name" 2>/dev/null)" = "$1" ] && { echo "${d##*/}"; return 0; }
  done
  return 1
}

map_has_paths() {
  local dm
  dm=$(map_dm "$1") || return 1
  [ "$(ls "/sys/class/block/$dm/slaves" 2>/dev/null | wc -l)" -ge "$2" ]
}

# What the multipath layer saw, for a map that did not come.
stack_debug() {
  {
    local d
    for d in "$@"; do
      echo "== $d: vendor '$(cat /sys/class/block/${d#/dev/}/device/vendor 2>&1)' model '$(cat /sys/class/block/${d#/dev/}/device/model 2>&1)' wwid '$(cat /sys/class/block/${d#/dev/}/device/wwid 2>&1)'"
      timeout 10 udevadm info "$d" 2>&1
    done
    echo "== multipathd show paths"; timeout 10 multipathd show paths 2>&1
    echo "== multipathd show maps"; timeout 10 multipathd show maps 2>&1
    echo "== multipath -v3 -d"; timeout 30 multipath -v3 -d 2>&1 | tail -n 80
    echo "== dmsetup table"; timeout 10 dmsetup table 2>&1
  } >>"$OUT/reports/stack-debug.txt"
}

# stack_build DISK_A DISK_B CHECK_PREFIX: the map over both paths, its partition, the volume on it.
stack_build() {
  local a=${1#/dev/} b=${2#/dev/}
  if [ "$STACK_WAY" = udev ]; then
    timeout -k 5 60 udevadm settle --timeout=50
    wait_until 60 map_has_paths $MAP 2 ||
      { stack_debug /dev/$a /dev/$b; fail "$3-stack-map" "multipathd made no map $MAP over $a and $b (see reports/stack-debug.txt)"; return 1; }
    timeout -k 5 60 udevadm settle --timeout=50
    wait_until 30 test -e /dev/mapper/$MAP_PART ||
      { stack_debug /dev/$a /dev/$b; fail "$3-stack-partition" "no /dev/mapper/$MAP_PART from the udev rules' kpartx"; return 1; }
  else
    local wwid
    wwid=$(cat /sys/class/block/$a/device/wwid 2>/dev/null)
    wwid=${wwid#naa.}
    timeout -k 5 30 dmsetup create --noudevsync $MAP --uuid "mpath-3$wwid" --table \
      "0 $(cat /sys/class/block/$a/size) multipath 0 0 1 1 round-robin 0 2 1 $(cat /sys/class/block/$a/dev) 1 $(cat /sys/class/block/$b/dev) 1" \
      >>"$STATE/stack.log" 2>&1 || { fail "$3-stack-map" "dmsetup could not make $MAP over $a and $b"; return 1; }
    DM_DISABLE_UDEV=1 timeout -k 5 30 kpartx -a -p -part /dev/mapper/$MAP >>"$STATE/stack.log" 2>&1 ||
      DM_DISABLE_UDEV=1 timeout -k 5 30 kpartx -a -p -part "/dev/$(map_dm $MAP)" >>"$STATE/stack.log" 2>&1
    timeout -k 5 30 dmsetup mknodes >>"$STATE/stack.log" 2>&1
    [ -e /dev/mapper/$MAP_PART ] || { fail "$3-stack-partition" "kpartx made no /dev/mapper/$MAP_PART"; return 1; }
  fi
  # The volume group lives on the target's disk, so a later generation finds it again.
  if timeout -k 5 30 lvm vgs $VG >/dev/null 2>&1; then
    timeout -k 5 60 lvm vgchange -ay $VG >>"$STATE/stack.log" 2>&1
  else
    timeout -k 5 60 lvm pvcreate -y /dev/mapper/$MAP_PART >>"$STATE/stack.log" 2>&1 &&
      timeout -k 5 60 lvm vgcreate -s 1M $VG /dev/mapper/$MAP_PART >>"$STATE/stack.log" 2>&1 &&
      timeout -k 5 60 lvm lvcreate -y -Zn -Wn -L 4M -n $LV $VG >>"$STATE/stack.log" 2>&1
  fi
  [ "$STACK_WAY" = hand ] && timeout -k 5 30 dmsetup mknodes >>"$STATE/stack.log" 2>&1
  [ "$STACK_WAY" = udev ] && timeout -k 5 60 udevadm settle --timeout=50
  wait_until 20 test -e /dev/$VG/$LV ||
    { fail "$3-stack-lvm" "no /dev/$VG/$LV: $(tail -n 3 "$STATE/stack.log" | tr '\n' ' ')"; return 1; }
  pass "$3-stack-built" "$MAP over $a and $b, $MAP_PART on it (kpartx), /dev/$VG/$LV on that (LVM)"
}

# stack_teardown: everything above the iSCSI disks goes, so the paths can be logged off.
stack_teardown() {
  timeout -k 5 60 lvm vgchange -an $VG >>"$STATE/stack.log" 2>&1
  if [ "$STACK_WAY" = udev ]; then
    timeout -k 5 60 multipathd del map $MAP >>"$STATE/stack.log" 2>&1
    timeout -k 5 60 udevadm settle --timeout=50
  fi
  if map_dm $MAP >/dev/null; then
    DM_DISABLE_UDEV=1 timeout -k 5 30 kpartx -d -p -part /dev/mapper/$MAP >>"$STATE/stack.log" 2>&1
    timeout -k 5 30 dmsetup remove --noudevsync $MAP_PART >>"$STATE/stack.log" 2>&1
    timeout -k 5 30 dmsetup remove --noudevsync $MAP >>"$STATE/stack.log" 2>&1
  fi
  [ "$STACK_WAY" = hand ] && timeout -k 5 30 dmsetup mknodes >>"$STATE/stack.log" 2>&1
  ! map_dm $MAP >/dev/null
}

#!/bin/bash
# The lab's scenarios, run inside the guest (see ../run-lab.sh): a tgtd target on loopback,
# open-iscsi's iscsid, a stand-in MPIO tool, and kxiscsi driving them as an administrator would.
# Every step is judged against the kernel's and iscsiadm's own state, not only by exit codes.
set -u
LAB=$1
# What the host asks for: SCENARIOS, GENERATIONS, UDEV_WAY, OI_DIR, SKIPPED_GENERATIONS,
# ISCSID_OFF, BENCH_CYCLES, BRICK_DEBUG (see run-lab.sh --help).
SCENARIOS="basic names layouts concurrency volume admin daytwo ansible faults" GENERATIONS=2.1.8 UDEV_WAY=auto
OI_DIR=/nonexistent SKIPPED_GENERATIONS=() ISCSID_OFF="" BENCH_CYCLES=10 BRICK_DEBUG=0
[ -r "$LAB/settings" ] && . "$LAB/settings"
. "$LAB/guest/lib.sh"
. "$LAB/guest/stack.sh"
. "$LAB/guest/layouts.sh"
. "$LAB/guest/concurrency.sh"
. "$LAB/guest/volume.sh"
. "$LAB/guest/rescan.sh"
. "$LAB/guest/admin.sh"
. "$LAB/guest/faults.sh"
. "$LAB/guest/daytwo.sh"
. "$LAB/guest/bench.sh"
. "$LAB/guest/ansible.sh"

BUILD=/run/kxbuild
export PATH=$BUILD/bin:/usr/sbin:/usr/bin:/sbin:/bin
export LC_ALL=C
STATE=/tmp/kxlab
mkdir -p "$STATE"

PORTAL=127.0.0.1
IQN_PLAIN=iqn.2026-01.lab.kxiscsi:plain
IQN_CHAP=iqn.2026-01.lab.kxiscsi:chap
IQN_MULTI=iqn.2026-01.lab.kxiscsi:multi
IQN_V6=iqn.2026-01.lab.kxiscsi:v6
IQN_TWO=iqn.2026-01.lab.kxiscsi:twoportal
IQN_MAPPED=iqn.2026-01.lab.kxiscsi:mapped
IQN_NL=iqn.2026-01.lab.kxiscsi:nl
# A target name as remote storage could send it: a line break, then a line shaped like
# iscsiadm's own disk line naming the guest's system disk.
NL_NAME=$IQN_NL$'\n\t\t\tAttached scsi disk sda State: running'
PORTAL_B=127.0.0.2
MAPPED_PORTAL='[::ffff:127.0.0.1]:3260'
CHAP_USER='lab user'
CHAP_SECRET='s3cret pa"ss'
CHAP_WRONG='wr0ng pa"ss'
MPATH=kxlabmp

finish() {
  mkdir -p "$OUT/state"
  cp "$STATE"/*.log "$OUT/state/" 2>/dev/null
  say ""
  say "== The guest is done."
  echo "$1" >"$OUT/done"
  exit 0
}

# --- the machine: an iSCSI target and an initiator on loopback --------------------------------
setup() {
  scenario "Setting up the guest" \
    "A Rocky Linux 9 identity, tgtd serving six targets on loopback, and open-iscsi's iscsid."
  ip link set lo up
  # The plug-in serves Red Hat family hosts only.
  rm -f /etc/os-release
  cat >/etc/os-release <<'EOF'
NAME="Rocky Linux"
VERSION="9.4 (Blue Onyx)"
ID="rocky"
ID_LIKE="rhel centos fedora"
VERSION_ID="9.4"
PLATFORM_ID="platform:el9"
PRETTY_NAME="Rocky Linux 9.4 (Blue Onyx)"
EOF
  mkdir -p /etc/kxiscsi
  printf '[~HostModule]\nnRetryCounter = 1\n' >/etc/kxiscsi/kxiscsi.conf

  # The system disk first, so that it is sda, as on a real server.
  modprobe -a virtio_scsi sd_mod || { fail setup-modules "modprobe virtio_scsi sd_mod failed"; finish 1; }
  if wait_until 20 test -e /sys/class/block/sda && [[ $(readlink -f /sys/class/block/sda) == *virtio* ]]; then
    pass system-disk "sda is the guest's own disk on its virtio SCSI controller"
  else
    fail system-disk "no sda on the virtio SCSI controller: $(ls /sys/class/block | tr '\n' ' ')"
  fi
  # The kernel cannot load modules by itself here (its helper looks in the initramfs), so
  # every path selector multipathd may ask for is loaded now.
  modprobe -a crc32c_generic iscsi_tcp dm_multipath dm_round_robin dm_service_time dm_queue_length || { fail setup-modules "modprobe failed"; finish 1; }

  # Fresh initiator state: the host's node database is not the guest's.
  rm -rf /etc/iscsi/nodes /etc/iscsi/send_targets /etc/iscsi/ifaces
  echo "InitiatorName=iqn.2026-01.lab.kxiscsi:initiator" >/etc/iscsi/initiatorname.iscsi
  # Under emulation on a busy machine a 5 s NOP-Out ping can go unanswered, which drops the
  # connection into recovery and stalls every later step; loopback needs no liveness check.
  sed -i -e 's/^node\.conn\[0\]\.timeo\.noop_out_interval = .*/node.conn[0].timeo.noop_out_interval = 0/' \
         -e 's/^node\.conn\[0\]\.timeo\.noop_out_timeout = .*/node.conn[0].timeo.noop_out_timeout = 0/' \
         /etc/iscsi/iscsid.conf

  # Backing files; the plain and the two-portal target's disks carry a partition table, so that
  # /dev/sdX1 exists and kpartx finds one on the multipath map.
  local t
  for t in plain chap multi v6 mapped; do truncate -s 16M "$STATE/$t.img"; done
  truncate -s 32M "$STATE/twoportal.img"
  for t in plain twoportal; do
    if ! echo 'start=2048, type=83' | sfdisk -q "$STATE/$t.img" >"$STATE/sfdisk.log" 2>&1; then
      fail setup-partition "sfdisk $t.img: $(cat "$STATE/sfdisk.log")"
    fi
  done

  tgtd -f >"$STATE/tgtd.log" 2>&1 &
  wait_until 60 sh -c 'timeout 5 tgtadm --lld iscsi --mode sys --op show >/dev/null 2>&1' ||
    { fail setup-tgtd "tgtd did not answer within 60 s: $(tail -n 2 "$STATE/tgtd.log" | tr '\n' ' ')"; finish 1; }
  local tid=0 iqn img
  for t in plain chap multi v6 twoportal mapped; do
    tid=$((tid + 1))
    iqn=iqn.2026-01.lab.kxiscsi:$t
    tgtadm --lld iscsi --op new --mode target --tid $tid -T "$iqn" &&
      tgtadm --lld iscsi --op new --mode logicalunit --tid $tid --lun 1 -b "$STATE/$t.img" &&
      tgtadm --lld iscsi --op bind --mode target --tid $tid -I ALL ||
      { fail setup-target "tgtadm could not create $iqn"; finish 1; }
  done
  # Target 5, the two-portal one, names its disk so that multipathd maps that disk alone.
  tgtadm --lld iscsi --op update --mode logicalunit --tid 5 --lun 1 \
    --params vendor_id=$LAB_VENDOR,product_id=$LAB_PRODUCT ||
    fail setup-target "tgtadm could not name the two-portal target's disk"
  tgtadm --lld iscsi --op new --mode account --user "$CHAP_USER" --password "$CHAP_SECRET" &&
    tgtadm --lld iscsi --op bind --mode account --tid 2 --user "$CHAP_USER" ||
    fail setup-chap "tgtadm could not bind the CHAP account"

  use_generation $DEBIAN_GEN
  start_iscsid $DEBIAN_GEN || { fail setup-iscsid "$ISCSID_WHY"; finish 1; }
  pass setup "target and initiator are running"
}

# Proof that the stack works before kxiscsi is judged on it: iscsiadm itself.
stack_proof() {
  scenario "The stack without kxiscsi" "iscsiadm alone discovers, logs on, sees the disk, logs off."
  shell "Discovery by iscsiadm" iscsiadm -m discovery -t sendtargets -p $PORTAL
  shell "Logon by iscsiadm" iscsiadm -m node -T $IQN_PLAIN -p $PORTAL --login
  check stack-disk "iscsiadm logon gives a disk" wait_for_disks $IQN_PLAIN 1
  shell "The session list" iscsiadm -m session
  shell "Logoff by iscsiadm" iscsiadm -m node -T $IQN_PLAIN -p $PORTAL --logout
  expect_eq stack-logoff "sessions after logoff" "$(session_count $IQN_PLAIN)" 0
  iscsiadm -m node -o delete >/dev/null 2>&1
}

# --- scenarios through kxiscsi ----------------------------------------------------------------

discovery() {
  scenario "Discovery" "sendtargets discovery on the loopback portal records a node for each target."
  kx "Ask the portal which targets it offers." discover $PORTAL
  expect_eq discover-exit "exit status" "$KX_RC" 0
  local iqn missing=""
  for iqn in $IQN_PLAIN $IQN_CHAP $IQN_MULTI $IQN_V6 $IQN_TWO $IQN_MAPPED; do
    [ "$(node_count "$iqn" $PORTAL)" = 1 ] || missing+=" $iqn"
  done
  if [ -z "$missing" ]; then pass discover-nodes "iscsiadm -m node lists all six targets of tgtd at $PORTAL"
  else fail discover-nodes "no node record for:$missing"; fi
  shell "The initiator's node database now holds a record for each of the six targets." iscsiadm -m node
}

plain_logon() {
  scenario "Plain logon" "Log on to a target without authentication; the kernel gets a SCSI disk."
  kx "Log on to the plain target." login $PORTAL $IQN_PLAIN
  expect_eq login-exit "exit status" "$KX_RC" 0
  expect_eq login-session "sessions of $IQN_PLAIN" "$(session_count $IQN_PLAIN)" 1
  if wait_for_disks $IQN_PLAIN 1; then
    PLAIN_DISK=$(sysfs_disks $IQN_PLAIN | head -n 1)
    pass login-disk "the kernel attached $PLAIN_DISK"
  else
    PLAIN_DISK=/dev/sd-missing
    fail login-disk "no disk appeared in /sys/class/block"
  fi

  kx "Log on again: an existing session counts as success." login $PORTAL $IQN_PLAIN
  expect_eq relogin-exit "exit status of a repeated logon" "$KX_RC" 0
  expect_eq relogin-session "sessions of $IQN_PLAIN after it" "$(session_count $IQN_PLAIN)" 1
  shell "What iscsiadm itself says to a second logon (the text kxiscsi accepts)." \
    iscsiadm -m node -T $IQN_PLAIN -p $PORTAL --login
  local rc=$?
  if [ "$rc" = 15 ]; then
    say "     (iscsiadm exit status 15, a session exists already: the repeated logon above counted it as done)"
  else
    say "     (iscsiadm exit status $rc)"
  fi

  kx "List the disks of the target." devices $IQN_PLAIN
  expect_eq devices-plain "devices of $IQN_PLAIN" "$(cat "$KX_OUT")" "$PLAIN_DISK"
}

target_of_disk() {
  scenario "Target of a device" "From a disk or a partition of it back to the portal and target."
  local disk=${PLAIN_DISK#/dev/}
  if [ -e "/sys/class/block/${disk}1/partition" ]; then
    pass partition-sysfs "the kernel sees partition ${disk}1 of the target's disk"
  else
    fail partition-sysfs "no /sys/class/block/${disk}1/partition"
  fi
  kx "Which target is behind the disk?" target $PLAIN_DISK
  expect_eq target-disk "target of $PLAIN_DISK" "$(cat "$KX_OUT")" "portal $PORTAL
iqn $IQN_PLAIN"
  kx "The same for its first partition, as JSON." --json target ${PLAIN_DISK}1
  expect_eq target-partition "portal and iqn of ${PLAIN_DISK}1" "$(json_target)" "$PORTAL $IQN_PLAIN"
}

two_sessions() {
  scenario "Two sessions and a multipath device" \
    "Two sessions to one target give two disks; device-mapper joins them into one multipath device."
  shell "Ask for two sessions per logon on this target's node record." \
    iscsiadm -m node -T $IQN_MULTI -p $PORTAL --op=update --name=node.session.nr_sessions --value=2
  kx "Log on to the multipath target." login $PORTAL $IQN_MULTI
  expect_eq multi-login "exit status" "$KX_RC" 0
  expect_eq multi-sessions "sessions of $IQN_MULTI" "$(session_count $IQN_MULTI)" 2
  wait_for_disks $IQN_MULTI 2
  capture plain-and-two-sessions
  kx "List its disks, in the order of the session report." devices $IQN_MULTI
  local report
  report=$(report_disks $IQN_MULTI)
  expect_eq multi-devices "devices of $IQN_MULTI (session report order)" "$(cat "$KX_OUT")" "$report"
  expect_eq multi-devices-sysfs "the same disks in sysfs" "$(sort "$KX_OUT")" "$(sysfs_disks $IQN_MULTI | sort)"

  local disks=($report)
  DM_DEV=/dev/dm-missing
  if [ "${#disks[@]}" -ne 2 ]; then
    fail multipath-create "the target has ${#disks[@]} disks, not 2"
    return
  fi
  local a=${disks[0]#/dev/} b=${disks[1]#/dev/}
  shell "Join both paths into one multipath device (no udev here, so no sync with it)." \
    dmsetup create --noudevsync $MPATH --table \
    "0 $(cat /sys/class/block/$a/size) multipath 0 0 1 1 round-robin 0 2 1 $(cat /sys/class/block/$a/dev) 1 $(cat /sys/class/block/$b/dev) 1"
  local d dm=""
  for d in /sys/class/block/dm-*; do
    [ "$(cat "$d/dm/name" 2>/dev/null)" = $MPATH ] && dm=${d##*/}
  done
  if [ -n "$dm" ] && [ -e /sys/class/block/$dm/slaves/$a ] && [ -e /sys/class/block/$dm/slaves/$b ]; then
    pass multipath-create "/dev/$dm over $a and $b"
    DM_DEV=/dev/$dm
    # Without udev nobody makes the /dev/mapper name.
    mkdir -p /dev/mapper
    [ -e /dev/mapper/$MPATH ] || ln -s ../$dm /dev/mapper/$MPATH
  else
    fail multipath-create "no dm device named $MPATH over $a and $b"
  fi

  kx "Which target is behind the multipath device?" target $DM_DEV
  expect_eq target-dm "target of $DM_DEV" "$(cat "$KX_OUT")" "portal $PORTAL
iqn $IQN_MULTI"
  kx "The same through its /dev/mapper name." --json target /dev/mapper/$MPATH
  expect_eq target-mapper "portal and iqn of /dev/mapper/$MPATH" "$(json_target)" "$PORTAL $IQN_MULTI"
}

mpio_device() {
  scenario "Preferred device and the MPIO tool" \
    "kxiscsi prefers the MPIO tool's device for a target and falls back to the first disk."
  mkdir -p /etc/kxlab
  install -m 755 "$LAB/guest/ehcmcli" /usr/sbin/ehcmcli
  printf 'TARGET=%s\nDEVICE=%s\nFROM_RUN=1\n' $IQN_MULTI /dev/mapper/$MPATH >/etc/kxlab/ehcmcli.conf
  shell "The stand-in MPIO tool's report." /usr/sbin/ehcmcli status
  rm -f /run/kxlab-ehcmcli.runs
  kx "Which device should the host use for the target?" device $IQN_MULTI
  expect_eq device-mpio "device of $IQN_MULTI" "$(cat "$KX_OUT")" /dev/mapper/$MPATH
  expect_eq device-mpio-runs "runs of ehcmcli" "$(cat /run/kxlab-ehcmcli.runs 2>/dev/null)" 1

  # The volume shows up only on the tool's second run: one 20 s pause, then the answer.
  sed -i 's/^FROM_RUN=.*/FROM_RUN=2/' /etc/kxlab/ehcmcli.conf
  printf '[~HostModule]\nnRetryCounter = 2\n' >/etc/kxiscsi/kxiscsi.conf
  rm -f /run/kxlab-ehcmcli.runs
  shell "Allow two runs of the MPIO tool." cat /etc/kxiscsi/kxiscsi.conf
  local t0=$SECONDS
  kx "The tool names the volume only on its second run, 20 s later." device $IQN_MULTI
  local took=$((SECONDS - t0))
  expect_eq device-retry "device of $IQN_MULTI" "$(cat "$KX_OUT")" /dev/mapper/$MPATH
  expect_eq device-retry-runs "runs of ehcmcli" "$(cat /run/kxlab-ehcmcli.runs 2>/dev/null)" 2
  if [ "$took" -ge 19 ]; then pass device-retry-pause "the answer came after ${took}s (one 20 s pause)"
  else fail device-retry-pause "the answer came after ${took}s, expected one 20 s pause"; fi
  printf '[~HostModule]\nnRetryCounter = 1\n' >/etc/kxiscsi/kxiscsi.conf

  rm -f /usr/sbin/ehcmcli
  kx "Without the MPIO tool the first disk of the target is the answer." device $IQN_MULTI
  expect_eq device-no-tool "device of $IQN_MULTI without ehcmcli" "$(cat "$KX_OUT")" \
    "$(report_disks $IQN_MULTI | head -n 1)"
}

# The right and a wrong CHAP password, each in a file only root reads.
chap_files() {
  mkdir -p /etc/kxlab
  printf '%s\n' "$CHAP_SECRET" >/etc/kxlab/chap.secret
  printf '%s\n' "$CHAP_WRONG" >/etc/kxlab/chap.wrong
  chmod 600 /etc/kxlab/chap.secret /etc/kxlab/chap.wrong
}

chap_logon() {
  scenario "CHAP" "A target that demands CHAP: refused without it and with a wrong password, then logged on."
  mkdir -p /var/log/kxiscsi
  chap_files

  kx "A plain logon to the CHAP target is refused." login $PORTAL $IQN_CHAP
  expect_eq chap-required "exit status without CHAP" "$KX_RC" 1
  KX_STDIN=/etc/kxlab/chap.wrong kx "A wrong password (from stdin), with the full log on stderr." \
    -vv login $PORTAL $IQN_CHAP --chap-user "$CHAP_USER" --chap-password-stdin
  expect_eq chap-wrong "exit status with a wrong password" "$KX_RC" 1
  expect_eq chap-wrong-session "sessions of $IQN_CHAP" "$(session_count $IQN_CHAP)" 0
  kx "The right password, from a file; the log goes to a file." \
    -vv --log-file /var/log/kxiscsi/chap.log login $PORTAL $IQN_CHAP \
    --chap-user "$CHAP_USER" --chap-password-file /etc/kxlab/chap.secret
  expect_eq chap-login "exit status with the right password" "$KX_RC" 0
  expect_eq chap-session "sessions of $IQN_CHAP" "$(session_count $IQN_CHAP)" 1
  check chap-disk "the CHAP target's disk appears" wait_for_disks $IQN_CHAP 1
  expect_eq chap-username "the node record's user name" \
    "$(iscsiadm -m node -T $IQN_CHAP -p $PORTAL | sed -n 's/^node.session.auth.username = //p')" "$CHAP_USER"
}

ipv6_portal() {
  scenario "IPv6 portal" "The same target service over IPv6 loopback; the portal keeps its brackets."
  kx "Discover through the IPv6 loopback portal." discover '[::1]'
  expect_eq v6-discover "exit status" "$KX_RC" 0
  expect_eq v6-node "node records of $IQN_V6 at [::1]" "$(node_count $IQN_V6 '[::1]')" 1
  kx "Log on through it." login '[::1]' $IQN_V6
  expect_eq v6-login "exit status" "$KX_RC" 0
  expect_eq v6-session "sessions of $IQN_V6" "$(session_count $IQN_V6)" 1
  local disk=/dev/sd-missing
  wait_for_disks $IQN_V6 1 && disk=$(sysfs_disks $IQN_V6 | head -n 1)
  capture four-targets-one-ipv6
  shell "How iscsiadm reports an IPv6 session's portals." \
    sh -c "iscsiadm -m session -P3 | grep -A3 'Target: $IQN_V6' | grep Portal"
  kx "Which target is behind its disk?" --json target $disk
  expect_eq v6-target "portal and iqn of $disk" "$(json_target)" "[::1] $IQN_V6"
}

logoff_delete() {
  scenario "Logoff and delete" "Close the plain target's session, then remove its node record."
  kx "Log off from the plain target." logout $PORTAL $IQN_PLAIN
  expect_eq logout-exit "exit status" "$KX_RC" 0
  expect_eq logout-session "sessions of $IQN_PLAIN" "$(session_count $IQN_PLAIN)" 0
  local disk=${PLAIN_DISK#/dev/}
  wait_until 30 test ! -e /sys/class/block/$disk
  check logout-disk "$PLAIN_DISK is gone from /sys/class/block" test ! -e /sys/class/block/$disk
  kx "Delete its node record." delete $PORTAL $IQN_PLAIN
  expect_eq delete-exit "exit status" "$KX_RC" 0
  expect_eq delete-node "node records of $IQN_PLAIN at $PORTAL" "$(node_count $IQN_PLAIN $PORTAL)" 0
}

hostile_portal() {
  scenario "Hostile portal values" \
    "Shell syntax in a portal is refused by discover and delete; in a target name it reaches iscsiadm as one argument; nothing runs."
  # The recording stand-in in place of iscsiadm shows the argument vector it was given.
  install_recorder
  local value n=0 witness
  for value in '127.0.0.1;touch /tmp/pwned1' '$(touch /tmp/pwned2)' '`touch /tmp/pwned3`'; do
    n=$((n + 1))
    witness=/tmp/pwned$n
    rm -f "$RECORDED_ARGV"
    kx "Discovery through a portal holding shell syntax: no portal's shape, a usage error." discover "$value"
    expect_eq hostile-$n-refused "exit status" "$KX_RC" 2
    check hostile-$n-no-run "iscsiadm did not run" test ! -e "$RECORDED_ARGV"
    kx "Deleting the node record at that portal: refused too, a usage error before the plug-in runs." \
      delete "$value" $IQN_PLAIN
    expect_eq hostile-$n-exit "exit status" "$KX_RC" 2
    check hostile-$n-delete-no-run "iscsiadm did not run" test ! -e "$RECORDED_ARGV"
    kx "Deleting the node record of a target of that name: kxiscsi passes it on as it is (no such record)." \
      delete 127.0.0.1 "$value"
    expect_eq hostile-$n-name-exit "exit status" "$KX_RC" 0
    if grep -qzxF -e "$value" "$RECORDED_ARGV" 2>/dev/null; then
      pass hostile-$n-argv "iscsiadm got '$value' as one argument"
    else
      fail hostile-$n-argv "iscsiadm's arguments: $(tr '\0' ' ' <"$RECORDED_ARGV" 2>&1)"
    fi
    check hostile-$n-nothing-ran "no $witness was created" test ! -e $witness
  done
  remove_recorder
}

os_gate() {
  scenario "A host that is not Red Hat" "On a Debian identity the plug-in refuses to serve."
  mv /etc/os-release /etc/os-release.lab
  ln -s ../usr/lib/os-release /etc/os-release
  shell "The guest now says it is Debian." grep -E '^(ID|VERSION_ID)=' /etc/os-release
  kx "Any command is refused." discover $PORTAL
  expect_eq os-gate "exit status on Debian" "$KX_RC" 3
  rm /etc/os-release
  mv /etc/os-release.lab /etc/os-release
}

no_secret_anywhere() {
  scenario "No password in any output" "Every captured stream and log file is searched for every password the lab used."
  cp -r /var/log/kxiscsi "$OUT/logs" 2>/dev/null
  local hits secret secrets=("$CHAP_SECRET" "$CHAP_WRONG" "${ADMIN_SECRETS[@]}") patterns=()
  for secret in "${secrets[@]}"; do patterns+=(-e "$secret"); done
  hits=$(grep -rlF "${patterns[@]}" "$OUT" /var/log/kxiscsi 2>/dev/null)
  if [ -z "$hits" ]; then pass chap-no-secret "none of the ${#secrets[@]} passwords appears in the output of $KX_N runs or in the log files"
  else fail chap-no-secret "a password appears in: $hits"; fi
}

# --- what the field sends: no session at all, a line break in a target's name -----------------

# clean_slate: no session, no map, no node record: what a host looks like before its first logon.
clean_slate() {
  timeout -k 5 30 dmsetup remove --noudevsync $MPATH >/dev/null 2>&1
  timeout -k 5 90 iscsiadm -m node --logoutall=all >/dev/null 2>&1
  timeout -k 5 30 iscsiadm -m node -o delete >/dev/null 2>&1
  forget_nodes
  wait_until 30 no_sessions
}

no_session() {
  scenario "No session at all" "A host without any iSCSI session asks for a target's disks."
  clean_slate
  expect_eq no-session-kernel "iSCSI sessions in sysfs" "$(kernel_sessions)" 0
  shell "What iscsiadm says with no session." iscsiadm -m session -P3
  kx "The disks of a target, with no session on this host." devices $IQN_PLAIN
  expect_eq no-session-exit "exit status" "$KX_RC" 1
  if grep -qF "no iSCSI sessions on this host" "$KX_OUT" "$KX_ERR"; then
    pass no-session-line "kxiscsi says \"no iSCSI sessions on this host\""
  else
    fail no-session-line "no line \"no iSCSI sessions on this host\"; it printed: $(cat "$KX_OUT" "$KX_ERR")"
  fi
}

# new_target TID IQN IMAGE: one more target of tgtd, with one disk.
new_target() {
  truncate -s 16M "$3" &&
    tgt --op new --mode target --tid "$1" -T "$2" &&
    tgt --op new --mode logicalunit --tid "$1" --lun 1 -b "$3" &&
    tgt --op bind --mode target --tid "$1" -I ALL
}

# tgt ARGS...: one tgtadm run, bounded (tgtd stopped by a scenario would hold it for ever).
tgt() { timeout -k 5 30 tgtadm --lld iscsi "$@"; }

# ensure_target TID IQN IMAGE: new_target, unless tgtd serves TID already (a group run again).
ensure_target() {
  tgt --mode target --op show 2>/dev/null | grep -q "^Target $1: " || new_target "$@"
}

line_break_name() {
  scenario "A target name holding a line break" \
    "The name goes on with a line shaped like iscsiadm's disk line naming sda, the guest's own disk."
  if ! new_target 7 "$NL_NAME" "$STATE/nl.img" 2>"$STATE/nl.err"; then
    skip nl-accepted "tgtd refuses a target name holding a line break (tgtadm: $(tr '\n' ' ' <"$STATE/nl.err"); tgtd takes only letters, digits, ':', '.' and '-' in a name)"
    return
  fi
  local held
  held=$(tgtadm --lld iscsi --op show --mode target | awk '/^Target 7: /{ sub(/^Target 7: /, ""); print; getline; print }')
  say "   tgtd holds target 7 as: $(printf '%q' "$held")"
  shell "Discovery offers it under that name." iscsiadm -m discovery -t sendtargets -p $PORTAL
  shell "Logon to it." iscsiadm -m node -T "$NL_NAME" -p $PORTAL --login
  local s disk=""
  wait_for_disks "$NL_NAME" 1 && disk=$(sysfs_disks "$NL_NAME" | head -n 1)
  if [ -z "$disk" ]; then
    local other
    other=$(for s in /sys/class/iscsi_session/session*; do [ -e "$s" ] && printf '%q ' "$(cat "$s/targetname")"; done)
    skip nl-accepted "no session under the name with the line break (sessions: ${other:-none}); tgtd holds $(printf '%q' "$held")"
    tgtadm --lld iscsi --op delete --mode target --tid 7 >/dev/null 2>&1
    return
  fi
  pass nl-accepted "tgtd serves it and the kernel's session is named $(printf '%q' "$NL_NAME"); its disk is $disk"
  capture name-line-break
  shell "How iscsiadm prints that target." grep -F -A1 "Target: $IQN_NL" "$CAPTURE"
  kx "The disks of the target, as its first line names it." devices $IQN_NL
  if grep -qx /dev/sda "$KX_OUT"; then
    fail nl-devices "the system disk /dev/sda is reported as a disk of $IQN_NL: $(tr '\n' ' ' <"$KX_OUT")"
  else
    pass nl-devices "/dev/sda is not among the disks (exit $KX_RC: $(tr '\n' ' ' <"$KX_OUT"))"
  fi
  kx "Which target is behind the system disk? None." target /dev/sda
  if [ "$KX_RC" != 0 ] && ! grep -qF "$IQN_NL" "$KX_OUT"; then
    pass nl-system-disk "/dev/sda is no iSCSI disk (exit $KX_RC)"
  else
    fail nl-system-disk "exit $KX_RC: $(tr '\n' ' ' <"$KX_OUT")"
  fi
  timeout -k 5 60 iscsiadm -m node -T "$NL_NAME" -p $PORTAL --logout >/dev/null 2>&1
  timeout -k 5 30 iscsiadm -m node -T "$NL_NAME" -p $PORTAL -o delete >/dev/null 2>&1
  wait_until 30 no_sessions
  tgtadm --lld iscsi --op delete --mode target --tid 7 >/dev/null 2>&1
}

in_group() { case " $SCENARIOS " in *" $1 "*) return 0 ;; *) return 1 ;; esac; }

setup
if in_group basic; then
  stack_proof
  discovery
  plain_logon
  target_of_disk
  two_sessions
  mpio_device
  chap_logon
  ipv6_portal
  logoff_delete
  hostile_portal
  os_gate
fi
if in_group names; then
  no_session
  line_break_name
fi
in_group layouts && layouts
if in_group concurrency; then
  many_callers
  many_attaches
  kill_in_logon
fi
if in_group volume; then
  volume_life
  volume_chap
  volume_two_portals
  volume_rescan
  volume_cycles
  volume_many
fi
in_group admin && admin
in_group daytwo && daytwo
in_group ansible && ansible_fleet
in_group faults && faults
in_group bench && { bench_vs_osbrick; bench_faults; }
{ in_group basic || in_group volume || in_group admin; } && no_secret_anywhere
finish 0

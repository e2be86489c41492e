#!/bin/bash
# The lab's scenarios, run inside the guest (see ../run-lab.sh): a tgtd target on loopback,
# open-iscsi's iscsid, a stand-in MPIO tool, and kxiscsi driving them as an administrator would.
# Every step is judged against the kernel's and iscsiadm's own state, not only by exit codes.
set -u
LAB=$1
. "$LAB/lab.env"
. "$LAB/guest/lib.sh"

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
CHAP_USER='lab user'
CHAP_SECRET='s3cret pa"ss'
CHAP_WRONG='wr0ng pa"ss'
MPATH=kxlabmp

finish() {
  say ""
  say "== The guest is done."
  echo "$1" >"$OUT/done"
  exit 0
}

# --- the machine: an iSCSI target and an initiator on loopback --------------------------------
setup() {
  scenario "Setting up the guest" \
    "A Rocky Linux 9 identity, a tgtd target with four targets on loopback, and open-iscsi's iscsid."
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

  modprobe -a crc32c_generic iscsi_tcp sd_mod dm_multipath dm_round_robin || { fail setup-modules "modprobe failed"; finish 1; }

  # Fresh initiator state: the host's node database is not the guest's.
  rm -rf /etc/iscsi/nodes /etc/iscsi/send_targets /etc/iscsi/ifaces
  echo "InitiatorName=iqn.2026-01.lab.kxiscsi:initiator" >/etc/iscsi/initiatorname.iscsi

  # Backing files; the plain target's disk carries a partition table so /dev/sdX1 exists.
  local t
  for t in plain chap multi v6; do truncate -s 16M "$STATE/$t.img"; done
  if ! echo 'start=2048, type=83' | sfdisk -q "$STATE/plain.img" >"$STATE/sfdisk.log" 2>&1; then
    fail setup-partition "sfdisk: $(cat "$STATE/sfdisk.log")"
  fi

  tgtd -f >"$STATE/tgtd.log" 2>&1 &
  local i
  for i in $(seq 1 50); do tgtadm --lld iscsi --mode sys --op show >/dev/null 2>&1 && break; sleep 0.2; done
  local tid=0 iqn img
  for t in plain chap multi v6; do
    tid=$((tid + 1))
    iqn=iqn.2026-01.lab.kxiscsi:$t
    tgtadm --lld iscsi --op new --mode target --tid $tid -T "$iqn" &&
      tgtadm --lld iscsi --op new --mode logicalunit --tid $tid --lun 1 -b "$STATE/$t.img" &&
      tgtadm --lld iscsi --op bind --mode target --tid $tid -I ALL ||
      { fail setup-target "tgtadm could not create $iqn"; finish 1; }
  done
  tgtadm --lld iscsi --op new --mode account --user "$CHAP_USER" --password "$CHAP_SECRET" &&
    tgtadm --lld iscsi --op bind --mode account --tid 2 --user "$CHAP_USER" ||
    fail setup-chap "tgtadm could not bind the CHAP account"

  iscsid -f -n >"$STATE/iscsid.log" 2>&1 &
  for i in $(seq 1 50); do
    iscsiadm -m session >/dev/null 2>&1
    [ $? -eq 21 ] && break   # "No active sessions": the daemon answers
    sleep 0.2
  done
  pass setup "target and initiator are running"
}

# Proof that the stack works before kxiscsi is judged on it: iscsiadm itself.
stack_proof() {
  scenario "The stack without kxiscsi" "iscsiadm alone discovers, logs on, sees the disk, logs off."
  shell "Discovery by iscsiadm" iscsiadm -m discovery -t sendtargets -p $PORTAL
  shell "Logon by iscsiadm" iscsiadm -m node -T $IQN_PLAIN -p $PORTAL --login
  check stack-disk "iscsiadm logon gives a disk" wait_for_disks $IQN_PLAIN 1
  shell "Session report" iscsiadm -m session -P3
  shell "Logoff by iscsiadm" iscsiadm -m node -T $IQN_PLAIN -p $PORTAL --logout
  expect_eq stack-logoff "sessions after logoff" "$(session_count $IQN_PLAIN)" 0
  iscsiadm -m node -o delete >/dev/null 2>&1
}

setup
stack_proof
finish 0

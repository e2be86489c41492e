# Administration of the initiator, sourced by scenarios.sh: node.startup set by attach and detach
# and the boot's own login (what an init script runs) bringing a volume back or not; two iface
# records bound to one network device giving two paths of one map; discovery CHAP against a
# second tgtd whose discovery asks for it; mutual CHAP; what each call says it changed, and
# --check changing nothing. Every check is made against the kernel (sysfs), iscsiadm's records
# and tgtd, not only against what kxiscsi prints.

IQN_BOOT=iqn.2026-01.lab.kxiscsi:boot
IQN_IFACES=iqn.2026-01.lab.kxiscsi:ifaces
IQN_MUTUAL=iqn.2026-01.lab.kxiscsi:mutual
IQN_CHANGED=iqn.2026-01.lab.kxiscsi:changed
IQN_DISC=iqn.2026-01.lab.kxiscsi:disc
BOOT_TID=40
IFACES_TID=41
MUTUAL_TID=42
CHANGED_TID=43
IFACE_A=lab-a
IFACE_B=lab-b

# The second tgtd: its own control port and iSCSI port, and its discovery asks for CHAP. A global
# account on the lab's main tgtd would make every other scenario's discovery ask for it too.
DISC_CONTROL=1
DISC_PORT=3261
DISC_PORTAL=127.0.0.1:$DISC_PORT
DISC_TGTD_PID=""

# The passwords are sentinels: no_secret_anywhere searches every output and log for each of them.
# They differ from each other (iscsid refuses a target whose password is the initiator's own).
DISC_USER='disc user'
DISC_SECRET='SENTINEL-disc 7a"q'
DISC_WRONG='SENTINEL-disc-wr0ng'
MUTUAL_USER='mutual user'
MUTUAL_SECRET='SENTINEL-mutual 3b"q'
TARGET_USER='target user'
TARGET_SECRET='SENTINEL-target 9c'
TARGET_WRONG='SENTINEL-target-wr0ng'
ADMIN_SECRETS=("$DISC_SECRET" "$DISC_WRONG" "$MUTUAL_SECRET" "$TARGET_SECRET" "$TARGET_WRONG")

# kx_option COMMAND OPTION: true when kxiscsi's COMMAND takes OPTION (its --help lists it).
kx_option() {
  timeout -k 5 30 kxiscsi "$1" --help 2>/dev/null | grep -qE -- "^ +(-[A-Za-z],)?$2( |,|\$)"
}

# admin_ready CHECK COMMAND OPTION...: skips CHECK, with the reason, unless kxiscsi's COMMAND
# takes every OPTION.
admin_ready() {
  local name=$1 command=$2 o
  shift 2
  if ! kx_has "$command"; then
    skip "$name" "kxiscsi has no $command command yet"
    return 1
  fi
  for o in "$@"; do
    if ! kx_option "$command" "$o"; then
      skip "$name" "kxiscsi $command has no $o option yet"
      return 1
    fi
  done
}

# "PORTAL IFACE STARTUP" of each node record of IQN, sorted, from iscsiadm's records themselves.
record_startups() {
  timeout -k 5 30 iscsiadm -m node -T "$1" -o show 2>/dev/null | awk '
    /^# BEGIN RECORD/ { a = ""; p = ""; i = ""; s = "" }
    $1 == "node.conn[0].address" { a = $3 }
    $1 == "node.conn[0].port" { p = $3 }
    $1 == "iface.iscsi_ifacename" { i = $3 }
    $1 == "node.startup" { s = $3 }
    /^# END RECORD/ { print a ":" p, i, s }' | sort
}

# expect_startups NAME WHAT IQN "PORTAL IFACE STARTUP"...: the node records of IQN are exactly these.
expect_startups() {
  local name=$1 what=$2 iqn=$3
  shift 3
  expect_eq "$name" "$what" "$(record_startups "$iqn" | paste -sd ';')" "$(printf '%s\n' "$@" | sort | paste -sd ';')"
}

# The iface records of the sessions of IQN, from sysfs, sorted.
session_ifaces() {
  local s
  for s in /sys/class/iscsi_session/session*; do
    [ -e "$s/targetname" ] && [ "$(<"$s/targetname")" == "$1" ] && cat "$s/ifacename" 2>/dev/null
  done | sort | paste -sd ' '
}

# json_field FILTER: the value jq's FILTER gives on kxiscsi's last output, "invalid" when it is no JSON.
json_field() {
  jq -r "$1" "$KX_OUT" 2>/dev/null || echo invalid
}

# expect_changed NAME WHAT EXPECTED: the last run succeeded and its JSON says changed EXPECTED.
expect_changed() {
  local ok changed
  ok=$(json_field .ok) changed=$(json_field .changed)
  if [ "$KX_RC" = 0 ] && [ "$ok" = true ] && [ "$changed" = "$3" ]; then
    pass "$1" "$2: exit 0, \"changed\": $changed"
  else
    fail "$1" "$2: exit $KX_RC, ok $ok, changed $changed (expected $3): $(head -c 300 "$KX_OUT" | tr '\n' ' ')"
  fi
}

# expect_refused_code NAME WHAT CODE: the last run failed with exit 1 and its JSON error is
# iscsiadm's exit status CODE, named and with a hint.
expect_refused_code() {
  local code hint
  code=$(json_field '.error.code // empty') hint=$(json_field '.error.hint // empty')
  if [ "$KX_RC" = 1 ] && [ "$code" = "$3" ] && [ -n "$hint" ]; then
    pass "$1" "$2: exit 1, error $code ($(json_field '.error.name // empty')): $hint"
  else
    fail "$1" "$2: exit $KX_RC, error code '$code' (expected $3), hint '$hint': $(head -c 300 "$KX_OUT" | tr '\n' ' ')"
  fi
}

# expect_discovery_hint NAME: the hint of the discovery just refused sends the administrator to
# the discovery's CHAP options, if to any, not to the logon's.
expect_discovery_hint() {
  local hint
  hint=$(json_field '.error.hint // empty')
  if [[ $hint =~ (^|[^a-z-])--chap- ]]; then
    fail "$1" "the hint names the logon's CHAP options for a refused discovery: $hint"
  else
    pass "$1" "the hint names no logon CHAP option: $hint"
  fi
}

# Every node record of the initiator and every discovery record, for "nothing was written".
all_records() {
  {
    timeout -k 5 30 iscsiadm -m node 2>/dev/null
    timeout -k 5 30 iscsiadm -m discoverydb 2>/dev/null | sed 's/^/discovery /'
  } | sort
}

# Each password in a file only root reads, one a line as kxiscsi reads it.
admin_secret_files() {
  mkdir -p /etc/kxlab
  printf '%s\n' "$DISC_SECRET" >/etc/kxlab/disc.secret
  printf '%s\n' "$DISC_WRONG" >/etc/kxlab/disc.wrong
  printf '%s\n' "$MUTUAL_SECRET" >/etc/kxlab/mutual.secret
  printf '%s\n' "$TARGET_SECRET" >/etc/kxlab/target.secret
  printf '%s\n' "$TARGET_WRONG" >/etc/kxlab/target.wrong
  chmod 600 /etc/kxlab/disc.* /etc/kxlab/mutual.secret /etc/kxlab/target.*
}

# The targets of the main tgtd for this group; the boot and ifaces targets' disks are named so
# that multipathd maps their two paths. Made once per guest. The mutual CHAP target has an
# incoming account and an outgoing one (the target's own, which the initiator checks).
admin_targets() {
  local made=1 t
  for t in "$BOOT_TID $IQN_BOOT boot" "$IFACES_TID $IQN_IFACES ifaces"; do
    set -- $t
    ensure_target "$1" "$2" "$STATE/$3.img" &&
      tgt --op update --mode logicalunit --tid "$1" --lun 1 \
        --params vendor_id=$LAB_VENDOR,product_id=$LAB_PRODUCT || made=0
  done
  ensure_target $CHANGED_TID $IQN_CHANGED "$STATE/changed.img" || made=0
  if ! tgt --mode target --op show 2>/dev/null | grep -q "^Target $MUTUAL_TID: "; then
    new_target $MUTUAL_TID $IQN_MUTUAL "$STATE/mutual.img" &&
      tgt --mode account --op new --user "$MUTUAL_USER" --password "$MUTUAL_SECRET" &&
      tgt --mode account --op bind --tid $MUTUAL_TID --user "$MUTUAL_USER" &&
      tgt --mode account --op new --user "$TARGET_USER" --password "$TARGET_SECRET" &&
      tgt --mode account --op bind --tid $MUTUAL_TID --user "$TARGET_USER" --outgoing || made=0
  fi
  [ "$made" = 1 ]
}

# records_through_both IQN: node records of IQN at both loopback portals, by discovery (by hand
# where tgtd's answer at one portal names no record there).
records_through_both() {
  local p
  for p in $PORTAL $PORTAL_B; do
    kx "Discovery through $p, so that a node record lists each portal." discover $p
    if [ "$(node_count "$1" $p)" = 0 ]; then
      shell "Discovery through $p made no record of $1 at $p: one by hand." \
        iscsiadm -m node -o new -T "$1" -p $p:3260
    fi
  done
}

# expect_map PREFIX DISK_A DISK_B WHEN: multipathd made the map over both disks (udev way only).
expect_map() {
  if [ "$STACK_WAY" != udev ]; then
    skip "$1-map" "no multipathd here ($STACK_WAY way): no map to look for"
    return 0
  fi
  local map
  if map=$(map_over "$2" "$3"); then
    pass "$1-map" "/dev/$map ($(cat /sys/class/block/$map/dm/name)) over ${2#/dev/} and ${3#/dev/} $4"
  elif wait_until 60 map_over "$2" "$3" >/dev/null; then
    map=$(map_over "$2" "$3")
    pass "$1-map" "/dev/$map ($(cat /sys/class/block/$map/dm/name)) over ${2#/dev/} and ${3#/dev/}, after multipathd's own time"
  else
    stack_debug "$2" "$3"
    fail "$1-map" "no map over ${2#/dev/} and ${3#/dev/} $4 (see reports/stack-debug.txt)"
  fi
}

admin_startup() {
  scenario "node.startup and the boot's login" \
    "attach makes the records automatic: the init script's login brings the volume back after a logoff behind kxiscsi's back; after detach (manual) it brings nothing."
  clean_slate
  admin_targets || { fail boot-setup "tgtadm could not create the group's targets"; return; }
  admin_ready boot-attach attach --startup || return
  admin_ready boot-detach detach --startup || return
  [ -n "$STACK_WAY" ] || stack_setup || return
  local a=$PORTAL:3260 b=$PORTAL_B:3260
  records_through_both $IQN_BOOT
  expect_startups boot-discovered "node.startup of the discovered records" $IQN_BOOT \
    "$a default manual" "$b default manual"
  local before
  before=$(leftovers)

  kx "Attach through both portals: the records logged on through become automatic." \
    attach --all-portals $PORTAL $IQN_BOOT
  expect_eq boot-attach-exit "exit status" "$KX_RC" 0
  shell "What iscsiadm's records say." sh -c "iscsiadm -m node -T $IQN_BOOT -o show | grep -e '^node.conn\\[0\\].address' -e '^node.startup'"
  expect_startups boot-attach-automatic "node.startup after attach" $IQN_BOOT \
    "$a default automatic" "$b default automatic"
  local disks map=""
  disks=($(sysfs_disks $IQN_BOOT))
  if [ "${#disks[@]}" != 2 ]; then
    fail boot-attach-disks "${#disks[@]} disks of $IQN_BOOT, not 2: ${disks[*]}"
    return
  fi
  expect_map boot-attach "${disks[0]}" "${disks[1]}" "when attach returns"
  [ "$STACK_WAY" = udev ] && map=$(map_over "${disks[@]}")

  shell "Log every session of the target off behind kxiscsi's back." iscsiadm -m node -T $IQN_BOOT -u
  wait_until 30 disks_of $IQN_BOOT -eq 0
  [ -n "$map" ] && wait_until 30 test ! -e /sys/class/block/$map
  local gone="0 0 ${map:+no }map"
  expect_eq boot-logged-off "sessions, disks and map of $IQN_BOOT after it" \
    "$(sysfs_session_count $IQN_BOOT) $(sysfs_disks $IQN_BOOT | wc -l) ${map:+$([ -e /sys/class/block/$map ] && echo "$map" || echo no) }map" "$gone"

  shell "What the init script runs at boot." iscsiadm -m node --loginall=automatic
  local rc=$?
  wait_for_disks $IQN_BOOT 2
  disks=($(sysfs_disks $IQN_BOOT))
  if [ "$rc" = 0 ] && [ "$(sysfs_session_count $IQN_BOOT)" = 2 ] && [ "${#disks[@]}" = 2 ]; then
    pass boot-login-back "the boot's login (exit 0) brought both sessions back, disks ${disks[*]}"
  else
    fail boot-login-back "the boot's login: exit $rc, $(sysfs_session_count $IQN_BOOT) sessions, disks '${disks[*]}'"
  fi
  [ "${#disks[@]}" = 2 ] && expect_map boot-login-back "${disks[0]}" "${disks[1]}" "after the boot's login"

  kx "Detach: the records logged off through become manual." detach --all-portals $PORTAL $IQN_BOOT
  expect_eq boot-detach-exit "exit status" "$KX_RC" 0
  expect_gone boot-detach "$before" "${disks[@]}"
  expect_startups boot-detach-manual "node.startup after detach" $IQN_BOOT \
    "$a default manual" "$b default manual"
  shell "The boot's login again." iscsiadm -m node --loginall=automatic
  rc=$?
  sleep 1
  if [ "$rc" = 21 ] && [ "$(kernel_sessions)" = 0 ] && [ "$(leftovers)" = "$before" ]; then
    pass boot-login-nothing "the boot's login finds no automatic record (exit 21) and brings nothing back"
  else
    fail boot-login-nothing "the boot's login: exit $rc, $(kernel_sessions) sessions; left over: $(comm -13 <(echo "$before") <(leftovers) | tr '\n' ' ')"
  fi

  # Each choice starts from records that every other choice would have left otherwise.
  shell "One record automatic by hand, the other manual." \
    iscsiadm -m node -T $IQN_BOOT -p $PORTAL -o update -n node.startup -v automatic
  kx "Attach with --startup keep." attach --startup keep --all-portals $PORTAL $IQN_BOOT
  expect_eq boot-keep-exit "exit status" "$KX_RC" 0
  expect_startups boot-attach-keep "node.startup after attach --startup keep" $IQN_BOOT \
    "$a default automatic" "$b default manual"
  kx "Detach with --startup keep." detach --startup keep --all-portals $PORTAL $IQN_BOOT
  expect_eq boot-keep-detach-exit "exit status" "$KX_RC" 0
  expect_startups boot-detach-keep "node.startup after detach --startup keep" $IQN_BOOT \
    "$a default automatic" "$b default manual"
  kx "Attach with --startup manual." attach --startup manual --all-portals $PORTAL $IQN_BOOT
  expect_eq boot-manual-exit "exit status" "$KX_RC" 0
  disks=($(sysfs_disks $IQN_BOOT))
  expect_startups boot-attach-manual "node.startup after attach --startup manual" $IQN_BOOT \
    "$a default manual" "$b default manual"
  kx "Detach with --startup automatic." detach --startup automatic --all-portals $PORTAL $IQN_BOOT
  expect_eq boot-automatic-exit "exit status" "$KX_RC" 0
  expect_startups boot-detach-automatic "node.startup after detach --startup automatic" $IQN_BOOT \
    "$a default automatic" "$b default automatic"
  expect_gone boot-startup-detach "$before" "${disks[@]}"
  clean_slate
}

# iface_records: the names of the initiator's iface records, sorted, as iscsiadm lists them.
iface_records() {
  timeout -k 5 30 iscsiadm -m iface 2>/dev/null | awk '{ print $1 }' | sort | paste -sd ' '
}

# delete_lab_ifaces: the group's iface records go, with the node records bound to them. While
# they exist a discovery without -I binds its records to them instead of "default".
delete_lab_ifaces() {
  local i
  for i in $IFACE_A $IFACE_B; do
    [ -e /etc/iscsi/ifaces/$i ] && timeout -k 5 30 iscsiadm -m iface -I $i -o delete >/dev/null 2>&1
  done
  return 0
}

admin_ifaces() {
  scenario "Two iface records on one network device" \
    "$IFACE_A and $IFACE_B both bound to lo: two sessions to one portal, one multipath map over both paths; detach removes both."
  clean_slate
  admin_targets || { fail ifaces-setup "tgtadm could not create the group's targets"; return; }
  admin_ready ifaces-list ifaces || return
  [ -n "$STACK_WAY" ] || stack_setup || return
  local before_ifaces i
  before_ifaces=$(iface_records)
  delete_lab_ifaces
  for i in $IFACE_A $IFACE_B; do
    # `-o new` on an existing iface record resets it to the defaults; it is new here.
    shell "The iface record $i, bound to the network device lo." sh -c \
      "iscsiadm -m iface -I $i -o new && iscsiadm -m iface -I $i -o update -n iface.net_ifacename -v lo"
  done
  shell "iscsiadm's iface records." iscsiadm -m iface

  kx "The iface records, as kxiscsi lists them." ifaces
  local missing=""
  for i in $IFACE_A $IFACE_B default; do grep -qw -- "$i" "$KX_OUT" || missing+=" $i"; done
  if [ "$KX_RC" = 0 ] && [ -z "$missing" ] && grep -qw lo "$KX_OUT"; then
    pass ifaces-list "exit 0, lists $IFACE_A, $IFACE_B and default, and the device lo"
  else
    fail ifaces-list "exit $KX_RC, missing:${missing:- none}: $(head -c 300 "$KX_OUT" | tr '\n' ' ')"
  fi
  kx "The same as JSON." --json ifaces
  local names
  names=$(json_field '[.ifaces[]?.name] | sort | join(" ")')
  expect_eq ifaces-json-names "the names in \"ifaces\" (iscsiadm -m iface lists the same)" "$names" "$(iface_records)"
  if jq -e --arg a $IFACE_A --arg b $IFACE_B '
       [.ifaces[] | select(.name == $a or .name == $b) | select([.. | strings] | index("lo"))] | length == 2' \
    "$KX_OUT" >/dev/null 2>&1; then
    pass ifaces-json-device "$IFACE_A and $IFACE_B are bound to lo in it"
  else
    fail ifaces-json-device "$(jq -c '.ifaces' "$KX_OUT" 2>&1 | head -c 300)"
  fi

  if admin_ready ifaces-attach attach --iface && admin_ready ifaces-detach detach --iface; then
    admin_ifaces_volume
    admin_ifaces_rediscover
  fi

  # An iface record that a session goes through is not deleted.
  clean_slate
  delete_lab_ifaces
  expect_eq ifaces-removed "iface records when the scenario ends" "$(iface_records)" "$before_ifaces"
}

admin_ifaces_volume() {
  local before
  before=$(leftovers)
  kx "Attach through both iface records (no node record yet: discovery through each first)." \
    attach --iface $IFACE_A --iface $IFACE_B $PORTAL $IQN_IFACES
  expect_eq ifaces-attach-exit "exit status" "$KX_RC" 0
  expect_eq ifaces-attach-sessions "the iface records of the target's sessions (sysfs)" \
    "$(session_ifaces $IQN_IFACES)" "$IFACE_A $IFACE_B"
  local dp
  dp=$(sysfs_disk_portals $IQN_IFACES)
  expect_eq ifaces-attach-portal "the portal of each disk's session" \
    "$(awk '{ print $2 }' <<<"$dp" | sort | paste -sd ' ')" "$PORTAL $PORTAL"
  expect_startups ifaces-attach-records "the node records, one an iface, automatic" $IQN_IFACES \
    "$PORTAL:3260 $IFACE_A automatic" "$PORTAL:3260 $IFACE_B automatic"
  local disks
  disks=($(awk '{ print $1 }' <<<"$dp"))
  if [ "${#disks[@]}" = 2 ]; then
    expect_map ifaces-attach "${disks[0]}" "${disks[1]}" "when attach returns"
    if [ "$STACK_WAY" = udev ]; then
      local map printed
      map=$(map_over "${disks[0]}" "${disks[1]}")
      printed=$(printed_devices | while read -r d; do readlink -f "$d"; done | sort -u)
      expect_eq ifaces-attach-device "the device printed (resolved)" "$printed" "/dev/$map"
    fi
  else
    fail ifaces-attach-disks "${#disks[@]} disks of $IQN_IFACES, not 2: $(tr '\n' ' ' <<<"$dp")"
  fi
  kx "Detach through both iface records." detach --iface $IFACE_A --iface $IFACE_B $PORTAL $IQN_IFACES
  expect_eq ifaces-detach-exit "exit status" "$KX_RC" 0
  expect_gone ifaces-detach "$before" "${disks[@]}"
  expect_startups ifaces-detach-records "the node records after detach, manual" $IQN_IFACES \
    "$PORTAL:3260 $IFACE_A manual" "$PORTAL:3260 $IFACE_B manual"

  kx "Attach through an iface record that does not exist: refused." attach --iface lab-none $PORTAL $IQN_IFACES
  if [ "$KX_RC" = 1 ] && [ "$(sysfs_session_count $IQN_IFACES)" = 0 ] && [ ! -e /etc/iscsi/ifaces/lab-none ] &&
    ! record_startups $IQN_IFACES | grep -qw lab-none; then
    pass ifaces-missing "exit 1, no session, no iface or node record made: $(grep -h . "$KX_ERR" | head -n 1)"
  else
    fail ifaces-missing "exit $KX_RC, $(sysfs_session_count $IQN_IFACES) sessions: $(cat "$KX_OUT" "$KX_ERR" | head -c 300 | tr '\n' ' ')"
  fi
}

# admin_ifaces_rediscover: the records of both iface records (the attach made them) stay through a
# discovery through both in one command, and keep what was set on them; a plain discovery after
# it deletes neither.
admin_ifaces_rediscover() {
  shell "A setting on $IFACE_A's record, by hand." iscsiadm -m node -T $IQN_IFACES -p $PORTAL -I $IFACE_A \
    -o update -n node.session.timeo.replacement_timeout -v 7
  kx "Discover through both iface records in one command." discover --iface $IFACE_A --iface $IFACE_B $PORTAL
  expect_eq ifaces-rediscover-exit "exit status" "$KX_RC" 0
  kx "Discover again without --iface." discover $PORTAL
  expect_eq ifaces-rediscover-plain-exit "exit status" "$KX_RC" 0
  expect_eq ifaces-rediscover-records "the iface records of $IQN_IFACES's node records" \
    "$(record_startups $IQN_IFACES | awk '{ print $2 }' | sort | paste -sd ' ')" "$IFACE_A $IFACE_B"
  expect_eq ifaces-rediscover-kept "$IFACE_A's replacement_timeout after both discoveries" \
    "$(timeout -k 5 30 iscsiadm -m node -T $IQN_IFACES -p $PORTAL -I $IFACE_A -o show 2>/dev/null |
      awk '$1 == "node.session.timeo.replacement_timeout" { print $3 }')" 7
  timeout -k 5 30 iscsiadm -m node -T $IQN_IFACES -o delete >/dev/null 2>&1
  return 0
}

# --- discovery CHAP, on a second tgtd -----------------------------------------------------

disc_tgt() { timeout -k 5 30 tgtadm -C $DISC_CONTROL --lld iscsi "$@"; }

# start_disc_tgtd: the second tgtd on 127.0.0.1:3261, its one target and its discovery account,
# bound globally (no --tid): that is what makes its discovery ask for CHAP.
start_disc_tgtd() {
  setsid tgtd -f -C $DISC_CONTROL --pid-file "$STATE/tgtd-disc.pid" --iscsi portal=$DISC_PORTAL \
    >>"$STATE/tgtd-disc.log" 2>&1 &
  DISC_TGTD_PID=$!
  wait_until 60 sh -c "timeout 5 tgtadm -C $DISC_CONTROL --lld iscsi --mode sys --op show >/dev/null 2>&1" || return 1
  truncate -s 16M "$STATE/disc.img" &&
    disc_tgt --op new --mode target --tid 1 -T $IQN_DISC &&
    disc_tgt --op new --mode logicalunit --tid 1 --lun 1 -b "$STATE/disc.img" &&
    disc_tgt --op bind --mode target --tid 1 -I ALL &&
    disc_tgt --mode account --op new --user "$DISC_USER" --password "$DISC_SECRET" &&
    disc_tgt --mode account --op bind --user "$DISC_USER"
}

# stop_disc_tgtd: tgtd ignores SIGTERM; its system goes with `--op delete --mode system` once it
# serves no target.
stop_disc_tgtd() {
  [ -n "$DISC_TGTD_PID" ] || return 0
  disc_tgt --mode target --op delete --force --tid 1 >/dev/null 2>&1
  timeout -k 5 30 tgtadm -C $DISC_CONTROL --op delete --mode system >/dev/null 2>&1
  wait_until 10 ended "$DISC_TGTD_PID" || { kill -9 "$DISC_TGTD_PID"; wait_until 10 ended "$DISC_TGTD_PID"; }
  wait "$DISC_TGTD_PID" 2>/dev/null
  DISC_TGTD_PID=""
}

# Whether anything listens on TCP port $1 of IPv4 (/proc/net/tcp, state 0A).
listening() {
  awk -v p="$(printf ':%04X' "$1")" 'NR > 1 && $4 == "0A" && substr($2, length($2) - 4) == p { f = 1 } END { exit !f }' /proc/net/tcp
}

# The discovery record of DISC_PORTAL as iscsiadm shows it: "METHOD USER".
disc_record_auth() {
  timeout -k 5 30 iscsiadm -m discoverydb -t sendtargets -p $DISC_PORTAL -o show 2>/dev/null | awk -F' = ' '
    $1 == "discovery.sendtargets.auth.authmethod" { m = $2 }
    $1 == "discovery.sendtargets.auth.username" { u = $2 }
    END { print m " " u }'
}

forget_disc_record() {
  timeout -k 5 30 iscsiadm -m discoverydb -t sendtargets -p $DISC_PORTAL -o delete >/dev/null 2>&1
  return 0
}

admin_discovery_chap() {
  scenario "Discovery CHAP" \
    "A second tgtd whose discovery asks for CHAP: without it and with a wrong password refused, explained; the right one discovers and attaches."
  clean_slate
  admin_ready disc-chap discover --discovery-chap-user --discovery-chap-password-file || return
  admin_secret_files
  mkdir -p /var/log/kxiscsi
  if ! start_disc_tgtd; then
    fail disc-setup "the second tgtd on $DISC_PORTAL did not come up: $(tail -n 3 "$STATE/tgtd-disc.log" | tr '\n' ' ')"
    stop_disc_tgtd
    return
  fi
  pass disc-setup "a second tgtd serves $IQN_DISC on $DISC_PORTAL; its discovery asks for CHAP as '$DISC_USER'"
  local before
  before=$(leftovers)

  kx "Discovery without CHAP: refused." --json discover $DISC_PORTAL
  expect_refused_code disc-no-chap "without discovery CHAP" 24
  expect_discovery_hint disc-no-chap-hint
  kx "Discovery with a wrong password, with the full log on stderr." \
    -vv --json discover --discovery-chap-user "$DISC_USER" --discovery-chap-password-file /etc/kxlab/disc.wrong $DISC_PORTAL
  expect_refused_code disc-wrong "with a wrong discovery password" 24
  expect_discovery_hint disc-wrong-hint
  expect_eq disc-wrong-record "node records of $IQN_DISC" "$(node_count $IQN_DISC $PORTAL)" 0
  kx "Discovery with the right password, from a file; the log goes to a file." \
    -vv --log-file /var/log/kxiscsi/admin.log discover --discovery-chap-user "$DISC_USER" \
    --discovery-chap-password-file /etc/kxlab/disc.secret $DISC_PORTAL
  expect_eq disc-right-exit "exit status" "$KX_RC" 0
  expect_eq disc-right-record "node records of $IQN_DISC at $DISC_PORTAL" \
    "$(timeout -k 5 30 iscsiadm -m node 2>/dev/null | awk -v t=$IQN_DISC '$2 == t { print $1 }')" "$DISC_PORTAL,1"
  expect_eq disc-right-auth "the discovery record's method and user" "$(disc_record_auth)" "CHAP $DISC_USER"
  # The discovery record keeps its CHAP: a plain discovery asks with it, and writes nothing over it.
  kx "Discovery again, without --discovery-chap-user: the record's CHAP is used." discover $DISC_PORTAL
  expect_eq disc-again-exit "exit status" "$KX_RC" 0
  expect_eq disc-again-auth "the discovery record's method and user after it" "$(disc_record_auth)" "CHAP $DISC_USER"

  # Without its discovery record the attach's discovery has to ask with CHAP itself.
  forget_disc_record
  clean_slate
  KX_STDIN=/etc/kxlab/disc.wrong kx "Attach, the discovery password from stdin, a wrong one." \
    -vv --json attach --discovery-chap-user "$DISC_USER" --discovery-chap-password-stdin $DISC_PORTAL $IQN_DISC
  expect_refused_code disc-attach-wrong "attach with a wrong discovery password" 24
  expect_discovery_hint disc-attach-wrong-hint
  expect_eq disc-attach-wrong-session "sessions of $IQN_DISC" "$(sysfs_session_count $IQN_DISC)" 0
  forget_disc_record
  KX_STDIN=/etc/kxlab/disc.secret kx "Attach, the right discovery password from stdin." \
    -vv attach --discovery-chap-user "$DISC_USER" --discovery-chap-password-stdin $DISC_PORTAL $IQN_DISC
  expect_eq disc-attach-exit "exit status" "$KX_RC" 0
  local disk
  disk=$(sysfs_disks $IQN_DISC)
  expect_eq disc-attach-device "the device printed" "$(printed_devices)" "$disk"
  check disc-attach-ready "$disk is a block device when attach returns" test -n "$disk" -a -b "$disk"
  kx "Detach with --delete." detach --delete $DISC_PORTAL $IQN_DISC
  expect_eq disc-detach-exit "exit status" "$KX_RC" 0
  expect_gone disc-detach "$before" $disk
  expect_eq disc-detach-record "node records of $IQN_DISC" "$(node_count $IQN_DISC)" 0

  forget_disc_record
  stop_disc_tgtd
  if ! listening $DISC_PORT && tgt --mode sys --op show >/dev/null 2>&1; then
    pass disc-stopped "the second tgtd is gone (nothing listens on $DISC_PORT); the main one answers"
  else
    fail disc-stopped "port $DISC_PORT still listening, or the main tgtd does not answer"
  fi
}

admin_mutual_chap() {
  scenario "Mutual CHAP" \
    "The initiator checks the target's own account too: a wrong target password or user refused, explained; the right ones attach."
  clean_slate
  admin_targets || { fail mutual-setup "tgtadm could not create the group's targets"; return; }
  admin_ready mutual-chap attach --chap-user-in --chap-password-in-file || return
  admin_secret_files
  shell "tgtd's accounts of $IQN_MUTUAL: the initiator's, and the target's own (outgoing)." \
    sh -c "tgtadm --lld iscsi --mode target --op show | sed -n '/^Target $MUTUAL_TID: /,/^Target /p' | grep -A3 'Account information'"
  local before
  before=$(leftovers)
  local chap=(--chap-user "$MUTUAL_USER" --chap-password-file /etc/kxlab/mutual.secret)
  kx "The target's password wrong." -vv --json attach "${chap[@]}" \
    --chap-user-in "$TARGET_USER" --chap-password-in-file /etc/kxlab/target.wrong $PORTAL $IQN_MUTUAL
  expect_refused_code mutual-wrong-password "a wrong target password" 19
  expect_eq mutual-wrong-password-session "sessions of $IQN_MUTUAL" "$(sysfs_session_count $IQN_MUTUAL)" 0
  kx "The target's user wrong." --json attach "${chap[@]}" \
    --chap-user-in "someone else" --chap-password-in-file /etc/kxlab/target.secret $PORTAL $IQN_MUTUAL
  expect_refused_code mutual-wrong-user "a wrong target user" 19
  expect_eq mutual-wrong-user-session "sessions of $IQN_MUTUAL" "$(sysfs_session_count $IQN_MUTUAL)" 0
  kx "The initiator's own password wrong, the target's right." --json attach \
    --chap-user "$MUTUAL_USER" --chap-password-file /etc/kxlab/target.wrong \
    --chap-user-in "$TARGET_USER" --chap-password-in-file /etc/kxlab/target.secret $PORTAL $IQN_MUTUAL
  expect_refused_code mutual-wrong-own "a wrong initiator password" 24
  kx "Both right, with the full log on stderr." -vv attach "${chap[@]}" \
    --chap-user-in "$TARGET_USER" --chap-password-in-file /etc/kxlab/target.secret $PORTAL $IQN_MUTUAL
  expect_eq mutual-attach-exit "exit status" "$KX_RC" 0
  expect_eq mutual-attach-session "sessions of $IQN_MUTUAL" "$(sysfs_session_count $IQN_MUTUAL)" 1
  local disk
  disk=$(sysfs_disks $IQN_MUTUAL)
  expect_eq mutual-attach-device "the device printed" "$(printed_devices)" "$disk"
  expect_eq mutual-record "the node record's method, user and target user" \
    "$(timeout -k 5 30 iscsiadm -m node -T $IQN_MUTUAL -p $PORTAL -o show 2>/dev/null | awk -F' = ' '
        $1 == "node.session.auth.authmethod" { m = $2 } $1 == "node.session.auth.username" { u = $2 }
        $1 == "node.session.auth.username_in" { i = $2 } END { print m "/" u "/" i }')" \
    "CHAP/$MUTUAL_USER/$TARGET_USER"
  kx "Detach with --delete." detach --delete $PORTAL $IQN_MUTUAL
  expect_eq mutual-detach-exit "exit status" "$KX_RC" 0
  expect_gone mutual-detach "$before" $disk
  expect_eq mutual-detach-record "node records of $IQN_MUTUAL" "$(node_count $IQN_MUTUAL)" 0
}

# --- what changed, and --check ---------------------------------------------------------------

admin_changed() {
  scenario "What changed, and --check" \
    "Each call says whether it changed the initiator; --check says what it would do and does nothing."
  clean_slate
  admin_targets || { fail changed-setup "tgtadm could not create the group's targets"; return; }
  admin_ready changed-check attach --check || return
  local before records
  before=$(leftovers)
  records=$(all_records)

  kx "Attach with --check: what it would do." --json attach --check $PORTAL $IQN_CHANGED
  local actions
  actions=$(json_field '.actions | length')
  expect_changed changed-check-attach "attach --check of a target not attached" true
  if [ "$actions" != invalid ] && [ "$actions" -gt 0 ] 2>/dev/null; then
    pass changed-check-actions "$actions actions: $(json_field '.actions | join("; ")' | head -c 300)"
  else
    fail changed-check-actions "no actions: $(head -c 300 "$KX_OUT" | tr '\n' ' ')"
  fi
  if [ "$(leftovers)" = "$before" ] && [ "$(all_records)" = "$records" ]; then
    pass changed-check-nothing "no session, disk or record, node or discovery, was made"
  else
    fail changed-check-nothing "sessions $(sysfs_session_count $IQN_CHANGED); records now: $(all_records | tr '\n' ' ' | head -c 300)"
  fi

  kx "Attach." --json attach $PORTAL $IQN_CHANGED
  expect_changed changed-attach "attach" true
  expect_eq changed-attach-session "sessions of $IQN_CHANGED" "$(sysfs_session_count $IQN_CHANGED)" 1
  kx "Attach again." --json attach $PORTAL $IQN_CHANGED
  expect_changed changed-attach-again "a repeated attach" false
  kx "Attach --check of the attached target." --json attach --check $PORTAL $IQN_CHANGED
  expect_changed changed-check-attached "attach --check of an attached target" false

  local disk
  disk=$(sysfs_disks $IQN_CHANGED)
  if admin_ready changed-check-detach detach --check; then
    kx "Detach with --check." --json detach --check $PORTAL $IQN_CHANGED
    expect_changed changed-check-detach "detach --check of an attached target" true
    if [ "$(sysfs_session_count $IQN_CHANGED)" = 1 ] && [ -b "$disk" ]; then
      pass changed-check-detach-nothing "the session and $disk are still there"
    else
      fail changed-check-detach-nothing "$(sysfs_session_count $IQN_CHANGED) sessions, $disk $([ -b "$disk" ] && echo there || echo gone)"
    fi
  fi
  kx "Detach." --json detach $PORTAL $IQN_CHANGED
  expect_changed changed-detach "detach" true
  expect_gone changed-detach "$before" $disk
  kx "Detach again: not attached." --json detach $PORTAL $IQN_CHANGED
  expect_changed changed-detach-again "a repeated detach" false
  kx "Log off a target with no session." --json logout $PORTAL $IQN_CHANGED
  expect_changed changed-logout-none "logout with no session" false
  kx "Delete the node record detach kept." --json delete $PORTAL $IQN_CHANGED
  expect_changed changed-delete "delete of a record" true
  expect_eq changed-delete-record "node records of $IQN_CHANGED" "$(node_count $IQN_CHANGED)" 0
  kx "Delete it again: not there." --json delete $PORTAL $IQN_CHANGED
  expect_changed changed-delete-none "delete of no record" false

  admin_ready changed-discover-check discover --check && admin_discover_records
  clean_slate
}

# discover --check writes nothing; discover --json marks the records it made; a record that
# existed keeps its node.startup through a discovery.
admin_discover_records() {
  clean_slate
  local records
  records=$(all_records)
  kx "Discover with --check." --json discover --check $PORTAL
  expect_changed changed-discover-check "discover --check with no record" true
  expect_eq changed-discover-check-nothing "records after discover --check" "$(all_records)" "$records"
  expect_eq changed-discover-check-new "\"new\" of $IQN_CHANGED in it" \
    "$(json_field '[.records[]? | select(.target == "'$IQN_CHANGED'") | .new | tostring] | join(" ")')" true

  kx "Discover: every record is new." --json discover $PORTAL
  expect_changed changed-discover "discover with no record" true
  local shape
  shape=$(json_field '[.records[] | keys] | unique | map(join(",")) | join(" ")')
  if json_field '.records | length > 0 and all(.[]; has("target") and has("portal") and has("tpgt") and has("iface") and has("startup") and has("new"))' | grep -qx true; then
    pass changed-discover-shape "each record has target, portal, tpgt, iface, startup, new ($shape)"
  else
    fail changed-discover-shape "records' members: $shape"
  fi
  expect_eq changed-discover-record "$IQN_CHANGED in it" \
    "$(json_field '[.records[] | select(.target == "'$IQN_CHANGED'") | "\(.portal) \(.tpgt) \(.iface) \(.startup) \(.new)"] | join(";")')" \
    "$PORTAL:3260 1 default manual true"
  expect_eq changed-discover-written "node records of $IQN_CHANGED" "$(node_count $IQN_CHANGED $PORTAL)" 1

  shell "One record automatic by hand." \
    iscsiadm -m node -T $IQN_CHANGED -p $PORTAL -o update -n node.startup -v automatic
  kx "Discover again: nothing new." --json discover $PORTAL
  expect_changed changed-discover-again "a repeated discover" false
  expect_eq changed-discover-again-new "records in the answer, and those marked new" \
    "$(json_field '"\(.records | length > 0) \([.records[] | select(.new)] | length)"')" "true 0"
  expect_eq changed-discover-kept "$IQN_CHANGED's startup, in the answer and in its record" \
    "$(json_field '[.records[] | select(.target == "'$IQN_CHANGED'") | .startup] | join(" ")') $(record_startups $IQN_CHANGED)" \
    "automatic $PORTAL:3260 default automatic"
}

# The lab as the group found it: no session, no record, no iface record of its own, the second
# tgtd gone, and the main tgtd's discovery still without CHAP.
admin_leave() {
  scenario "The lab as it was" "No session, record, iface record or second tgtd is left; discovery asks for no CHAP."
  stop_disc_tgtd
  clean_slate
  delete_lab_ifaces
  local why=""
  [ "$(kernel_sessions)" = 0 ] || why+=" $(kernel_sessions) sessions;"
  [ -z "$(all_records)" ] || why+=" records: $(all_records | tr '\n' ' ');"
  [ "$(iface_records)" = "$ADMIN_IFACES" ] || why+=" iface records: $(iface_records), not $ADMIN_IFACES;"
  listening $DISC_PORT && why+=" port $DISC_PORT listens;"
  timeout -k 5 30 iscsiadm -m discovery -t sendtargets -p $PORTAL -o nonpersistent >/dev/null 2>&1 ||
    why+=" discovery of $PORTAL fails;"
  if [ -z "$why" ]; then
    pass admin-left-clean "no session, no record, iface records as before ($ADMIN_IFACES), no second tgtd; $PORTAL discovers without CHAP"
  else
    fail admin-left-clean "$why"
  fi
}

admin() {
  ADMIN_IFACES=$(iface_records)
  admin_startup
  admin_ifaces
  admin_discovery_chap
  admin_mutual_chap
  admin_changed
  admin_leave
}

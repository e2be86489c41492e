#!/bin/sh
# The real open-iscsi iscsiadm, run by the plug-in through our host services, driven by kxiscsi.
#
#   iscsiadm-test.sh KXISCSI PLUGIN SCENARIO
#
# Each run enters a private mount and network namespace, so the machine's own state is never
# touched: tmpfs over /etc/iscsi (the node database lives in /etc/iscsi/nodes on Debian) and
# /run/lock (iscsiadm's lock), an empty module tree (discovery would otherwise load iscsi_tcp into
# the running kernel), a Red Hat /etc/os-release (the plug-in refuses other systems), and no
# network but a loopback that is down: no iscsid of the machine can be reached, and nothing is
# sent anywhere. No daemon is started, and the mounts go with the namespace when the run ends.
#
# Exit status: 0 passed, 1 failed, 77 skipped (not root, no unshare, no iscsiadm).
set -u

here=$(cd "$(dirname "$0")" && pwd)
kx_prefix=iscsiadm-test
. "$here/../../scripts/lib.sh"
. "$here/lib.sh"
[ $# -eq 3 ] || ia_usage KXISCSI PLUGIN SCENARIO
ia_programs "$1" "$2"
scenario=$3
kx_in_private_namespace sh "$here/iscsiadm-test.sh" -n -- "$kxiscsi" "$plugin" "$scenario"

# --- inside the namespace -------------------------------------------------------------------

set -e
work=$(mktemp -d /tmp/kxiscsi-iscsiadm.XXXXXX)
trap 'rm -rf "$work"' EXIT
ia_private_initiator
set +e
cd "$work"

iqn=iqn.2026-01.test.kxiscsi:disk1
other=iqn.2026-01.test.kxiscsi:disk2

new_node() {
    /sbin/iscsiadm -m node -o new -T "$1" -p "$portal" >/dev/null 2>&1 || fail "iscsiadm -m node -o new -T $1 failed"
}

case $scenario in
delete)
    new_node "$iqn"
    new_node "$other"
    kx delete "$portal" "$iqn"
    expect_status 0
    nodes
    expect_not_in "$work/nodes" " $iqn"
    expect_in "$work/nodes" " $other"
    # A record that no longer exists: nothing to delete, which is no failure, and no change.
    kx delete "$portal" "$iqn"
    expect_status 0
    expect_in "$work/err" "kxiscsi: note: no node record of $iqn at $portal"
    kx --json delete "$portal" "$iqn"
    expect_status 0
    expect_in "$work/out" '"changed":false'
    nodes
    expect_in "$work/nodes" " $other"
    ;;
delete-odd-iqn)
    # An IQN with blanks, quotes and shell syntax is one argument: exactly its record goes.
    odd="iqn.2026-01.test.kxiscsi:odd one'\"; touch mark1 \$(touch mark2) \`touch mark3\` | touch mark4"
    new_node "$odd"
    new_node "$iqn"
    kx delete "$portal" "$odd"
    expect_status 0
    nodes
    expect_not_in "$work/nodes" "odd one"
    expect_in "$work/nodes" " $iqn"
    no_markers
    ;;
login-no-daemon)
    new_node "$iqn"
    kx_explained login "$portal" "$iqn"
    expect_status 1
    expect_in "$work/err" "Failed to run /sbin/iscsiadm -m node -T $iqn -p $portal -l: iscsiadm: "
    expect_in "$work/err" "iscsiadm exit status 20 (ISCSI_ERR_ISCSID_NOTCONN)"
    expect_in "$work/err" "Could not log into all portals"
    expect_not_in "$work/err" "Already logged on"
    ;;
chap-login-no-daemon)
    # The one update reaches the node record with the values exactly; the logon then fails for
    # want of iscsid. The password shows up nowhere but in the record. A second logon reads the
    # record's CHAP back (-S) and finds it as given: no update runs again.
    new_node "$iqn"
    password="pa ss'\"w;\$(touch mark1)\`touch mark2\`"
    printf '%s\r\n' "$password" >"$work/password"
    kx -vv --log-file "$work/log" login "$portal" "$iqn" --chap-user "user one" --chap-password-file "$work/password"
    expect_status 1
    echo "--- log file:"
    sed 's/^/  /' "$work/log"
    /sbin/iscsiadm -m node -T "$iqn" -p "$portal" -S >"$work/record" 2>&1
    expect_in "$work/record" "node.session.auth.authmethod = CHAP"
    expect_in "$work/record" "node.session.auth.username = user one"
    expect_in "$work/record" "node.session.auth.password = $password"
    expect_in "$work/log" "Running [/sbin/iscsiadm -m node -T $iqn -p $portal --op=update --name=node.session.auth.authmethod --value=CHAP --name=node.session.auth.username --value='user one' --name=node.session.auth.password]"
    expect_in "$work/log" "Failed to run /sbin/iscsiadm -m node -T $iqn -p $portal -l: iscsiadm: "
    kx -vv --log-file "$work/log2" login "$portal" "$iqn" --chap-user "user one" --chap-password-file "$work/password"
    expect_status 1
    expect_in "$work/log2" "Running [/sbin/iscsiadm -m node -T $iqn -p $portal -o show -S]"
    expect_not_in "$work/log2" "--op=update"
    for f in out err log log2; do expect_not_in "$work/$f" "pa ss"; done
    no_markers
    ;;
logout-no-session)
    # Nothing to log off, which is no failure, and no change; no logoff runs.
    new_node "$iqn"
    kx -v logout "$portal" "$iqn"
    expect_status 0
    expect_in "$work/err" "kxiscsi: note: no session of $iqn through $portal"
    expect_not_in "$work/err" " -u]"
    kx --json logout "$portal" "$iqn"
    expect_status 0
    expect_in "$work/out" '"changed":false'
    ;;
discover-unreachable)
    # 192.0.2.1 is a documentation address, and this namespace has no route anywhere. The first
    # run makes the portal's discovery record, which stays; the second finds it and makes none.
    kx_explained discover 192.0.2.1:3260
    expect_status 1
    expect_in "$work/err" "Failed to run /sbin/iscsiadm -m discoverydb -t sendtargets -p 192.0.2.1:3260 --discover -o new: iscsiadm: "
    expect_not_in "$work/err" "192.0.2.1:3260 -o new]"
    /sbin/iscsiadm -m discoverydb -t sendtargets -p 192.0.2.1:3260 -o show >/dev/null 2>&1 ||
        fail "no discovery record of 192.0.2.1:3260"
    ;;
discover-odd-portal)
    # kxiscsi refuses what has no portal's shape before iscsiadm runs.
    odd="192.0.2.1 o'dd \"x\";touch $work/mark1;\$(touch $work/mark2)\`touch $work/mark3\`"
    kx discover "$odd"
    expect_status 2
    expect_in "$work/err" "is not ADDRESS, ADDRESS:PORT or [IPV6]:PORT"
    # So does every command that takes a PORTAL, before the plug-in is loaded (which refuses it
    # too, as its unit tests show); no shell ever sees it.
    kx -v delete "$odd" "$iqn"
    expect_status 2
    expect_in "$work/err" "is not ADDRESS, ADDRESS:PORT or [IPV6]:PORT"
    expect_not_in "$work/err" "Running ["
    no_markers
    ;;
ifaces)
    # iscsiadm's own iface records (default and iser are built in), and one of ours, bound. Its
    # settings are written into its record: iscsiadm's update needs the transport's module, which
    # this namespace keeps out of the kernel.
    /sbin/iscsiadm -m iface -I eth1-a -o new >/dev/null 2>&1 || fail "iscsiadm -m iface -o new failed"
    printf 'iface.hwaddress = 52:54:00:12:34:56\niface.net_ifacename = eth1\n' >>/etc/iscsi/ifaces/eth1-a
    kx ifaces
    expect_status 0
    expect_in "$work/out" "default  tcp"
    expect_in "$work/out" "iser  iser"
    expect_in "$work/out" "eth1-a  tcp  net_ifacename eth1  hwaddress 52:54:00:12:34:56"
    kx --json ifaces
    expect_status 0
    expect_in "$work/out" '{"hwaddress":"52:54:00:12:34:56","initiatorname":"","ipaddress":"","name":"eth1-a","net_ifacename":"eth1","transport":"tcp"}'
    # A name iscsiadm cannot hold is refused before anything runs.
    kx login "$portal" "$iqn" --iface "no/such"
    expect_status 2
    expect_in "$work/err" "is not an iface name"
    ;;
missing-iface)
    # An iface that has no record: iscsiadm's discovery finds "no objects" (it could not read the
    # iface), its logon no record. Both are said as the missing iface, not as a portal without
    # targets or a record to discover.
    kx_explained discover 192.0.2.1:3260 --iface eth1-x
    expect_status 1
    expect_in "$work/err" "kxiscsi: no iface record eth1-x"
    expect_in "$work/err" "kxiscsi ifaces"
    expect_not_in "$work/err" "offers no target"
    new_node "$iqn"
    kx login "$portal" "$iqn" --iface eth1-x
    expect_status 1
    expect_in "$work/err" "kxiscsi: no iface record eth1-x"
    expect_not_in "$work/err" "discover the portal first"
    ;;
check)
    # --check changes nothing and says what would change: the record stays, no logon runs.
    new_node "$iqn"
    kx --json delete "$portal" "$iqn" --check
    expect_status 0
    expect_in "$work/out" '"changed":true'
    expect_in "$work/out" '"check":true'
    expect_in "$work/out" "delete node record"
    kx -v login "$portal" "$iqn" --check
    expect_status 0
    expect_in "$work/out" "would log on to $iqn"
    expect_not_in "$work/err" " -l]"
    nodes
    expect_in "$work/nodes" " $iqn"
    # node.startup as the records show it.
    kx status
    expect_in "$work/out" "startup manual"
    ;;
devices-no-session)
    # The report fails without sessions, and so does its fallback on current open-iscsi.
    kx_explained devices "$iqn"
    expect_status 1
    expect_in "$work/err" "Failed to run /sbin/iscsiadm -m session -P3: iscsiadm: No active sessions."
    # getopt names the program as it was started.
    expect_in "$work/err" "Failed to run /sbin/iscsiadm -m session -i: /sbin/iscsiadm: option requires an argument -- 'i'"
    ;;
*)
    echo "unknown scenario: $scenario" >&2
    exit 2
    ;;
esac

ia_verdict

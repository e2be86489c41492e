#!/bin/sh
# The node database as the real open-iscsi iscsiadm keeps it, changed by kxiscsi with the real
# plug-in, against a real target: tgtd serving a few targets on 127.0.0.1:3260.
#
#   nodedb-test.sh KXISCSI PLUGIN SCENARIO [OPEN_ISCSI_BUILD]
#
# OPEN_ISCSI_BUILD: a folder holding another open-iscsi release's iscsiadm (and lib/, its user
# library), as tests/lab/build-open-iscsi.sh leaves it; it is bound over /sbin/iscsiadm for the
# run. Without it the machine's own (Debian's 2.1.8) runs.
#
# Each run enters a private mount and network namespace (as iscsiadm-test.sh does, lib.sh): the
# node database on tmpfs, a loopback of its own brought up, tgtd on it with its control socket in
# the run's folder, and no iscsid: sendtargets discovery is iscsiadm's own work, and a logon fails
# for want of iscsid (exit 20), which several scenarios use. Without iscsid two things stand in:
#
# - iscsiadm asks iscsid for the initiator's name before a discovery, unless the iface record holds
#   one (discovery.c, iscsi_alloc_session); the built-in iface "default" never does. So every
#   scenario makes tcp iface records with iface.initiatorname set, and a discovery without -I goes
#   through them (idbm_bind_ifaces_to_nodes uses "default" only where no such iface is there).
# - iscsiadm needs the tcp transport in /sys/class/iscsi_transport (iscsi_sysfs.c,
#   read_transports): a discovery session refuses to start without it. The namespace shows one
#   there, a directory of this run's, and loads no module.
#
# And one thing differs from a host with iscsid: iscsiadm reads iscsid.conf for a new record's
# settings only at the path iscsid names (idbm.c, idbm_sync_config, through get_config_file), so
# here every record gets the built-in defaults (node.startup manual, replacement_timeout 120,
# authmethod None) whatever iscsid.conf says; each such request costs iscsiadm a second of
# waiting for iscsid (iscsid_req.c, ipc_connect), which is most of a scenario's time.
#
# Every wait is bounded, and tgtd goes when the scenario ends, however it ends.
# Exit status: 0 passed, 1 failed, 77 skipped (not root, no unshare, no iscsiadm, no tgtd).
set -u

here=$(cd "$(dirname "$0")" && pwd)
kx_prefix=nodedb-test
. "$here/../../scripts/lib.sh"
. "$here/lib.sh"
case $# in
3 | 4) scenario=$3 release=${4:-} ;;
*) ia_usage "KXISCSI PLUGIN SCENARIO [OPEN_ISCSI_BUILD]" ;;
esac
ia_programs "$1" "$2"
if [ "${KX_IN_PRIVATE_NAMESPACE:-}" != 1 ]; then
    for tool in tgtd tgtadm; do
        command -v $tool >/dev/null 2>&1 || kx_skip "$tool is missing (Debian package tgt)"
    done
    for tool in jq ip timeout; do
        command -v $tool >/dev/null 2>&1 || kx_skip "$tool is missing"
    done
    if [ -n "$release" ]; then
        release=$(absolute "$release")
        if [ ! -x "$release/iscsiadm" ]; then
            # As in the lab: a release that CI cannot run is a failure there, a skip elsewhere.
            why="no iscsiadm built in $release (the test open_iscsi_builds builds it from the lab's archives, and says why it could not)"
            [ -n "${CI:-}" ] && { echo "FAIL: $why"; exit 1; }
            kx_skip "$why"
        fi
    fi
fi
kx_in_private_namespace sh "$here/nodedb-test.sh" -n -- "$kxiscsi" "$plugin" "$scenario" ${release:+"$release"}

# --- inside the namespace -------------------------------------------------------------------

# shadow_dir DIR: DIR on a tmpfs of this namespace, whether or not the machine has it. Where it is
# missing its parent becomes a tmpfs that holds the parent's entries again, each bound from the
# machine's, beside an empty DIR: nothing is made on the machine.
shadow_dir() {
    if [ -d "$1" ]; then
        mount -t tmpfs -o mode=0755 tmpfs "$1"
        return
    fi
    parent=$(dirname "$1")
    held=$work/held
    mkdir "$held"
    mount --rbind "$parent" "$held"
    mount -t tmpfs -o mode=0755 tmpfs "$parent"
    for entry in "$held"/* "$held"/.[!.]*; do
        [ -e "$entry" ] || [ -L "$entry" ] || continue
        name=${entry##*/}
        if [ -L "$entry" ]; then
            cp -P "$entry" "$parent/$name"
        elif [ -d "$entry" ]; then
            mkdir "$parent/$name"
            mount --rbind "$entry" "$parent/$name"
        else
            : >"$parent/$name"
            mount --bind "$entry" "$parent/$name"
        fi
    done
    umount -R "$held"
    rmdir "$held"
    mkdir "$1"
}

# The tcp transport as the kernel shows it once iscsi_tcp is loaded: a handle (any non-zero
# number) and iscsi_tcp's capabilities (L0 recovery, several R2T, header and data digests): no
# offload, and no text negotiation in the kernel, so iscsiadm talks sendtargets itself.
fake_tcp_transport() {
    shadow_dir /sys/class/iscsi_transport
    mkdir /sys/class/iscsi_transport/tcp
    echo 1 >/sys/class/iscsi_transport/tcp/handle
    echo 0x39 >/sys/class/iscsi_transport/tcp/caps
}

# The other release's iscsiadm in /sbin/iscsiadm's place, with its user library found; its node
# database may live in /var/lib/iscsi (2.1.11's build default), which gets a tmpfs too.
use_release() {
    shadow_dir /var/lib/iscsi
    cat >"$work/iscsiadm" <<EOF
#!/bin/sh
LD_LIBRARY_PATH='$release/lib' exec '$release/iscsiadm' "\$@"
EOF
    chmod 755 "$work/iscsiadm"
    mount --bind "$work/iscsiadm" /sbin/iscsiadm
}

# tgtd's control socket lives in the run's folder (TGT_IPC_SOCKET, which tgtadm reads too), so
# nothing of it reaches the machine's /run/tgtd. timeout, in this script's process group, ends
# tgtd should the script be killed before its trap runs; the shell that it starts writes its pid
# and becomes tgtd.
tgt() { timeout -k 5 30 tgtadm --lld iscsi "$@"; }

start_tgtd() {
    timeout --foreground -s KILL 300 sh -c 'echo $$ >"$1"; shift; exec "$@"' tgtd "$work/tgtd.pid" \
        tgtd -f --iscsi portal="$portal" >"$work/tgtd.log" 2>&1 &
    tgtd_pid=$!
    i=0
    until tgt --mode sys --op show >/dev/null 2>&1; do
        i=$((i + 1))
        if [ $i -gt 100 ] || ! kill -0 "$tgtd_pid" 2>/dev/null; then
            echo "FAIL: tgtd did not come up on $portal: $(tail -n 3 "$work/tgtd.log" | tr '\n' ' ')"
            exit 1
        fi
        sleep 0.1
    done
}

# tgtd ignores SIGTERM while it serves targets; it is killed, and its timeout with it.
stop_tgtd() {
    [ -n "$tgtd_pid" ] || return 0
    pid=$(cat "$work/tgtd.pid" 2>/dev/null)
    [ -n "$pid" ] && kill -KILL "$pid" 2>/dev/null
    i=0
    while kill -0 "$tgtd_pid" 2>/dev/null && [ $i -lt 50 ]; do
        sleep 0.1
        i=$((i + 1))
    done
    kill -KILL "$tgtd_pid" 2>/dev/null
    wait "$tgtd_pid" 2>/dev/null
    tgtd_pid=""
}

# new_target TID IQN: one more target of tgtd, with one LUN on a small sparse file.
new_target() {
    truncate -s 4M "$work/lun$1.img" &&
        tgt --op new --mode target --tid "$1" -T "$2" &&
        tgt --op new --mode logicalunit --tid "$1" --lun 1 -b "$work/lun$1.img" &&
        tgt --op bind --mode target --tid "$1" -I ALL ||
        { echo "FAIL: tgtadm could not make target $2"; exit 1; }
}

work=$(mktemp -d /tmp/kxiscsi-nodedb.XXXXXX)
tgtd_pid=""
cleanup() {
    stop_tgtd
    # The run's folder holds no mount point (shadow_dir unmounts what it held there); the flag
    # keeps rm on this file system should that ever change.
    rm -rf --one-file-system "$work"
}
trap cleanup EXIT
trap 'exit 129' HUP
trap 'exit 130' INT
trap 'exit 143' TERM
TGT_IPC_SOCKET=$work/tgtd-socket
export TGT_IPC_SOCKET

set -e
ia_private_initiator
[ -n "$release" ] && use_release
ip link set lo up
fake_tcp_transport
set +e
cd "$work"
start_tgtd

t1=iqn.2026-01.test.kxiscsi:disk1
t2=iqn.2026-01.test.kxiscsi:disk2
t3=iqn.2026-01.test.kxiscsi:disk3

# iscsiadm ARGS...: the iscsiadm in place, bounded and shown; its output in $work/ia.
iscsiadm() {
    timeout -k 5 60 /sbin/iscsiadm "$@" >"$work/ia" 2>&1
    ia_status=$?
    echo "--- iscsiadm $*: exit $ia_status"
    sed 's/^/  /' "$work/ia"
    return $ia_status
}

iscsiadm --version

# new_iface NAME: a tcp iface record that holds the initiator's name, bound to no device.
new_iface() {
    iscsiadm -m iface -I "$1" -o new &&
        iscsiadm -m iface -I "$1" -o update -n iface.initiatorname -v "$initiator" ||
        fail "iscsiadm could not make iface record $1"
}

# new_record IQN IFACE: a node record made by hand (no discovery), as the portal names it.
new_record() {
    iscsiadm -m node -o new -T "$1" -p "$portal,1" -I "$2" || fail "iscsiadm could not make a record of $1 (iface $2)"
}

# update IQN IFACE NAME VALUE [NAME VALUE]...: one `-o update` run of iscsiadm with every pair
# (each -n and the -v after it are one pair, in every release here).
update() {
    u_target=$1 u_iface=$2
    shift 2
    u_pairs=$(($# / 2))
    while [ "$u_pairs" -gt 0 ]; do
        u_name=$1 u_value=$2
        shift 2
        set -- "$@" -n "$u_name" -v "$u_value"
        u_pairs=$((u_pairs - 1))
    done
    iscsiadm -m node -T "$u_target" -p "$portal" -I "$u_iface" -o update "$@" ||
        fail "iscsiadm could not update the record of $u_target (iface $u_iface)"
}

# The node database as iscsiadm lists it with its ifaces, one "IQN PORTAL,TPGT IFACE" a line.
db_records() {
    timeout -k 5 60 /sbin/iscsiadm -m node -P 1 2>/dev/null | awk '
        /^Target: / { t = $2 }
        /Portal: / { p = $2 }
        /Iface Name: / { print t " " p " " $3 }' | sort
}

# The records of kxiscsi's --json answer (its key $1, default records), in db_records' form.
json_records() {
    jq -r --arg key "${1:-records}" '.[$key][]? | "\(.target) \(.portal),\(.tpgt) \(.iface)"' "$work/out" 2>/dev/null | sort
}

# json FILTER: what jq makes of kxiscsi's --json answer, or "(no JSON)".
json() {
    jq -r "$1" "$work/out" 2>/dev/null || echo "(no JSON)"
}

# setting IQN IFACE NAME: a node record's setting as `iscsiadm -m node -o show -S` prints it
# (-S: passwords in clear), "" for <empty>, "(no record)" without the record.
setting() {
    timeout -k 5 60 /sbin/iscsiadm -m node -T "$1" -p "$portal" -I "$2" -o show -S >"$work/record" 2>/dev/null ||
        { echo "(no record)"; return; }
    awk -F' = ' -v n="$3" '$1 == n { v = ($2 == "<empty>") ? "" : $2 } END { print v }' "$work/record"
}

# disc_setting NAME [-S]: the portal's discovery record's setting (as -o show prints it).
disc_setting() {
    timeout -k 5 60 /sbin/iscsiadm -m discoverydb -t st -p "$portal" -o show ${2:-} >"$work/record" 2>/dev/null ||
        { echo "(no record)"; return; }
    awk -F' = ' -v n="$1" '$1 == n { v = $2 } END { print v }' "$work/record"
}

# expect_setting IQN IFACE NAME VALUE WHEN
expect_setting() {
    got=$(setting "$1" "$2" "$3")
    [ "$got" = "$4" ] || fail "$5: $3 of $1 (iface $2) is '$got', expected '$4'"
}

# expect_ok WHAT: kxiscsi exited 0; else one line with its first line on stderr.
expect_ok() {
    [ "$status" -eq 0 ] || fail "$1: exit $status, expected 0: $(head -n 1 "$work/err")"
}

# expect_json WHAT FILTER EXPECTED
expect_json() {
    got=$(json "$2")
    [ "$got" = "$3" ] || fail "$1: $2 is '$got', expected '$3'"
}

# actions PREFIX [IQN]: how many steps of kxiscsi's --json "actions" start with PREFIX (and name
# IQN).
actions() {
    jq -r --arg p "$1" --arg t "${2:-}" '[.actions[]? | select(startswith($p) and contains($t))] | length' \
        "$work/out" 2>/dev/null || echo 0
}

# expect_same WHAT-A FILE-A WHAT-B FILE-B: the two sorted lists of records are the same; one line
# for each record that only one of them holds.
expect_same() {
    comm -23 "$2" "$4" | while IFS= read -r line; do echo "FAIL: $line: in $1, not in $3"; done >"$work/diff"
    comm -13 "$2" "$4" | while IFS= read -r line; do echo "FAIL: $line: in $3, not in $1"; done >>"$work/diff"
    if [ -s "$work/diff" ]; then
        cat "$work/diff"
        failures=$((failures + $(wc -l <"$work/diff")))
    fi
}

# no_usage_error WHAT: false, with one line, where kxiscsi does not know an option yet (exit 2).
no_usage_error() {
    [ "$status" -ne 2 ] && return 0
    fail "$1: a usage error: $(head -n 1 "$work/err")"
    return 1
}

# has_record IQN IFACE: the node database holds that record of the portal.
has_record() {
    db_records | grep -qxF "$1 $portal,1 $2"
}

expect_record() {
    has_record "$1" "$2" || fail "$3: no record of $1 (iface $2) left"
}

expect_no_record() {
    if has_record "$1" "$2"; then fail "$3: the record of $1 (iface $2) is still there"; fi
}

# ensure_record IQN IFACE: the record is there for the next step, made again by hand where an
# earlier step (failed already) deleted it, so that each step is judged on its own.
ensure_record() {
    if ! has_record "$1" "$2"; then
        echo "note: the record of $1 (iface $2) is made again for the next step"
        new_record "$1" "$2"
    fi
}

# expected FILE LINE...: the lines, sorted, into FILE.
expected() {
    e_file=$1
    shift
    printf '%s\n' "$@" | sort >"$e_file"
}

case $scenario in
discover)
    # The targets' records as iscsiadm lists them, and --check before, which asks the portal and
    # writes nothing. (Which iface --check names is check-ifaces' business.)
    new_target 1 "$t1"
    new_target 2 "$t2"
    new_iface lab-a
    expected "$work/want" "$t1 $portal,1 lab-a" "$t2 $portal,1 lab-a"
    kx --json discover "$portal" --check
    expect_ok "discover --check"
    expect_json "discover --check" .check true
    expect_json "discover --check" .changed true
    expect_json "discover --check" '[.records[].new] | all' true
    json_records | cut -d' ' -f1,2 >"$work/got"
    cut -d' ' -f1,2 "$work/want" >"$work/targets"
    expect_same "discover --check's --json records" "$work/got" "the portal's targets" "$work/targets"
    db_records >"$work/db"
    [ -s "$work/db" ] && fail "discover --check wrote node records: $(tr '\n' ' ' <"$work/db")"
    [ "$(disc_setting discovery.type)" = "(no record)" ] || fail "discover --check wrote the portal's discovery record"

    kx --json discover "$portal"
    expect_ok discover
    expect_json discover .changed true
    expect_json discover '[.records[].new] | all' true
    expect_json discover '[.records[].startup] | unique | join(",")' manual
    db_records >"$work/db"
    json_records >"$work/got"
    expect_same "discover's --json records" "$work/got" "the node database" "$work/db"
    expect_same "the node database" "$work/db" "the records wanted (each target through lab-a)" "$work/want"
    nodes
    expect_in "$work/nodes" "$portal,1 $t1"
    expect_in "$work/nodes" "$portal,1 $t2"

    # Again, as text: the records as iscsiadm prints them, with the iface, none new.
    kx discover "$portal"
    expect_ok "discover again"
    expect_in "$work/out" "$portal,1 $t1 (iface lab-a)"
    expect_in "$work/out" "$portal,1 $t2 (iface lab-a)"
    expect_not_in "$work/out" "new"
    ;;
keep-settings)
    # A record's settings are its administrator's: a plain discovery keeps them. node.startup is
    # set to automatic, since manual is what a rewrite writes here: without iscsid, iscsiadm
    # writes its built-in defaults (idbm_sync_config reads iscsid.conf only where iscsid names it).
    new_target 1 "$t1"
    new_target 2 "$t2"
    new_iface lab-a
    kx discover "$portal"
    expect_ok "the first discovery"
    update "$t1" lab-a node.session.auth.authmethod CHAP node.session.auth.username alice \
        node.session.timeo.replacement_timeout 5 node.startup automatic
    expect_settings() {
        expect_setting "$t1" lab-a node.session.auth.authmethod CHAP "$1"
        expect_setting "$t1" lab-a node.session.auth.username alice "$1"
        expect_setting "$t1" lab-a node.session.timeo.replacement_timeout 5 "$1"
        expect_setting "$t1" lab-a node.startup automatic "$1"
    }
    expect_settings "set by iscsiadm (one update, four pairs)"

    kx --json discover "$portal"
    expect_ok "discover again"
    expect_settings "after discover again"
    expect_json "discover again, nothing added" .changed false
    expect_json "discover again" "[.records[].new] | any" false
    expect_json "discover again" ".records[] | select(.target == \"$t1\") | .startup" automatic

    # A target comes: the discovery adds its record alone and leaves the others (set again
    # first, so that this discovery is judged on its own).
    new_target 3 "$t3"
    update "$t1" lab-a node.session.auth.authmethod CHAP node.session.auth.username alice \
        node.session.timeo.replacement_timeout 5 node.startup automatic
    kx --json discover "$portal"
    expect_ok "discover after $t3 came"
    expect_settings "after a discovery that added $t3"
    expect_json "discover after $t3 came" .changed true
    expect_json "discover after $t3 came" "[.records[] | select(.new) | .target] | join(\" \")" "$t3"
    ;;
ifaces)
    # Discovery through two iface records leaves a record of each; a later one through one of
    # them leaves the other's, although iscsiadm's plain discovery deletes, as stale, every record
    # of the portal that it did not make (iscsiadm.c, delete_stale_rec: the iface counts).
    new_target 1 "$t1"
    new_target 2 "$t2"
    new_iface lab-a
    new_iface lab-b
    expected "$work/want" "$t1 $portal,1 lab-a" "$t1 $portal,1 lab-b" "$t2 $portal,1 lab-a" "$t2 $portal,1 lab-b"
    kx --json discover "$portal" --iface lab-a --iface lab-b
    expect_ok "discover --iface lab-a --iface lab-b"
    db_records >"$work/db"
    expect_same "the node database after discover --iface lab-a --iface lab-b" "$work/db" \
        "the records wanted (each target through each iface)" "$work/want"
    json_records >"$work/got"
    expect_same "discover's --json records" "$work/got" "the node database" "$work/db"

    for t in "$t1" "$t2"; do
        for i in lab-a lab-b; do ensure_record "$t" $i; done
    done
    kx discover "$portal" --iface lab-a
    expect_ok "discover --iface lab-a"
    db_records >"$work/db"
    expect_same "the node database after discover --iface lab-a" "$work/db" "the one before it" "$work/want"
    expect_in "$work/out" "$portal,1 $t1 (iface lab-a)"
    expect_not_in "$work/out" "(iface lab-b"
    ;;
discovery-chap)
    # tgtd asks for CHAP at discovery when an account is bound to no target (tgtadm binds it to
    # the global tid, which tgtd's discovery sessions take). The credentials go into the portal's
    # discovery record, and a discovery without them uses what the record holds.
    new_target 1 "$t1"
    new_iface lab-a
    duser='disc user'
    dsecret='disc-Secret-7a'
    dwrong='disc-Wrong-7b'
    printf '%s\n' "$dsecret" >"$work/disc.secret"
    printf '%s\n' "$dwrong" >"$work/disc.wrong"
    tgt --mode account --op new --user "$duser" --password "$dsecret" &&
        tgt --mode account --op bind --user "$duser" || { echo "FAIL: tgtadm could not bind the discovery account"; exit 1; }
    expect_discovery_chap() {
        [ "$(disc_setting discovery.sendtargets.auth.authmethod)" = CHAP ] &&
            [ "$(disc_setting discovery.sendtargets.auth.username)" = "$duser" ] &&
            [ "$(disc_setting discovery.sendtargets.auth.password)" = "********" ] &&
            [ "$(disc_setting discovery.sendtargets.auth.password -S)" = "$dsecret" ] ||
            fail "$1: the discovery record holds $(disc_setting discovery.sendtargets.auth.authmethod)," \
                "'$(disc_setting discovery.sendtargets.auth.username)', not CHAP, '$duser' and the password"
    }

    kx discover "$portal"
    [ "$status" -eq 1 ] && grep -qF "iscsiadm exit status 24" "$work/err" ||
        fail "the portal's discovery does not ask for CHAP (exit $status: $(head -n 1 "$work/err"))"

    kx --json discover "$portal" --discovery-chap-user "$duser" --discovery-chap-password-file "$work/disc.secret"
    expect_ok "discover with discovery CHAP"
    expect_record "$t1" lab-a "discover with discovery CHAP"
    expect_discovery_chap "after discover with discovery CHAP"

    kx --json discover "$portal"
    expect_ok "discover without credentials, after discover with them"
    expect_discovery_chap "after discover without credentials"

    kx discover "$portal" --discovery-chap-user "$duser" --discovery-chap-password-file "$work/disc.wrong"
    expect_status 1
    expect_in "$work/err" "kxiscsi: iscsiadm exit status 24 (ISCSI_ERR_LOGIN_AUTH_FAILED): iSCSI login failed due to authorization failure"
    expect_in "$work/err" "kxiscsi: next step: check the discovery CHAP user name and password"
    for f in out err; do
        expect_not_in "$work/$f" "$dsecret"
        expect_not_in "$work/$f" "$dwrong"
    done
    ;;
stale)
    # A target the portal no longer offers: its records stay and are listed as stale, after the
    # offered ones; --prune deletes them, through the ifaces discovered only.
    new_target 1 "$t1"
    new_target 2 "$t2"
    new_target 3 "$t3"
    new_iface lab-a
    new_iface lab-b
    kx discover "$portal"
    expect_ok "the first discovery"
    new_record "$t3" default
    tgt --op delete --mode target --tid 3 || fail "tgtadm could not delete $t3"

    kx --json discover "$portal"
    expect_ok "discover after $t3 went"
    for i in lab-a lab-b default; do expect_record "$t3" $i "discover without --prune"; done
    expect_json "discover after $t3 went" .changed false
    expect_json "discover after $t3 went" '[.records[].target] | unique | join(" ")' "$t1 $t2"
    if [ "$(json 'has("stale")')" = true ]; then
        json_records stale >"$work/got"
        expected "$work/want" "$t3 $portal,1 lab-a" "$t3 $portal,1 lab-b"
        expect_same 'the --json "stale" list' "$work/got" "the records of $t3 through the ifaces discovered" "$work/want"
        expect_json "discover after $t3 went" '[.stale[].startup] | unique | join(",")' manual
        expect_json "discover after $t3 went" '[.stale[] | .deleted // false] | any' false
    else
        fail "discover after $t3 went: --json has no \"stale\" list"
    fi

    ensure_record "$t3" lab-a
    ensure_record "$t3" lab-b
    kx discover "$portal"
    expect_ok "discover after $t3 went (text)"
    last_offered=$(grep -n " $t1\| $t2" "$work/out" | tail -n 1 | cut -d: -f1)
    first_stale=$(grep -n " $t3" "$work/out" | head -n 1 | cut -d: -f1)
    if [ "$(grep " $t3" "$work/out" | grep -c 'stale')" -ne 2 ]; then
        fail "stdout has not two lines of $t3 marked stale (lab-a's, lab-b's)"
    elif [ "$first_stale" -lt "${last_offered:-0}" ]; then
        fail "stdout lists $t3, stale, before an offered record"
    fi
    expect_not_in "$work/out" deleted

    ensure_record "$t3" lab-a
    ensure_record "$t3" lab-b
    kx --json discover "$portal" --iface lab-a --prune
    if no_usage_error "discover --iface lab-a --prune"; then
        expect_ok "discover --iface lab-a --prune"
        expect_no_record "$t3" lab-a "discover --iface lab-a --prune"
        expect_record "$t3" lab-b "discover --iface lab-a --prune (lab-b was not discovered)"
        expect_record "$t3" default "discover --iface lab-a --prune (default was not discovered)"
        for t in "$t1" "$t2"; do
            for i in lab-a lab-b; do expect_record "$t" $i "discover --iface lab-a --prune"; done
        done
        expect_json "discover --iface lab-a --prune" .changed true
        got=$(json '[.stale[]? | "\(.target) \(.portal),\(.tpgt) \(.iface) deleted \(.deleted)"] | join("; ")')
        [ "$got" = "$t3 $portal,1 lab-a deleted true" ] ||
            fail "discover --iface lab-a --prune: --json \"stale\" is '$got', expected lab-a's record of $t3 alone, deleted"
    fi

    ensure_record "$t3" lab-b
    kx discover "$portal" --prune
    if no_usage_error "discover --prune"; then
        expect_ok "discover --prune"
        expect_no_record "$t3" lab-b "discover --prune"
        expect_record "$t3" default "discover --prune (default was not discovered)"
        [ "$(grep " $t3" "$work/out" | grep -c 'stale, deleted')" -eq 1 ] ||
            fail "stdout has not one line of $t3 marked stale, deleted (lab-b's)"
    fi
    ;;
attach-take-back)
    # An attach whose logon fails (no iscsid) takes back the records its discovery made, of the
    # target and of every other target the portal offers, and leaves those that were there. The
    # portal's discovery record is there before, as after any earlier discovery, so that what the
    # attach leaves is the node records' business alone.
    new_target 1 "$t1"
    new_target 2 "$t2"
    new_target 3 "$t3"
    new_iface lab-a
    new_record "$t2" lab-a
    update "$t2" lab-a node.session.timeo.replacement_timeout 7
    iscsiadm -m discoverydb -t st -p "$portal" -o new || fail "iscsiadm could not make the discovery record"
    db_records >"$work/before"

    kx --json attach "$portal" "$t1" --wait 5
    expect_status 1
    expect_in "$work/err" "iscsiadm exit status 20 (ISCSI_ERR_ISCSID_NOTCONN)"
    db_records >"$work/after"
    expect_same "the node database after the failed attach" "$work/after" "the one before it" "$work/before"
    expect_setting "$t2" lab-a node.session.timeo.replacement_timeout 7 "after the failed attach"
    [ "$(actions 'discover ')" -gt 0 ] || fail "the failed attach: its --json actions have no discovery"
    for t in "$t1" "$t3"; do
        [ "$(actions 'take back ' "$t")" -gt 0 ] || fail "the failed attach: its --json actions take back nothing of $t"
    done
    [ "$(actions 'take back ' "$t2")" -eq 0 ] || fail "the failed attach: its --json actions take back $t2, whose record was there before"
    expect_json "the failed attach, nothing left changed" .changed false
    ;;
detach-startup)
    # A detach of a target without a session makes its records manual (node.conn[0].startup
    # too, which follows node.startup wherever kxiscsi sets it); again, nothing to do.
    new_target 1 "$t1"
    new_target 2 "$t2"
    new_iface lab-a
    new_iface lab-b
    for i in lab-a lab-b; do
        new_record "$t1" $i
        update "$t1" $i node.startup automatic "node.conn[0].startup" automatic
        expect_setting "$t1" $i "node.conn[0].startup" automatic "set by iscsiadm (one update, two pairs)"
    done
    new_record "$t2" lab-a
    update "$t2" lab-a node.startup automatic "node.conn[0].startup" automatic

    kx --json detach "$portal" "$t1"
    expect_ok "detach"
    for i in lab-a lab-b; do
        expect_setting "$t1" $i node.startup manual "after detach"
        expect_setting "$t1" $i "node.conn[0].startup" manual "after detach"
    done
    expect_setting "$t2" lab-a node.startup automatic "after the detach of $t1"
    expect_json detach .changed true
    n=$(actions "set node.startup manual on $t1")
    [ "$n" -eq 2 ] || fail "detach: $n --json actions \"set node.startup manual on $t1 ...\", expected 2 (one a record)"

    kx --json detach "$portal" "$t1"
    expect_ok "detach again"
    expect_json "detach again" .changed false
    expect_json "detach again" '.actions | length' 0
    ;;
chap-logon)
    # A CHAP logon without mutual CHAP leaves no target account in the record; a logon without
    # CHAP leaves the record's CHAP alone. Each logon fails for want of iscsid, after the updates.
    new_target 1 "$t1"
    new_iface lab-a
    new_record "$t1" lab-a
    update "$t1" lab-a node.session.auth.username_in tgt node.session.auth.password_in tgt-Secret-1
    printf 'u-Secret-1\n' >"$work/chap.secret"
    expect_chap() {
        expect_setting "$t1" lab-a node.session.auth.authmethod CHAP "$1"
        expect_setting "$t1" lab-a node.session.auth.username u "$1"
        expect_setting "$t1" lab-a node.session.auth.password u-Secret-1 "$1"
        expect_setting "$t1" lab-a node.session.auth.username_in "$2" "$1"
        expect_setting "$t1" lab-a node.session.auth.password_in "$3" "$1"
    }

    kx login "$portal" "$t1" --chap-user u --chap-password-file "$work/chap.secret"
    expect_status 1
    expect_in "$work/err" "iscsiadm exit status 20 (ISCSI_ERR_ISCSID_NOTCONN)"
    expect_chap "after a CHAP logon without mutual CHAP" "" ""

    update "$t1" lab-a node.session.auth.username_in tgt2 node.session.auth.password_in tgt-Secret-2
    kx login "$portal" "$t1"
    expect_status 1
    expect_in "$work/err" "iscsiadm exit status 20 (ISCSI_ERR_ISCSID_NOTCONN)"
    expect_chap "after a logon without CHAP" tgt2 tgt-Secret-2
    ;;
check-ifaces)
    # discover --check names the records a discovery without --iface makes: iscsiadm binds new
    # records to every iface record of the tcp transport but "default" (idbm.c,
    # idbm_bind_ifaces_to_nodes; an iface of a transport the kernel lacks is passed over), and
    # to "default" only where there is none.
    new_target 1 "$t1"
    new_target 2 "$t2"
    new_iface lab-a
    new_iface lab-b
    new_iface lab-iser
    iscsiadm -m iface -I lab-iser -o update -n iface.transport_name -v iser
    iscsiadm -m iface
    grep -q '^lab-iser iser,' "$work/ia" || fail "iscsiadm could not make lab-iser an iface of the iser transport"
    kx --json discover "$portal" --check
    expect_ok "discover --check"
    json_records >"$work/predicted"

    kx --json discover "$portal"
    expect_ok discover
    db_records >"$work/made"
    expect_same "discover --check's --json records" "$work/predicted" "the node database after discover" "$work/made"
    expected "$work/want" "$t1 $portal,1 lab-a" "$t1 $portal,1 lab-b" "$t2 $portal,1 lab-a" "$t2 $portal,1 lab-b"
    expect_same "the node database after discover" "$work/made" \
        "the records wanted (each target through lab-a and lab-b, the tcp ifaces)" "$work/want"
    ;;
*)
    echo "unknown scenario: $scenario" >&2
    exit 2
    ;;
esac

ia_verdict

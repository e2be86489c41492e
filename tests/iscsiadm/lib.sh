# What the tests of the real iscsiadm share (iscsiadm-test.sh, nodedb-test.sh); sourced after
# scripts/lib.sh, never run. POSIX sh.
#
#   ia_programs KXISCSI PLUGIN     (before the namespace: $kxiscsi and $plugin, absolute)
#   ia_usage ARGUMENTS             (the script's usage line, exit status 2)
#   ia_private_initiator           (inside it, with $work set: the initiator's state on tmpfs)
#
# kx runs kxiscsi and leaves its exit status in $status and its output in $work/out and
# $work/err; every failed check is one "FAIL: ..." line, counted in $failures; ia_verdict ends
# the scenario with the count.

portal=127.0.0.1:3260
initiator=iqn.2026-01.test.kxiscsi:initiator
failures=0

# Absolute, since the scenarios run in their own directory.
absolute() {
    case $1 in
    /*) echo "$1" ;;
    *) echo "$PWD/$1" ;;
    esac
}

# Outside the namespace it also skips where the machine lacks what every scenario needs: iscsiadm,
# and /etc/iscsi and /run/lock to mount over.
ia_programs() {
    kxiscsi=$(absolute "$1")
    plugin=$(absolute "$2")
    for f in "$kxiscsi" "$plugin"; do
        [ -e "$f" ] || { echo "FAIL: $f does not exist"; exit 1; }
    done
    [ "${KX_IN_PRIVATE_NAMESPACE:-}" = 1 ] && return 0
    [ -e /sbin/iscsiadm ] || kx_skip "/sbin/iscsiadm is missing (Debian package open-iscsi)"
    [ -d /etc/iscsi ] && [ -d /run/lock ] || kx_skip "/etc/iscsi or /run/lock does not exist to mount over"
}

ia_usage() {
    echo "usage: $0 $*" >&2
    exit 2
}

# Inside a private mount namespace: tmpfs over /etc/iscsi (the node database lives in
# /etc/iscsi/nodes on Debian) and /run/lock (iscsiadm's lock), an empty module tree (iscsiadm
# would otherwise load iscsi_tcp into the running kernel), the initiator's name, an iscsid.conf
# whose start command starts nothing (iscsiadm runs it when it finds no iscsid) and a Red Hat
# /etc/os-release (the plug-in refuses other systems). The mounts go with the namespace.
ia_private_initiator() {
    mount -t tmpfs -o mode=0755 tmpfs /etc/iscsi
    mount -t tmpfs -o mode=0755 tmpfs /run/lock
    if [ -d /lib/modules ]; then
        mount -t tmpfs -o mode=0755 tmpfs /lib/modules
    fi
    printf 'InitiatorName=%s\n' "$initiator" >/etc/iscsi/initiatorname.iscsi
    printf 'iscsid.startup = /bin/false\nnode.startup = manual\n' >/etc/iscsi/iscsid.conf
    kx_bind_redhat_release "$work"
}

fail() {
    echo "FAIL: $*"
    failures=$((failures + 1))
}

# kx ARGS...: runs kxiscsi with the real plug-in, bounded; sets $status, leaves its output in out
# and err.
kx() {
    timeout -k 5 120 "$kxiscsi" --plugin "$plugin" "$@" >"$work/out" 2>"$work/err"
    status=$?
    echo "--- kxiscsi $*: exit $status"
    sed 's/^/stdout: /' "$work/out"
    sed 's/^/stderr: /' "$work/err"
    if [ "$status" -eq 124 ] || [ "$status" -eq 137 ]; then
        fail "kxiscsi $1 did not end within 120 s"
    fi
}

# kx_explained ARGS...: a failure that kxiscsi says why of itself (iscsiadm's exit status
# explained, or no session on the host): stderr holds its lines alone, the plug-in's failure lines
# wait. Then the same with -v, which shows them; the checks after it read that second run.
kx_explained() {
    kx "$@"
    expect_status 1
    head -n 1 "$work/err" | grep -q '^kxiscsi: ' || fail "stderr does not start with a line of kxiscsi's own"
    expect_not_in "$work/err" "Failed to run "
    kx -v "$@"
}

expect_status() {
    [ "$status" -eq "$1" ] || fail "exit status $status, expected $1"
}

# expect_in FILE TEXT: TEXT (one line, taken literally) occurs in FILE.
expect_in() {
    grep -qF -- "$2" "$1" || fail "$1 lacks: $2"
}

expect_not_in() {
    if grep -qF -- "$2" "$1"; then fail "$1 holds: $2"; fi
}

# The node database as iscsiadm lists it, one "PORTAL,TPGT IQN" per line.
nodes() {
    timeout -k 5 60 /sbin/iscsiadm -m node >"$work/nodes" 2>&1
    echo "--- iscsiadm -m node:"
    sed 's/^/  /' "$work/nodes"
}

no_markers() {
    for m in "$work"/mark*; do
        [ -e "$m" ] && fail "a shell ran a command from a value: $m exists"
    done
}

ia_verdict() {
    if [ "$failures" -ne 0 ]; then
        echo "$scenario: $failures check(s) failed"
        exit 1
    fi
    echo "$scenario: passed"
    exit 0
}

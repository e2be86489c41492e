// The next steps of a failure, one table keyed by id, shared by the plug-in and kxiscsi: the
// plug-in names a row in its call record (KxCallRecord::nextStep, with what fills its blanks in
// nextStepArgs) and gives its host-neutral words as the report's hint; kxiscsi shows its own words
// for the row, which name its commands and flags, and hands the Ansible modules theirs, which name
// the modules' options where kxiscsi's name its flags. Header-only, on the standard library alone.
//
//   const kxtk::NextStep* row = kxtk::findNextStep("portal-offers");
//   kxtk::fillBlanks(row->neutral, {"iqn.x, iqn.y"})   // "check the target name; the portal offers iqn.x, iqn.y"
//
// A blank is {1} to {9}: the first, ..., ninth of the arguments. An id once given keeps its meaning:
// a row's words may be bettered, a new meaning gets a new id.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace kxtk {

struct NextStep {
    const char* id;       // "iscsiadm-24", "detach-unmount"
    const char* neutral;  // for any host: no program's command or flag (the plug-in's hint)
    const char* kxiscsi;  // kxiscsi's words; null: the neutral ones
    const char* module;   // the Ansible modules' words; null: kxiscsi's
};

// iscsiadm's exit statuses are "iscsiadm-N" (open-iscsi's table of return codes), with the special
// cases after them; the rest are the plug-in's own failures, by what failed. A comment says what a
// row is for where its id does not, and what fills its blanks.
inline constexpr NextStep kNextSteps[] = {
    // 1 ISCSI_ERR
    {"iscsiadm-1", "iscsiadm's own messages in the operation's log lines say more",
     "run the command again with -v to see iscsiadm's own messages", nullptr},
    // 2 ISCSI_ERR_SESS_NOT_FOUND
    {"iscsiadm-2", "the target has no session through this portal; the volume status lists the sessions",
     "the target has no session through this portal; `kxiscsi status` lists the sessions", nullptr},
    // 3 ISCSI_ERR_NOMEM
    {"iscsiadm-3", "free memory on this host and try again", nullptr, nullptr},
    // 4 ISCSI_ERR_TRANS
    {"iscsiadm-4",
     "check the network path to the portal (address, port, routing, firewall) and that the target serves it", nullptr,
     nullptr},
    // 5 ISCSI_ERR_LOGIN
    {"iscsiadm-5",
     "check that the target exists at this portal and admits this initiator (its access list holds the name in /etc/iscsi/initiatorname.iscsi)",
     nullptr, nullptr},
    // 6 ISCSI_ERR_IDBM
    {"iscsiadm-6",
     "iscsiadm could not read, write or lock its node database: run it as root; where its lock timed out, another iscsiadm holds the lock lock.write (in /run/lock/iscsi, or /var/lock/iscsi before 2.1), or one that was killed left it behind: remove it only while no iscsiadm runs",
     nullptr, nullptr},
    // 7 ISCSI_ERR_INVAL
    {"iscsiadm-7",
     "check the portal and the target name; an older iscsiadm may not know an option that a newer one has", nullptr,
     nullptr},
    // 8 ISCSI_ERR_TRANS_TIMEOUT
    {"iscsiadm-8", "check the network path to the portal and that the portal's address and port are right", nullptr,
     nullptr},
    // 9 ISCSI_ERR_INTERNAL
    {"iscsiadm-9", "see iscsid's log (journalctl -u iscsid, or /var/log/messages)", nullptr, nullptr},
    // 10 ISCSI_ERR_LOGOUT
    {"iscsiadm-10", "the session may be in recovery; check the network path to the portal, then log off again", nullptr,
     nullptr},
    // 11 ISCSI_ERR_PDU_TIMEOUT
    {"iscsiadm-11", "the target did not answer in time; check the network path and the target's load", nullptr,
     nullptr},
    // 12 ISCSI_ERR_TRANS_NOT_FOUND
    {"iscsiadm-12", "load the transport's kernel module (modprobe iscsi_tcp) and try again", nullptr, nullptr},
    // 13 ISCSI_ERR_ACCESS
    {"iscsiadm-13", "run the command as root", nullptr, nullptr},
    // 14 ISCSI_ERR_TRANS_CAPS
    {"iscsiadm-14", "the interface's transport cannot do this; use the default tcp interface", nullptr, nullptr},
    // 15 ISCSI_ERR_SESS_EXISTS
    {"iscsiadm-15",
     "the target is logged on through this portal already; nothing to do (the volume status shows the session)",
     "the target is logged on through this portal already; nothing to do (`kxiscsi status` shows the session)",
     nullptr},
    // 16 ISCSI_ERR_INVALID_MGMT_REQ
    {"iscsiadm-16",
     "iscsiadm and the running iscsid come from different open-iscsi releases; restart iscsid from the installed package",
     nullptr, nullptr},
    // 17 ISCSI_ERR_ISNS_UNAVAILABLE
    {"iscsiadm-17", "this iscsiadm has no iSNS; use sendtargets discovery of the portal",
     "this iscsiadm has no iSNS; use sendtargets discovery (kxiscsi discover PORTAL)", nullptr},
    // 18 ISCSI_ERR_ISCSID_COMM_ERR
    {"iscsiadm-18",
     "iscsid did not answer its socket; restart it (systemctl restart iscsid, or service iscsid restart)", nullptr,
     nullptr},
    // 19 ISCSI_ERR_FATAL_LOGIN
    {"iscsiadm-19",
     "the target refused this initiator for good: check the target name and the target's access list for this initiator",
     nullptr, nullptr},
    // 20 ISCSI_ERR_ISCSID_NOTCONN
    {"iscsiadm-20", "start iscsid (systemctl start iscsid, or service iscsid start) and try again", nullptr, nullptr},
    // 21 ISCSI_ERR_NO_OBJS_FOUND
    {"iscsiadm-21",
     "no node record or session matches: discover the portal first, or check the target name and the portal",
     "no node record or session matches: discover the portal first (kxiscsi discover PORTAL), or check the target name and the portal",
     nullptr},
    // 22 ISCSI_ERR_SYSFS_LOOKUP
    {"iscsiadm-22",
     "the session went away while iscsiadm read it, or /sys is not mounted; the volume status shows what is there",
     "the session went away while iscsiadm read it, or /sys is not mounted; `kxiscsi status` shows what is there",
     nullptr},
    // 23 ISCSI_ERR_HOST_NOT_FOUND
    {"iscsiadm-23", "the session's iSCSI host is gone; check the interface (iface) configuration", nullptr, nullptr},
    // 24 ISCSI_ERR_LOGIN_AUTH_FAILED
    {"iscsiadm-24", "check the CHAP user name and password against the target's account for this initiator",
     "check the CHAP user name and password (--chap-user, --chap-password-file) against the target's account for this initiator",
     "check the CHAP user name and password (chap_user, chap_password) against the target's account for this initiator"},
    // 25 ISCSI_ERR_ISNS_QUERY
    {"iscsiadm-25", "check that the iSNS server answers and knows this initiator", nullptr, nullptr},
    // 26 ISCSI_ERR_ISNS_REG_FAILED
    {"iscsiadm-26", "check that the iSNS server answers", nullptr, nullptr},
    // 27 ISCSI_ERR_OP_NOT_SUPP
    {"iscsiadm-27", "this iscsiadm, or the interface's transport, does not offer the operation", nullptr, nullptr},
    // 28 ISCSI_ERR_BUSY
    {"iscsiadm-28", "something still uses the session or its devices; the volume status shows mounts and holders",
     "something still uses the session or its devices; `kxiscsi status` shows mounts and holders", nullptr},
    // 29 ISCSI_ERR_AGAIN
    {"iscsiadm-29", "try again in a moment", nullptr, nullptr},
    // 30 ISCSI_ERR_UNKNOWN_DISCOVERY_TYPE
    {"iscsiadm-30", "use sendtargets discovery", nullptr, nullptr},
    // 31 ISCSI_ERR_CHILD_TERMINATED
    {"iscsiadm-31",
     "a process that iscsiadm started died; try again (iscsiadm's own messages in the operation's log lines say more)",
     "a process that iscsiadm started died; try again, with -v to see its messages", nullptr},
    // 32 ISCSI_ERR_SESSION_NOT_CONNECTED
    {"iscsiadm-32", "the session is in recovery; check the network path to the portal", nullptr, nullptr},
    // 33 ISCSI_ERR_REQ_TIMEDOUT
    {"iscsiadm-33", "iscsid took too long to answer; check that it runs and is not stuck (restart it)", nullptr,
     nullptr},
    // 6 with the lock file {1} that iscsiadm timed out on
    {"iscsiadm-6-lock",
     "another iscsiadm holds the node database's lock {1}, or one that was killed left it behind; remove {1} only while no iscsiadm runs (pgrep -x iscsiadm shows none), then try again",
     nullptr, nullptr},
    // 6 with the discovery lock {1} that iscsiadm could not make
    {"iscsiadm-6-discovery-lock", "iscsiadm could not make its lock {1}; run it as root", nullptr, nullptr},
    // -1: iscsiadm could not be run
    {"iscsiadm-not-run", "check that /sbin/iscsiadm (package iscsi-initiator-utils) is installed and can be run",
     nullptr, nullptr},
    // 128 + N: the host's runner ended iscsiadm after {1} seconds, its command timeout
    {"iscsiadm-timeout",
     "iscsiadm did not end within the host's command timeout ({1} s): check that iscsid runs and answers and that the portal is reachable, or give the command more time; it may have left its node database lock (lock.write in /run/lock/iscsi, or /var/lock/iscsi on older releases) behind, which is safe to remove only while no iscsiadm runs",
     "iscsiadm did not end within command_timeout ({1} s): check that iscsid runs and answers (systemctl status iscsid) and that the portal is reachable, or raise command_timeout in the configuration; it may have left its node database lock (lock.write in /run/lock/iscsi, or /var/lock/iscsi on older releases) behind, which is safe to remove only while no iscsiadm runs",
     nullptr},
    // 128 + N: a signal ended iscsiadm
    {"iscsiadm-signal",
     "a timeout (command_timeout) or someone stopped it; it may have left its node database lock (lock.write in /run/lock/iscsi, or /var/lock/iscsi on older releases) behind, which is safe to remove only while no iscsiadm runs",
     nullptr, nullptr},
    // an exit status off open-iscsi's table
    {"iscsiadm-unknown", "iscsiadm's own messages in the operation's log lines say more",
     "run the command again with -v to see iscsiadm's own messages", nullptr},
    // 24 at discovery with discovery CHAP
    {"discovery-auth-failed",
     "check the discovery CHAP user name and password against the portal's discovery account for this initiator",
     "check the discovery CHAP user name and password (--discovery-chap-user, --discovery-chap-password-file) against the portal's discovery account for this initiator",
     "check the discovery CHAP user name and password (discovery_chap_user, discovery_chap_password) against the portal's discovery account for this initiator"},
    // 24 at discovery without discovery CHAP
    {"discovery-auth-needed",
     "the portal asks for CHAP at discovery: give the discovery CHAP user name and password of its discovery account",
     "check the discovery CHAP user name and password (--discovery-chap-user, --discovery-chap-password-file) against the portal's discovery account for this initiator",
     "check the discovery CHAP user name and password (discovery_chap_user, discovery_chap_password) against the portal's discovery account for this initiator"},
    // 19 at a logon with mutual CHAP
    {"mutual-chap-refused",
     "with mutual CHAP the initiator checks the target: check the target's user name and password for mutual CHAP against the account the target answers with (its outgoing account); the two passwords must differ",
     nullptr, nullptr},
    {"tool-missing-iscsiadm", "install open-iscsi's iscsiadm (package iscsi-initiator-utils)", nullptr, nullptr},
    {"tool-missing-dmsetup", "install dmsetup (package device-mapper)", nullptr, nullptr},
    {"tool-missing-multipath", "install multipath (package device-mapper-multipath)", nullptr, nullptr},
    // no tool's run is the reason
    {"operation-log", "the log lines of the operation say why",
     "the log lines of the operation say why (-v shows more)", nullptr},
    // the host lock could not be had
    {"host-lock", "the log line before this one says why", nullptr, nullptr},
    {"os-unsupported", "Red Hat family Linux 5 or later is needed", nullptr, nullptr},
    {"options-size", "set size to sizeof(KxVolumeOptions), as a KxVolumeOptions is made", nullptr, nullptr},
    {"options-unknown",
     "leave the reserved members at 0, and set size to what KxVolumeOptionsSize() answers where the host's header is newer than the plug-in",
     nullptr, nullptr},
    {"value-bounds", "no command was run; give the value named within these bounds", nullptr, nullptr},
    {"iface-unknown", "no command was run; name an iface record that exists (the iface list shows them)", nullptr,
     nullptr},
    // the portal offers no target
    {"portal-target-unknown", "check the portal and the target name", nullptr, nullptr},
    // {1}: the targets it offers
    {"portal-offers", "check the target name; the portal offers {1}", nullptr, nullptr},
    {"record-in-use", "a session still goes through the record: log it off first", nullptr, nullptr},
    {"delete-logged-on", "log the session off first, then delete the record", nullptr, nullptr},
    // {1}: the target
    {"attach-disks-late",
     "the sessions stay logged on: the target's status shows them, a detach takes them away; a longer wait may do",
     "the sessions stay logged on: `kxiscsi status {1}` shows them, `kxiscsi detach` takes them away; a longer --wait may do",
     "the sessions stay logged on: `kxiscsi status {1}` shows them, `kxiscsi detach` takes them away; a longer wait may do"},
    {"attach-no-disk", "its LUNs are no disks (a controller only); check the target's LUN mapping for this initiator",
     nullptr, nullptr},
    // {1}: where it is mounted
    {"detach-unmount", "unmount it first (umount {1}); detaching with force goes on regardless (and may lose data)",
     "unmount it first (umount {1}); --force goes on regardless (and may lose data)",
     "unmount it first (umount {1}); force goes on regardless (and may lose data)"},
    // {1}: the swap device
    {"detach-swapoff",
     "turn the swap area off first (swapoff {1}); detaching with force goes on regardless (and may lose data)",
     "turn the swap area off first (swapoff {1}); --force goes on regardless (and may lose data)",
     "turn the swap area off first (swapoff {1}); force goes on regardless (and may lose data)"},
    // {1}: the process, "pid 4711 (dd)"
    {"detach-end-holder",
     "end what holds it open first ({1}); detaching with force goes on regardless (and may lose data)",
     "end what holds it open first ({1}); --force goes on regardless (and may lose data)",
     "end what holds it open first ({1}); force goes on regardless (and may lose data)"},
    // {1}: the device held open (by a process, a loop device backed by it, a user of its open count)
    {"detach-end-opener",
     "end what holds it open first (fuser -v {1} shows the processes, losetup -j {1} a loop device backed by it); detaching with force goes on regardless (and may lose data)",
     "end what holds it open first (fuser -v {1} shows the processes, losetup -j {1} a loop device backed by it); --force goes on regardless (and may lose data)",
     "end what holds it open first (fuser -v {1} shows the processes, losetup -j {1} a loop device backed by it); force goes on regardless (and may lose data)"},
    {"detach-other-session",
     "detach the target through all its portals; detaching with force goes on regardless (and may lose data)",
     "detach the target through all its portals (--all-portals); --force goes on regardless (and may lose data)",
     "detach the target through all its portals (all_portals); force goes on regardless (and may lose data)"},
    {"detach-other-target",
     "take it apart first, or detach the other target with it; detaching with force goes on regardless (and may lose data)",
     "take it apart first, or detach the other target with it; --force goes on regardless (and may lose data)",
     "take it apart first, or detach the other target with it; force goes on regardless (and may lose data)"},
    // {1}: the iface named, of which the initiator has no record
    {"no-iface-record",
     "the initiator's iface records are the names there are; make the iface record first (iscsiadm -m iface -I {1} -o new, then bind it with -o update -n iface.net_ifacename -v DEVICE), or name one that exists",
     "`kxiscsi ifaces` lists the iface records there are; make it first (iscsiadm -m iface -I {1} -o new, then bind it with -o update -n iface.net_ifacename -v DEVICE), or name one of those with --iface",
     "`kxiscsi ifaces` on the host lists the iface records there are; make it first (iscsiadm -m iface -I {1} -o new, then bind it with -o update -n iface.net_ifacename -v DEVICE), or name one of those in ifaces"},
    // {1}: what uses a disk of the sessions, "/dev/mapper/mpatha is mounted on /mnt/vol"
    {"logout-in-use",
     "{1}: take that away first, or detach the target, which takes its disks away cleanly before it logs off; logging off with force goes on regardless (what uses the disks loses them, and a mount what it had not written)",
     "{1}: take that away first, or `kxiscsi detach PORTAL IQN`, which takes its disks away cleanly before it logs off; --force logs off regardless (what uses the disks loses them, and a mount what it had not written)",
     "{1}: take that away first, or detach the volume (state detached), which takes its disks away cleanly before it logs off"},
    {"detach-left", "the volume status shows what holds it", "`kxiscsi status` shows what holds it", nullptr},
    {"detach-map-held", "something still holds it: the volume status shows its holders and mounts",
     "something still holds it: `kxiscsi status` shows its holders and mounts", nullptr},
    {"rescan-recovery", "the sessions are in recovery: wait until they are logged in again, then rescan", nullptr,
     nullptr},
    {"rescan-late",
     "the sessions stay as they are; a longer wait may do, and a later rescan finds what has come by then",
     "the sessions stay as they are; a longer --wait may do, and a later rescan finds what has come by then",
     "the sessions stay as they are; a longer wait may do, and a later rescan finds what has come by then"},
    {"rescan-no-session", "log on to the target first (an attach does), then rescan it", nullptr, nullptr},
    // {1}: the portals of its sessions
    {"rescan-elsewhere", "its sessions go through {1}: rescan through one of those portals, or through every portal",
     nullptr, nullptr},
    {"resize-refused",
     "the map keeps its size; multipathd's log says why (it resizes a map only when every path shows the new size)",
     nullptr, nullptr},
    // multipathd answered ok, and the map kept its size all the same
    {"resize-unchanged",
     "multipathd's log says why the map kept its size; a later rescan asks it again, and a longer wait lets a "
     "map that grows late catch up",
     "multipathd's log says why the map kept its size; `kxiscsi rescan` asks it again, and a longer --wait lets "
     "a map that grows late catch up",
     "multipathd's log says why the map kept its size; a later rescan asks it again, and a longer wait lets a "
     "map that grows late catch up"},
    // a multipathd before 0.4.9, which has no resize command
    {"resize-no-command",
     "the map keeps its size: reload its table with the new length through device-mapper (dmsetup table, "
     "dmsetup reload, dmsetup resume), or update multipath-tools to 0.4.9 or later and rescan again",
     "the map keeps its size: reload its table with the new length through device-mapper (dmsetup table, "
     "dmsetup reload, dmsetup resume), or update multipath-tools to 0.4.9 or later and run `kxiscsi rescan` again",
     "the map keeps its size: reload its table with the new length through device-mapper (dmsetup table, "
     "dmsetup reload, dmsetup resume), or update multipath-tools to 0.4.9 or later and rescan again"},
    // a detach that would lose what a map without a path queues
    {"detach-queueing",
     "bring a path of the map back (its portal and target up), or detach with force, which turns the map's queueing off and loses what it queued",
     "bring a path of the map back (its portal and target up), or `kxiscsi detach --force`, which turns the map's queueing off and loses what it queued",
     "bring a path of the map back (its portal and target up), or force, which turns the map's queueing off and loses what it queued"},
    // The doctor's findings (KxExamineHost): what to do about each. The words are the same for
    // every host, for they name the host's own tools (systemctl, iscsiadm, multipath), not ours.
    // {1}: the commands that start it ("systemctl start iscsid.socket iscsid.service"), {2}: its log
    {"doctor-iscsid-start", "start iscsid ({1}); {2} says why it is not running", nullptr, nullptr},
    // {1}: the command that enables it ("systemctl enable --now iscsid.socket", "chkconfig iscsi on")
    {"doctor-enable", "{1}, so that it starts at every boot", nullptr, nullptr},
    // {1}: "systemctl unmask iscsid.service"
    {"doctor-unmask", "{1}: nothing can start a masked unit", nullptr, nullptr},
    {"doctor-initiator-name-make",
     "give the initiator a name: echo \"InitiatorName=$(iscsi-iname)\" > /etc/iscsi/initiatorname.iscsi, restart "
     "iscsid, and add the name to the access list of each target",
     nullptr, nullptr},
    // {1}: why the name is none
    {"doctor-initiator-name-fix",
     "write one iSCSI name ({1}) as InitiatorName= in /etc/iscsi/initiatorname.iscsi (iscsi-iname makes one), restart "
     "iscsid, and give the targets' access lists the same name",
     nullptr, nullptr},
    // {1}: the name iscsid takes
    {"doctor-initiator-name-one",
     "leave one InitiatorName line in /etc/iscsi/initiatorname.iscsi: iscsid takes the first ({1}) and ignores the rest",
     nullptr, nullptr},
    // {1}: the line number, {2}: the mount point
    {"doctor-fstab-netdev",
     "add _netdev,nofail to the options on line {1} of /etc/fstab ({2}), then systemctl daemon-reload", nullptr,
     nullptr},
    {"doctor-fstab-nofail",
     "add nofail to the options on line {1} of /etc/fstab ({2}), so that a boot without the target goes on", nullptr,
     nullptr},
    // {1}: the line number, {2}: the device that holds the file system
    {"doctor-fstab-name",
     "name the file system by its UUID on line {1} of /etc/fstab (blkid {2} gives it), not by a disk's kernel name",
     nullptr, nullptr},
    // {1}: the target
    {"doctor-startup",
     "set node.startup automatic on the target's records: iscsiadm -m node -T {1} -o update -n node.startup -v "
     "automatic",
     nullptr, nullptr},
    // {1}: "systemctl enable --now multipathd" or "chkconfig multipathd on; service multipathd start"
    {"doctor-multipathd", "start multipathd ({1}): it gathers the target's disks into one map", nullptr, nullptr},
    {"doctor-multipath-install",
     "install multipath-tools (device-mapper-multipath), write /etc/multipath.conf (Red Hat's mpathconf makes one with "
     "its enable option) and start "
     "multipathd",
     nullptr, nullptr},
    // {1}: what blacklists it ("wwid 36001405..."), {2}: a disk of the target
    {"doctor-multipath-blacklist",
     "take the disks off multipath's blacklist in /etc/multipath.conf or /etc/multipath/conf.d (it says: {1}), then "
     "multipathd reconfigure",
     nullptr, nullptr},
    // {1}: a disk of the target, {2}: the find_multipaths setting
    {"doctor-multipath-wwids",
     "add the disks' WWID to /etc/multipath/wwids (multipath -a {1}), then multipathd reconfigure: find_multipaths "
     "{2} maps only the WWIDs listed there",
     nullptr, nullptr},
    // {1}: a disk of the target
    {"doctor-multipath-why", "multipath -v3 {1} says why multipath leaves the disk out", nullptr, nullptr},
    {"doctor-timeout-map",
     "set fast_io_fail_tmo 5 in the defaults section of /etc/multipath.conf and run multipathd reconfigure: "
     "multipathd writes it into the recovery_tmo of each path's session",
     nullptr, nullptr},
    // {1}: the target
    {"doctor-timeout-single",
     "set node.session.timeo.replacement_timeout 120 on the target's records (iscsiadm -m node -T {1} -o update -n "
     "node.session.timeo.replacement_timeout -v 120); the next logon takes it",
     "kxiscsi attach PORTAL {1} --replacement-timeout 120 sets it on the target's records and its live sessions",
     "set node.session.timeo.replacement_timeout 120 on the target's records (iscsiadm -m node -T {1} -o update -n "
     "node.session.timeo.replacement_timeout -v 120); the next logon takes it"},
    // {1}: the target the host runs from
    {"doctor-timeout-root",
     "set node.session.timeo.replacement_timeout 86400 on the target's records (iscsiadm -m node -T {1} -o update -n "
     "node.session.timeo.replacement_timeout -v 86400), open-iscsi's advice for iSCSI root; the next logon takes it",
     "kxiscsi attach PORTAL {1} --replacement-timeout 86400 sets it on the target's records and its live sessions "
     "(open-iscsi's advice for iSCSI root)",
     "set node.session.timeo.replacement_timeout 86400 on the target's records (iscsiadm -m node -T {1} -o update -n "
     "node.session.timeo.replacement_timeout -v 86400), open-iscsi's advice for iSCSI root; the next logon takes it"},
    // a logoff, detach or deletion of what the host runs from (its root file system, /boot, /usr,
    // or the firmware's boot target)
    {"boot-volume",
     "the host runs from this volume: taking it or its node record away stops the host or its next boot, and "
     "force does not go past this; only the option for a boot volume (bootVolume) does, for a host that no "
     "longer needs it",
     "the host runs from this volume: taking it or its node record away stops the host or its next boot, and "
     "--force does not go past this; where the host no longer needs it, add --boot-volume (a file system still "
     "mounted on it needs --force as well)",
     "the host runs from this volume: the module takes no boot volume away; where the host no longer needs it, "
     "run kxiscsi with --boot-volume on the host"},
    // {1}: the target, which has no session on this host
    {"target-not-logged-on", "log on to the target first (its disks come with its sessions)",
     "log on to it first: `kxiscsi login PORTAL {1}`, or `kxiscsi attach PORTAL {1}`, which also waits for its disks",
     nullptr},
};

// The row `id` names; null for none.
inline const NextStep* findNextStep(std::string_view id) {
    for (const NextStep& row : kNextSteps)
        if (id == row.id) return &row;
    return nullptr;
}

// kxiscsi's words of a row, and the modules' (each column falls back on the one before it).
inline const char* kxiscsiWords(const NextStep& row) {
    return row.kxiscsi != nullptr ? row.kxiscsi : row.neutral;
}
inline const char* moduleWords(const NextStep& row) {
    return row.module != nullptr ? row.module : kxiscsiWords(row);
}

// `words` with each blank {N} replaced by args[N - 1]; a blank without its argument is left out.
inline std::string fillBlanks(std::string_view words, const std::vector<std::string>& args) {
    std::string text;
    for (std::size_t at = 0; at < words.size(); ++at) {
        if (words[at] == '{' && at + 2 < words.size() && words[at + 1] >= '1' && words[at + 1] <= '9' &&
            words[at + 2] == '}') {
            const std::size_t index = static_cast<std::size_t>(words[at + 1] - '1');
            if (index < args.size()) text += args[index];
            at += 2;
            continue;
        }
        text += words[at];
    }
    return text;
}

}  // namespace kxtk

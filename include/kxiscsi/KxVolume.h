// A volume's whole life on top of the KxISCSI operations: attach a target until its disks (and
// its multipath map) are there, detach it without leaving anything of it behind, the state of
// every session, and iscsiadm's exit codes explained.
//
//   KxISCSI* iscsi = GetInstance();
//   KxAttachOptions options;                              // no CHAP, one portal, 30 s
//   KxAttachResult attached = KxAttachVolume(*iscsi, "192.0.2.10", "iqn.2026-12.com.example:vol1", options);
//   if (attached.ok) mountSomething(attached.devices.front());   // "/dev/mapper/mpatha" or "/dev/sdb"
//   ...
//   KxDetachResult detached = KxDetachVolume(*iscsi, "192.0.2.10", "iqn.2026-12.com.example:vol1", {});
//   if (!detached.ok) report(detached.error.message, detached.error.hint);
//
// The functions do the node work through the object's operations (discovery aside, see
// KxAttachVolume), so the operations' checks, quoting and log lines hold for them too, and run
// tools of their own only for what no operation does. They read the kernel's state through the
// host's storage tree (kxplatform/KxStorageTree.h) and never from a report alone. Each call
// runs on the caller's thread and returns when it is done or its bound has passed; nothing is
// kept between calls. They log without a logging value, under their own names as tags.
//
// Their names carry the symbol version KXISCSI_1.1 (those further down, KXISCSI_1.2 and KXISCSI_1.3). A host that dlopens
// the plug-in finds them with dlsym under the names of the KXVOLUME_*_SYMBOL macros below and calls them through the
// matching *Fn pointer types.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "KxISCSI.h"
#include "KxISCSIExport.h"

// What an exit status of iscsiadm means, from open-iscsi's table of return codes.
struct KxIscsiadmError {
    int code = 0;         // the exit status
    std::string name;     // open-iscsi's name for it ("ISCSI_ERR_LOGIN_AUTH_FAILED"); empty off the table
    std::string meaning;  // "iSCSI login failed due to authorization failure"
    std::string hint;     // the next step, for any host: no program's command or flag ("check the
                          // CHAP user name and password against the target's account ...")
};

// Why a call failed. `code` is 0 unless a tool's exit status is the reason; then name, meaning
// and hint explain it (KxExplainIscsiadmExit for iscsiadm). `hint` may be set without a code.
struct KxVolumeError {
    std::string message;  // what failed, naming the device, session or step
    int code = 0;
    std::string name;
    std::string meaning;
    std::string hint;
};

// One disk (a SCSI device with a block device) of a session.
struct KxVolumeDisk {
    std::string device;  // "/dev/sdb"
    std::string lun;     // its SCSI address H:C:T:L, "3:0:0:1"
    std::uint64_t sizeBytes = 0;
    std::string state;                // the SCSI device's state, "running"
    std::vector<std::string> heldBy;  // its partitions and what else is built on it
    std::vector<std::string> mounts;  // where the disk itself is mounted
    bool swap = false;                // the disk itself is an active swap area
};

// One iSCSI session, as the kernel shows it.
struct KxVolumeSession {
    int sid = 0;
    std::string target;     // the target's IQN
    std::string portal;     // "192.0.2.10:3260", "[2001:db8::10]:3260" (as iscsiadm -p takes it)
    std::string transport;  // "tcp"
    std::string state;      // "LOGGED_IN", "FAILED", "FREE"
    std::vector<KxVolumeDisk> disks;
};

// A device stacked on the sessions' disks: a partition, a multipath map, a partition map over a
// map (kpartx), an LVM volume, any other device-mapper device.
struct KxVolumeStacked {
    std::string device;               // "/dev/dm-0", "/dev/sdb1"
    std::string kind;                 // "partition", "multipath", "partition-map", "lvm", "dm"
    std::string name;                 // the device-mapper name ("mpatha"); empty for a partition
    std::string path;                 // "/dev/mapper/mpatha" when that node exists, else `device`
    std::vector<std::string> on;      // the devices it is built on
    std::vector<std::string> heldBy;  // what is built on it
    std::vector<std::string> mounts;  // where it is mounted
    bool swap = false;                // an active swap area
};

// One node record of the initiator.
struct KxNodeRecord {
    std::string target;
    std::string portal;  // "192.0.2.10:3260"
    int tpgt = -1;
    std::string startup;  // node.startup: "manual", "automatic", "onboot"
};

// A device of the target that is in use, and what uses it.
struct KxVolumeUse {
    std::string device;  // "/dev/sdb1"
    std::string use;     // "mounted", "swap", "open", "other-target", "other-session"
    // "/mnt/vol"; "pid 4711 (dd)"; "its O_EXCL open fails: Device or resource busy";
    // "its open count is 2, 1 of them the maps on it"; "/dev/sdd of iqn.x"
    std::string by;
    int pid = 0;          // "open" by a process: its pid; else 0
    std::string command;  // and its command name ("dd")
};

struct KxAttachOptions {
    // CHAP, when both are set: the node record gets CHAP with this user and password before the
    // logon (through LogOnToiSCSITargetUsingCHAP). The password is only read, never copied.
    const char* chapUser = nullptr;
    const char* chapPassword = nullptr;
    // Log on through every portal that the node records list for the target, not only `portal`.
    bool allPortals = false;
    // How long to wait for the disks and the map after the logon, in seconds (0: look once).
    int waitSeconds = 30;
};

struct KxAttachResult {
    bool ok = false;
    KxVolumeError error;
    std::vector<std::string> notes;         // what was found or done on the way
    std::vector<KxVolumeSession> sessions;  // the target's sessions, with their disks
    std::vector<KxVolumeStacked> maps;      // the multipath maps over the disks
    std::vector<std::string> devices;       // what a host uses: each map, and each disk no map holds
};

// Attaches target `iqn` through `portal` ("ADDRESS" or "ADDRESS:PORT"):
// 1. Discovery when no node record of the target exists, with iscsiadm's `-o new`, so that the
//    records that do exist keep their CHAP and node.startup settings (the operation
//    RefreshiSCSITargetPortal rewrites them, and is not used here).
// 2. Logon through `portal` (allPortals: through every portal of the target's records) where the
//    target has no session yet: LogOnToiSCSITarget, or LogOnToiSCSITargetUsingCHAP.
// 3. A wait, bounded by waitSeconds, on the kernel's device events, until every disk-type LUN
//    of the target's sessions has a block device with its /dev node, and, where multipathd runs
//    and takes the disks as paths, until their map is there. A session whose LUNs are late is
//    rescanned (its host's scan file); a LUN that is no disk (a controller at LUN 0) is not waited for.
//    An attach through several portals (or ifaces) that ends with a disk no map holds, but which
//    multipathd keeps as a path of its own (find_multipaths: a lone path whose WWID it has never
//    mapped, as when the other portals' logons failed), adds the disk's WWID to multipath's wwids
//    file (multipath -a) and has multipathd take the path (multipathd add path), then waits for
//    its map as for any other: the host uses a map from the start, and the paths that come back
//    later join it. A multipath without -a (multipath-tools before 0.6.0) is said in a note, and
//    the disk is used as it is. A map that does not come fails the attach, and the WWID it added
//    goes out of the file again (multipath -w); a detach leaves the file alone, as multipath's own
//    flush of a map does.
// Already attached: the same answer, with a note. Fails when a step fails (with iscsiadm's
// exit status explained), when the target presents no disk, or when the bound passes first
// (the sessions then stay; the message says what was still missing).
KXISCSI_API KxAttachResult KxAttachVolume(KxISCSI& iscsi, const char* portal, const char* iqn,
                                          const KxAttachOptions& options);

struct KxDetachOptions {
    bool allPortals = false;     // every session of the target, not only those through `portal`
    bool deleteRecords = false;  // then delete the target's node records
    bool force = false;          // do not refuse; go on past a step that fails
    int waitSeconds = 30;        // how long to wait for the devices to go
};

struct KxDetachResult {
    bool ok = false;
    KxVolumeError error;
    std::vector<std::string> notes;
    std::vector<KxVolumeUse> uses;  // why it was refused (or, with force, what was in use)
    // In order: "/dev/mapper/mpatha1", "/dev/mapper/mpatha" (else "/dev/dm-N"), "/dev/sdb",
    // "session 3", "node record 192.0.2.10:3260".
    std::vector<std::string> removed;
    std::vector<std::string> left;  // what is still there afterwards (empty on success)
};

// Detaches target `iqn` from `portal`: finds the disks of its sessions and everything stacked on
// them; refuses, naming the device and what holds it, when one of them is mounted, an active swap
// area, open (by a process other than multipathd, udev's workers and what they run, and the caller, with or without
// O_EXCL; a map whose open count exceeds the maps stacked on it; a top whose O_EXCL open fails)
// or also stacked on disks outside these sessions, unless force; otherwise removes the stack top-down (partition maps and volumes with dmsetup, the
// multipath map with multipath -f where multipathd runs, else dmsetup), writes the disks'
// buffers back, deletes the SCSI devices, waits until they are gone, logs off each session
// (LogOffFromiSCSITarget) and, with deleteRecords, deletes the node records
// (DeleteiSCSIIQNFromiSCSIAdmDb; the object must then be the plug-in's own KxISCSILinuxRedhat).
// Afterwards nothing of it is left: no session, no iSCSI host of one, no disk, no map over them,
// no /dev node of any; what is left is listed and fails the call. Not attached: success, with a
// note saying so.
KXISCSI_API KxDetachResult KxDetachVolume(KxISCSI& iscsi, const char* portal, const char* iqn,
                                          const KxDetachOptions& options);

struct KxVolumeStatus {
    bool ok = false;
    KxVolumeError error;
    std::vector<KxVolumeSession> sessions;  // by SID
    std::vector<KxVolumeStacked> stacked;   // everything stacked on the sessions' disks, bottom up
    std::vector<KxNodeRecord> records;      // the node records, with node.startup
};

// Every session (only those of `iqn` when it is neither null nor empty), its disks, what is
// stacked on them and what uses them, and the node records (iscsiadm -m node). Changes nothing.
KXISCSI_API KxVolumeStatus KxGetVolumeStatus(const char* iqn);

struct KxDevicePortals {
    bool ok = false;
    KxVolumeError error;
    std::vector<std::string> portals;  // "192.0.2.10:3260", one per portal, in SID order
};

// The portals of the sessions that `device` ("/dev/sdb", "/dev/sdb1", "/dev/dm-0",
// "/dev/mapper/NAME") reaches its target through: the session of each disk at the bottom of its
// stack, from sysfs. Fails when no disk of it belongs to an iSCSI session.
KXISCSI_API KxDevicePortals KxGetDevicePortals(const char* device);

// iscsiadm's exit status `code` explained; `errorText` (what iscsiadm wrote, may be null)
// sharpens the hint where the code alone cannot (6: "Timeout on acquiring lock on DB" names the
// lock file). A code off open-iscsi's table (a signal's 128 + N, -1 for "could not run") gets an
// empty name and a meaning of its own.
KXISCSI_API KxIscsiadmError KxExplainIscsiadmExit(int code, const char* errorText);

// For hosts that dlopen the plug-in (Itanium C++ ABI names; GCC and Clang on Linux).
using KxAttachVolumeFn = KxAttachResult (*)(KxISCSI&, const char*, const char*, const KxAttachOptions&);
using KxDetachVolumeFn = KxDetachResult (*)(KxISCSI&, const char*, const char*, const KxDetachOptions&);
using KxGetVolumeStatusFn = KxVolumeStatus (*)(const char*);
using KxGetDevicePortalsFn = KxDevicePortals (*)(const char*);
using KxExplainIscsiadmExitFn = KxIscsiadmError (*)(int, const char*);
#define KXVOLUME_ATTACH_SYMBOL "_Z14KxAttachVolumeR7KxISCSIPKcS2_RK15KxAttachOptions"
#define KXVOLUME_DETACH_SYMBOL "_Z14KxDetachVolumeR7KxISCSIPKcS2_RK15KxDetachOptions"
#define KXVOLUME_STATUS_SYMBOL "_Z17KxGetVolumeStatusPKc"
#define KXVOLUME_PORTALS_SYMBOL "_Z18KxGetDevicePortalsPKc"
#define KXVOLUME_EXPLAIN_SYMBOL "_Z21KxExplainIscsiadmExitiPKc"

// ---------------------------------------------------------------------------------------------
// Added in KXISCSI_1.2: the node work of every command (discovery, logon, logoff, deletion) with
// iface records, discovery CHAP and mutual CHAP, node.startup, a rescan, the iface records, and
// for every change what it changed, or with `check` what it would change and nothing else.
//
// These functions run iscsiadm themselves, under the same host lock, quoting, secret rules and
// explained errors as the operations. Every one of them takes a KxVolumeOptions: plain data whose
// first member, `size`, says how much of it the caller's header knew. A later release appends
// members only; the plug-in reads those beyond `size` as their defaults, so a host built against
// this header keeps working with it. Results are returned by value and keep their layout for as
// long as their function's name stands; a release that widens one adds a function.
//
// A secret (chapPassword, chapPasswordIn, discoveryChapPassword) is only read, never copied,
// never logged, never put into a result or an error: it reaches iscsiadm's command line only, as
// the one argument that sets it, and every error text is masked before it is logged or returned.

// What attach and detach do to node.startup of the records they logged on or off through.
enum KxStartupChoice : int {
    KxStartupDefault = 0,    // attach: automatic, detach: manual
    KxStartupAutomatic = 1,  // "automatic": the boot's login brings the volume back
    KxStartupManual = 2,     // "manual": only an explicit logon does
    KxStartupKeep = 3,       // leave node.startup as it is
};

struct KxCallRecord;

// The layout is fixed: a member, once there, never moves. Where the ABI leaves a hole between two
// members it is named as a reserved member, set to zero by its initializer; a plug-in refuses a call
// whose reserved members are not zero, and one whose `size` is larger than its own release's
// KxVolumeOptions with a byte past that set (a member of a later release it does not know, which it
// would otherwise drop without a word). A later release adds members only at the end.
struct KxVolumeOptions {
    std::uint32_t size = sizeof(KxVolumeOptions);  // leave as it is
#if __SIZEOF_POINTER__ == 8
    std::uint32_t reserved0 = 0;  // the hole before the pointers: must stay 0
#endif
    // CHAP for the logon (login, attach): both or neither; set on the node record before the
    // logon. Mutual CHAP (the initiator checks the target too): the target's own account,
    // node.session.auth.username_in and password_in, both or neither, and only with CHAP.
    const char* chapUser = nullptr;
    const char* chapPassword = nullptr;
    const char* chapUserIn = nullptr;
    const char* chapPasswordIn = nullptr;
    // CHAP for discovery (discover, attach's discovery): both or neither; set on the discovery
    // record (discovery.sendtargets.auth.*) before it is discovered.
    const char* discoveryChapUser = nullptr;
    const char* discoveryChapPassword = nullptr;
    // The iface records to go through (iscsiadm -I NAME), a list ended by a null pointer; null
    // or an empty list: iscsiadm's own choice (the "default" iface for new records, every record
    // of the target for a logon or logoff). With several ifaces, attach logs on through each pair
    // of iface and portal.
    const char* const* ifaces = nullptr;
    bool allPortals = false;                     // attach, detach, logoff: every portal of the target
    bool deleteRecords = false;                  // detach: then delete the target's node records
    bool force = false;                          // detach: do not refuse; go on past a step that fails
    std::uint8_t reserved1 = 0;                  // must stay 0
    int waitSeconds = 30;                        // attach, detach, rescan: the wait's bound (as for KxAttachVolume)
    KxStartupChoice startup = KxStartupDefault;  // attach, detach
    // Run only tools that change nothing; the result says what a real run would have changed
    // (`changed`) and how (`actions`). Discovery then asks the portal without writing a record.
    bool check = false;
    std::uint8_t reserved2[3] = {0, 0, 0};  // must stay 0
    // ---- KXISCSI_1.3 ----
    // Where the call also writes what it did as values (KxCallRecord); null: nowhere. A plug-in
    // older than 1.3 refuses a call that sets it (its size does not reach this far).
    KxCallRecord* record = nullptr;
    // discover: delete the records of the portal (through the ifaces discovered) that it no longer
    // offers; without it they are kept and listed as stale (KxCallRecord::stale).
    bool prune = false;
    // logoff, detach, deletion: go on although the sessions carry the running system (the root
    // file system, /boot or /usr is mounted on their disks or on what is built on them) or are the
    // firmware's boot target (iBFT), which they refuse otherwise, force or not.
    bool bootVolume = false;
    std::uint8_t reserved3[2] = {0, 0};  // must stay 0
    // attach: how many of the paths it logs on through must come up (0: one). With fewer the
    // attach logs off what it logged on and takes back the records it made; with at least these
    // it goes on with the paths it has, saying which portals failed and why.
    int minPaths = 0;
    // attach: how long a session in recovery holds its I/O before failing it, in seconds, 1 to
    // 604800 (0: as it is). Set as node.session.timeo.replacement_timeout on the records it logs on
    // through (with node.startup, in one update), which the next logon takes; a session that is
    // there and is no path of a multipath map also gets it as its recovery_tmo in sysfs, where the
    // kernel takes it (a note says where it does not). A path of a map keeps what multipathd sets
    // from its fast_io_fail_tmo. A plug-in whose KxVolumeOptionsSize() is 96 does not know it.
    int replacementTimeout = 0;
#if __SIZEOF_POINTER__ == 8
    std::uint32_t reserved4 = 0;  // the hole after it, to the struct's alignment: must stay 0
#endif
};
#if __SIZEOF_POINTER__ == 8
static_assert(offsetof(KxVolumeOptions, chapUser) == 8 && offsetof(KxVolumeOptions, allPortals) == 64 &&
                  offsetof(KxVolumeOptions, waitSeconds) == 68 && offsetof(KxVolumeOptions, check) == 76 &&
                  offsetof(KxVolumeOptions, record) == 80 && offsetof(KxVolumeOptions, prune) == 88 &&
                  offsetof(KxVolumeOptions, bootVolume) == 89 && offsetof(KxVolumeOptions, minPaths) == 92 &&
                  offsetof(KxVolumeOptions, replacementTimeout) == 96 && sizeof(KxVolumeOptions) == 104,
              "the members of KxVolumeOptions never move");
#endif

// One step of a call that changes the initiator's state, made or (with check) to be made, as a
// line: "discover 192.0.2.10:3260", "log on to iqn.x through 192.0.2.10:3260 (iface default)",
// "set node.startup automatic on iqn.x at 192.0.2.10:3260", "log off session 3",
// "delete node record iqn.x at 192.0.2.10:3260", "resize map mpatha".

// What login, logout and the deletion of node records answer.
struct KxChangeReport {
    bool ok = false;
    KxVolumeError error;
    std::vector<std::string> notes;
    bool changed = false;              // the call changed the initiator's state (check: would have)
    std::vector<std::string> actions;  // each change, in order (check: each it would make)
};

// A node record with its iface, as discovery found it.
struct KxFoundRecord {
    KxNodeRecord record;
    std::string iface;   // "default", or the iface record's name
    bool added = false;  // this discovery made it (check: would make it)
};

struct KxDiscoverReport {
    bool ok = false;
    KxVolumeError error;
    std::vector<std::string> notes;
    bool changed = false;
    std::vector<std::string> actions;
    std::vector<KxFoundRecord> records;  // every record the portal offers, existing and new
};

struct KxAttachReport {
    bool ok = false;
    KxVolumeError error;
    std::vector<std::string> notes;
    bool changed = false;
    std::vector<std::string> actions;
    std::vector<KxVolumeSession> sessions;  // as KxAttachResult; with check, those there now
    std::vector<KxVolumeStacked> maps;
    std::vector<std::string> devices;
    std::vector<KxNodeRecord> records;  // the records logged on through, node.startup as it now is
};

struct KxDetachReport {
    bool ok = false;
    KxVolumeError error;
    std::vector<std::string> notes;
    bool changed = false;
    std::vector<std::string> actions;
    std::vector<KxVolumeUse> uses;  // as KxDetachResult
    std::vector<std::string> removed;
    std::vector<std::string> left;
};

// A device of the target before and after a rescan.
struct KxRescanDevice {
    std::string device;            // "/dev/sdb", "/dev/mapper/mpatha"
    std::string kind;              // "disk" or "multipath"
    std::string lun;               // a disk's H:C:T:L; empty for a map
    std::uint64_t sizeBefore = 0;  // 0: the device was not there before the rescan
    std::uint64_t sizeAfter = 0;   // 0: it is not there after it
};

struct KxRescanReport {
    bool ok = false;
    KxVolumeError error;
    std::vector<std::string> notes;
    // A size changed, or a LUN came. With check it means only that a rescan would run (true
    // whenever a session would be rescanned): a check cannot know the sizes a rescan brings.
    bool changed = false;
    std::vector<std::string> actions;
    std::vector<KxRescanDevice> devices;  // disks in session and LUN order, then the maps
};

// An iface record of the initiator (iscsiadm -m iface).
struct KxIface {
    std::string name;           // "default", "iser", "eth1-a"
    std::string transport;      // iface.transport_name: "tcp"
    std::string hwAddress;      // iface.hwaddress, empty when unset
    std::string ipAddress;      // iface.ipaddress, empty when unset
    std::string netIfaceName;   // iface.net_ifacename: the network device it binds to, empty when unset
    std::string initiatorName;  // iface.initiatorname, empty when unset
};

struct KxIfaceList {
    bool ok = false;
    KxVolumeError error;
    std::vector<KxIface> ifaces;
};

// Discovers `portal` (sendtargets): through each of options.ifaces, with discovery CHAP when it
// is given (set on the discovery record first, which then keeps it). Only new records are
// written (-o new): those that exist keep every setting (CHAP, node.startup, timeouts). Records of
// the portal, through the ifaces discovered, whose target it no longer offers are kept and listed
// in the call record's `stale`; with options.prune deleted, except one a session goes through.
// With check, the portal is asked without writing a record (-o nonpersistent). `changed` when a
// record was added or deleted, or the discovery record made or given CHAP.
KXISCSI_API KxDiscoverReport KxDiscoverTargets(const char* portal, const KxVolumeOptions& options);

// Logs on to `iqn` through `portal` (through each of options.ifaces), with CHAP and mutual CHAP
// when they are given. A session that is there already is no change, with a note.
KXISCSI_API KxChangeReport KxLogOnTarget(const char* portal, const char* iqn, const KxVolumeOptions& options);

// Logs off the sessions of `iqn` through `portal` (allPortals: every session of the target;
// ifaces: only those through them). None there: success, a note, not changed. Refused, before
// anything changes, while a disk of those sessions or what is built on it is in use (mounted, a
// swap area, open, a loop device backed by it, also built on other disks), as KxDetachVolume
// refuses; options.force logs off regardless, with a note for each use. Sessions the host runs
// from (see KxVolumeOptions::bootVolume) are refused, force or not, unless options.bootVolume.
KXISCSI_API KxChangeReport KxLogOffTarget(const char* portal, const char* iqn, const KxVolumeOptions& options);

// Deletes the node records of `iqn` at `portal` (ifaces: only theirs). None there: success, a
// note, not changed. Refused while a session goes through one, and for the firmware's boot
// target's record unless options.bootVolume.
KXISCSI_API KxChangeReport KxDeleteNodeRecords(const char* portal, const char* iqn, const KxVolumeOptions& options);

// KxAttachVolume with every option above; node.startup of the records it logged on through is
// set as options.startup says (default automatic). Attached already: not changed. Its node work
// runs iscsiadm itself (ifaces, mutual CHAP and check are beyond the operations), so `iscsi` is
// not used: it is taken so that a host calls both versions alike, with the object it has.
KXISCSI_API KxAttachReport KxAttachVolumeEx(KxISCSI& iscsi, const char* portal, const char* iqn,
                                            const KxVolumeOptions& options);

// KxDetachVolume with every option above; node.startup of the records it logged off through is
// set as options.startup says (default manual) unless they are deleted. Not attached: not changed.
// Sessions the host runs from are refused, force or not, unless options.bootVolume (KxDetachVolume,
// which has no such option, refuses them always).
// As for KxAttachVolumeEx, `iscsi` is not used.
KXISCSI_API KxDetachReport KxDetachVolumeEx(KxISCSI& iscsi, const char* portal, const char* iqn,
                                            const KxVolumeOptions& options);

// Rescans the sessions of `iqn` through `portal` (allPortals: all of them): each disk's size and
// the hosts for new LUNs (iscsiadm -m session -r SID --rescan), waits for new disks and their
// maps as attach does, then resizes each multipath map once all its paths show the new size
// (multipathd resize map NAME; where multipathd does not run, a note says the map keeps its
// size), and reads the map's size again until it shows theirs. File systems are not grown. Fails
// when the target has no session through `portal`, when a new LUN's disk or map is still missing
// once the wait is over (as attach's wait says), when multipathd refuses a resize or has no such
// command (multipath-tools before 0.4.9), and when a resized map still has its old size once the
// wait is over. With check, `changed` says that a rescan would run, not that a size would change.
KXISCSI_API KxRescanReport KxRescanVolume(const char* portal, const char* iqn, const KxVolumeOptions& options);

// The initiator's iface records (iscsiadm -m iface), "default" among them. Changes nothing.
KXISCSI_API KxIfaceList KxListIfaces();

using KxDiscoverTargetsFn = KxDiscoverReport (*)(const char*, const KxVolumeOptions&);
using KxLogOnTargetFn = KxChangeReport (*)(const char*, const char*, const KxVolumeOptions&);
using KxLogOffTargetFn = KxChangeReport (*)(const char*, const char*, const KxVolumeOptions&);
using KxDeleteNodeRecordsFn = KxChangeReport (*)(const char*, const char*, const KxVolumeOptions&);
using KxAttachVolumeExFn = KxAttachReport (*)(KxISCSI&, const char*, const char*, const KxVolumeOptions&);
using KxDetachVolumeExFn = KxDetachReport (*)(KxISCSI&, const char*, const char*, const KxVolumeOptions&);
using KxRescanVolumeFn = KxRescanReport (*)(const char*, const char*, const KxVolumeOptions&);
using KxListIfacesFn = KxIfaceList (*)();
#define KXVOLUME_DISCOVER_SYMBOL "_Z17KxDiscoverTargetsPKcRK15KxVolumeOptions"
#define KXVOLUME_LOGON_SYMBOL "_Z13KxLogOnTargetPKcS0_RK15KxVolumeOptions"
#define KXVOLUME_LOGOFF_SYMBOL "_Z14KxLogOffTargetPKcS0_RK15KxVolumeOptions"
#define KXVOLUME_DELETE_SYMBOL "_Z19KxDeleteNodeRecordsPKcS0_RK15KxVolumeOptions"
#define KXVOLUME_ATTACH_EX_SYMBOL "_Z16KxAttachVolumeExR7KxISCSIPKcS2_RK15KxVolumeOptions"
#define KXVOLUME_DETACH_EX_SYMBOL "_Z16KxDetachVolumeExR7KxISCSIPKcS2_RK15KxVolumeOptions"
#define KXVOLUME_RESCAN_SYMBOL "_Z14KxRescanVolumePKcS0_RK15KxVolumeOptions"
#define KXVOLUME_IFACES_SYMBOL "_Z12KxListIfacesv"

// ---------------------------------------------------------------------------------------------
// Added in KXISCSI_1.3: what a call did, as values, for a host that words its own messages or acts
// on what changed. A host that sets KxVolumeOptions::record gets, beside the report, every change
// as a record (kind, target, portal, iface, value) with its text, the failed tool run that is a
// failure's reason with what the tool wrote (masked), and the failure's next step as the id of a
// row of the plug-in's table of next steps, whose host-neutral words are the report's `hint`.

// What a step of a call changes.
enum KxActionKind : int {
    KxActionDiscover = 1,         // sendtargets discovery of `portal` (through `iface`)
    KxActionDiscoveryRecord = 2,  // the discovery record of `portal` made (iscsiadm -m discoverydb -o new)
    KxActionDiscoveryChap = 3,    // discovery CHAP set on the discovery record of `portal`
    KxActionChap = 4,             // CHAP set on the node record (target, portal, iface)
    KxActionMutualChap = 5,       // mutual CHAP set on it
    KxActionStartup = 6,          // node.startup set to `value` on it
    KxActionLogOn = 7,            // a logon through it
    KxActionLogOff = 8,           // a logoff of its sessions
    KxActionDeleteRecord = 9,     // the node record deleted
    KxActionRemoveDevice = 10,    // `value`, a device stacked on the target's disks, taken away
    KxActionDeleteDisk = 11,      // `value`, a disk of the target ("/dev/sdb"), deleted
    KxActionRescan = 12,          // session `value` rescanned (sizes and new LUNs)
    KxActionResizeMap = 13,       // multipath map `value` resized
    // node.session.timeo.replacement_timeout set to `value` (seconds) on the node record
    KxActionReplacementTimeout = 14,
    // the recovery_tmo of a session (target, portal, iface) set to `value` seconds in sysfs
    KxActionRecoveryTimeout = 15,
    // WWID `value` added to multipath's wwids file (multipath -a), so that multipathd maps a path
    // of a multipath volume that is alone so far (find_multipaths). A lasting change of the host:
    // a failed attach takes it back; a detach leaves it, as multipath's own flush of a map does.
    KxActionAddWwid = 16,
};

// How far a step got.
enum KxActionState : int {
    KxActionDone = 0,     // made
    KxActionPlanned = 1,  // with check: a real run would make it
    KxActionFailed = 2,   // its tool failed; `left` says what the step had changed by then
    KxActionStopped =
        3,  // its tool was stopped while it ran (the host stopping, a timeout): it may or may not have been made
    KxActionNotRun = 4,  // refused before its tool started (the host stopping)
    // Made, then taken back by the same call: a failed attach deletes the records it made, an
    // attach those it made of targets it was not asked for.
    KxActionTakenBack = 5,
};

struct KxAction {
    KxActionKind kind = KxActionDiscover;
    KxActionState state = KxActionDone;
    std::string target;  // the target's IQN; empty where the step is on a portal alone
    std::string portal;  // "192.0.2.10:3260", "[2001:db8::10]:3260"; empty where the step is on a device
    std::string iface;   // the iface record; empty where iscsiadm chose
    std::string value;   // node.startup's value, the device removed or deleted, the session, the map
    // The step as the report's `actions` words it ("set node.startup automatic on iqn.x at
    // 192.0.2.10:3260"); those done or planned are the report's actions, in order.
    std::string text;
    // For a step that failed or was stopped: what it left behind ("CHAP: the authentication method
    // was set, the user name was not, nor the password; the node record now asks for CHAP."); empty
    // when it changed nothing.
    std::string left;
};

// The tool run that is a failure's reason.
struct KxToolFailure {
    std::string program;    // "/sbin/iscsiadm"; empty: no tool's run is the reason
    std::string command;    // the command line as a log shows it, without any secret
    int result = 0;         // what the runner returned: the exit status, 128 + N after signal N, -1 not run
    bool timedOut = false;  // the runner ended it when its time (command_timeout) was up
    std::string errorText;  // what the tool wrote to stderr, every secret of the call masked
};

constexpr std::uint32_t KxCallRecordVersion = 1;

struct KxCallRecord {
    // The members the host knows: a plug-in writes those of this version and earlier ones only.
    std::uint32_t version = KxCallRecordVersion;
    // ---- version 1 ----
    std::vector<KxAction> actions;  // every step that changes the initiator's state, in order
    KxToolFailure failure;
    // The failure's next step: a row of the table of next steps ("iscsiadm-24",
    // "detach-unmount"), and what fills its blanks ({1}, {2}); empty when there is none.
    std::string nextStep;
    std::vector<std::string> nextStepArgs;
    // discover: the node records of the portal, through the ifaces it was asked through, that it
    // no longer offers (with prune: those it deleted).
    std::vector<KxFoundRecord> stale;
};

// The size of KxVolumeOptions that this plug-in knows: a host built against a newer header sets
// options.size to the smaller of the two, and leaves the members past it unset.
KXISCSI_API std::uint32_t KxVolumeOptionsSize();

using KxVolumeOptionsSizeFn = std::uint32_t (*)();
#define KXVOLUME_OPTIONS_SIZE_SYMBOL "_Z19KxVolumeOptionsSizev"

// ---------------------------------------------------------------------------------------------
// Added in KXISCSI_1.3: every volume's state, path by path, with a verdict a monitor can act on.

// How a volume is reached.
enum KxVerdict : int {
    KxVerdictHealthy = 0,   // every path carries I/O
    KxVerdictDegraded = 1,  // some path does not, at least one does
    KxVerdictFailed = 2,    // no path does
    KxVerdictUnknown = 3,   // it cannot be told (the target presents no disk)
};

// One path of a volume: a disk of the target through one session.
struct KxPath {
    std::string device;        // "/dev/sdb"
    std::string hctl;          // "5:0:0:1"
    int sid = 0;               // its session
    std::string portal;        // "192.0.2.10:3260"
    std::string iface;         // "default"
    std::string sessionState;  // "LOGGED_IN", "FAILED", "FREE"; empty where the kernel keeps none
    std::string diskState;     // the SCSI device's state: "running", "blocked", "transport-offline", "offline"
    std::string map;           // the multipath map it is a path of ("mpatha"); empty: none
    std::string mapState;      // how the map sees it: "active", "failed"; empty without a map
    bool active = false;       // it carries I/O: session logged in, disk running, and active in its map
};

// A multipath map over a volume's disks, as device-mapper sees it.
struct KxMapHealth {
    std::string name;    // "mpatha"
    std::string device;  // "/dev/dm-0"
    std::string path;    // "/dev/mapper/mpatha" where that node exists, else `device`
    int activePaths = 0;
    int failedPaths = 0;
    // With no active path it queues what is written (queue_if_no_path): writes wait, and are lost
    // if the map is taken away.
    bool queueing = false;
};

struct KxVolumeHealth {
    std::string target;
    KxVerdict verdict = KxVerdictUnknown;
    std::string why;  // "1 of 2 paths carries no I/O: /dev/sdc (session 4 FAILED, disk blocked)"; empty when healthy
    std::vector<KxPath> paths;
    std::vector<KxMapHealth> maps;
    // The volume carries the running system (the root file system, /boot or /usr is mounted on
    // its disks or on what is built on them) or is the firmware's boot target (iBFT): a logoff,
    // detach or deletion refuses it unless told bootVolume. `bootWhy` says why ("/dev/sdb carries
    // / (the root file system)"; "session 3 goes to the firmware's boot target (iBFT)"), each
    // reason once, "; " between them; empty when it is none.
    bool boot = false;
    std::string bootWhy;
};

// A node record as a status shows it: with its iface and node.conn[0].startup, which the boot's
// login matches as well as node.startup.
struct KxRecordState {
    KxNodeRecord record;
    std::string iface;
    std::string connStartup;  // empty where iscsiadm printed none
};

struct KxStatusReport {
    bool ok = false;
    KxVolumeError error;
    std::vector<std::string> notes;
    // What could be read: a part that could not be read is left empty and marked here, so that a
    // host shows it as unknown rather than as none.
    bool sessionsRead = false;
    bool recordsRead = false;
    std::vector<KxVolumeSession> sessions;  // by SID
    std::vector<KxVolumeStacked> stacked;
    std::vector<KxRecordState> records;
    std::vector<KxVolumeHealth> volumes;  // one per target with a session, by target
};

// KxGetVolumeStatus with each path's state and each volume's verdict (options: only its size is
// read now). Changes nothing. Fails (ok false, with what it could read) when the node records
// cannot be read; the sessions and verdicts come from sysfs and device-mapper and stand anyway.
KXISCSI_API KxStatusReport KxGetVolumeStatusEx(const char* iqn, const KxVolumeOptions& options);

using KxGetVolumeStatusExFn = KxStatusReport (*)(const char*, const KxVolumeOptions&);
#define KXVOLUME_STATUS_EX_SYMBOL "_Z19KxGetVolumeStatusExPKcRK15KxVolumeOptions"

// ---------------------------------------------------------------------------------------------
// Added in KXISCSI_1.3: the host and each attached volume examined for what the next boot, the
// loss of a path or a second host with the same name would bring to light. Each finding has a
// verdict and, where something is to be done, the next step.

enum KxFindingVerdict : int {
    KxFindingOk = 0,        // as it should be
    KxFindingWarning = 1,   // works now, but a boot or a lost path goes worse than it should
    KxFindingCritical = 2,  // broken now, or at the next boot or the next lost path
};

struct KxFinding {
    // What was looked at: "iscsid", "iscsid-boot", "boot-login", "initiator-name" for the host;
    // "boot-session", "fstab", "startup", "multipath", "timeout" for a volume.
    std::string check;
    KxFindingVerdict verdict = KxFindingOk;
    std::string subject;  // "iscsid", "/etc/iscsi/initiatorname.iscsi", "/srv/vol1", "session 3"
    std::string target;   // the volume's target; empty for the host's findings
    std::string text;     // what was found, and what follows from it
    std::string hint;     // the next step, for any host; empty where nothing is to be done
    // The next step's row of the table of next steps and what fills its blanks; empty with the hint.
    std::string nextStep;
    std::vector<std::string> nextStepArgs;
};

struct KxDoctorReport {
    // The examination ran whole. False when a part of it could not be read (the node records:
    // the caller is not root, iscsiadm is missing): `error` says which, and the findings hold what
    // the rest found.
    bool ok = false;
    KxVolumeError error;
    std::vector<std::string> notes;
    // What /etc/iscsi/initiatorname.iscsi sets, in its order (iscsid takes the first).
    std::vector<std::string> initiatorNames;
    std::vector<KxFinding> findings;  // the host's, then each volume's by target
};

// Examines the host and every attached volume (only that of `iqn` when it is neither null nor
// empty; the host's findings stand either way). Changes nothing; runs systemctl (chkconfig on a
// host that init scripts run), iscsiadm's listing of the node records, and multipathd's and
// multipath's read-only answers where a target's paths are in no map. options: only its size is
// read now. The host: iscsid runs and starts at boot (its socket or its service enabled), the
// boot's logon of the node.startup automatic records is enabled (iscsi.service, Debian's
// open-iscsi.service, the iscsi init script), the initiator's name file holds one valid iSCSI
// name. Each volume: whether the host runs from it (its root file system, /boot or /usr on it, or
// the firmware's boot target), named as such; a mounted file system's /etc/fstab line has
// _netdev (and nofail), and then its records start automatically (neither asked of the running
// system's own file systems, which the initramfs mounts); a target of two or more sessions whose
// disks are in no map, and why multipath left them out; each session's recovery_tmo, as sysfs
// holds it (under a map multipathd writes it from fast_io_fail_tmo), against open-iscsi's advice:
// 5 to 15 s under dm-multipath, without a map the long default, 86400 s for the host's own.
KXISCSI_API KxDoctorReport KxExamineHost(const char* iqn, const KxVolumeOptions& options);

using KxExamineHostFn = KxDoctorReport (*)(const char*, const KxVolumeOptions&);
#define KXVOLUME_EXAMINE_SYMBOL "_Z13KxExamineHostPKcRK15KxVolumeOptions"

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
// Their names carry the symbol version KXISCSI_1.1. A host that dlopens the plug-in finds them
// with dlsym under the names of the KXVOLUME_*_SYMBOL macros below and calls them through the
// matching *Fn pointer types.
#pragma once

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
// area, open (by a process other than multipathd, udev's workers and the caller, with or without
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

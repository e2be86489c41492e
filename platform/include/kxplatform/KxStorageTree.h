// The device tree's view of a volume's whole life: the iSCSI sessions and their SCSI devices, the
// block devices stacked on them (partitions, device-mapper maps) and who uses them (mounts, swap,
// exclusive openers), the few writes that attaching and detaching need (a host's scan, a SCSI
// device's deletion, a disk's buffers), and a wait for the kernel's device events.
//
// Everything is read afresh from sysfs, /dev and /proc on every call; nothing is cached. Names
// are kernel names ("sdb", "sdb1", "dm-0"), never paths. A name that is not a plain kernel name
// ([A-Za-z0-9_.:-], not "." or "..") is never looked up or written to.
//
//   for (const KxIscsiSession& s : KxStorageTree::iscsiSessions())
//       for (const KxScsiLun& lun : s.luns)
//           if (!lun.disk.empty()) ... "/dev/" + lun.disk ...
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "KxPlatformExport.h"

// One SCSI device (LUN) of a session: /sys/class/iscsi_session/sessionN/device/target*/H:C:T:L.
struct KxScsiLun {
    std::string hctl;   // "3:0:0:1"
    int type = -1;      // SCSI peripheral device type (0 disk, 12 array controller); -1 unknown
    std::string disk;   // kernel name of its block device ("sdb"); empty while it has none
    std::string state;  // "running", "offline", "blocked", ...
};

// One iSCSI session: /sys/class/iscsi_session/sessionN and its connection.
struct KxIscsiSession {
    int sid = 0;                  // the N of sessionN
    std::string target;           // targetname
    std::string address;          // the connection's persistent_address (the node record's portal)
    int port = 0;                 // its persistent_port
    int tpgt = -1;                // the target portal group tag; -1 unknown
    std::string state;            // "LOGGED_IN", "FAILED", "FREE"
    std::string transport;        // "tcp", "iser", ... (the SCSI host's proc_name without "iscsi_")
    std::string host;             // the SCSI host of the session, "host3"; empty when sysfs has none
    std::string iface;            // ifacename: the iface record it went through ("default"); empty when
                                  // the kernel keeps none
    std::vector<KxScsiLun> luns;  // sorted by H:C:T:L
};

// What a block-device query reads: a caller asks for the fields it needs and pays for no others
// (each field is one or more reads of sysfs or /dev). A field a requested one needs is read too
// (devNode, udevDone and udevEnv need dev; mapperNode needs dmName); every other field stays as made.
enum KxBlockField : unsigned {
    KxBlockNumber = 1u << 0,      // dev
    KxBlockSize = 1u << 1,        // sizeBytes
    KxBlockWhole = 1u << 2,       // partition, wholeDisk
    KxBlockMapper = 1u << 3,      // dmName, dmUuid
    KxBlockSlaves = 1u << 4,      // slaves
    KxBlockHolders = 1u << 5,     // holders
    KxBlockPartitions = 1u << 6,  // partitions (and partition, which decides whether it can have any)
    KxBlockNodes = 1u << 7,       // devNode, mapperNode
    KxBlockUdev = 1u << 8,        // udevDone
    // Every field above; the two below are asked for by name (a file each that few callers need).
    KxBlockAll = (1u << 9) - 1,
    KxBlockWwid = 1u << 9,      // wwid
    KxBlockUdevEnv = 1u << 10,  // udevEnv
};

// One block device: /sys/class/block/NAME (on a kernel without that class, /sys/block/NAME, or for
// a partition /sys/block/DISK/NAME). Each field is read by a rule that holds from 2.6.18 on (see
// KxStorageTree.cpp); before 2.6.29 a map's name comes from its /dev/mapper node or from
// device-mapper, its uuid from device-mapper.
struct KxBlockDevice {
    std::string name;                     // "sdb", "sdb1", "dm-0"
    std::string dev;                      // "MAJOR:MINOR"
    std::uint64_t sizeBytes = 0;          // size in bytes (sysfs counts 512-byte sectors)
    bool partition = false;               // a kernel partition of wholeDisk
    std::string wholeDisk;                // the disk of a partition; empty otherwise
    std::string dmName;                   // a device-mapper device's name ("mpatha"); empty otherwise
    std::string dmUuid;                   // its uuid ("mpath-3600...", "part1-mpath-...", "LVM-...")
    std::vector<std::string> slaves;      // what it is built on (sorted)
    std::vector<std::string> holders;     // what is built on it (sorted)
    std::vector<std::string> partitions;  // its kernel partitions (sorted)
    bool devNode = false;                 // /dev/NAME is this block device's node
    bool mapperNode = false;              // /dev/mapper/<dmName> exists
    bool udevDone = false;                // udev has processed it: its entry in udev's database
                                          // (/run/udev/data/bMAJOR:MINOR) is there; true on a host
                                          // that keeps no such database
    // The identifier the kernel read from the LUN itself (its SCSI device's wwid: "naa.6001...",
    // "t10.VENDOR..."), the same for every path of one LUN; empty where the kernel shows none
    // (2.6.18 and 2.6.32 have no such entry) and for anything but a SCSI disk.
    std::string wwid = {};
    // The properties udev's entry holds (its E: lines), in their order; empty without an entry.
    std::vector<std::pair<std::string, std::string>> udevEnv = {};
};

// A process that holds a block device open (through a file descriptor or a mapping), or a loop
// device backed by it (pid 0 and `loop` set), which the kernel holds for no process.
struct KxOpener {
    int pid = 0;
    std::string command;    // its /proc/PID/comm ("dd"); empty for a loop device
    std::string dev;        // "MAJOR:MINOR" of the device it holds
    std::string loop = {};  // the loop device backed by it ("loop0"); empty for a process
    // A program that udev runs for an event (its parent is udev or one of udev's workers: blkid,
    // scsi_id, multipath -u): it holds the device only until that event is processed.
    bool udev = false;
};

// A mounted file system: a line of /proc/self/mountinfo.
struct KxMount {
    std::string dev;         // "MAJOR:MINOR" of the mounted device
    std::string source;      // the mount source as the kernel shows it ("/dev/sdb1")
    std::string mountPoint;  // "/mnt/vol" (octal escapes decoded)
};

// A file system that the running system stands on, by where it is mounted.
struct KxSystemMount {
    std::string mountPoint;  // "/", "/boot", "/usr"
    std::string what;        // "the root file system"
};

// An active swap area: a line of /proc/swaps.
struct KxSwap {
    std::string dev;   // "MAJOR:MINOR" when the area is a block device; empty for a swap file
    std::string file;  // the name /proc/swaps gives
};

class KXPLATFORM_API KxStorageTree {
public:
    // Every iSCSI session, sorted by SID. Empty when there is none (or no iSCSI support at all).
    static std::vector<KxIscsiSession> iscsiSessions();
    // The sessions of target `target` (their targetname, byte for byte), sorted by SID: the others
    // cost one read each, not a session's whole walk, or none where the host's index of the
    // sessions' targets (/run/kxiscsi/session-targets) already holds them, which only this
    // boot's sessions of the same names and inodes are taken from. With `keepIndex` (root only)
    // the index is written anew where it did not hold every session: for a caller that asks
    // again and again of a host of many sessions (a status), not for a wait that sees new ones at
    // every look.
    static std::vector<KxIscsiSession> iscsiSessionsOf(const std::string& target, bool keepIndex = false);
    // The iSCSI session that disk NAME ("sdb") is attached through, read from the disk's own place
    // in sysfs (its SCSI device sits below .../sessionN/target...), not from a walk of every
    // session; false for a disk of no session (a local disk, a partition, a device-mapper device)
    // and for no such disk.
    static bool diskSession(const std::string& name, KxIscsiSession& session);
    // The block device NAME, with the `fields` asked for (KxBlockField bits); false when there is
    // no such block device.
    static bool blockDevice(const std::string& name, KxBlockDevice& device, unsigned fields = KxBlockAll);
    static std::vector<KxMount> mounts();
    static std::vector<KxSwap> swaps();
    // The mount points of the file systems that the running system stands on, whose device must
    // not go from under it: "/" (the root file system), "/boot" (the kernel and the boot loader's
    // files) and "/usr" (the system's programs, mounted apart on some hosts). A test that runs
    // these services for real (the lab) names, in $KXISCSI_TEST_ROOT_MOUNT, one more mount point
    // to be taken as the root file system as well: it can add one, and never take one away.
    static std::vector<KxSystemMount> systemMounts();
    // Opens /dev/NAME with O_EXCL and closes it again: 0 when that works, else the errno value
    // (EBUSY: something holds it: a mount, a swap area, a map, an exclusive opener).
    static int openExclusive(const std::string& name);
    // Whether /dev/NAME exists, whatever it is; NAME may also be "mapper/" + a device-mapper name.
    // For what must be gone: a node can outlive its device when udev is slow or gone.
    static bool devNodeExists(const std::string& name);
    // Whether SCSI host HOST ("host3") exists: /sys/class/scsi_host/HOST.
    static bool scsiHostExists(const std::string& host);
    // Whether a process of this name (its /proc/PID/comm, e.g. "multipathd") is running.
    static bool processRunning(const std::string& comm);
    // Every block device whose kernel shows its LUN's identifier (KxBlockDevice::wwid), with it,
    // sorted by name: the disks that are paths of one LUN share one.
    static std::vector<std::pair<std::string, std::string>> blockWwids();
    // Whether udev's queue is empty: no event waits or is being processed (udev keeps the file
    // /run/udev/queue while one does); true where udev keeps no such file.
    static bool udevQueueEmpty();
    // Whether the firmware may name an iSCSI boot target: the tables open-iscsi's `-m fw` reads
    // are there (/sys/firmware/ibft, /sys/firmware/iscsi_boot*, or a device tree in
    // /proc/device-tree). False: `iscsiadm -m fw` could only say that it found none.
    static bool firmwareBootTables();
    // The WWIDs in multipath's wwids file (/etc/multipath/wwids, one "/WWID/" a line): those it
    // has made a map of, or was told of (multipath -a). Empty where there is no such file.
    static std::vector<std::string> multipathWwids();
    // The processes that hold one of `devs` ("MAJOR:MINOR") open, whether or not with O_EXCL: a
    // /proc/PID/fd entry or a /proc/PID/maps line that leads to such a block device. Not
    // counted: the calling process, multipathd (it holds every path of its maps open), udev's
    // workers and the programs they run (they open a device only while they process its event).
    // By pid, then device.
    // After them the loop devices backed by one of `devs` (losetup --find --show /dev/sdb), by
    // name: a loop claims nothing of its backing device, so the O_EXCL probe passes, and no
    // process holds it.
    static std::vector<KxOpener> openers(const std::vector<std::string>& devs);

    // The writes. Each returns 0 or the errno value of the failed step.
    // Scans every channel, target and LUN of SCSI host HOST ("host3"): "- - -" into its scan
    // file. The scan itself is synchronous; the disks' block devices follow asynchronously.
    static int rescanHost(const std::string& host);
    // Deletes SCSI device HCTL ("3:0:0:1"): "1" into its delete file. sd writes the disk's cache
    // back before the device goes, which is why this comes before a logoff.
    static int deleteScsiDevice(const std::string& hctl);
    // Writes the buffers of block device NAME back (fsync, then BLKFLSBUF).
    static int flushBuffers(const std::string& name);
    // How long the kernel holds the I/O of session SID while it is in recovery before failing it,
    // in seconds: /sys/class/iscsi_session/sessionN/recovery_tmo (2.6.18). False where it cannot
    // be read (no such session).
    static bool sessionRecoveryTimeout(int sid, int& seconds);
    // Sets it. The kernel takes it from 2.6.30 on (Red Hat's 2.6.32 and later); before, the entry
    // is read-only (EACCES), and a session in recovery or being torn down (FAILED, FREE) refuses
    // it with EBUSY.
    static int setSessionRecoveryTimeout(int sid, int seconds);
};

// The kernel's device events, from the moment the object is made: the uevent netlink socket
// (which needs no udev) and inotify on /dev and /dev/mapper (which sees nodes come and go; it
// does not see sysfs). Make it before the action whose effects are awaited, so that no event
// falls between a look at the tree and the wait.
class KXPLATFORM_API KxStorageEvents {
public:
    KxStorageEvents();
    ~KxStorageEvents();
    KxStorageEvents(const KxStorageEvents&) = delete;
    KxStorageEvents& operator=(const KxStorageEvents&) = delete;

    // Waits until at least one event arrives (and takes every event queued) or `milliseconds`
    // pass. True when an event arrived; false on a timeout. Without any listener (neither
    // socket nor inotify could be had) it sleeps at most 100 ms and returns true, so that a
    // caller's look-and-wait loop looks again soon and still ends at its own bound.
    bool wait(int milliseconds);

    // Whether udev is done with block device NAME ("sdb"): every kernel uevent of it that this
    // object saw has come back from udev processed (udev announces an event once its rules, the
    // programs they run and its RUN programs are done; its entry of the device is written before
    // the RUN programs, and a program that closes the device after writing makes it process the
    // device again). True where it saw none. Where it cannot tell (udev's announcements cannot be
    // received, or some were lost), whether udev's queue is empty (/run/udev/queue is gone).
    bool udevDone(const std::string& name);

    // A monotonic clock in milliseconds, for the callers' bounds.
    static std::int64_t now();

    // What the object keeps of the uevents it read: per block device, the last event the kernel
    // sent and the last one udev announced (KxStorageEvents.cpp).
    struct Ledger;

private:
    int m_uevents = -1;
    int m_inotify = -1;
    Ledger* m_ledger = nullptr;
};

// Which processes hold block devices open: the check a detach makes before it flushes and deletes
// a disk that a writer may still have open without O_EXCL (dd, a VM's raw image, a database), which
// the O_EXCL probe cannot see. Not installed.
#pragma once

#include <string>
#include <vector>

#include <sys/types.h>

namespace kxplatform {

// A process that holds one of the asked-for devices open.
struct Opener {
    int pid = 0;
    std::string command;  // its /proc/PID/comm ("dd")
    dev_t device = 0;     // the device number it holds
    std::string node;     // the path it holds it through, as /proc shows it ("/dev/sdc")
    // Its parent is udev or one of udev's workers: a program that udev runs for an event.
    bool udevChild = false;
};

// The processes below `procRoot` that have one of `devices` open: a /proc/PID/fd entry that
// stat()s to a block device with that device number, or a /proc/PID/maps line whose path is such
// a node. Left out: `selfPid` (the caller, whose own probes come and go), multipathd (it holds
// every path of its maps open), udev's workers and the programs they run (they open a device only
// while they process its event). One row per process and device, sorted by pid, then device. A process that ends during
// the walk, or whose entries cannot be read, is passed over.
std::vector<Opener> openersAt(const std::string& procRoot, const std::vector<dev_t>& devices, int selfPid);

// A loop device backed by one of the asked-for devices. The loop driver claims nothing of its
// backing device (the O_EXCL probe passes) and no process holds it (/proc shows none): only the
// loop itself tells.
struct LoopBacking {
    std::string loop;  // the loop device's kernel name ("loop0")
    dev_t device = 0;  // the device number of the block device it is backed by
};

// The loop devices of `sysRoot`/block (loop0, loop1, ...) that are backed by one of `devices`,
// sorted by name. The backing device of each is the number its LOOP_GET_STATUS64 names
// (lo_rdevice, read from `devRoot`/loopN: it holds wherever the backing node has moved since,
// and on every kernel), else the block node that its loop/backing_file (2.6.37 on) names now.
// A loop that is not bound, or backed by a regular file, is none.
std::vector<LoopBacking> loopBackingsAt(const std::string& sysRoot, const std::string& devRoot,
                                        const std::vector<dev_t>& devices);

// Whether a process of this name is one whose opens of a device do not make it busy.
bool isQuietOpener(const std::string& command);
// Whether the parent of the process at `processDir` (below `procRoot`) is udev or one of its
// workers: "systemd-udevd", "(udev-worker)" (systemd 247 on names its workers so), "udevd".
bool parentIsUdev(const std::string& procRoot, const std::string& processDir);

}  // namespace kxplatform

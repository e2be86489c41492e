// The double's storage tree (KxStorageTree, KxStorageEvents): sessions, block devices, mounts and
// swap areas held in memory, the writes recorded and given the kernel's effect, and a tree that
// changes while the plug-in waits: each wait takes the next scripted change and lets a moment
// pass, or, with none left, lets the whole time asked for pass on a clock of its own.
//
//   fakehost::FakeStorage& s = fakehost::Host::get().storage;
//   s.addSession(3, "iqn.x", "192.0.2.10", 3260, "host5");
//   s.changes.push_back([](fakehost::FakeStorage& t) { t.addDisk(3, "5:0:0:1", "sdb"); });
#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <set>
#include <string>
#include <vector>

#include <kxplatform/KxDeviceTree.h>
#include <kxplatform/KxStorageTree.h>

namespace fakehost {

struct FakeStorage {
    std::vector<KxIscsiSession> sessions;
    std::map<std::string, KxBlockDevice> blocks;
    std::vector<KxMount> mounts;
    std::vector<KxSwap> swaps;
    std::set<std::string> busy;               // openExclusive answers EBUSY for these
    std::set<std::string> processes;          // processRunning answers true for these
    std::vector<KxOpener> openers;            // openers answers those of these that hold a device asked for
    std::vector<std::string> multipathWwids;  // multipath's wwids file
    // Block devices whose events udev has not finished yet (KxStorageEvents::udevDone is false).
    std::set<std::string> udevBusy;
    bool firmwareTables = true;          // firmwareBootTables: the firmware's tables are there
    std::vector<std::string> udevAsked;  // each udevDone's name, in order
    // /dev entries ("sdb", "mapper/mpatha") and SCSI hosts that stay after their device went.
    std::set<std::string> staleNodes;
    std::set<std::string> staleHosts;

    // What sessionRecoveryTimeout reads, by SID (a session without one reads nothing).
    std::map<int, int> recoveryTimeouts;
    // The mount point that systemMounts takes for the root file system besides "/" (the lab's
    // $KXISCSI_TEST_ROOT_MOUNT); empty: none.
    std::string rootStandIn;

    // Every write, in order: "rescan host5", "delete 5:0:0:1", "flush sdb",
    // "recovery_tmo session3 30".
    std::vector<std::string> writes;
    // A write listed here fails with the errno value given, and has no effect.
    std::map<std::string, int> failingWrites;
    // What a write does besides its natural effect (a delete removes the SCSI device and its
    // disk, as the kernel does; a rescan does nothing by itself).
    std::map<std::string, std::function<void(FakeStorage&)>> onWrite;

    std::deque<std::function<void(FakeStorage&)>> changes;
    std::int64_t clock = 1000;  // milliseconds
    std::vector<int> waits;     // what each wait asked for
    int listeners = 0;          // KxStorageEvents objects alive

    // Building the tree. Device numbers are made up, one per block device.
    KxIscsiSession& addSession(int sid, const std::string& target, const std::string& address, int port,
                               const std::string& host);
    KxIscsiSession* session(int sid);
    void removeSession(int sid);
    // A LUN of session `sid`; with a disk name, also its block device with its /dev node.
    void addLun(int sid, const std::string& hctl, int type, const std::string& disk = "");
    void addDisk(int sid, const std::string& hctl, const std::string& disk, std::uint64_t sizeBytes = 1 << 30);
    KxBlockDevice& addBlock(const std::string& name, std::uint64_t sizeBytes = 1 << 30);
    void addPartition(const std::string& disk, const std::string& partition);
    // A device-mapper device over `slaves`, with its /dev/mapper node.
    void addMap(const std::string& name, const std::string& dmName, const std::string& uuid,
                const std::vector<std::string>& slaves);
    void mount(const std::string& device, const std::string& mountPoint);
    // Takes a block device away with its partitions, also from its neighbours' lists.
    void removeBlock(const std::string& name);

    // The device tree's node of "/dev/NAME" for a block device of this model, as the host's tree
    // makes it, with the host's own walk (kxplatform::bottomDisks): its children the whole disks at
    // the bottom of its stack (none for a disk or a plain partition); with `parent`, the whole disk
    // of a partition, else the device itself. Empty when the model has no such device. The
    // double's KxDeviceTree answers from here for a device that the test gave no node of its own
    // (Host::devices), and its getDisksUnder (in FakeStorage.cpp) through those answers.
    SP<KxDevice> deviceNode(const std::string& device, bool parent) const;

private:
    int m_nextMinor = 16;
};

}  // namespace fakehost

// The storage tree, the device tree built on it, and KxStorageEvents against other roots than
// /sys, /dev and /proc: the seams through which the host tests run them on a fake tree, and the
// walk that the device tree shares. Each fact of sysfs is read by one function here. Not installed.
#pragma once

#include <map>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "kxplatform/KxDeviceTree.h"
#include "kxplatform/KxStorageTree.h"

namespace kxplatform {

struct StorageRoots {
    std::string sys = "/sys";
    std::string dev = "/dev";
    std::string proc = "/proc";
    std::string udev = "/run/udev/data";       // udev's database of the devices it has processed
    std::string multipath = "/etc/multipath";  // multipath's own files (wwids)
    // Where the index of the sessions' targets is kept (KxSessionIndex.h); empty: none is.
    std::string index = {};
};

// A name that is looked up or written to is a sysfs entry name (kxtk::isSysfsEntryName):
// [A-Za-z0-9_.:-]{1,255}, not "." or "..".

// ---- the walk (KxStorageTree.cpp) ----------------------------------------------------------------

// Whether block device NAME exists (its sysfs directory, found on every kernel's layout: see
// KxStorageTree.cpp), for NAME one directory entry (not empty, no "/", not "." or "..").
bool blockExistsAt(const StorageRoots& roots, const std::string& name);
// Every block device, disks and partitions, sorted: /sys/class/block, or, without that class,
// /sys/block and the partitions inside its disks.
std::vector<std::string> blockNamesAt(const StorageRoots& roots);
// The block device whose number is ID ("253:0"): /sys/dev/block/ID (2.6.27 on); without that
// directory, the block device whose `dev` reads ID, HINT first (a node mostly bears its device's
// name), then every block device. Empty when none is.
std::string blockByNumberAt(const StorageRoots& roots, const std::string& id, const std::string& hint);
// The map (dm-N) named MAPPED: the one whose dm/name it is (2.6.29 on); else the one whose number
// the block node /dev/mapper/MAPPED has. Empty when none is.
std::string mapNamedAt(const StorageRoots& roots, const std::string& mapped);
// The whole disk of block device NAME: for a partition the device whose sysfs directory holds the
// partition's, empty when that is no block device (any more); NAME itself for anything else.
// `partition` (when not null) says whether NAME is a partition.
std::string wholeDiskAt(const StorageRoots& roots, const std::string& name, bool* partition = nullptr);
// The entries of NAME's slaves/ directory, as they are, sorted.
std::vector<std::string> slavesAt(const StorageRoots& roots, const std::string& name);
// The whole disks at the bottom of NAME's stack (kxplatform::bottomDisks over this tree).
std::vector<std::string> bottomDisksAt(const StorageRoots& roots, const std::string& name);
// "sessionN": the session directory on the path of disk NAME's device link (below the sysfs
// root); empty for a block device with no such link or no session on its path.
std::string diskSessionNameAt(const StorageRoots& roots, const std::string& name);
// The recovery_tmo of session SID; false when it cannot be read as a number.
bool sessionRecoveryTimeoutAt(const StorageRoots& roots, int sid, int& seconds);
// The targetname of session SESSION ("session3"); false when it cannot be read.
bool sessionTargetAt(const StorageRoots& roots, const std::string& session, std::string& target);

// Every session, or only those of `target` (its targetname, byte for byte) when it is given:
// the other sessions' targets taken from the index where it holds them (read from sysfs
// otherwise), and with `keepIndex` the index written anew where it did not hold them all.
std::vector<KxIscsiSession> iscsiSessionsAt(const StorageRoots& roots, const std::string* target = nullptr,
                                            bool keepIndex = false);
bool diskSessionAt(const StorageRoots& roots, const std::string& name, KxIscsiSession& session);
bool blockDeviceAt(const StorageRoots& roots, const std::string& name, KxBlockDevice& device,
                   unsigned fields = KxBlockAll);
std::vector<KxMount> mountsAt(const StorageRoots& roots);
std::vector<KxSwap> swapsAt(const StorageRoots& roots);
int openExclusiveAt(const StorageRoots& roots, const std::string& name);
bool devNodeExistsAt(const StorageRoots& roots, const std::string& name);
bool scsiHostExistsAt(const StorageRoots& roots, const std::string& host);
bool processRunningAt(const StorageRoots& roots, const std::string& comm);
std::vector<std::pair<std::string, std::string>> blockWwidsAt(const StorageRoots& roots);
std::vector<std::string> multipathWwidsAt(const StorageRoots& roots);
bool firmwareBootTablesAt(const StorageRoots& roots);
// The properties of udev's entry text (its "E:KEY=VALUE" lines), in order.
std::vector<std::pair<std::string, std::string>> parseUdevEntry(const std::string& text);
// KxStorageTree::openers below these roots, leaving out `selfPid`: the processes of PROC
// (KxOpeners.h's openersAt), then the loop devices of SYS and DEV backed by one of `devs`
// (loopBackingsAt).
std::vector<KxOpener> blockOpenersAt(const StorageRoots& roots, const std::vector<std::string>& devs, int selfPid);

// ---- the writes (KxStorageWrites.cpp) ------------------------------------------------------------

int rescanHostAt(const StorageRoots& roots, const std::string& host);
int deleteScsiDeviceAt(const StorageRoots& roots, const std::string& hctl);
int flushBuffersAt(const StorageRoots& roots, const std::string& name);
int setSessionRecoveryTimeoutAt(const StorageRoots& roots, int sid, int seconds);

// ---- the device tree (KxDeviceTree.cpp) ----------------------------------------------------------

// KxDeviceTree's calls against other roots (a test's fake sysfs and /dev); `proc` and `udev` are
// not used. A root given with a final "/" counts as without it.
SP<KxDevice> getDeviceAt(const StorageRoots& roots, const char* device, CWuError* error);
SP<KxDevice> getParentDeviceAt(const StorageRoots& roots, const char* device, CWuError* error);
std::vector<std::string> getDisksUnderAt(const StorageRoots& roots, const char* device, CWuError* error);
bool getIscsiTargetNameAt(const StorageRoots& roots, const char* disk, std::string& targetName, CWuError* error);
int getIscsiSessionCountAt(const StorageRoots& roots, CWuError* error);

// ---- the events (KxStorageEvents.cpp) ------------------------------------------------------------

// What KxStorageEvents keeps of the uevents it read: per block device (its kernel name), the
// sequence number of the last event the kernel sent of it and of the last one udev announced.
struct UeventLedger {
    struct Device {
        unsigned long long kernel = 0;
        unsigned long long udev = 0;
    };
    std::map<std::string, Device> devices;
    bool udevHeard = false;  // the socket receives udev's announcements
    bool lost = false;       // messages were lost (the socket's queue overflowed)
};

// Notes one message of the uevent socket: the kernel's ("ACTION@DEVPATH\0KEY=VALUE\0...", sent by
// port 0) or udev's announcement of an event it processed (a "libudev" header, then the
// properties, sent by a process of root). Only block devices are noted; anything else, and a
// message of another sender, is passed over.
void noteUevent(UeventLedger& ledger, std::string_view message, unsigned senderPort, bool senderRoot);
// Whether udev's queue is empty: udev keeps the file `udevRun`/queue ("/run/udev/queue") while an
// event waits or is being processed.
bool udevQueueEmptyAt(const std::string& udevRun);
// KxStorageEvents::udevDone over `ledger`; `udevRun` holds udev's queue file ("/run/udev").
bool udevDoneIn(const UeventLedger& ledger, const std::string& name, const std::string& udevRun);

// The listeners of KxStorageEvents: the uevent socket when `uevents` is true (the kernel's events
// and udev's announcements), inotify on DEV and DEV/mapper. A listener that cannot be had is -1;
// `ledger`, when given, learns whether the socket receives udev's announcements.
void openStorageEvents(const std::string& devRoot, bool uevents, int& ueventFd, int& inotifyFd,
                       UeventLedger* ledger = nullptr);
// KxStorageEvents::wait over these listeners; what the uevent socket brings is noted in `ledger`
// when it is given.
bool waitStorageEvents(const std::string& devRoot, int ueventFd, int inotifyFd, int milliseconds,
                       UeventLedger* ledger = nullptr);
// Takes what the uevent socket holds now into `ledger`, without waiting.
void readUevents(int ueventFd, UeventLedger& ledger);
void closeStorageEvents(int& ueventFd, int& inotifyFd);

}  // namespace kxplatform

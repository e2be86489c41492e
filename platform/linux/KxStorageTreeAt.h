// KxStorageTree and KxStorageEvents against other roots than /sys, /dev and /proc: the seams
// through which the host tests run them on a fake tree. Not installed.
#pragma once

#include <string>
#include <vector>

#include "kxplatform/KxStorageTree.h"

namespace kxplatform {

struct StorageRoots {
    std::string sys = "/sys";
    std::string dev = "/dev";
    std::string proc = "/proc";
    std::string udev = "/run/udev/data";  // udev's database of the devices it has processed
};

// A plain kernel name: [A-Za-z0-9_.:-]{1,255}, not "." or "..".
bool isKernelName(const std::string& name);

std::vector<KxIscsiSession> iscsiSessionsAt(const StorageRoots& roots);
bool blockDeviceAt(const StorageRoots& roots, const std::string& name, KxBlockDevice& device);
std::vector<KxMount> mountsAt(const StorageRoots& roots);
std::vector<KxSwap> swapsAt(const StorageRoots& roots);
int openExclusiveAt(const StorageRoots& roots, const std::string& name);
bool devNodeExistsAt(const StorageRoots& roots, const std::string& name);
bool scsiHostExistsAt(const StorageRoots& roots, const std::string& host);
bool processRunningAt(const StorageRoots& roots, const std::string& comm);
int rescanHostAt(const StorageRoots& roots, const std::string& host);
int deleteScsiDeviceAt(const StorageRoots& roots, const std::string& hctl);
int flushBuffersAt(const StorageRoots& roots, const std::string& name);

// The listeners of KxStorageEvents: the uevent socket when `uevents` is true, inotify on DEV and
// DEV/mapper. A listener that cannot be had is -1.
void openStorageEvents(const std::string& devRoot, bool uevents, int& ueventFd, int& inotifyFd);
// KxStorageEvents::wait over these listeners.
bool waitStorageEvents(const std::string& devRoot, int ueventFd, int inotifyFd, int milliseconds);
void closeStorageEvents(int& ueventFd, int& inotifyFd);

}  // namespace kxplatform

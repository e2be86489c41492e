// The storage tree, read from sysfs, /dev and /proc: iSCSI sessions with their SCSI devices, block
// devices with what they are built on and what is built on them, mounts and swap areas. The walk
// that the device tree (KxDeviceTree.cpp) is built on; the writes are in KxStorageWrites.cpp.
//
// Every kernel from 2.6.18 (Red Hat release 5) on: 2.6.32 (6), 3.10 (7), 4.18 (8), 5.14 (9) and
// today's. Each entry read here, with the first kernel that has it, as the kernel's own sources of
// each version show it (block/genhd.c, fs/partitions/check.c, drivers/base/core.c and class.c,
// drivers/md/dm-sysfs.c, drivers/scsi/scsi_transport_iscsi.c and scsi_sysfs.c) and its
// Documentation/ABI; "2.6.18" means there in 2.6.18, the oldest kernel claimed:
//
//   /sys/block/NAME, a directory          2.6.18; from 2.6.25 a link into devices/, unless
//                                         CONFIG_SYSFS_DEPRECATED keeps the directories
//   /sys/block/DISK/PART, a directory     2.6.18: a partition inside its disk, named DISK + N, or
//                                         DISK + "p" + N for a DISK that ends in a digit
//   /sys/class/block/NAME                 2.6.25, the block class (none in 2.6.24's genhd.c; not
//                                         with deprecated sysfs): every disk and partition, flat
//   dev, size; holders/                   2.6.18, disks and partitions
//   slaves/                               2.6.18, disks; a slave that is a partition links to its
//                                         directory, /sys/block/DISK/PART there
//   start                                 2.6.18, partitions only
//   partition                             2.6.28 (not in 2.6.27's check.c)
//   device (a disk's SCSI device)         2.6.18
//   H:C:T:L/block:NAME, a link            2.6.18 to 2.6.24, and after with deprecated sysfs
//   H:C:T:L/block/NAME, a directory       2.6.25 (the disk a child of its SCSI device)
//   /sys/dev/block/MAJ:MIN                ABI: 2.6.26 (April 2008); there in 2.6.27
//   dm/name, dm/uuid                      2.6.29 (ABI sysfs-block-dm; no dm-sysfs.c in 2.6.28)
//   /sys/class/iscsi_session/sessionN     2.6.18, a class_device directory then, a link into
//     targetname, tpgt, device            devices/ now; sessionN sits below its SCSI host hostH
//     state                               after 2.6.24 (not in its sources; in 2.6.27's): empty
//                                         before, for no entry tells a session's state then
//     ifacename                           2.6.26; "(null)" for a session whose iscsid named no iface
//     recovery_tmo                        2.6.18; read-only up to 2.6.29, writable in 2.6.32
//                                         (KxStorageWrites.cpp), refused (EBUSY) while FAILED or FREE
//   /sys/class/iscsi_connection/          2.6.18: connectionSID:CID below its session, with
//     persistent_address/_port, address/port
//   /sys/class/scsi_host/hostN            2.6.18: proc_name, scan
//   /sys/bus/scsi/devices/H:C:T:L         2.6.18: type, state, delete
//   /proc/PID/comm                        2.6.33 (and Red Hat's 2.6.32); /proc/PID/stat 2.6.18
//   /proc/self/mountinfo                  2.6.26 (not in 2.6.24's fs/proc/base.c); mounts 2.6.18
//
// Where an entry came later, the reading falls back, in the order named at each one, to what the
// older kernels have: the block device's directory (blockDir), whether it is a partition
// (partitionDir), a map's name and uuid (mapName, mapUuid) and a device by its number
// (blockByNumberAt). Before 2.6.29 sysfs has no map's uuid at all: device-mapper is asked for it.
#include <dirent.h>
#include <fcntl.h>
#include <linux/dm-ioctl.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "KxOpeners.h"
#include "KxPlatformCore.h"
#include "KxSessionIndex.h"
#include "KxStorageTreeAt.h"
#include "KxSysfs.h"
#include "kxtk/KxNames.h"
#include "kxtk/KxNumbers.h"

namespace kxplatform {

namespace {

bool exists(const std::string& path) {
    return pathExists(path);
}

std::vector<std::string> entries(const std::string& dir) {
    return sortedEntries(dir);
}

// A sysfs attribute's text; empty when it cannot be read.
std::string attribute(const std::string& path) {
    std::string text;
    return readAttribute(path, text) ? text : std::string();
}

int intAttribute(const std::string& path, int fallback) {
    return kxtk::decimal<int>(attribute(path), {kxtk::Extent::Whole, true}).value_or(fallback);
}

std::string baseName(const std::string& path) {
    const size_t slash = path.rfind('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

std::string dirName(const std::string& path) {
    const size_t slash = path.rfind('/');
    return slash == std::string::npos || slash == 0 ? std::string("/") : path.substr(0, slash);
}

std::string deviceNumber(const struct stat& st) {
    return std::to_string(major(st.st_rdev)) + ":" + std::to_string(minor(st.st_rdev));
}

// The disk whose partition NAME is, by the kernel's rule for naming partitions: NAME without its
// number, and without the "p" before it when what is left ends in a digit ("sdb1" -> "sdb",
// "nvme0n1p2" -> "nvme0n1"); empty when NAME is no partition's name.
std::string diskNameOfPartition(const std::string& name) {
    size_t end = name.find_last_not_of("0123456789");
    if (end == std::string::npos || end + 1 == name.size()) return {};
    if (name[end] == 'p' && end > 0 && name[end - 1] >= '0' && name[end - 1] <= '9') --end;
    return name.substr(0, end + 1);
}

// The sysfs directory of block device NAME; empty when there is none. Looked for in this order:
//   1. /sys/class/block/NAME (2.6.25 on): every disk and partition;
//   2. /sys/block/NAME (every kernel): a whole disk;
//   3. /sys/block/DISK/NAME (every kernel): a partition, inside the disk its name is made from.
// A kernel with the class has every block device there, so 2 and 3 are asked only without it
// (before 2.6.25, and with deprecated sysfs).
std::string blockDir(const StorageRoots& roots, const std::string& name) {
    const std::string classDir = roots.sys + "/class/block";
    if (exists(classDir + "/" + name)) return classDir + "/" + name;
    if (exists(classDir)) return {};
    const std::string disk = roots.sys + "/block/" + name;
    if (exists(disk)) return disk;
    const std::string whole = diskNameOfPartition(name);
    const std::string part = roots.sys + "/block/" + whole + "/" + name;
    if (!whole.empty() && exists(part + "/dev")) return part;
    return {};
}

// Whether the block device directory DIR is a partition's: its `partition` attribute (2.6.28 on),
// else its `start` (every kernel; a whole disk has none).
bool partitionDir(const std::string& dir) {
    return exists(dir + "/partition") || exists(dir + "/start");
}

// What device-mapper itself says of the map numbered DEV ("253:0"): its name and uuid, asked by
// DM_DEV_STATUS on /dev/mapper/control (ioctl interface 4, every kernel) with the number alone,
// as dmsetup asks it. False when it cannot be asked: no control node, no privilege, no such map.
bool mapStatus(const StorageRoots& roots, const std::string& dev, std::string& name, std::string& uuid) {
    const size_t colon = dev.find(':');
    if (colon == std::string::npos) return false;
    const auto majorNumber = kxtk::decimal<unsigned>(std::string_view(dev).substr(0, colon), {}, 0, 4095);
    const auto minorNumber = kxtk::decimal<unsigned>(std::string_view(dev).substr(colon + 1), {}, 0, 1048575);
    if (!majorNumber || !minorNumber) return false;
    const std::string control = roots.dev + "/mapper/control";
    struct stat st {};
    if (::stat(control.c_str(), &st) != 0 || !S_ISCHR(st.st_mode)) return false;
    const int fd = ::open(control.c_str(), O_RDWR | O_CLOEXEC | O_NOCTTY);
    if (fd < 0) return false;
    struct dm_ioctl request {};
    request.version[0] = DM_VERSION_MAJOR;
    request.data_size = sizeof(request);
    request.dev = makedev(*majorNumber, *minorNumber);
    int result;
    do {
        result = ::ioctl(fd, DM_DEV_STATUS, &request);
    } while (result != 0 && errno == EINTR);
    ::close(fd);
    if (result != 0) return false;
    name.assign(request.name, ::strnlen(request.name, sizeof(request.name)));
    uuid.assign(request.uuid, ::strnlen(request.uuid, sizeof(request.uuid)));
    return true;
}

// The name of map NAME (dm-N), in this order: its dm/name (2.6.29 on); the /dev/mapper entry whose
// device number is the map's `dev` (a node, or a link to one), as dmsetup names a map by its
// number; what device-mapper says of that number. Empty for a device that is no map.
std::string mapName(const StorageRoots& roots, const std::string& name, const std::string& dir) {
    std::string text;
    if (readAttribute(dir + "/dm/name", text)) return text;
    if (name.compare(0, 3, "dm-") != 0) return {};
    const std::string dev = attribute(dir + "/dev");
    if (dev.empty()) return {};
    for (const std::string& entry : entries(roots.dev + "/mapper")) {
        struct stat st {};
        if (::stat((roots.dev + "/mapper/" + entry).c_str(), &st) == 0 && S_ISBLK(st.st_mode) &&
            deviceNumber(st) == dev) {
            return entry;
        }
    }
    std::string uuid;
    return mapStatus(roots, dev, text, uuid) ? text : std::string();
}

// The uuid of map NAME (dm-N): its dm/uuid (2.6.29 on), else what device-mapper says of its number.
std::string mapUuid(const StorageRoots& roots, const std::string& name, const std::string& dir) {
    std::string text;
    if (readAttribute(dir + "/dm/uuid", text)) return text;
    std::string mapped;
    if (name.compare(0, 3, "dm-") != 0 || !mapStatus(roots, attribute(dir + "/dev"), mapped, text)) return {};
    return text;
}

std::string sessionDir(const StorageRoots& roots, const std::string& session) {
    return roots.sys + "/class/iscsi_session/" + session;
}

bool hctlLess(const KxScsiLun& a, const KxScsiLun& b) {
    long long x[4] = {}, y[4] = {};
    parseHctl(a.hctl, x);
    parseHctl(b.hctl, y);
    return std::lexicographical_compare(x, x + 4, y, y + 4);
}

// The block device of a SCSI device directory: block/NAME (2.6.25 on), else a "block:NAME" link
// in the directory itself (2.6.18 to 2.6.24, and deprecated sysfs).
std::string blockOf(const std::string& lunDir) {
    for (const std::string& name : entries(lunDir + "/block")) {
        if (kxtk::isSysfsEntryName(name)) return name;
    }
    for (const std::string& entry : entries(lunDir)) {
        if (entry.compare(0, 6, "block:") == 0 && kxtk::isSysfsEntryName(entry.substr(6))) return entry.substr(6);
    }
    return {};
}

// The kernel names a session's connections connectionSID:CID, and open-iscsi makes one a session,
// CID 0: found by that name, a session costs no listing of the whole class (which holds every
// session's connection). The listing stays for a connection of another CID.
std::string connectionDir(const StorageRoots& roots, int sid) {
    const std::string classDir = roots.sys + "/class/iscsi_connection";
    const std::string prefix = "connection" + std::to_string(sid) + ":";
    const std::string usual = classDir + "/" + prefix + "0";
    if (exists(usual)) return usual;
    for (const std::string& name : entries(classDir)) {
        if (name.compare(0, prefix.size(), prefix) == 0) return classDir + "/" + name;
    }
    return {};
}

void readConnection(const StorageRoots& roots, KxIscsiSession& session) {
    const std::string dir = connectionDir(roots, session.sid);
    if (dir.empty()) return;
    session.address = attribute(dir + "/persistent_address");
    session.port = intAttribute(dir + "/persistent_port", 0);
    if (session.address.empty()) {
        session.address = attribute(dir + "/address");
        session.port = intAttribute(dir + "/port", 0);
    }
}

std::string transportOf(const StorageRoots& roots, const std::string& host) {
    std::string name = attribute(roots.sys + "/class/scsi_host/" + host + "/proc_name");
    if (name.compare(0, 6, "iscsi_") == 0) name.erase(0, 6);
    return name;
}

// Session NAME ("session3", whose number is `sid`) with its connection, SCSI host and LUNs.
KxIscsiSession readSession(const StorageRoots& roots, const std::string& name, int sid) {
    const std::string dir = sessionDir(roots, name);
    KxIscsiSession session;
    session.sid = sid;
    sessionTargetAt(roots, name, session.target);
    session.state = attribute(dir + "/state");
    session.tpgt = intAttribute(dir + "/tpgt", -1);
    session.iface = attribute(dir + "/ifacename");
    if (session.iface == "(null)") session.iface.clear();
    readConnection(roots, session);

    // sessionN sits below its SCSI host: .../hostH/sessionN.
    std::string device;
    if (!realPath(dir + "/device", device)) return session;
    const std::string host = baseName(dirName(device));
    if (numberAfter(host, "host") >= 0) {
        session.host = host;
        session.transport = transportOf(roots, host);
    }
    for (const std::string& target : entries(device)) {
        if (target.compare(0, 6, "target") != 0) continue;
        for (const std::string& hctl : entries(device + "/" + target)) {
            long long parts[4];
            if (!parseHctl(hctl, parts)) continue;
            const std::string lunDir = device + "/" + target + "/" + hctl;
            KxScsiLun lun;
            lun.hctl = hctl;
            lun.type = intAttribute(lunDir + "/type", -1);
            lun.state = attribute(lunDir + "/state");
            lun.disk = blockOf(lunDir);
            session.luns.push_back(std::move(lun));
        }
    }
    std::sort(session.luns.begin(), session.luns.end(), hctlLess);
    return session;
}

// The /dev entry of NAME under the roots: a path given as /dev/... is read below the dev root.
std::string devPath(const StorageRoots& roots, const std::string& path) {
    if (path.compare(0, 5, "/dev/") == 0) return roots.dev + path.substr(4);
    return path;
}

// What readAttribute reads of an attribute at most (sysfs hands over a page at most).
constexpr size_t kAttributeBytes = 4096;
// udev's entry of a device is a few kB; multipath's wwids file a line per LUN it ever mapped.
constexpr size_t kUdevEntryBytes = 256 << 10;
constexpr size_t kWwidsFileBytes = 16 << 20;

std::string procText(const std::string& path, size_t limit) {
    std::string text;
    int error = 0;
    return readFile(path, limit, text, error) == FileRead::Ok ? text : std::string();
}

}  // namespace

bool blockExistsAt(const StorageRoots& roots, const std::string& name) {
    return kxtk::isEntryName(name) && !blockDir(roots, name).empty();
}

std::string wholeDiskAt(const StorageRoots& roots, const std::string& name, bool* partition) {
    const std::string dir = kxtk::isEntryName(name) ? blockDir(roots, name) : std::string();
    const bool isPartition = !dir.empty() && partitionDir(dir);
    if (partition != nullptr) *partition = isPartition;
    if (!isPartition) return name;
    // A partition's sysfs directory sits inside its disk's.
    std::string resolved;
    if (!realPath(dir, resolved)) return {};
    const std::string disk = baseName(dirName(resolved));
    return blockExistsAt(roots, disk) ? disk : std::string();
}

std::vector<std::string> blockNamesAt(const StorageRoots& roots) {
    const std::string classDir = roots.sys + "/class/block";
    if (exists(classDir)) return entries(classDir);
    std::vector<std::string> names;
    for (const std::string& disk : entries(roots.sys + "/block")) {
        names.push_back(disk);
        const std::string dir = roots.sys + "/block/" + disk;
        for (const std::string& entry : entries(dir)) {
            if (diskNameOfPartition(entry) == disk && partitionDir(dir + "/" + entry)) names.push_back(entry);
        }
    }
    std::sort(names.begin(), names.end());
    return names;
}

std::string blockByNumberAt(const StorageRoots& roots, const std::string& id, const std::string& hint) {
    const std::string numbers = roots.sys + "/dev/block";
    if (exists(numbers)) {
        std::string resolved;
        return realPath(numbers + "/" + id, resolved) ? baseName(resolved) : std::string();
    }
    const auto numbered = [&roots, &id](const std::string& name) {
        const std::string dir = kxtk::isEntryName(name) ? blockDir(roots, name) : std::string();
        return !dir.empty() && attribute(dir + "/dev") == id;
    };
    if (numbered(hint)) return hint;
    for (const std::string& name : blockNamesAt(roots)) {
        if (numbered(name)) return name;
    }
    return {};
}

std::string mapNamedAt(const StorageRoots& roots, const std::string& mapped) {
    if (!kxtk::isEntryName(mapped)) return {};
    for (const std::string& name : blockNamesAt(roots)) {
        std::string text;
        if (name.compare(0, 3, "dm-") == 0 && readAttribute(blockDir(roots, name) + "/dm/name", text) && text == mapped)
            return name;
    }
    struct stat st {};
    if (::stat((roots.dev + "/mapper/" + mapped).c_str(), &st) != 0 || !S_ISBLK(st.st_mode)) return {};
    const std::string name = blockByNumberAt(roots, deviceNumber(st), "");
    return name.compare(0, 3, "dm-") == 0 ? name : std::string();
}

std::vector<std::string> slavesAt(const StorageRoots& roots, const std::string& name) {
    const std::string dir = kxtk::isEntryName(name) ? blockDir(roots, name) : std::string();
    return dir.empty() ? std::vector<std::string>() : entries(dir + "/slaves");
}

std::vector<std::string> bottomDisksAt(const StorageRoots& roots, const std::string& name) {
    return bottomDisks(
        name, [&roots](const std::string& at) { return slavesAt(roots, at); },
        [&roots](const std::string& at) { return wholeDiskAt(roots, at); });
}

std::string diskSessionNameAt(const StorageRoots& roots, const std::string& name) {
    // A device that is not a SCSI disk (device-mapper, loop, a partition) has no device link.
    const std::string dir = kxtk::isEntryName(name) ? blockDir(roots, name) : std::string();
    std::string devicePath;
    if (dir.empty() || !realPath(dir + "/device", devicePath)) return {};
    std::string sysReal;
    if (!realPath(roots.sys, sysReal)) sysReal = roots.sys;
    if (devicePath.compare(0, sysReal.size() + 1, sysReal + "/") != 0) return {};
    // The session directory lies on the disk's path: .../hostH/sessionN/targetH:C:I/H:C:I:L.
    size_t at = sysReal.size();
    while (at < devicePath.size()) {
        const size_t end = std::min(devicePath.find('/', at + 1), devicePath.size());
        const std::string component = devicePath.substr(at + 1, end - at - 1);
        if (numberAfter(component, "session") >= 0) return component;
        at = end;
    }
    return {};
}

bool sessionRecoveryTimeoutAt(const StorageRoots& roots, int sid, int& seconds) {
    if (sid < 0) return false;
    std::string text;
    if (!readAttribute(sessionDir(roots, "session" + std::to_string(sid)) + "/recovery_tmo", text)) return false;
    // The kernel prints it as a signed number ("%d"): a negative one holds the I/O for ever.
    const std::optional<int> value = kxtk::decimal<int>(text, {kxtk::Extent::Whole, true});
    if (!value) return false;
    seconds = *value;
    return true;
}

bool sessionTargetAt(const StorageRoots& roots, const std::string& session, std::string& target) {
    if (readAttribute(sessionDir(roots, session) + "/targetname", target)) return true;
    target.clear();
    return false;
}

namespace {

// The targetname of session entry `name` below the class directory `dir`: opened there, read
// once (sysfs hands an attribute over whole in one read) and closed, without a path from the
// root, a stat or a second read. False when it cannot be read.
bool targetBelow(int dir, const std::string& name, std::string& target) {
    char text[kAttributeBytes];
    const int fd = ::openat(dir, (name + "/targetname").c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
    if (fd < 0) return false;
    ssize_t n;
    do {
        n = ::read(fd, text, sizeof text);
    } while (n < 0 && errno == EINTR);
    ::close(fd);
    if (n < 0) return false;
    std::size_t size = static_cast<std::size_t>(n);
    if (size > 0 && text[size - 1] == '\n') --size;
    target.assign(text, size);
    return true;
}

// What makes the index valid: this boot, and this very class directory.
std::string indexKey(const StorageRoots& roots, int dir) {
    struct stat st {};
    if (::fstat(dir, &st) != 0) return {};
    std::string boot = attribute(roots.proc + "/sys/kernel/random/boot_id");
    if (boot.empty() || boot.find_first_of(" \n") != std::string::npos) return {};
    return boot + " " + std::to_string(st.st_ino) + " " + std::to_string(st.st_ctim.tv_sec) + "." +
           std::to_string(st.st_ctim.tv_nsec);
}

}  // namespace

std::vector<KxIscsiSession> iscsiSessionsAt(const StorageRoots& roots, const std::string* target, bool keepIndex) {
    std::vector<KxIscsiSession> sessions;
    const std::string classDir = roots.sys + "/class/iscsi_session";
    // The other targets' sessions cost a read each, which is most of a call on a host of
    // thousands: the index answers for those it holds.
    const int dir = target != nullptr ? ::open(classDir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC) : -1;
    if (dir < 0) {
        std::string targetName;
        for (const std::string& name : entries(classDir)) {
            const int sid = numberAfter(name, "session");
            if (sid < 0) continue;
            if (target != nullptr && (!sessionTargetAt(roots, name, targetName) || targetName != *target)) continue;
            sessions.push_back(readSession(roots, name, sid));
        }
    } else {
        const std::string key = roots.index.empty() ? std::string() : indexKey(roots, dir);
        const std::map<std::string, SessionIndexEntry> index =
            key.empty() ? std::map<std::string, SessionIndexEntry>() : readSessionIndex(roots.index, key);
        std::map<std::string, SessionIndexEntry> now;
        bool missed = false;
        const int listing = ::dup(dir);
        DIR* stream = listing >= 0 ? ::fdopendir(listing) : nullptr;
        if (stream == nullptr && listing >= 0) ::close(listing);
        std::vector<std::pair<std::string, ino_t>> names;
        while (stream != nullptr) {
            const dirent* e = ::readdir(stream);
            if (e == nullptr) break;
            if (numberAfter(e->d_name, "session") >= 0) names.emplace_back(e->d_name, e->d_ino);
        }
        if (stream != nullptr) ::closedir(stream);
        std::string targetName;
        for (const auto& [name, inode] : names) {
            const auto known = index.find(name);
            if (known != index.end() && inode != 0 && known->second.inode == inode) {
                targetName = known->second.target;
            } else if (targetBelow(dir, name, targetName)) {
                missed = true;
            } else {
                continue;
            }
            now[name] = SessionIndexEntry{static_cast<unsigned long long>(inode), targetName};
            if (targetName != *target) continue;
            KxIscsiSession session = readSession(roots, name, numberAfter(name, "session"));
            // The session's own targetname, read whole, has the last word over the index's.
            if (session.target == *target) {
                sessions.push_back(std::move(session));
            } else {
                now.erase(name);
                missed = true;
            }
        }
        ::close(dir);
        if (keepIndex && !key.empty() && (missed || now.size() != index.size()))
            writeSessionIndex(roots.index, key, now);
    }
    std::sort(sessions.begin(), sessions.end(),
              [](const KxIscsiSession& a, const KxIscsiSession& b) { return a.sid < b.sid; });
    return sessions;
}

bool diskSessionAt(const StorageRoots& roots, const std::string& name, KxIscsiSession& session) {
    session = KxIscsiSession();
    if (!kxtk::isSysfsEntryName(name)) return false;
    const std::string sessionName = diskSessionNameAt(roots, name);
    const int sid = numberAfter(sessionName, "session");
    if (sid < 0 || !exists(sessionDir(roots, sessionName))) return false;
    session = readSession(roots, sessionName, sid);
    return true;
}

bool blockDeviceAt(const StorageRoots& roots, const std::string& name, KxBlockDevice& device, unsigned fields) {
    device = KxBlockDevice();
    if (!kxtk::isSysfsEntryName(name)) return false;
    const std::string dir = blockDir(roots, name);
    if (dir.empty()) return false;
    device.name = name;
    if (fields & (KxBlockNumber | KxBlockNodes | KxBlockUdev | KxBlockUdevEnv)) device.dev = attribute(dir + "/dev");
    if (fields & KxBlockSize) {
        // Sectors of 512 bytes; a count whose bytes would not fit 64 bits is no size.
        const auto sectors = kxtk::decimal<std::uint64_t>(attribute(dir + "/size"), {}, 0, (1ULL << 54) - 1);
        if (sectors) device.sizeBytes = *sectors * 512;
    }
    if (fields & (KxBlockWhole | KxBlockPartitions)) {
        const std::string disk = wholeDiskAt(roots, name, &device.partition);
        if ((fields & KxBlockWhole) && device.partition && kxtk::isSysfsEntryName(disk)) device.wholeDisk = disk;
    }
    if (fields & (KxBlockMapper | KxBlockNodes)) device.dmName = mapName(roots, name, dir);
    if (fields & KxBlockMapper) device.dmUuid = mapUuid(roots, name, dir);
    if (fields & KxBlockSlaves) {
        for (const std::string& slave : slavesAt(roots, name)) {
            if (kxtk::isSysfsEntryName(slave)) device.slaves.push_back(slave);
        }
    }
    if (fields & KxBlockHolders) {
        for (const std::string& holder : entries(dir + "/holders")) {
            if (kxtk::isSysfsEntryName(holder)) device.holders.push_back(holder);
        }
    }
    std::string real;
    if ((fields & KxBlockPartitions) && !device.partition && realPath(dir, real)) {
        for (const std::string& entry : entries(real)) {
            if (kxtk::isSysfsEntryName(entry) && partitionDir(real + "/" + entry)) device.partitions.push_back(entry);
        }
    }
    if (fields & KxBlockNodes) {
        struct stat st {};
        if (::stat((roots.dev + "/" + name).c_str(), &st) == 0 && S_ISBLK(st.st_mode)) {
            device.devNode = deviceNumber(st) == device.dev;
        }
        if (!device.dmName.empty() && device.dmName.find('/') == std::string::npos && device.dmName != "." &&
            device.dmName != "..") {
            struct stat mst {};
            device.mapperNode = ::lstat((roots.dev + "/mapper/" + device.dmName).c_str(), &mst) == 0;
        }
    }
    // udev writes a device's entry when its rules have run, before it announces the device.
    if (fields & KxBlockUdev) {
        device.udevDone = !exists(roots.udev) || (!device.dev.empty() && exists(roots.udev + "/b" + device.dev));
    }
    if (fields & KxBlockWwid) device.wwid = attribute(dir + "/device/wwid");
    if ((fields & KxBlockUdevEnv) && !device.dev.empty()) {
        device.udevEnv = parseUdevEntry(procText(roots.udev + "/b" + device.dev, kUdevEntryBytes));
    }
    return true;
}

std::vector<std::pair<std::string, std::string>> parseUdevEntry(const std::string& text) {
    std::vector<std::pair<std::string, std::string>> env;
    std::size_t at = 0;
    while (at < text.size()) {
        const std::size_t end = std::min(text.find('\n', at), text.size());
        if (text.compare(at, 2, "E:") == 0) {
            const std::size_t equal = text.find('=', at + 2);
            if (equal != std::string::npos && equal < end && equal > at + 2) {
                env.emplace_back(text.substr(at + 2, equal - at - 2), text.substr(equal + 1, end - equal - 1));
            }
        }
        at = end + 1;
    }
    return env;
}

std::vector<std::pair<std::string, std::string>> blockWwidsAt(const StorageRoots& roots) {
    std::vector<std::pair<std::string, std::string>> found;
    for (const std::string& name : blockNamesAt(roots)) {
        const std::string dir = blockDir(roots, name);
        if (dir.empty()) continue;
        std::string wwid;
        if (readAttribute(dir + "/device/wwid", wwid) && !wwid.empty()) found.emplace_back(name, wwid);
    }
    return found;
}

std::vector<std::string> multipathWwidsAt(const StorageRoots& roots) {
    std::vector<std::string> wwids;
    const std::string text = procText(roots.multipath + "/wwids", kWwidsFileBytes);
    std::size_t at = 0;
    while (at < text.size()) {
        const std::size_t end = std::min(text.find('\n', at), text.size());
        // "/WWID/", as multipath writes each; comments start with '#'.
        if (end - at > 2 && text[at] == '/' && text[end - 1] == '/') wwids.push_back(text.substr(at + 1, end - at - 2));
        at = end + 1;
    }
    return wwids;
}

// What open-iscsi's fw_get_targets reads, in every release from 2.0.873 to 2.1.11: the device
// tree (fwparam_ppc.c), the iBFT's sysfs directory and those of offload drivers' boot tables
// (fwparam_sysfs.c; 2.0.873 reads only the first).
bool firmwareBootTablesAt(const StorageRoots& roots) {
    if (exists(roots.proc + "/device-tree") || exists(roots.sys + "/firmware/ibft")) return true;
    for (const std::string& name : entries(roots.sys + "/firmware")) {
        if (name.compare(0, 10, "iscsi_boot") == 0) return true;
    }
    return false;
}

std::vector<KxMount> mountsAt(const StorageRoots& roots) {
    const std::string info = roots.proc + "/self/mountinfo";
    if (exists(info)) return parseMountInfo(procText(info, 16 << 20));
    // Before 2.6.26: /proc/self/mounts, whose lines hold no device number. A source that is a
    // block device node gives its own; any other source under /dev ("/dev/root", a node gone
    // since) the mount point's device, which only a file system on a block device lends it.
    std::vector<KxMount> mounts = parseMounts(procText(roots.proc + "/self/mounts", 16 << 20));
    for (KxMount& mount : mounts) {
        if (mount.source.compare(0, 5, "/dev/") != 0) continue;
        struct stat st {};
        if (::stat(devPath(roots, mount.source).c_str(), &st) == 0 && S_ISBLK(st.st_mode)) {
            mount.dev = deviceNumber(st);
        } else if (::stat(mount.mountPoint.c_str(), &st) == 0) {
            mount.dev = std::to_string(major(st.st_dev)) + ":" + std::to_string(minor(st.st_dev));
        }
    }
    return mounts;
}

std::vector<KxSwap> swapsAt(const StorageRoots& roots) {
    std::vector<KxSwap> swaps = parseSwaps(procText(roots.proc + "/swaps", 1 << 20));
    for (KxSwap& swap : swaps) {
        struct stat st {};
        if (::stat(devPath(roots, swap.file).c_str(), &st) == 0 && S_ISBLK(st.st_mode)) swap.dev = deviceNumber(st);
    }
    return swaps;
}

int openExclusiveAt(const StorageRoots& roots, const std::string& name) {
    if (!kxtk::isSysfsEntryName(name)) return EINVAL;
    const std::string path = roots.dev + "/" + name;
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0) return errno;
    // O_EXCL without O_CREAT means "claim it" only for a block device.
    if (!S_ISBLK(st.st_mode)) return ENOTBLK;
    const int fd = ::open(path.c_str(), O_RDONLY | O_EXCL | O_CLOEXEC | O_NONBLOCK | O_NOFOLLOW);
    if (fd < 0) return errno;
    ::close(fd);
    return 0;
}

bool devNodeExistsAt(const StorageRoots& roots, const std::string& name) {
    const bool mapper = name.compare(0, 7, "mapper/") == 0;
    const std::string leaf = mapper ? name.substr(7) : name;
    if (mapper ? !kxtk::isEntryName(leaf) : !kxtk::isSysfsEntryName(leaf)) return false;
    struct stat st {};
    return ::lstat((roots.dev + "/" + name).c_str(), &st) == 0;
}

bool scsiHostExistsAt(const StorageRoots& roots, const std::string& host) {
    return numberAfter(host, "host") >= 0 && exists(roots.sys + "/class/scsi_host/" + host);
}

bool processRunningAt(const StorageRoots& roots, const std::string& comm) {
    for (const std::string& pid : entries(roots.proc)) {
        if (pid.empty() || pid.find_first_not_of("0123456789") != std::string::npos) continue;
        std::string name;
        if (readProcessName(roots.proc + "/" + pid, name) && name == comm) return true;
    }
    return false;
}

std::vector<KxOpener> blockOpenersAt(const StorageRoots& roots, const std::vector<std::string>& devs, int selfPid) {
    std::vector<dev_t> numbers;
    for (const std::string& dev : devs) {
        const size_t colon = dev.find(':');
        if (colon == std::string::npos) continue;
        const auto majorNumber = kxtk::decimal<unsigned int>(std::string_view(dev).substr(0, colon));
        const auto minorNumber = kxtk::decimal<unsigned int>(std::string_view(dev).substr(colon + 1));
        if (majorNumber && minorNumber) numbers.push_back(makedev(*majorNumber, *minorNumber));
    }
    std::vector<KxOpener> found;
    for (const Opener& o : openersAt(roots.proc, numbers, selfPid)) {
        found.push_back({o.pid,
                         o.command,
                         std::to_string(major(o.device)) + ":" + std::to_string(minor(o.device)),
                         {},
                         o.udevChild});
    }
    for (const LoopBacking& l : loopBackingsAt(roots.sys, roots.dev, numbers)) {
        found.push_back({0, {}, std::to_string(major(l.device)) + ":" + std::to_string(minor(l.device)), l.loop});
    }
    return found;
}

}  // namespace kxplatform

namespace {
kxplatform::StorageRoots hostRoots() {
    kxplatform::StorageRoots roots;
    // RHEL 5 and 6 have no /run; there /var/run is the place.
    roots.index = kxplatform::pathExists("/run") ? "/run/kxiscsi" : "/var/run/kxiscsi";
    return roots;
}
const kxplatform::StorageRoots kHost = hostRoots();
}  // namespace

std::vector<KxIscsiSession> KxStorageTree::iscsiSessions() {
    return kxplatform::iscsiSessionsAt(kHost);
}

std::vector<KxIscsiSession> KxStorageTree::iscsiSessionsOf(const std::string& target, bool keepIndex) {
    return kxplatform::iscsiSessionsAt(kHost, &target, keepIndex);
}

bool KxStorageTree::diskSession(const std::string& name, KxIscsiSession& session) {
    return kxplatform::diskSessionAt(kHost, name, session);
}

bool KxStorageTree::blockDevice(const std::string& name, KxBlockDevice& device, unsigned fields) {
    return kxplatform::blockDeviceAt(kHost, name, device, fields);
}

std::vector<KxMount> KxStorageTree::mounts() {
    return kxplatform::mountsAt(kHost);
}

std::vector<KxSwap> KxStorageTree::swaps() {
    return kxplatform::swapsAt(kHost);
}

bool KxStorageTree::sessionRecoveryTimeout(int sid, int& seconds) {
    return kxplatform::sessionRecoveryTimeoutAt(kHost, sid, seconds);
}

std::vector<KxSystemMount> KxStorageTree::systemMounts() {
    return kxplatform::systemMountsWith(std::getenv("KXISCSI_TEST_ROOT_MOUNT"));
}

int KxStorageTree::openExclusive(const std::string& name) {
    return kxplatform::openExclusiveAt(kHost, name);
}

bool KxStorageTree::devNodeExists(const std::string& name) {
    return kxplatform::devNodeExistsAt(kHost, name);
}

bool KxStorageTree::scsiHostExists(const std::string& host) {
    return kxplatform::scsiHostExistsAt(kHost, host);
}

bool KxStorageTree::processRunning(const std::string& comm) {
    return kxplatform::processRunningAt(kHost, comm);
}

std::vector<std::pair<std::string, std::string>> KxStorageTree::blockWwids() {
    return kxplatform::blockWwidsAt(kHost);
}

bool KxStorageTree::udevQueueEmpty() {
    return kxplatform::udevQueueEmptyAt(kxplatform::dirName(kHost.udev));
}

bool KxStorageTree::firmwareBootTables() {
    return kxplatform::firmwareBootTablesAt(kHost);
}

std::vector<std::string> KxStorageTree::multipathWwids() {
    return kxplatform::multipathWwidsAt(kHost);
}

std::vector<KxOpener> KxStorageTree::openers(const std::vector<std::string>& devs) {
    return kxplatform::blockOpenersAt(kHost, devs, static_cast<int>(::getpid()));
}

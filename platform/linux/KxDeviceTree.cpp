// The block-device tree, read from sysfs: class/block/NAME for a device, its slaves/ directory
// for the devices it is built on, the directory above a partition for its disk, dev/block/MAJ:MIN
// for the device behind a /dev node, and class/iscsi_session for the sessions that disks are
// attached through.
#include "kxplatform/KxDeviceTree.h"

#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <set>
#include <string>
#include <vector>

#include "KxPlatformCore.h"
#include "KxSysfs.h"

namespace {

std::string lastComponent(std::string path) {
    while (path.size() > 1 && path.back() == '/') path.pop_back();
    const size_t slash = path.rfind('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

using kxplatform::realPath;

bool exists(const std::string& path) {
    return kxplatform::pathExists(path);
}

// No such entry at all: not a dangling link, not an entry that cannot be read.
bool absent(const std::string& path) {
    struct stat st;
    return ::lstat(path.c_str(), &st) != 0 && errno == ENOENT;
}

// A name that can be one directory entry: not empty, no "/", not "." or "..".
bool entryName(const std::string& name) {
    return !name.empty() && name != "." && name != ".." && name.find('/') == std::string::npos;
}

// sessionN, the sysfs name of an iSCSI session.
bool sessionName(const std::string& name) {
    return name.size() > 7 && name.compare(0, 7, "session") == 0 &&
           name.find_first_not_of("0123456789", 7) == std::string::npos;
}

std::vector<std::string> entries(const std::string& directory) {
    return kxplatform::sortedEntries(directory);
}

bool attribute(const std::string& path, std::string& value) {
    return kxplatform::readAttribute(path, value);
}

class Tree {
public:
    Tree(const char* sysRoot, const char* devRoot) : m_sys(sysRoot), m_dev(devRoot) {
        while (m_sys.size() > 1 && m_sys.back() == '/') m_sys.pop_back();
        while (m_dev.size() > 1 && m_dev.back() == '/') m_dev.pop_back();
    }

    // The kernel name behind a /dev name, a link in /dev, or a bare kernel name; empty when the
    // name cannot stand for a block device. *why says why not.
    std::string kernelName(const std::string& device, std::string& why) const {
        std::string name;
        if (device.compare(0, 5, "/dev/") == 0) {
            if (!devName(device, name, why)) return {};
        } else if (device.find('/') == std::string::npos) {
            name = device;
        } else {
            why = "no block device " + device;
            return {};
        }
        if (!entryName(name)) {
            why = "no block device name in " + device;
            return {};
        }
        if (!exists(classBlock(name))) {
            why = "no block device " + device;
            return {};
        }
        return name;
    }

    SP<KxDevice> node(const std::string& kname) const {
        std::list<SP<KxDevice>> children;
        for (const std::string& disk : bottomDisks(kname)) {
            children.push_back(SP<KxDevice>(std::make_shared<KxDevice>("/dev/" + disk, std::list<SP<KxDevice>>())));
        }
        return SP<KxDevice>(std::make_shared<KxDevice>("/dev/" + kname, std::move(children)));
    }

    // The whole disk of a partition: its sysfs directory sits inside the disk's.
    std::string wholeDisk(const std::string& kname) const {
        if (!exists(classBlock(kname) + "/partition")) return kname;
        std::string resolved;
        if (!realPath(classBlock(kname), resolved)) return {};
        const std::string parent = lastComponent(resolved.substr(0, resolved.rfind('/')));
        return exists(classBlock(parent)) ? parent : std::string();
    }

    // Whether the kernel keeps iSCSI sessions in sysfs at all: without the class it cannot say
    // which session a disk is attached through.
    bool sessionClass(std::string& why) const {
        if (exists(sessionsDir())) return true;
        why = "no " + sessionsDir() + " (no iSCSI transport in this kernel)";
        return false;
    }

    // False when sysfs cannot say; otherwise `target` is the target name of the session that the
    // block device is attached through, empty for none.
    bool sessionTarget(const std::string& kname, std::string& target, std::string& why) const {
        target.clear();
        const std::string sessions = sessionsDir();
        // A device that is not a SCSI disk (device-mapper, loop, a partition) has no device link.
        std::string devicePath;
        std::string sysReal;
        if (!realPath(classBlock(kname) + "/device", devicePath)) return true;
        if (!realPath(m_sys, sysReal)) sysReal = m_sys;
        if (devicePath.compare(0, sysReal.size() + 1, sysReal + "/") != 0) return true;
        // The session directory lies on the disk's path: .../hostH/sessionN/targetH:C:I/H:C:I:L.
        size_t at = sysReal.size();
        while (at < devicePath.size()) {
            const size_t end = std::min(devicePath.find('/', at + 1), devicePath.size());
            const std::string component = devicePath.substr(at + 1, end - at - 1);
            if (sessionName(component)) {
                if (!attribute(sessions + "/" + component + "/targetname", target)) {
                    target.clear();
                    why = "no readable " + sessions + "/" + component + "/targetname";
                    return false;
                }
                return true;
            }
            at = end;
        }
        return true;
    }

    // -1 when there is no sysfs to ask.
    int sessionCount(std::string& why) const {
        if (!exists(m_sys + "/class")) {
            why = "no " + m_sys + "/class";
            return -1;
        }
        int count = 0;
        for (const std::string& entry : entries(m_sys + "/class/iscsi_session")) count += sessionName(entry) ? 1 : 0;
        return count;
    }

private:
    std::string classBlock(const std::string& kname) const { return m_sys + "/class/block/" + kname; }
    std::string sessionsDir() const { return m_sys + "/class/iscsi_session"; }

    // The kernel name of a /dev path (see KxDeviceTree.h); false, with `why`, when it has none.
    bool devName(const std::string& device, std::string& name, std::string& why) const {
        const std::string rest = device.substr(5);
        const std::string path = m_dev + "/" + rest;
        std::string resolved;
        if (realPath(path, resolved)) {
            std::string devReal;
            if (!realPath(m_dev, devReal)) devReal = m_dev;
            if (resolved.compare(0, devReal.size() + 1, devReal + "/") != 0) {
                why = device + " leads to " + resolved + ", outside " + m_dev;
                return false;
            }
            struct stat st;
            if (::stat(resolved.c_str(), &st) == 0 && S_ISBLK(st.st_mode)) {
                return byNumber(device, resolved, st.st_rdev, name, why);
            }
            name = lastComponent(resolved);
            return true;
        }
        // Only a name that is missing from /dev altogether is taken by its text: an entry that is
        // there but leads nowhere (a dangling link, a loop) is no device, and neither is a path
        // through a directory that does not resolve.
        if (entryName(rest) && absent(path)) {
            name = rest;
            return true;
        }
        const std::string mapped = rest.compare(0, 7, "mapper/") == 0 ? rest.substr(7) : std::string();
        if (entryName(mapped) && absent(path)) {
            name = mapperName(mapped);
            if (name.empty()) why = "no device-mapper device named " + mapped;
            return !name.empty();
        }
        why = "no block device " + device;
        return false;
    }

    // The device behind the block device node `node`. A kernel without /sys/dev/block (before
    // 2.6.27) leaves only the node's name to go by.
    bool byNumber(const std::string& device, const std::string& node, dev_t number, std::string& name,
                  std::string& why) const {
        const std::string numbers = m_sys + "/dev/block";
        if (!exists(numbers)) {
            name = lastComponent(node);
            return true;
        }
        const std::string id = std::to_string(major(number)) + ":" + std::to_string(minor(number));
        std::string resolved;
        if (!realPath(numbers + "/" + id, resolved)) {
            why = "no block device " + id + " for " + device;
            return false;
        }
        name = lastComponent(resolved);
        return true;
    }

    // The device-mapper device whose dm/name is `mapped`; empty when there is none.
    std::string mapperName(const std::string& mapped) const {
        for (const std::string& entry : entries(m_sys + "/class/block")) {
            std::string value;
            if (entry.compare(0, 3, "dm-") == 0 && attribute(classBlock(entry) + "/dm/name", value) &&
                value == mapped) {
                return entry;
            }
        }
        return {};
    }

    std::vector<std::string> slaves(const std::string& kname) const { return entries(classBlock(kname) + "/slaves"); }

    // The whole disks at the bottom of the stack that `kname` (or, for a partition, its disk) is
    // built on, sorted, each once.
    std::set<std::string> bottomDisks(const std::string& kname) const {
        std::set<std::string> disks;
        std::set<std::string> seen;
        const std::string top = wholeDisk(kname);
        collect(top.empty() ? kname : top, disks, seen);
        return disks;
    }

    // A device seen again below itself is not entered twice: the kernel makes no such loop, but a
    // damaged or hand-made tree must not recurse for ever.
    void collect(const std::string& kname, std::set<std::string>& disks, std::set<std::string>& seen) const {
        if (!seen.insert(kname).second) return;
        for (const std::string& slave : slaves(kname)) {
            const std::string whole = wholeDisk(slave);
            const std::string below = whole.empty() ? slave : whole;
            if (slaves(below).empty()) {
                disks.insert(below);
            } else {
                collect(below, disks, seen);
            }
        }
    }

    std::string m_sys;
    std::string m_dev;
};

void fail(CWuError* error, int code, std::string message) {
    if (error != nullptr) error->set(code, std::move(message));
}

// The kernel name of `device` under the given roots; false, with `error` set, when there is none.
bool resolve(const char* sysRoot, const char* devRoot, const char* device, CWuError* error, std::string& kname) {
    if (sysRoot == nullptr || devRoot == nullptr || device == nullptr || *device == '\0') {
        fail(error, EINVAL, "no device name");
        return false;
    }
    std::string why;
    kname = Tree(sysRoot, devRoot).kernelName(device, why);
    if (kname.empty()) {
        fail(error, ENOENT, why);
        return false;
    }
    return true;
}

}  // namespace

namespace kxplatform {

SP<KxDevice> getDeviceAt(const char* sysRoot, const char* devRoot, const char* device, CWuError* error) {
    std::string kname;
    if (!resolve(sysRoot, devRoot, device, error, kname)) {
        return {};
    }
    return Tree(sysRoot, devRoot).node(kname);
}

SP<KxDevice> getParentDeviceAt(const char* sysRoot, const char* devRoot, const char* device, CWuError* error) {
    std::string kname;
    if (!resolve(sysRoot, devRoot, device, error, kname)) {
        return {};
    }
    const Tree tree(sysRoot, devRoot);
    const std::string disk = tree.wholeDisk(kname);
    if (disk.empty()) {
        fail(error, ENOENT, "no whole disk found for the partition " + std::string(device));
        return {};
    }
    return tree.node(disk);
}

bool getIscsiTargetNameAt(const char* sysRoot, const char* devRoot, const char* disk, std::string& targetName,
                          CWuError* error) {
    targetName.clear();
    if (sysRoot == nullptr || devRoot == nullptr || disk == nullptr || *disk == '\0') {
        fail(error, EINVAL, "no device name");
        return false;
    }
    const Tree tree(sysRoot, devRoot);
    std::string why;
    if (!tree.sessionClass(why)) {
        fail(error, ENOENT, why);
        return false;
    }
    const std::string kname = tree.kernelName(disk, why);
    // The kernel has no such block device, so it attaches none through a session.
    if (kname.empty()) return true;
    if (!tree.sessionTarget(kname, targetName, why)) {
        fail(error, EIO, why);
        return false;
    }
    return true;
}

int getIscsiSessionCountAt(const char* sysRoot, CWuError* error) {
    if (sysRoot == nullptr) {
        fail(error, EINVAL, "no sysfs root");
        return -1;
    }
    std::string why;
    const int count = Tree(sysRoot, "/dev").sessionCount(why);
    if (count < 0) fail(error, ENOENT, why);
    return count;
}

}  // namespace kxplatform

SP<KxDevice> KxDeviceTree::getDevice(const char* device, CWuError* error) {
    return kxplatform::getDeviceAt("/sys", "/dev", device, error);
}

SP<KxDevice> KxDeviceTree::getParentDevice(const char* device, CWuError* error) {
    return kxplatform::getParentDeviceAt("/sys", "/dev", device, error);
}

bool KxDeviceTree::getIscsiTargetName(const char* disk, std::string& targetName, CWuError* error) {
    return kxplatform::getIscsiTargetNameAt("/sys", "/dev", disk, targetName, error);
}

int KxDeviceTree::getIscsiSessionCount(CWuError* error) {
    return kxplatform::getIscsiSessionCountAt("/sys", error);
}

// The block-device tree, built on the storage tree's walk (KxStorageTree.cpp): what this file adds
// is the way from a /dev name to a kernel name (its links, a node's device number, a map's name)
// and the device tree's answers and errors.
#include "kxplatform/KxDeviceTree.h"

#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <vector>

#include "KxStorageTreeAt.h"
#include "KxSysfs.h"
#include "kxtk/KxNames.h"

namespace kxplatform {

namespace {

std::string lastComponent(std::string path) {
    while (path.size() > 1 && path.back() == '/') path.pop_back();
    const size_t slash = path.rfind('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

bool exists(const std::string& path) {
    return pathExists(path);
}

// No such entry at all: not a dangling link, not an entry that cannot be read.
bool absent(const std::string& path) {
    struct stat st;
    return ::lstat(path.c_str(), &st) != 0 && errno == ENOENT;
}

class Tree {
public:
    explicit Tree(const StorageRoots& roots) : m_roots(roots) {
        while (m_roots.sys.size() > 1 && m_roots.sys.back() == '/') m_roots.sys.pop_back();
        while (m_roots.dev.size() > 1 && m_roots.dev.back() == '/') m_roots.dev.pop_back();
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
        if (!kxtk::isEntryName(name)) {
            why = "no block device name in " + device;
            return {};
        }
        if (!blockExistsAt(m_roots, name)) {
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

    std::vector<std::string> bottomDisks(const std::string& kname) const { return bottomDisksAt(m_roots, kname); }
    std::string wholeDisk(const std::string& kname) const { return wholeDiskAt(m_roots, kname); }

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
        const std::string session = diskSessionNameAt(m_roots, kname);
        if (session.empty()) return true;
        if (!sessionTargetAt(m_roots, session, target)) {
            why = "no readable " + sessionsDir() + "/" + session + "/targetname";
            return false;
        }
        return true;
    }

    // -1 when there is no sysfs to ask.
    int sessionCount(std::string& why) const {
        if (!exists(m_roots.sys + "/class")) {
            why = "no " + m_roots.sys + "/class";
            return -1;
        }
        int count = 0;
        for (const std::string& entry : sortedEntries(sessionsDir())) count += numberAfter(entry, "session") >= 0;
        return count;
    }

private:
    std::string sessionsDir() const { return m_roots.sys + "/class/iscsi_session"; }

    // The kernel name of a /dev path (see KxDeviceTree.h); false, with `why`, when it has none.
    bool devName(const std::string& device, std::string& name, std::string& why) const {
        const std::string rest = device.substr(5);
        const std::string path = m_roots.dev + "/" + rest;
        std::string resolved;
        if (realPath(path, resolved)) {
            std::string devReal;
            if (!realPath(m_roots.dev, devReal)) devReal = m_roots.dev;
            if (resolved.compare(0, devReal.size() + 1, devReal + "/") != 0) {
                why = device + " leads to " + resolved + ", outside " + m_roots.dev;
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
        if (kxtk::isEntryName(rest) && absent(path)) {
            name = rest;
            return true;
        }
        const std::string mapped = rest.compare(0, 7, "mapper/") == 0 ? rest.substr(7) : std::string();
        if (kxtk::isEntryName(mapped) && absent(path)) {
            name = mapperName(mapped);
            if (name.empty()) why = "no device-mapper device named " + mapped;
            return !name.empty();
        }
        why = "no block device " + device;
        return false;
    }

    // The device behind the block device node `node`, by its number.
    bool byNumber(const std::string& device, const std::string& node, dev_t number, std::string& name,
                  std::string& why) const {
        const std::string id = std::to_string(major(number)) + ":" + std::to_string(minor(number));
        name = blockByNumberAt(m_roots, id, lastComponent(node));
        if (name.empty()) why = "no block device " + id + " for " + device;
        return !name.empty();
    }

    std::string mapperName(const std::string& mapped) const { return mapNamedAt(m_roots, mapped); }

    StorageRoots m_roots;
};

void fail(CWuError* error, int code, std::string message) {
    if (error != nullptr) error->set(code, std::move(message));
}

// The kernel name of `device` in `tree`; false, with `error` set, when there is none.
bool resolve(const Tree& tree, const char* device, CWuError* error, std::string& kname) {
    if (device == nullptr || *device == '\0') {
        fail(error, EINVAL, "no device name");
        return false;
    }
    std::string why;
    kname = tree.kernelName(device, why);
    if (kname.empty()) {
        fail(error, ENOENT, why);
        return false;
    }
    return true;
}

}  // namespace

SP<KxDevice> getDeviceAt(const StorageRoots& roots, const char* device, CWuError* error) {
    const Tree tree(roots);
    std::string kname;
    if (!resolve(tree, device, error, kname)) return {};
    return tree.node(kname);
}

SP<KxDevice> getParentDeviceAt(const StorageRoots& roots, const char* device, CWuError* error) {
    const Tree tree(roots);
    std::string kname;
    if (!resolve(tree, device, error, kname)) return {};
    const std::string disk = tree.wholeDisk(kname);
    if (disk.empty()) {
        fail(error, ENOENT, "no whole disk found for the partition " + std::string(device));
        return {};
    }
    return tree.node(disk);
}

std::vector<std::string> getDisksUnderAt(const StorageRoots& roots, const char* device, CWuError* error) {
    if (device == nullptr || *device == '\0') {
        fail(error, EINVAL, "no device name");
        return {};
    }
    const std::string path = std::string(device).compare(0, 5, "/dev/") == 0 ? device : "/dev/" + std::string(device);
    const Tree tree(roots);
    std::string kname;
    if (!resolve(tree, path.c_str(), error, kname)) return {};
    std::vector<std::string> disks = tree.bottomDisks(kname);
    if (!disks.empty()) return disks;
    // Built on nothing: a disk stands for itself, a plain partition for its disk.
    const std::string disk = tree.wholeDisk(kname);
    if (disk.empty()) {
        fail(error, ENOENT, "no whole disk found for the partition " + path);
        return {};
    }
    return {disk};
}

bool getIscsiTargetNameAt(const StorageRoots& roots, const char* disk, std::string& targetName, CWuError* error) {
    targetName.clear();
    if (disk == nullptr || *disk == '\0') {
        fail(error, EINVAL, "no device name");
        return false;
    }
    const Tree tree(roots);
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

int getIscsiSessionCountAt(const StorageRoots& roots, CWuError* error) {
    std::string why;
    const int count = Tree(roots).sessionCount(why);
    if (count < 0) fail(error, ENOENT, why);
    return count;
}

}  // namespace kxplatform

namespace {
const kxplatform::StorageRoots kHost;
}  // namespace

SP<KxDevice> KxDeviceTree::getDevice(const char* device, CWuError* error) {
    return kxplatform::getDeviceAt(kHost, device, error);
}

SP<KxDevice> KxDeviceTree::getParentDevice(const char* device, CWuError* error) {
    return kxplatform::getParentDeviceAt(kHost, device, error);
}

std::vector<std::string> KxDeviceTree::getDisksUnder(const char* device, CWuError* error) {
    return kxplatform::getDisksUnderAt(kHost, device, error);
}

bool KxDeviceTree::getIscsiTargetName(const char* disk, std::string& targetName, CWuError* error) {
    return kxplatform::getIscsiTargetNameAt(kHost, disk, targetName, error);
}

int KxDeviceTree::getIscsiSessionCount(CWuError* error) {
    return kxplatform::getIscsiSessionCountAt(kHost, error);
}

// The block-device tree, read from sysfs: class/block/NAME for a device, its slaves/ directory
// for the devices it is built on, and the directory above a partition for its disk.
#include "kxplatform/KxDeviceTree.h"

#include <dirent.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <set>
#include <string>
#include <vector>

#include "KxPlatformCore.h"

namespace {

std::string lastComponent(std::string path) {
    while (path.size() > 1 && path.back() == '/') path.pop_back();
    const size_t slash = path.rfind('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

bool realPath(const std::string& path, std::string& resolved) {
    char* r = ::realpath(path.c_str(), nullptr);
    if (r == nullptr) return false;
    resolved = r;
    std::free(r);
    return true;
}

bool exists(const std::string& path) {
    return ::access(path.c_str(), F_OK) == 0;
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
            std::string resolved;
            if (realPath(m_dev + device.substr(4), resolved)) {
                std::string devReal;
                if (!realPath(m_dev, devReal)) devReal = m_dev;
                if (resolved.compare(0, devReal.size() + 1, devReal + "/") != 0) {
                    why = device + " leads to " + resolved + ", outside " + m_dev;
                    return {};
                }
                name = lastComponent(resolved);
            } else {
                name = lastComponent(device);  // no /dev entry (not created yet, or another root)
            }
        } else {
            name = lastComponent(device);
        }
        if (name.empty() || name == "." || name == ".." || name == "/") {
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
        std::set<std::string> path;
        return node(kname, path);
    }

    // The whole disk of a partition: its sysfs directory sits inside the disk's.
    std::string wholeDisk(const std::string& kname) const {
        if (!exists(classBlock(kname) + "/partition")) return kname;
        std::string resolved;
        if (!realPath(classBlock(kname), resolved)) return {};
        const std::string parent = lastComponent(resolved.substr(0, resolved.rfind('/')));
        return exists(classBlock(parent)) ? parent : std::string();
    }

private:
    std::string classBlock(const std::string& kname) const { return m_sys + "/class/block/" + kname; }

    SP<KxDevice> node(const std::string& kname, std::set<std::string>& path) const {
        std::list<SP<KxDevice>> children;
        // A device seen again below itself is listed, not entered: the kernel makes no such loop,
        // but a damaged or hand-made tree must not recurse for ever.
        if (path.insert(kname).second) {
            for (const std::string& slave : slaves(kname)) children.push_back(node(slave, path));
            path.erase(kname);
        }
        return SP<KxDevice>(std::make_shared<KxDevice>("/dev/" + kname, std::move(children)));
    }

    std::vector<std::string> slaves(const std::string& kname) const {
        std::vector<std::string> names;
        DIR* dir = ::opendir((classBlock(kname) + "/slaves").c_str());
        if (dir == nullptr) return names;
        while (const dirent* e = ::readdir(dir)) {
            const std::string entry = e->d_name;
            if (entry != "." && entry != "..") names.push_back(entry);
        }
        ::closedir(dir);
        std::sort(names.begin(), names.end());
        return names;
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

}  // namespace kxplatform

SP<KxDevice> KxDeviceTree::getDevice(const char* device, CWuError* error) {
    return kxplatform::getDeviceAt("/sys", "/dev", device, error);
}

SP<KxDevice> KxDeviceTree::getParentDevice(const char* device, CWuError* error) {
    return kxplatform::getParentDeviceAt("/sys", "/dev", device, error);
}

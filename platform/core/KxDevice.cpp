// The device tree's value types (a node and the outcome of a lookup) and its walk down a stack.
// They touch nothing outside the process, so the plug-in's test double builds its in-memory tree
// from these same classes and walks it with the same walk.
#include "kxplatform/KxDeviceTree.h"

#include <set>
#include <string>
#include <utility>

#include "KxPlatformCore.h"

CWuError CWuError::Success() {
    return CWuError();
}

void CWuError::set(int code, std::string message) {
    m_code = code;
    m_message = std::move(message);
}

KxDevice::KxDevice(std::string name, std::list<SP<KxDevice>> children)
    : m_name(std::move(name)), m_children(std::move(children)) {}

KxDevice::~KxDevice() = default;

const std::string& KxDevice::getName() const {
    return m_name;
}

std::list<SP<KxDevice>> KxDevice::getChildren() const {
    return m_children;
}

namespace kxplatform {

namespace {

void collect(const std::string& name, const std::function<std::vector<std::string>(const std::string&)>& slavesOf,
             const std::function<std::string(const std::string&)>& wholeDiskOf, std::set<std::string>& disks,
             std::set<std::string>& seen) {
    // The kernel makes no loop, but a damaged or hand-made tree must not recurse for ever.
    if (!seen.insert(name).second) return;
    for (const std::string& slave : slavesOf(name)) {
        const std::string whole = wholeDiskOf(slave);
        const std::string below = whole.empty() ? slave : whole;
        if (slavesOf(below).empty()) {
            disks.insert(below);
        } else {
            collect(below, slavesOf, wholeDiskOf, disks, seen);
        }
    }
}

}  // namespace

std::vector<std::string> bottomDisks(const std::string& name,
                                     const std::function<std::vector<std::string>(const std::string&)>& slavesOf,
                                     const std::function<std::string(const std::string&)>& wholeDiskOf) {
    std::set<std::string> disks;
    std::set<std::string> seen;
    const std::string top = wholeDiskOf(name);
    collect(top.empty() ? name : top, slavesOf, wholeDiskOf, disks, seen);
    return std::vector<std::string>(disks.begin(), disks.end());
}

}  // namespace kxplatform

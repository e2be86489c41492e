// Multipath resolution: the names under which a device appears in the session report.
#include <list>
#include <string>
#include <vector>

#include <kxplatform/EvDebug.h>
#include <kxplatform/KxDeviceTree.h>

#include "KxLineSink.h"
#include "KxMultipath.h"
#include "kxiscsi/KxISCSI.h"

namespace kxiscsi {
namespace detail {

bool ResolveMultipathDevice(const std::string& device, std::vector<std::string>& devices, unsigned long long logging) {
    EvEvent context;
    HostLogSink log(context, "GetPhysicalDeviceForMultipathDevice", logging);
    log.Log(0, "Device Name[%s]", device.c_str());

    CWuError error = CWuError::Success();
    // Both lookups run before either answer is judged; the tree's error object is not consulted.
    const SP<KxDevice> node = KxDeviceTree::getDevice(device.c_str(), &error);
    const SP<KxDevice> parent = KxDeviceTree::getParentDevice(device.c_str(), &error);
    if (node.isNull()) {
        log.Log(-1, "KxDevice for [%s] is NULL", device.c_str());
        return false;
    }
    if (parent.isNull()) {
        log.Log(-1, "Parent KxDevice for [%s] is NULL", device.c_str());
        return false;
    }

    const std::list<SP<KxDevice>> children = node->getChildren();
    log.Log(0, "Parent KxDevice is [%s]", parent->getName().c_str());
    log.Log(0, "Children Count is [%d]", static_cast<int>(children.size()));
    // A multipath device is reported through its paths; a plain disk or a partition through the
    // whole disk that the session attached.
    if (!children.empty()) {
        for (const SP<KxDevice>& child : children) {
            devices.push_back(child->getName());
        }
    } else {
        devices.push_back(parent->getName());
    }
    return true;
}

}  // namespace detail
}  // namespace kxiscsi

bool KxISCSIUnix::GetPhysicalDeviceForMultipathDevice(std::string device, std::vector<std::string>& devices) {
    return kxiscsi::detail::ResolveMultipathDevice(device, devices, m_ullLogging);
}

// The operations of the Red Hat implementation. Each runs in the same frame: a focus scope, then a
// log context (both plain locals, so they close in reverse order on every path, exceptions
// included), the null checks in argument order, the OS gate where the operation has one, and one
// worker. Every line carries the object's logging value.
#include <cstring>
#include <initializer_list>
#include <list>
#include <string>

#include <kxiscsi/KxISCSI.h>
#include <kxiscsi/KxISCSIRedHat5.h>
#include <kxplatform/EvDebug.h>
#include <kxplatform/KXPI_Focus.h>

#include "KxOsGate.h"

namespace {

using kxiscsi::detail::SupportedOs;

// True when none of `args` is null; otherwise logs "Invalid parameters." once.
bool ArgumentsPresent(EvDebug& log, const char* tag, long long logging, std::initializer_list<const void*> args) {
    for (const void* arg : args) {
        if (arg == nullptr) {
            log.DebugLvl(tag, -1, logging, "Invalid parameters.");
            return false;
        }
    }
    return true;
}

bool OsGate(EvDebug& log, const char* tag, long long logging) {
    if (SupportedOs()) {
        return true;
    }
    log.DebugLvl(tag, -1, logging, "Currently not supported for this OS.");
    return false;
}

// Copies `value` with its terminating zero when the caller's capacity has room for both.
bool CopyOut(const std::string& value, char* buffer, unsigned long capacity) {
    if (capacity <= value.size()) {
        return false;
    }
    std::memcpy(buffer, value.c_str(), value.size() + 1);
    return true;
}

// The whole frame of an operation whose result is its worker's: focus scope, log context, the null
// checks in argument order, the OS gate, and then the worker, inside both scopes.
template <class Worker>
int InFrame(const char* tag, long long logging, std::initializer_list<const void*> args, Worker worker) {
    KXPI_PlatformBase focus;
    focus.setFocus(KXPI_Focus::getFocus());
    EvEvent log;
    if (!ArgumentsPresent(log, tag, logging, args) || !OsGate(log, tag, logging)) {
        return 0;
    }
    return worker();
}

}  // namespace

int KxISCSILinuxRedhat::GetTargetIPAndIQNForDevice(const char* device, char* portal, unsigned long& portalCapacity,
                                                   char* iqn, unsigned long& iqnCapacity) {
    const char* const tag = "KxISCSILinux::GetTargetIPAndIQNForDevice";
    const long long logging = static_cast<long long>(m_ullLogging);
    KXPI_PlatformBase focus;
    focus.setFocus(KXPI_Focus::getFocus());
    EvEvent log;
    if (!ArgumentsPresent(log, tag, logging, {device})) {
        return 0;
    }
    if (std::strstr(device, "/dev/") == nullptr) {
        log.DebugLvl(tag, -1, logging, "Device name [%s] not in expected format.", device);
        return 0;
    }
    if (!ArgumentsPresent(log, tag, logging, {portal, iqn})) {
        return 0;
    }
    // Cleared before anything can fail, so every failure below leaves no stale text behind.
    std::memset(portal, 0, portalCapacity);
    std::memset(iqn, 0, iqnCapacity);
    if (!OsGate(log, tag, logging)) {
        return 0;
    }
    std::string foundPortal;
    std::string foundIqn;
    if (!FindISCSITargetPortalAndIQN_RedHat5(device, foundPortal, foundIqn)) {
        return 0;
    }
    if (!CopyOut(foundPortal, portal, portalCapacity)) {
        return 0;
    }
    return CopyOut(foundIqn, iqn, iqnCapacity) ? 1 : 0;
}

int KxISCSILinuxRedhat::RefreshiSCSITargetPortal(const char* portal) {
    return InFrame("KxISCSILinux::RefreshiSCSITargetPortal", static_cast<long long>(m_ullLogging), {portal},
                   [&] { return RefreshISCSISystemBus_RedHat5(portal); });
}

int KxISCSILinuxRedhat::LogOnToiSCSITarget(const char* portal, const char* iqn) {
    return InFrame("KxISCSILinux::LogOnToiSCSITarget", static_cast<long long>(m_ullLogging), {portal, iqn},
                   [&] { return LogOnToISCSITarget_RedHat5(portal, iqn); });
}

int KxISCSILinuxRedhat::LogOffFromiSCSITarget(const char* portal, const char* iqn) {
    return InFrame("KxISCSILinux::LogOffFromiSCSITarget", static_cast<long long>(m_ullLogging), {portal, iqn},
                   [&] { return LogOffFromISCSITarget_RedHat5(portal, iqn); });
}

int KxISCSILinuxRedhat::GetPhysicalDeviceForTargetIQN(const char* iqn, char* device, unsigned long& deviceCapacity) {
    const char* const tag = "KxISCSILinux::GetPhysicalDeviceForTargetIQN";
    const long long logging = static_cast<long long>(m_ullLogging);
    KXPI_PlatformBase focus;
    focus.setFocus(KXPI_Focus::getFocus());
    EvEvent log;
    // No OS gate here: the MPIO tool is asked on any host, and the fall-back below meets the gate
    // of GetPhysicalDevicesForTargetIQN.
    if (!ArgumentsPresent(log, tag, logging, {iqn, device})) {
        return 0;
    }
    std::string mpioDevice;
    if (GetDellMPIODeviceForTargetIQN(iqn, mpioDevice)) {
        log.DebugLvl(tag, 0, logging, "Successfully got the MPIO Device [%s]", mpioDevice.c_str());
        return CopyOut(mpioDevice, device, deviceCapacity) ? 1 : 0;
    }
    log.DebugLvl(tag, 0, logging, "Unable to get the MPIO device. Getting the physical device...");
    std::list<std::string> devices;
    // Through the virtual table, so that a host's refinement of the inventory is the one asked.
    GetPhysicalDevicesForTargetIQN(iqn, devices);
    if (devices.empty()) {
        return 0;
    }
    return CopyOut(devices.front(), device, deviceCapacity) ? 1 : 0;
}

int KxISCSILinuxRedhat::GetPhysicalDevicesForTargetIQN(const char* iqn, std::list<std::string>& devices) {
    return InFrame("KxISCSILinux::GetPhysicalDevicesForTargetIQN", static_cast<long long>(m_ullLogging), {iqn},
                   [&] { return FindPhyDeviceNameFromISCSITargetIQN_RedHat5(iqn, devices) ? 1 : 0; });
}

int KxISCSILinuxRedhat::LogOnToiSCSITargetUsingCHAP(const char* portal, const char* iqn, const char* user,
                                                    const char* password) {
    return InFrame("KxISCSILinux::LogOnToiSCSITargetUsingCHAP", static_cast<long long>(m_ullLogging),
                   {portal, iqn, user, password}, [&] { return LogOnToISCSITargetUsingCHAP_RedHat5(portal, iqn, user, password); });
}

int KxISCSILinuxRedhat::DeleteiSCSIIQNFromiSCSIAdmDb(const char* portal, const char* iqn) {
    return InFrame("KxISCSILinux::DeleteiSCSIIQNFromiSCSIAdmDb", static_cast<long long>(m_ullLogging), {portal, iqn},
                   [&] { return DeleteiSCSIIQNFromiSCSIAdmDb_RedHat5(portal, iqn); });
}

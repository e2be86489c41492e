// The operations of the Red Hat implementation. Each runs in the operation frame (KxFrame.h): its
// scopes, the null checks in argument order, the OS gate where the operation has one, and one
// worker. Every line carries the object's logging value.
#include <cstring>
#include <initializer_list>
#include <list>
#include <string>

#include <kxiscsi/KxISCSI.h>
#include <kxiscsi/KxISCSIRedHat5.h>

#include "KxFrame.h"

namespace {

using kxiscsi::detail::Frame;

// Copies `value` with its terminating zero when the caller's capacity has room for both.
bool CopyOut(const std::string& value, char* buffer, unsigned long capacity) {
    if (capacity <= value.size()) {
        return false;
    }
    std::memcpy(buffer, value.c_str(), value.size() + 1);
    return true;
}

// The whole frame of an operation whose result is its worker's: the frame's scopes, the null
// checks in argument order, the OS gate, and then the worker, inside both scopes.
template <class Worker>
int InFrame(const char* tag, unsigned long long logging, std::initializer_list<const void*> args, Worker worker) {
    Frame frame(tag, logging);
    if (!frame.ArgumentsPresent(args) || !frame.OsSupported()) {
        return 0;
    }
    return worker();
}

}  // namespace

int KxISCSILinuxRedhat::GetTargetIPAndIQNForDevice(const char* device, char* portal, unsigned long& portalCapacity,
                                                   char* iqn, unsigned long& iqnCapacity) {
    Frame frame("KxISCSILinux::GetTargetIPAndIQNForDevice", m_ullLogging);
    if (!frame.ArgumentsPresent({device})) {
        return 0;
    }
    if (std::strstr(device, "/dev/") == nullptr) {
        frame.Log(-1, "Device name [%s] not in expected format.", device);
        return 0;
    }
    if (!frame.ArgumentsPresent({portal, iqn})) {
        return 0;
    }
    // Cleared before anything can fail, so every failure below leaves no stale text behind.
    std::memset(portal, 0, portalCapacity);
    std::memset(iqn, 0, iqnCapacity);
    if (!frame.OsSupported()) {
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
    return InFrame("KxISCSILinux::RefreshiSCSITargetPortal", m_ullLogging, {portal},
                   [&] { return RefreshISCSISystemBus_RedHat5(portal); });
}

int KxISCSILinuxRedhat::LogOnToiSCSITarget(const char* portal, const char* iqn) {
    return InFrame("KxISCSILinux::LogOnToiSCSITarget", m_ullLogging, {portal, iqn},
                   [&] { return LogOnToISCSITarget_RedHat5(portal, iqn); });
}

int KxISCSILinuxRedhat::LogOffFromiSCSITarget(const char* portal, const char* iqn) {
    return InFrame("KxISCSILinux::LogOffFromiSCSITarget", m_ullLogging, {portal, iqn},
                   [&] { return LogOffFromISCSITarget_RedHat5(portal, iqn); });
}

int KxISCSILinuxRedhat::GetPhysicalDeviceForTargetIQN(const char* iqn, char* device, unsigned long& deviceCapacity) {
    Frame frame("KxISCSILinux::GetPhysicalDeviceForTargetIQN", m_ullLogging);
    // No OS gate here: the MPIO tool is asked on any host, and the fall-back below meets the gate
    // of GetPhysicalDevicesForTargetIQN.
    if (!frame.ArgumentsPresent({iqn, device})) {
        return 0;
    }
    std::string mpioDevice;
    if (GetDellMPIODeviceForTargetIQN(iqn, mpioDevice)) {
        frame.Log(0, "Successfully got the MPIO Device [%s]", mpioDevice.c_str());
        return CopyOut(mpioDevice, device, deviceCapacity) ? 1 : 0;
    }
    frame.Log(0, "Unable to get the MPIO device. Getting the physical device...");
    std::list<std::string> devices;
    // Through the virtual table, so that a host's refinement of the inventory is the one asked.
    GetPhysicalDevicesForTargetIQN(iqn, devices);
    if (devices.empty()) {
        return 0;
    }
    return CopyOut(devices.front(), device, deviceCapacity) ? 1 : 0;
}

int KxISCSILinuxRedhat::GetPhysicalDevicesForTargetIQN(const char* iqn, std::list<std::string>& devices) {
    return InFrame("KxISCSILinux::GetPhysicalDevicesForTargetIQN", m_ullLogging, {iqn},
                   [&] { return FindPhyDeviceNameFromISCSITargetIQN_RedHat5(iqn, devices) ? 1 : 0; });
}

int KxISCSILinuxRedhat::LogOnToiSCSITargetUsingCHAP(const char* portal, const char* iqn, const char* user,
                                                    const char* password) {
    return InFrame("KxISCSILinux::LogOnToiSCSITargetUsingCHAP", m_ullLogging, {portal, iqn, user, password},
                   [&] { return LogOnToISCSITargetUsingCHAP_RedHat5(portal, iqn, user, password); });
}

int KxISCSILinuxRedhat::DeleteiSCSIIQNFromiSCSIAdmDb(const char* portal, const char* iqn) {
    return InFrame("KxISCSILinux::DeleteiSCSIIQNFromiSCSIAdmDb", m_ullLogging, {portal, iqn},
                   [&] { return DeleteiSCSIIQNFromiSCSIAdmDb_RedHat5(portal, iqn); });
}

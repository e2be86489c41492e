#include "kxiscsi/KxISCSI.h"

bool KxISCSIUnix::GetPhysicalDeviceForMultipathDevice(std::string device, std::vector<std::string>& devices) {
    (void)device;
    (void)devices;
    return false;
}

#include "kxiscsi/KxISCSIRedHat5.h"

bool FindPhyDeviceNameFromISCSITargetIQN_RedHat5(std::string iqn, std::list<std::string>& devices) {
    (void)iqn;
    (void)devices;
    return false;
}

bool FindISCSITargetPortalAndIQN_RedHat5(const std::string& device, std::string& portal, std::string& iqn) {
    (void)device;
    portal.clear();
    iqn.clear();
    return false;
}

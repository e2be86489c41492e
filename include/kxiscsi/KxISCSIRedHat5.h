// The free workers of the Red Hat implementation, exported for hosts that call them directly.
// Each runs its own iscsiadm command(s) through the host's command runner; results are 1/true for
// success and 0/false for failure.
#pragma once

#include <list>
#include <string>
#include <vector>

#include "KxISCSIExport.h"
#include "KxISCSIRecords.h"

KXISCSI_API int RefreshISCSISystemBus_RedHat5(const char* portal);
KXISCSI_API int LogOnToISCSITarget_RedHat5(const char* portal, const char* iqn);
KXISCSI_API int LogOffFromISCSITarget_RedHat5(const char* portal, const char* iqn);
KXISCSI_API int DeleteiSCSIIQNFromiSCSIAdmDb_RedHat5(const char* portal, const char* iqn);
KXISCSI_API int LogOnToISCSITargetUsingCHAP_RedHat5(const char* portal, const char* iqn, const char* user,
                                                    const char* password);

// Appends one record per attached disk of an `iscsiadm -m session -P3` report. Always true.
KXISCSI_API bool ParseIscsiadmSessionInfoOutput(const std::string& text, std::vector<iSSCSISessionInfo>& records);
KXISCSI_API bool FindPhyDeviceNameFromISCSITargetIQN_RedHat5(std::string iqn, std::list<std::string>& devices);
KXISCSI_API bool FindISCSITargetPortalAndIQN_RedHat5(const std::string& device, std::string& portal, std::string& iqn);

// The KxISCSI interface: what a host application loads and drives.
//
//   extern "C" KxISCSI* GetInstance();
//
// GetInstance returns a new KxISCSILinuxRedhat on Red Hat family Linux of major release 5 or later
// and a null pointer elsewhere. The caller owns the object. The classes declare no virtual
// destructor (the virtual table holds exactly the nine operations below, in this order), so a host
// deletes the object through its concrete type, or simply keeps it for the life of the process:
// it owns nothing but its own storage.
//
// Every int result is 1 for success and 0 for failure. Capacities passed by reference are only read.
#pragma once

#include <list>
#include <string>
#include <vector>

#include "KxISCSIExport.h"
#include "KxISCSIRecords.h"

class KXISCSI_API KxISCSI {
public:
    virtual int GetTargetIPAndIQNForDevice(const char* device, char* portal, unsigned long& portalCapacity, char* iqn,
                                           unsigned long& iqnCapacity) = 0;
    virtual int RefreshiSCSITargetPortal(const char* portal) = 0;
    // Not offered: logs the refusal and returns 0, whatever the portal (null included).
    virtual int AddiSCSITargetPortal(const char* portal);
    virtual int LogOnToiSCSITarget(const char* portal, const char* iqn) = 0;
    virtual int LogOffFromiSCSITarget(const char* portal, const char* iqn) = 0;
    virtual int GetPhysicalDeviceForTargetIQN(const char* iqn, char* device, unsigned long& deviceCapacity) = 0;
    virtual int GetPhysicalDevicesForTargetIQN(const char* iqn, std::list<std::string>& devices) {
        (void)iqn;
        (void)devices;
        return 1;
    }
    virtual void SetLogging(unsigned long long& logging) = 0;
    virtual int LogOnToiSCSITargetUsingCHAP(const char* portal, const char* iqn, const char* user,
                                            const char* password) = 0;

protected:
    KxISCSI() {}
};

class KXISCSI_API KxISCSICommonUtils : public KxISCSI {
public:
    void SetLogging(unsigned long long& logging) override;
    int LogOnToiSCSITargetUsingCHAP(const char* portal, const char* iqn, const char* user,
                                    const char* password) override {
        (void)portal;
        (void)iqn;
        (void)user;
        (void)password;
        return 0;
    }

    // Configuration values of the host store: text from section getSectionName("HostModule", sub),
    // integers from "~HostModule" or "~HostModule/<sub>". See KXPlatformInfo.
    bool GetRegStr(const char* subSection, const char* key, char* buffer, int size);
    bool GetRegInt(const char* subSection, const char* key, int* value);

protected:
    KxISCSICommonUtils() : KxISCSI() {}

    // The host's logging value, written with the log lines of the instance methods. Zero until the
    // first SetLogging.
    unsigned long long m_ullLogging = 0;
};

class KXISCSI_API KxISCSIUnix : public KxISCSICommonUtils {
public:
    // Names of the devices that stand for `device` in the session report: its children in the
    // host's device tree (the disks at the bottom of its stack: the paths of a multipath map, also
    // under a partition of the map or a volume on it) when it has any, else its parent (the whole
    // disk of a partition, or the disk itself). Appends to `devices`.
    bool GetPhysicalDeviceForMultipathDevice(std::string device, std::vector<std::string>& devices);
    // Reads the MPIO tool's status report into `records` (emptied first). False only for empty text.
    bool ParseDellMPIOOutput(std::string text, std::vector<DellMPIOSessionInfo>& records);
    // Runs the MPIO tool, with pauses and retries, until it names `iqn`; writes its device then.
    bool GetDellMPIODeviceForTargetIQN(std::string iqn, std::string& device);

protected:
    KxISCSIUnix() : KxISCSICommonUtils() {}
};

class KXISCSI_API KxISCSILinuxRedhat : public KxISCSIUnix {
public:
    KxISCSILinuxRedhat() : KxISCSIUnix() {}
    ~KxISCSILinuxRedhat() {}

    int GetTargetIPAndIQNForDevice(const char* device, char* portal, unsigned long& portalCapacity, char* iqn,
                                   unsigned long& iqnCapacity) override;
    int RefreshiSCSITargetPortal(const char* portal) override;
    int LogOnToiSCSITarget(const char* portal, const char* iqn) override;
    int LogOffFromiSCSITarget(const char* portal, const char* iqn) override;
    int GetPhysicalDeviceForTargetIQN(const char* iqn, char* device, unsigned long& deviceCapacity) override;
    int GetPhysicalDevicesForTargetIQN(const char* iqn, std::list<std::string>& devices) override;
    int LogOnToiSCSITargetUsingCHAP(const char* portal, const char* iqn, const char* user,
                                    const char* password) override;

    // Deletes the node record of `iqn` at `portal`. Not part of the virtual table.
    int DeleteiSCSIIQNFromiSCSIAdmDb(const char* portal, const char* iqn);
};

extern "C" KXISCSI_API KxISCSI* GetInstance();

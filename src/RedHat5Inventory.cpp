// The two inventory workers, the disks of a target and the target of a disk, and the session
// report retrieval they share. Both read the report afresh on every call and select from its
// records.
#include <algorithm>
#include <list>
#include <string>
#include <vector>

#include <kxplatform/EvDebug.h>

#include "KxMultipath.h"
#include "KxToolPaths.h"
#include "KxToolRun.h"
#include "RedHat5Inventory.h"
#include "kxiscsi/KxISCSIRedHat5.h"

namespace kxiscsi {
namespace detail {

namespace {
const std::string kReportCommand = std::string(kIscsiadm) + " -m session -P3";
const std::string kFallbackCommand = std::string(kIscsiadm) + " -m session -i";
}  // namespace

bool RetrieveSessionReport(LineSink& log, std::vector<iSSCSISessionInfo>& records) {
    if (!ToolPresent(log, kIscsiadm)) {
        return false;
    }
    std::string out;
    std::string err;
    if (RunTool(log, kReportCommand, out, err) != 0) {
        LogRunFailure(log, kReportCommand, err, " ... Trying /sbin/iscsiadm -m session -i");
        // The runner replaces both strings, so what is parsed is the fallback's output alone.
        if (RunTool(log, kFallbackCommand, out, err) != 0) {
            LogRunFailure(log, kFallbackCommand, err);
            return false;
        }
    }
    records.clear();
    // Our parser always returns true. The exported name stays interposable, though: a host that
    // defines its own ParseIscsiadmSessionInfoOutput is the only way to this line.
    if (!ParseIscsiadmSessionInfoOutput(out, records)) {
        log.Log(-1, "Failed to parse iscsiadm info.");
        return false;
    }
    log.Log(0, "Number of sessions - [%d]", static_cast<int>(records.size()));
    return true;
}

}  // namespace detail
}  // namespace kxiscsi

using kxiscsi::detail::HostLogSink;
using kxiscsi::detail::ResolveMultipathDevice;
using kxiscsi::detail::RetrieveSessionReport;

bool FindPhyDeviceNameFromISCSITargetIQN_RedHat5(std::string iqn, std::list<std::string>& devices) {
    EvDebug context(nullptr);
    HostLogSink log(context, "FindPhyDeviceNameFromISCSITargetIQN_RedHat5");
    log.Log(0, "Input target IQN: [%s].", iqn.c_str());

    std::vector<iSSCSISessionInfo> records;
    if (!RetrieveSessionReport(log, records)) {
        return false;
    }

    bool found = false;
    for (const iSSCSISessionInfo& record : records) {
        if (record.sTargetVolIQN != iqn) {
            continue;
        }
        if (record.sDeviceName.empty()) {
            // The parser always yields at least "/dev/"; a record from elsewhere may not.
            log.Log(0, "****************DEVICE NAME IS EMPTY FOR TARGET IQN [%s]****************", iqn.c_str());
            found = false;
            break;
        }
        devices.push_back(record.sDeviceName);
        log.Log(0, "Device name [%s] found for Target IQN [%s].", record.sDeviceName.c_str(), iqn.c_str());
        found = true;
    }
    return found;
}

bool FindISCSITargetPortalAndIQN_RedHat5(const std::string& device, std::string& portal, std::string& iqn) {
    EvDebug context(nullptr);
    HostLogSink log(context, "FindISCSITargetPortalAndIQN_RedHat5");
    portal.clear();
    iqn.clear();
    std::vector<std::string> paths;
    bool found = false;

    log.Log(0, "Input Device name: [%s].", device.c_str());

    // The resolution's lines carry 0: the logging value of an object that was never given one.
    if (!ResolveMultipathDevice(device, paths, 0)) {
        log.Log(-1, "Unable to get the Physical Device for the given Multipath Device[%s]", device.c_str());
        return false;
    }
    for (const std::string& path : paths) {
        log.Log(0, "Physical Device [%s]", path.c_str());
    }

    // The retrieval's own presence test of iscsiadm comes here, after the device tree was asked.
    std::vector<iSSCSISessionInfo> records;
    if (!RetrieveSessionReport(log, records)) {
        return false;
    }

    for (const iSSCSISessionInfo& record : records) {
        if (std::find(paths.begin(), paths.end(), record.sDeviceName) == paths.end()) {
            continue;
        }
        if (!portal.empty() && !iqn.empty()) {
            // Every path of one device must lead to the same target through the same portal.
            // Whole values are compared: "10.0.0.1" is not "10.0.0.10". A record that lacks the
            // value cannot contradict it.
            if (!record.sTargetPortal.empty() && record.sTargetPortal != portal) {
                log.Log(-1,
                        "The Device[%s] maybe a multipathing device. [%s] does not match [%s]. The Target "
                        "Portals for all children should match.",
                        device.c_str(), portal.c_str(), record.sTargetPortal.c_str());
                return false;
            }
            if (!record.sTargetVolIQN.empty() && record.sTargetVolIQN != iqn) {
                log.Log(-1,
                        "The Device[%s] maybe a multipathing device. [%s] does not match [%s]. The Target "
                        "Volume IQNs for all children should match.",
                        device.c_str(), iqn.c_str(), record.sTargetVolIQN.c_str());
                return false;
            }
            continue;
        }
        portal = record.sTargetPortal;
        iqn = record.sTargetVolIQN;
        log.Log(0, "Target Portal [%s] found for device [%s].", portal.c_str(), device.c_str());
        log.Log(0, "Target Volume IQN [%s] found for device [%s].", iqn.c_str(), device.c_str());
        found = true;
    }
    return found;
}

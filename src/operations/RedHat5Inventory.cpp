// The two inventory workers, the disks of a target and the target of a disk, and the session
// report retrieval they share. Both read the report afresh on every call and select from its
// records.
#include <algorithm>
#include <list>
#include <string>
#include <vector>

#include <kxplatform/EvDebug.h>
#include <kxplatform/KxDeviceTree.h>
#include <kxplatform/KxProcess.h>

#include "KxMultipath.h"
#include "KxPortal.h"
#include "KxSessionReportParser.h"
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

bool RetrieveSessionReport(LineSink& log, std::vector<iSSCSISessionInfo>& records, const std::string* only) {
    if (!ToolPresent(log, kIscsiadm)) {
        return false;
    }
    // The report is read where the runner captured it (on a host of thousands of sessions it is
    // megabytes, which a copy into a string would hold twice); the runner replaces it, so what
    // is parsed after a fallback is the fallback's output alone.
    KxCapturedOutput out;
    std::string err;
    if (RunTool(log, kReportCommand, out, err) != 0) {
        LogRunFailure(log, kReportCommand, err, " ... Trying /sbin/iscsiadm -m session -i");
        if (RunTool(log, kFallbackCommand, out, err) != 0) {
            LogRunFailure(log, kFallbackCommand, err);
            return false;
        }
    }
    records.clear();
    // The exported ParseIscsiadmSessionInfoOutput is this core over a string, with its lines
    // under its own tag; here it reads the capture in place.
    EvDebug context(nullptr);
    HostLogSink parse(context, "ParseIscsiadmSessionInfoOutput");
    std::size_t found = 0;
    ParseSessionReport(out.text(), records, &parse, only, &found);
    log.Log(0, "Number of sessions - [%d]", static_cast<int>(found));
    return true;
}

namespace {

// A target's name comes from the remote end and iscsiadm prints it as it is, line breaks
// included, so the lines of a report can be made up by a target. Where sysfs knows which session
// the record's disk is attached through, it has the last word: a record it contradicts is
// dropped, with a line. Where it cannot say (a kernel without those entries), the report stands.
bool KernelAgrees(LineSink& log, const iSSCSISessionInfo& record) {
    std::string kernelTarget;
    CWuError error = CWuError::Success();
    if (!KxDeviceTree::getIscsiTargetName(record.sDeviceName.c_str(), kernelTarget, &error)) {
        return true;
    }
    if (kernelTarget.empty()) {
        log.Log(-1,
                "Device [%s] is listed under target [%s], but the kernel attaches it through no iSCSI session: "
                "ignored.",
                record.sDeviceName.c_str(), record.sTargetVolIQN.c_str());
        return false;
    }
    if (TargetNameAsReported(kernelTarget) != record.sTargetVolIQN) {
        log.Log(-1,
                "Device [%s] is listed under target [%s], but the kernel attaches it through a session of target "
                "[%s]: ignored.",
                record.sDeviceName.c_str(), record.sTargetVolIQN.c_str(), kernelTarget.c_str());
        return false;
    }
    return true;
}

}  // namespace

}  // namespace detail
}  // namespace kxiscsi

using kxiscsi::detail::HostLogSink;
using kxiscsi::detail::IscsiadmTakesPortal;
using kxiscsi::detail::KernelAgrees;
using kxiscsi::detail::ResolveMultipathDevice;
using kxiscsi::detail::RetrieveSessionReport;

bool FindPhyDeviceNameFromISCSITargetIQN_RedHat5(std::string iqn, std::list<std::string>& devices) {
    EvDebug context(nullptr);
    HostLogSink log(context, "FindPhyDeviceNameFromISCSITargetIQN_RedHat5");
    log.Log(0, "Input target IQN: [%s].", iqn.c_str());

    // Only the target's records are kept: a host of thousands of sessions needs no storage for
    // the others'.
    std::vector<iSSCSISessionInfo> records;
    if (!RetrieveSessionReport(log, records, &iqn)) {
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
        if (!KernelAgrees(log, record)) {
            continue;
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

    // Other portals through which the paths reach the target, each once, in report order.
    std::vector<std::string> otherPortals;
    for (const iSSCSISessionInfo& record : records) {
        if (std::find(paths.begin(), paths.end(), record.sDeviceName) == paths.end() || !KernelAgrees(log, record)) {
            continue;
        }
        if (!portal.empty() && !iqn.empty()) {
            // Every path of one device must lead to the same target; its paths may well reach it
            // through several portals (two networks, two portals), and the first one found is the
            // answer. Whole values are compared. A record that lacks the value cannot contradict it.
            if (!record.sTargetVolIQN.empty() && record.sTargetVolIQN != iqn) {
                log.Log(-1,
                        "The Device[%s] maybe a multipathing device. [%s] does not match [%s]. The Target "
                        "Volume IQNs for all children should match.",
                        device.c_str(), iqn.c_str(), record.sTargetVolIQN.c_str());
                return false;
            }
            if (!record.sTargetPortal.empty() && record.sTargetPortal != portal &&
                std::find(otherPortals.begin(), otherPortals.end(), record.sTargetPortal) == otherPortals.end()) {
                otherPortals.push_back(record.sTargetPortal);
                log.Log(0, "Target Portal [%s] also found for device [%s].", record.sTargetPortal.c_str(),
                        device.c_str());
            }
            continue;
        }
        portal = record.sTargetPortal;
        iqn = record.sTargetVolIQN;
        otherPortals.clear();
        log.Log(0, "Target Portal [%s] found for device [%s].", portal.c_str(), device.c_str());
        log.Log(0, "Target Volume IQN [%s] found for device [%s].", iqn.c_str(), device.c_str());
        found = true;
    }
    if (!found) {
        return false;
    }
    // An answer is a portal and an IQN that a host can give back to iscsiadm, or none.
    if (portal.empty() || iqn.empty()) {
        log.Log(-1, "No Target Portal or Target Volume IQN in the session report for device [%s].", device.c_str());
    } else if (!IscsiadmTakesPortal(portal)) {
        log.Log(-1,
                "The Target Portal [%s] found for device [%s] has no form that iscsiadm -p takes: an IPv6 address "
                "holding a \".\" (IPv4-mapped) cannot be named.",
                portal.c_str(), device.c_str());
    } else {
        return true;
    }
    portal.clear();
    iqn.clear();
    return false;
}

// What the host's sessions, their disks and the stacks on them look like now, and which portals a
// device's paths go through. Nothing here changes anything.
#include <algorithm>
#include <string>
#include <vector>

#include <kxiscsi/KxVolume.h>
#include <kxplatform/KxDeviceTree.h>
#include <kxplatform/KxStorageTree.h>

#include "KxBootVolume.h"
#include "KxFrame.h"
#include "KxNodeRecords.h"
#include "KxVolumeErrors.h"
#include "KxVolumeHealth.h"
#include "KxVolumeOptions.h"
#include "KxVolumeView.h"
#include "kxtk/KxText.h"

using namespace kxiscsi::detail;

KxVolumeStatus KxGetVolumeStatus(const char* iqn) {
    Frame frame("KxGetVolumeStatus");
    KxVolumeStatus status;
    if (!frame.OsSupported()) {
        return Failed(frame, "Status", status, Failure("Currently not supported for this OS.", {"os-unsupported"}));
    }
    const std::string only = iqn != nullptr ? iqn : "";
    const std::vector<KxIscsiSession> sessions =
        only.empty() ? KxStorageTree::iscsiSessions() : KxStorageTree::iscsiSessionsOf(only, true);
    frame.Log(0, "Sessions%s%s%s: [%d].", only.empty() ? "" : " of [", only.c_str(), only.empty() ? "" : "]",
              static_cast<int>(sessions.size()));

    const std::vector<KxMount> mounts = KxStorageTree::mounts();
    const std::vector<KxSwap> swaps = KxStorageTree::swaps();
    for (const KxIscsiSession& session : sessions) status.sessions.push_back(ToVolumeSession(session, mounts, swaps));
    const StackView stack(DisksOf(sessions));
    for (const StackedDevice& device : stack.stacked()) status.stacked.push_back(ToStacked(device, mounts, swaps));

    std::vector<NodeRecord> records;
    Fault error;
    if (!ListNodeRecords(frame, records, error, only.empty() ? nullptr : &only)) {
        status.ok = false;
        status.error = error;
        return status;
    }
    for (const NodeRecord& record : records) {
        if (only.empty() || record.target == only) status.records.push_back(ToVolumeRecord(record));
    }
    status.ok = true;
    return status;
}

KxStatusReport KxGetVolumeStatusEx(const char* iqn, const KxVolumeOptions& given) {
    Frame frame("KxGetVolumeStatusEx");
    KxStatusReport status;
    KxVolumeOptions options;
    Fault error;
    if (!ReadOptions(given, options, error)) return Failed(frame, "Status", status, error);
    if (!frame.OsSupported()) {
        return Failed(frame, "Status", status, Failure("Currently not supported for this OS.", {"os-unsupported"}));
    }
    const std::string only = iqn != nullptr ? iqn : "";
    const std::vector<KxIscsiSession> sessions =
        only.empty() ? KxStorageTree::iscsiSessions() : KxStorageTree::iscsiSessionsOf(only, true);
    status.sessionsRead = true;
    const std::vector<KxMount> mounts = KxStorageTree::mounts();
    const std::vector<KxSwap> swaps = KxStorageTree::swaps();
    for (const KxIscsiSession& session : sessions) status.sessions.push_back(ToVolumeSession(session, mounts, swaps));
    const StackView stack(DisksOf(sessions));
    for (const StackedDevice& device : stack.stacked()) status.stacked.push_back(ToStacked(device, mounts, swaps));
    status.volumes = VolumeHealth(sessions, sessions.empty() ? MultipathView() : ReadMultipathView(frame));
    MarkBootVolumes(frame, sessions, stack, status.volumes);
    for (const KxVolumeHealth& volume : status.volumes) {
        if (volume.verdict != KxVerdictHealthy) {
            frame.Log(0, "[%s] is not healthy: %s.", volume.target.c_str(), volume.why.c_str());
        }
    }

    std::vector<NodeRecord> records;
    if (!ListNodeRecords(frame, records, error, only.empty() ? nullptr : &only)) {
        return Failed(frame, "Status", status, error);
    }
    status.recordsRead = true;
    for (const NodeRecord& record : records) {
        if (!only.empty() && record.target != only) continue;
        status.records.push_back({ToVolumeRecord(record), record.iface, record.connStartup});
        if (!record.connStartup.empty() && record.connStartup != record.startup) {
            status.notes.push_back("node record " + record.target + " at " + PortalText(record.portal) + " (iface " +
                                   record.iface + "): node.startup is " + record.startup +
                                   " but node.conn[0].startup is " + record.connStartup +
                                   "; the boot's login matches both");
        }
    }
    status.ok = true;
    return status;
}

KxDevicePortals KxGetDevicePortals(const char* device) {
    Frame frame("KxGetDevicePortals");
    KxDevicePortals result;
    if (!frame.ArgumentsPresent({device})) {
        return Failed(frame, "Portals", result, Failure("Invalid parameters: a device is needed."));
    }
    if (!frame.OsSupported()) {
        return Failed(frame, "Portals", result, Failure("Currently not supported for this OS.", {"os-unsupported"}));
    }
    CWuError treeError = CWuError::Success();
    const std::vector<std::string> disks = KxDeviceTree::getDisksUnder(device, &treeError);
    if (disks.empty()) {
        return Failed(frame, "Portals", result, Failure(std::string("no block device ") + device));
    }
    // Each disk leads straight to its own session; the portals come in session order, as a walk
    // of all sessions would list them.
    std::vector<KxIscsiSession> sessions;
    for (const std::string& disk : disks) {
        KxIscsiSession session;
        if (KxStorageTree::diskSession(disk, session)) sessions.push_back(std::move(session));
    }
    std::stable_sort(sessions.begin(), sessions.end(),
                     [](const KxIscsiSession& a, const KxIscsiSession& b) { return a.sid < b.sid; });
    for (const KxIscsiSession& session : sessions) {
        const std::string portal = PortalText(PortalOf(session));
        if (std::find(result.portals.begin(), result.portals.end(), portal) == result.portals.end()) {
            result.portals.push_back(portal);
        }
    }
    if (result.portals.empty()) {
        return Failed(frame, "Portals", result,
                      Failure(std::string(device) + " is built on no disk of an iSCSI session"));
    }
    frame.Log(0, "Portals of [%s]: [%s].", device, kxtk::join(result.portals).c_str());
    result.ok = true;
    return result;
}

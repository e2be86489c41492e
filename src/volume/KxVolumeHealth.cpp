#include "KxVolumeHealth.h"

#include <algorithm>
#include <map>

#include "KxPortal.h"
#include "KxToolPaths.h"
#include "KxToolRun.h"
#include "KxVolumeView.h"
#include "kxtk/KxText.h"

namespace kxiscsi {
namespace detail {

namespace {

// A SCSI device carries I/O while it runs; a kernel without the state file (before 2.6.x keeps
// one for every device) says nothing against it.
bool Runs(const std::string& state) {
    return state.empty() || state == "running";
}

bool LoggedIn(const std::string& state) {
    return state.empty() || state == "LOGGED_IN";
}

const MultipathStatus* StatusOf(const MultipathView& view, const std::string& name) {
    for (const MultipathStatus& map : view.maps) {
        if (map.name == name) return &map;
    }
    return nullptr;
}

std::string WhyNot(const KxPath& path) {
    std::vector<std::string> reasons;
    if (!LoggedIn(path.sessionState))
        reasons.push_back("session " + std::to_string(path.sid) + " " + path.sessionState);
    if (!Runs(path.diskState)) reasons.push_back("disk " + path.diskState);
    if (!path.map.empty() && path.mapState != "active") {
        reasons.push_back(path.mapState.empty() ? "not in map " + path.map : path.mapState + " in map " + path.map);
    }
    return path.device + " (" + kxtk::join(reasons, ", ") + ")";
}

}  // namespace

MultipathView ReadMultipathView(LineSink& log) {
    MultipathView view;
    if (!ToolPresent(log, kDmsetup)) return view;
    std::string out;
    std::string err;
    if (RunTool(log, std::string(kDmsetup) + " status --target multipath", out, err) == 0) {
        view.maps = ParseMultipathStatus(out);
    }
    if (!view.maps.empty() && RunTool(log, std::string(kDmsetup) + " table --target multipath", out, err) == 0) {
        view.queueing = MapsQueueingWithoutPath(out);
    }
    return view;
}

std::vector<KxVolumeHealth> VolumeHealth(const std::vector<KxIscsiSession>& sessions, const MultipathView& view) {
    std::map<std::string, KxVolumeHealth> volumes;
    for (const KxIscsiSession& session : sessions) {
        KxVolumeHealth& volume = volumes[session.target];
        volume.target = session.target;
        for (const KxScsiLun& lun : session.luns) {
            if (lun.disk.empty()) continue;
            KxPath path;
            path.device = "/dev/" + lun.disk;
            path.hctl = lun.hctl;
            path.sid = session.sid;
            path.portal = PortalText(PortalOf(session));
            path.iface = IfaceOf(session);
            path.sessionState = session.state;
            path.diskState = lun.state;
            KxBlockDevice disk;
            if (KxStorageTree::blockDevice(lun.disk, disk, KxBlockNumber | KxBlockHolders)) {
                for (const std::string& holder : disk.holders) {
                    KxBlockDevice map;
                    if (!KxStorageTree::blockDevice(holder, map, KxBlockMapper | KxBlockNodes) ||
                        KindOf(map) != DeviceKind::Multipath) {
                        continue;
                    }
                    path.map = map.dmName;
                    const MultipathStatus* status = StatusOf(view, map.dmName);
                    if (status != nullptr) {
                        for (const MultipathPathStatus& each : status->paths) {
                            if (each.dev == disk.dev) path.mapState = each.active ? "active" : "failed";
                        }
                    }
                    const bool known = std::any_of(volume.maps.begin(), volume.maps.end(),
                                                   [&](const KxMapHealth& m) { return m.name == map.dmName; });
                    if (!known) {
                        KxMapHealth health;
                        health.name = map.dmName;
                        health.device = "/dev/" + map.name;
                        health.path = PathOf(map);
                        if (status != nullptr) {
                            health.activePaths = status->activePaths();
                            health.failedPaths = static_cast<int>(status->paths.size()) - health.activePaths;
                        }
                        volume.maps.push_back(health);
                    }
                    break;
                }
            }
            // In a map whose state device-mapper did not give, the map's say is unknown, not against it.
            const bool mapCarries = path.map.empty() || path.mapState.empty() || path.mapState == "active";
            path.active = LoggedIn(path.sessionState) && Runs(path.diskState) && mapCarries;
            volume.paths.push_back(std::move(path));
        }
    }
    std::vector<KxVolumeHealth> all;
    for (auto& [target, volume] : volumes) {
        // A map queues once none of its paths carries I/O: with the target gone device-mapper still
        // counts its paths active (multipathd's checker cannot fail a blocked disk's path), while
        // the kernel already holds every write back.
        for (KxMapHealth& map : volume.maps) {
            const bool carried = std::any_of(volume.paths.begin(), volume.paths.end(),
                                             [&](const KxPath& p) { return p.map == map.name && p.active; });
            map.queueing =
                !carried && std::find(view.queueing.begin(), view.queueing.end(), map.name) != view.queueing.end();
        }
        const auto active =
            std::count_if(volume.paths.begin(), volume.paths.end(), [](const KxPath& p) { return p.active; });
        std::vector<std::string> down;
        for (const KxPath& path : volume.paths) {
            if (!path.active) down.push_back(WhyNot(path));
        }
        const std::string of = std::to_string(down.size()) + " of " + std::to_string(volume.paths.size()) + " paths";
        if (volume.paths.empty()) {
            volume.verdict = KxVerdictUnknown;
            volume.why = "the target presents no disk";
        } else if (down.empty()) {
            volume.verdict = KxVerdictHealthy;
        } else if (active > 0) {
            volume.verdict = KxVerdictDegraded;
            volume.why = of + " carry no I/O: " + kxtk::join(down, "; ");
        } else {
            volume.verdict = KxVerdictFailed;
            volume.why = "no path carries I/O: " + kxtk::join(down, "; ");
        }
        for (const KxMapHealth& map : volume.maps) {
            if (map.queueing) volume.why += "; map " + map.name + " queues what is written until a path returns";
        }
        all.push_back(std::move(volume));
    }
    return all;
}

}  // namespace detail
}  // namespace kxiscsi

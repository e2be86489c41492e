// A volume's part of the examination: the file systems on it and their lines in /etc/fstab, the
// records a boot would log on through, its paths and their map, its sessions' timeouts.
#include <algorithm>
#include <cerrno>
#include <string>
#include <vector>

#include "KxDoctor.h"
#include "KxPortal.h"
#include "KxToolPaths.h"
#include "KxToolRun.h"
#include "KxVolumeView.h"
#include "kxtk/KxErrno.h"
#include "kxtk/KxText.h"

namespace kxiscsi {
namespace detail {

const MultipathConfig& MultipathConfigOnce::get() {
    if (m_asked) return m_config;
    m_asked = true;
    if (!ToolPresent(m_log, kMultipathd)) return m_config;
    std::string out;
    std::string err;
    if (RunTool(m_log, std::string(kMultipathd) + " show config", out, err) == 0) m_config = ParseMultipathConfig(out);
    return m_config;
}

namespace {

// open-iscsi's advice for replacement_timeout (README, "Optimal replacement_timeout Value"): 5 to
// 15 s under dm-multipath, which queues what the session fails; without a map nothing above the
// session holds I/O, and its default of 120 s is what a file system rides a broken path out with.
constexpr int kMapTimeoutLow = 5;
constexpr int kMapTimeoutHigh = 15;
constexpr int kSingleTimeout = 120;
// For a volume the host runs from the opposite holds (README, "iSCSI settings for iSCSI root"):
// the session is to outlast any outage rather than fail the running system's I/O.
constexpr int kRootTimeout = 86400;

// The file systems of the running system, which the initramfs or the boot's first steps mount
// from a session made before any unit runs: their lines are not judged as a data volume's.
bool SystemMountPoint(const std::string& point) {
    return point == "/" || point == "/boot" || point == "/usr";
}

std::string WithoutSlash(std::string path) {
    while (path.size() > 1 && path.back() == '/') path.pop_back();
    return path;
}

bool HasOption(const KxFstabEntry& entry, const char* option) {
    return std::find(entry.options.begin(), entry.options.end(), option) != entry.options.end();
}

const KxFstabEntry* LineOf(const DoctorFacts& facts, const std::string& mountPoint) {
    const std::string wanted = WithoutSlash(mountPoint);
    for (const KxFstabEntry& entry : facts.fstab) {
        if (WithoutSlash(entry.mountPoint) == wanted) return &entry;
    }
    return nullptr;
}

// A source that names a disk by the kernel's name for it, which the next boot may give another.
bool KernelDiskName(const std::string& source) {
    return kxtk::startsWith(source, "/dev/sd") || kxtk::startsWith(source, "/dev/dm-");
}

void FstabFindings(const DoctorFacts& facts, const VolumeFacts& volume, std::vector<KxFinding>& findings,
                   bool& mountedAtBoot) {
    const std::string& target = volume.target;
    for (const Mounted& mounted : volume.mounts) {
        const std::string& point = mounted.mountPoint;
        if (volume.health.boot && SystemMountPoint(point)) continue;
        const KxFstabEntry* entry = LineOf(facts, point);
        if (entry == nullptr) {
            if (facts.fstabError != 0 && facts.fstabError != ENOENT) {
                findings.push_back(
                    Finding("fstab", KxFindingWarning, point, target,
                            mounted.device + " is mounted on " + point +
                                ", and /etc/fstab cannot be read: " + kxtk::errnoText(facts.fstabError)));
            } else {
                findings.push_back(Finding(
                    "fstab", KxFindingOk, point, target,
                    mounted.device + " is mounted on " + point + " by hand: no /etc/fstab line mounts it at boot"));
            }
            continue;
        }
        mountedAtBoot = true;
        const std::string line = std::to_string(entry->line);
        const std::string where = point + " (/etc/fstab line " + line + ")";
        const bool netdev = HasOption(*entry, "_netdev");
        const bool nofail = HasOption(*entry, "nofail");
        if (!netdev) {
            findings.push_back(Finding(
                "fstab", nofail ? KxFindingWarning : KxFindingCritical, point, target,
                where +
                    " has no _netdev: the boot mounts it with the local file systems, before the network "
                    "and the iSCSI logon, and waits for its device" +
                    (nofail ? std::string(" until it gives up") : std::string(", then stops in emergency mode")) +
                    "; at shutdown it is unmounted after the network is gone",
                {"doctor-fstab-netdev", {line, point}}));
        } else if (!nofail) {
            findings.push_back(Finding("fstab", KxFindingWarning, point, target,
                                       where + " has _netdev but no nofail: a boot without the target waits for "
                                               "its device and counts the mount as failed",
                                       {"doctor-fstab-nofail", {line, point}}));
        } else {
            findings.push_back(Finding("fstab", KxFindingOk, point, target, where + " has _netdev and nofail"));
        }
        if (KernelDiskName(entry->source)) {
            findings.push_back(Finding("fstab", KxFindingWarning, point, target,
                                       where + " names its device " + entry->source +
                                           ", a kernel name that the next boot may give another disk",
                                       {"doctor-fstab-name", {line, mounted.device}}));
        }
    }
}

// The record a session was logged on through: the target's at the session's portal and iface.
const NodeRecord* RecordOf(const VolumeFacts& volume, const KxIscsiSession& session) {
    const Portal portal = PortalOf(session);
    const std::string iface = IfaceOf(session);
    for (const NodeRecord& record : volume.records) {
        if (record.portal == portal && (record.iface.empty() || record.iface == iface)) return &record;
    }
    return nullptr;
}

void StartupFindings(const DoctorFacts& facts, const VolumeFacts& volume, std::vector<KxFinding>& findings) {
    const std::string& target = volume.target;
    if (!facts.recordsRead) return;  // the report says why it is not ok
    std::vector<std::string> manual;
    int automatic = 0;
    for (const KxIscsiSession& session : volume.sessions) {
        const NodeRecord* record = RecordOf(volume, session);
        const std::string portal = PortalText(PortalOf(session));
        if (record != nullptr && record->startup == "automatic") {
            ++automatic;
        } else {
            manual.push_back(portal + (record == nullptr ? " (no record)" : " (" + record->startup + ")"));
        }
    }
    const Next next{"doctor-startup", {target}};
    if (automatic == 0) {
        findings.push_back(Finding("startup", KxFindingCritical, target, target,
                                   "/etc/fstab mounts it at boot, but none of its records starts automatically (" +
                                       kxtk::join(manual, ", ") +
                                       "): after a reboot it is not logged on, and the mount fails",
                                   next));
    } else if (!manual.empty()) {
        findings.push_back(Finding("startup", KxFindingWarning, target, target,
                                   "/etc/fstab mounts it at boot, but the records of " + kxtk::join(manual, ", ") +
                                       " do not start automatically: after a reboot it has fewer paths",
                                   next));
    } else {
        findings.push_back(Finding("startup", KxFindingOk, target, target,
                                   "the records of its " + std::to_string(automatic) +
                                       (automatic == 1 ? " session start" : " sessions start") +
                                       " automatically: the boot logs it on before /etc/fstab mounts it"));
    }
}

std::vector<std::string> MapsOf(const VolumeFacts& volume) {
    std::vector<std::string> maps;
    for (const KxMapHealth& map : volume.health.maps) maps.push_back(map.name);
    return maps;
}

void MultipathFindings(LineSink& log, const VolumeFacts& volume, MultipathConfigOnce& config,
                       std::vector<KxFinding>& findings) {
    const std::string& target = volume.target;
    if (volume.sessions.size() < 2) return;
    std::vector<std::string> unmapped;
    for (const KxPath& path : volume.health.paths) {
        if (path.map.empty()) unmapped.push_back(path.device);
    }
    const std::string sessions = std::to_string(volume.sessions.size()) + " sessions";
    if (unmapped.empty()) {
        if (!volume.health.paths.empty()) {
            findings.push_back(
                Finding("multipath", KxFindingOk, target, target,
                        "the disks of its " + sessions + " are paths of " + kxtk::join(MapsOf(volume), ", ")));
        }
        return;
    }
    const std::string disk = unmapped.front();
    const std::string head = "it has " + sessions + ", but " + kxtk::join(unmapped, ", ") +
                             (unmapped.size() == 1 ? " is" : " are") + " in no multipath map";
    const std::string tail = ": each path is a disk of its own, and the loss of one is the loss of what uses it";
    if (!ToolPresent(log, kMultipath) && !ToolPresent(log, kMultipathd)) {
        findings.push_back(Finding("multipath", KxFindingWarning, target, target,
                                   head + ": multipath-tools is not installed" + tail, {"doctor-multipath-install"}));
        return;
    }
    if (!KxStorageTree::processRunning("multipathd")) {
        findings.push_back(Finding("multipath", KxFindingWarning, target, target,
                                   head + ": multipathd does not run" + tail,
                                   {"doctor-multipathd",
                                    {HostServiceManager().systemd ? "systemctl enable --now multipathd"
                                                                  : "chkconfig multipathd on; service "
                                                                    "multipathd start"}}));
        return;
    }
    std::string why;
    if (ToolPresent(log, kMultipath)) {
        std::string out;
        std::string err;
        // -c asks whether the disk is a path multipath would take, and -v3 prints why not; the
        // debug lines go to stderr or stdout by release.
        RunTool(log, std::string(kMultipath) + " -v3 -c " + disk, out, err);
        why = BlacklistReason(out + "\n" + err, disk.substr(disk.rfind('/') + 1));
    }
    if (!why.empty()) {
        findings.push_back(Finding("multipath", KxFindingWarning, target, target,
                                   head + ": multipath says " + why + tail,
                                   {"doctor-multipath-blacklist", {why, disk}}));
        return;
    }
    const std::string find = config.get().findMultipaths;
    if (find == "strict") {
        findings.push_back(
            Finding("multipath", KxFindingWarning, target, target,
                    head + ": find_multipaths is strict, and their WWID is not in /etc/multipath/wwids" + tail,
                    {"doctor-multipath-wwids", {disk, find}}));
        return;
    }
    findings.push_back(Finding("multipath", KxFindingWarning, target, target,
                               head + ": multipath names no reason" +
                                   (find.empty() ? std::string() : " (find_multipaths " + find + ")") + tail,
                               {"doctor-multipath-why", {disk}}));
}

std::string Seconds(int seconds) {
    return seconds < 0 ? std::string("for ever (-1)") : std::to_string(seconds) + " s";
}

void TimeoutFindings(const VolumeFacts& volume, MultipathConfigOnce& config, std::vector<KxFinding>& findings) {
    const std::string& target = volume.target;
    std::vector<std::string> fine;
    bool anyBad = false;
    for (const KxIscsiSession& session : volume.sessions) {
        int seconds = 0;
        if (!KxStorageTree::sessionRecoveryTimeout(session.sid, seconds)) continue;
        std::string map;
        for (const KxPath& path : volume.health.paths) {
            if (path.sid == session.sid && !path.map.empty()) map = path.map;
        }
        const std::string subject = "session " + std::to_string(session.sid);
        const std::string at = subject + " (" + PortalText(PortalOf(session)) + ")";
        if (!map.empty()) {
            if (seconds >= kMapTimeoutLow && seconds <= kMapTimeoutHigh) {
                fine.push_back(at + " " + Seconds(seconds) + " under map " + map);
                continue;
            }
            anyBad = true;
            const std::string configured = config.get().fastIoFailTmo;
            const std::string set = configured.empty() ? std::string()
                                                       : "; multipathd's fast_io_fail_tmo is " + configured +
                                                             (configured == "off" || configured == "0"
                                                                  ? ", so it leaves the record's replacement_timeout"
                                                                  : "");
            findings.push_back(Finding("timeout", KxFindingWarning, subject, target,
                                       at + " is a path of map " + map + " with recovery_tmo " + Seconds(seconds) +
                                           (seconds > kMapTimeoutHigh || seconds < 0
                                                ? ": a broken path holds the map's I/O that long before it fails over"
                                                : ": a short pause of the network fails the path") +
                                           " (open-iscsi advises 5 to 15 s under dm-multipath" + set + ")",
                                       {"doctor-timeout-map"}));
            continue;
        }
        if (volume.health.boot) {
            if (seconds < 0 || seconds >= kRootTimeout) {
                fine.push_back(at + " " + Seconds(seconds) + " without a map, the host running from it");
                continue;
            }
            anyBad = true;
            findings.push_back(Finding("timeout", KxFindingWarning, subject, target,
                                       at + " carries the running system and has recovery_tmo " + Seconds(seconds) +
                                           ": a connection lost for longer fails the I/O of the system's own file "
                                           "systems, which it does not survive (open-iscsi advises 86400 s for "
                                           "iSCSI root)",
                                       {"doctor-timeout-root", {target}}));
            continue;
        }
        if (seconds < 0 || seconds >= kSingleTimeout) {
            fine.push_back(at + " " + Seconds(seconds) + " without a map");
            continue;
        }
        anyBad = true;
        findings.push_back(Finding("timeout", KxFindingWarning, subject, target,
                                   at + " is in no map and has recovery_tmo " + Seconds(seconds) +
                                       ": nothing above it holds I/O, so a connection lost for longer fails the "
                                       "file system's I/O (open-iscsi's default is 120 s)",
                                   {"doctor-timeout-single", {target}}));
    }
    if (!fine.empty() && !anyBad) {
        findings.push_back(Finding("timeout", KxFindingOk, target, target, "recovery_tmo: " + kxtk::join(fine, ", ")));
    }
}

}  // namespace

std::vector<KxFinding> VolumeFindings(LineSink& log, const DoctorFacts& facts, const VolumeFacts& volume,
                                      MultipathConfigOnce& config) {
    std::vector<KxFinding> findings;
    // The host's own: the initramfs or the firmware logs on to it before any unit runs, whatever
    // node.startup says, and a logoff, detach or deletion refuses it.
    if (volume.health.boot) {
        findings.push_back(Finding("boot-session", KxFindingOk, volume.target, volume.target,
                                   "the host runs from it: " + volume.health.bootWhy));
    }
    bool mountedAtBoot = false;
    FstabFindings(facts, volume, findings, mountedAtBoot);
    // A volume whose records start automatically while nothing mounts it is as it should be; one
    // that the boot mounts needs them to.
    if (mountedAtBoot && !volume.health.boot) StartupFindings(facts, volume, findings);
    MultipathFindings(log, volume, config, findings);
    TimeoutFindings(volume, config, findings);
    return findings;
}

}  // namespace detail
}  // namespace kxiscsi

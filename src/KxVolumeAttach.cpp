// Attaching a volume: node records (discovered where there are none), the logon, and the wait
// until the kernel has made every disk of the target's sessions and, where multipathd maps them,
// the map.
#include <unistd.h>

#include <algorithm>
#include <map>
#include <set>
#include <string>
#include <vector>

#include <kxiscsi/KxVolume.h>
#include <kxplatform/KxStorageTree.h>

#include "KxFrame.h"
#include "KxNodeRecords.h"
#include "KxPortal.h"
#include "KxQuote.h"
#include "KxStateLock.h"
#include "KxToolPaths.h"
#include "KxToolRun.h"
#include "KxVolumeErrors.h"
#include "KxVolumeView.h"

namespace {

using namespace kxiscsi::detail;

// Without an event, look again after this long anyway: a session's state changes unannounced.
constexpr int kLookAgainMs = 500;
// A session whose disks are this late after our logon is scanned again, then every few seconds.
constexpr int kRescanAfterMs = 1000;
constexpr int kRescanEveryMs = 5000;

KxAttachResult Failed(LineSink& log, KxAttachResult& result, KxVolumeError error) {
    return kxiscsi::detail::Failed(log, "Attach", result, std::move(error));
}

bool Through(const std::vector<Portal>& portals, const KxIscsiSession& session) {
    for (const Portal& portal : portals) {
        if (ThroughPortal(portal, session.address, session.port)) return true;
    }
    return false;
}

bool RecordThrough(const KxNodeRecord& record, const Portal& portal) {
    Portal at;
    return ParsePortal(record.portal, at) && ThroughPortal(portal, at.address, at.port);
}

const KxIscsiSession* SessionThrough(const std::vector<KxIscsiSession>& sessions, const Portal& portal) {
    for (const KxIscsiSession& session : sessions) {
        if (ThroughPortal(portal, session.address, session.port)) return &session;
    }
    return nullptr;
}

// Discovery that adds the records of new targets and touches no existing record. It changes the
// node database, so it holds the host lock as the operations' discovery does.
bool Discover(LineSink& log, const std::string& portal, KxVolumeError& error) {
    if (!ToolPresent(log, kIscsiadm)) {
        error = ToolMissing(kIscsiadm);
        return false;
    }
    StateLock lock;
    if (!lock.Take(log)) {
        error = Failure("discovery on portal " + portal + " was not run: the host lock could not be had",
                        "the log line before this one says why");
        return false;
    }
    const std::string command =
        std::string(kIscsiadm) + " -m discovery -t sendtargets -p " + QuoteArg(portal) + " -o new";
    std::string out;
    std::string err;
    const int result = RunTool(log, command, out, err);
    if (result != 0) {
        LogRunFailure(log, command, err);
        error = IscsiadmFailure("discovery on portal " + portal + " failed", result, err);
        return false;
    }
    return true;
}

// The wait: what is still missing of the target's disks and maps, looked at afresh each time.
class DiskWait {
public:
    DiskWait(LineSink& log, const std::string& iqn, std::vector<Portal> portals, std::set<int> before)
        : m_log(log), m_iqn(iqn), m_portals(std::move(portals)), m_before(std::move(before)) {
        m_multipathd = KxStorageTree::processRunning("multipathd") && access(kMultipath, F_OK) == 0;
        m_udev = KxStorageTree::processRunning("systemd-udevd") || KxStorageTree::processRunning("udevd");
    }

    // Looks at the tree; true when everything is there. `missing` says what is not.
    bool Look(std::string& missing) {
        missing.clear();
        m_sessions.clear();
        for (const KxIscsiSession& session : SessionsOf(KxStorageTree::iscsiSessions(), m_iqn, nullptr)) {
            if (Through(m_portals, session)) m_sessions.push_back(session);
        }
        if (m_sessions.empty()) {
            missing = "no session of " + m_iqn + " in sysfs";
            return false;
        }
        m_late.clear();
        for (const KxIscsiSession& session : m_sessions) {
            const std::string why = SessionMissing(session);
            if (!why.empty()) {
                m_late.push_back(session);
                Add(missing, why);
            }
        }
        if (!missing.empty()) return false;
        const std::vector<std::string> disks = DisksOf(m_sessions);
        // multipath -c finds a disk's other paths in udev's database (find_multipaths): asked
        // before udev has processed them all, it calls the first path of a map no path.
        if (m_multipathd && m_udev) {
            for (const std::string& disk : disks) Add(missing, UdevMissing(disk));
            if (!missing.empty()) return false;
        }
        for (const std::string& disk : disks) Add(missing, MapMissing(disk));
        return missing.empty();
    }

    // Scans the hosts of the sessions that are late; true when it scanned one (the scan is
    // synchronous, so a look right after it sees the LUNs it found).
    bool RescanLate(std::int64_t now, std::int64_t start) {
        bool scanned = false;
        for (const KxIscsiSession& session : m_late) {
            const bool late = m_before.count(session.sid) != 0 || now - start >= kRescanAfterMs;
            auto last = m_rescanned.find(session.sid);
            const bool due = last == m_rescanned.end() || now - last->second >= kRescanEveryMs;
            if (!late || !due || session.host.empty()) continue;
            m_log.Log(0, "Rescanning [%s] for the disks of session %d.", session.host.c_str(), session.sid);
            const int error = KxStorageTree::rescanHost(session.host);
            if (error != 0) {
                m_log.Log(-1, "Could not rescan [%s]: error %d.", session.host.c_str(), error);
            }
            m_rescanned[session.sid] = now;
            scanned = true;
        }
        return scanned;
    }

    const std::vector<KxIscsiSession>& sessions() const { return m_sessions; }
    bool noDisks() const { return DisksOf(m_sessions).empty(); }

private:
    static void Add(std::string& list, const std::string& item) {
        if (item.empty()) return;
        list += (list.empty() ? "" : "; ") + item;
    }

    std::string SessionMissing(const KxIscsiSession& session) {
        const std::string name = "session " + std::to_string(session.sid);
        if (session.state != "LOGGED_IN")
            return name + " is " + (session.state.empty() ? "in no state" : session.state);
        if (session.luns.empty()) return name + " has no LUN yet";
        bool anyDisk = false;
        for (const KxScsiLun& lun : session.luns) {
            if (!IsDiskType(lun.type)) continue;
            anyDisk = true;
            const std::string which = "LUN " + lun.hctl + " of " + name;
            if (lun.disk.empty()) return which + " has no disk yet";
            KxBlockDevice block;
            if (!KxStorageTree::blockDevice(lun.disk, block))
                return "/dev/" + lun.disk + " of " + which + " is not in sysfs yet";
            if (!block.devNode) return "/dev/" + lun.disk + " of " + which + " has no /dev node yet";
        }
        // Only a controller LUN so far: the target may have disks that a scan has not found yet.
        if (!anyDisk && m_rescanned.count(session.sid) == 0) return name + " has no disk yet";
        return {};
    }

    static std::string UdevMissing(const std::string& disk) {
        KxBlockDevice block;
        if (!KxStorageTree::blockDevice(disk, block)) return "/dev/" + disk + " went away";
        return block.udevDone ? std::string() : "udev has not processed /dev/" + disk + " yet";
    }

    std::string MapMissing(const std::string& disk) {
        KxBlockDevice block;
        if (!KxStorageTree::blockDevice(disk, block)) return "/dev/" + disk + " went away";
        for (const std::string& holder : block.holders) {
            KxBlockDevice map;
            if (!KxStorageTree::blockDevice(holder, map) || KindOf(map) != "multipath") continue;
            if (!map.devNode) return "/dev/" + holder + " (the map over /dev/" + disk + ") has no /dev node yet";
            if (m_udev && !map.mapperNode) return "/dev/mapper/" + map.dmName + " is not there yet";
            return {};
        }
        if (!MapExpected(disk)) return {};
        return "the multipath map over /dev/" + disk;
    }

    // Whether multipathd will take the disk as a path (multipath -c), asked once per disk.
    bool MapExpected(const std::string& disk) {
        if (!m_multipathd) return false;
        auto known = m_mapExpected.find(disk);
        if (known != m_mapExpected.end()) return known->second;
        std::string out;
        std::string err;
        const bool expected = RunTool(m_log, std::string(kMultipath) + " -c /dev/" + disk, out, err) == 0;
        m_log.Log(0,
                  expected ? "[/dev/%s] is a multipath path: waiting for its map." : "[/dev/%s] is no multipath path.",
                  disk.c_str());
        m_mapExpected[disk] = expected;
        return expected;
    }

    LineSink& m_log;
    const std::string m_iqn;
    const std::vector<Portal> m_portals;
    const std::set<int> m_before;
    bool m_multipathd = false;
    bool m_udev = false;
    std::vector<KxIscsiSession> m_sessions;
    std::vector<KxIscsiSession> m_late;
    std::map<int, std::int64_t> m_rescanned;
    std::map<std::string, bool> m_mapExpected;
};

void FillIn(KxAttachResult& result, const std::vector<KxIscsiSession>& sessions) {
    const std::vector<KxMount> mounts = KxStorageTree::mounts();
    const std::vector<KxSwap> swaps = KxStorageTree::swaps();
    result.sessions.clear();
    for (const KxIscsiSession& session : sessions) result.sessions.push_back(ToVolumeSession(session, mounts, swaps));
    const std::vector<std::string> disks = DisksOf(sessions);
    const StackView stack(disks);
    result.maps.clear();
    for (const StackedDevice& device : stack.stacked()) {
        if (KindOf(device.block) == "multipath") result.maps.push_back(ToStacked(device, mounts, swaps));
    }
    // What a host uses: per disk, in session and LUN order, its map if one holds it, else the disk.
    result.devices.clear();
    for (const std::string& disk : disks) {
        std::string use = "/dev/" + disk;
        for (const KxVolumeStacked& map : result.maps) {
            if (std::find(map.on.begin(), map.on.end(), "/dev/" + disk) != map.on.end()) use = map.path;
        }
        if (std::find(result.devices.begin(), result.devices.end(), use) == result.devices.end()) {
            result.devices.push_back(use);
        }
    }
}

}  // namespace

KxAttachResult KxAttachVolume(KxISCSI& iscsi, const char* portal, const char* iqn, const KxAttachOptions& options) {
    Frame frame("KxAttachVolume");
    KxAttachResult result;
    Portal given;
    KxVolumeError invalid;
    if (!CheckVolumeCall(frame, portal, iqn, options.waitSeconds, given, invalid)) {
        return Failed(frame, result, invalid);
    }
    const bool chap = options.chapUser != nullptr || options.chapPassword != nullptr;
    if (chap && (options.chapUser == nullptr || options.chapPassword == nullptr)) {
        return Failed(frame, result, Failure("Invalid parameters: CHAP needs both a user name and a password."));
    }
    frame.Log(0, "Attaching [%s] through [%s].", iqn, portal);

    // Listening from before the logon on, so no event of its disks is missed.
    KxStorageEvents events;
    const std::int64_t start = KxStorageEvents::now();
    const std::vector<KxIscsiSession> before = SessionsOf(KxStorageTree::iscsiSessions(), iqn, nullptr);
    std::set<int> existing;
    for (const KxIscsiSession& session : before) existing.insert(session.sid);

    std::vector<std::string> logonPortals;
    const KxIscsiSession* present = SessionThrough(before, given);
    if (!options.allPortals && present != nullptr) {
        logonPortals.push_back(portal);
    } else {
        std::vector<KxNodeRecord> records;
        KxVolumeError error;
        if (!ListNodeRecords(frame, records, error)) return Failed(frame, result, error);
        auto atGiven = [&] {
            for (const KxNodeRecord& record : records) {
                if (record.target == iqn && RecordThrough(record, given)) return true;
            }
            return false;
        };
        if (!atGiven()) {
            frame.Log(0, "No node record of [%s] at [%s]: discovering.", iqn, portal);
            if (!Discover(frame, portal, error)) return Failed(frame, result, error);
            result.notes.push_back(std::string("discovered ") + portal +
                                   " (new node records only: existing ones keep their settings)");
            if (!ListNodeRecords(frame, records, error)) return Failed(frame, result, error);
            if (!atGiven()) {
                std::vector<std::string> offered;
                for (const KxNodeRecord& record : records) {
                    Portal at;
                    if (ParsePortal(record.portal, at) && ThroughPortal(given, at.address, at.port)) {
                        offered.push_back(record.target);
                    }
                }
                return Failed(frame, result,
                              Failure(std::string("portal ") + portal + " does not offer target " + iqn,
                                      offered.empty() ? "check the portal and the target name"
                                                      : "check the target name; the portal offers " + Joined(offered)));
            }
        }
        if (options.allPortals) {
            for (const KxNodeRecord& record : records) {
                if (record.target == iqn &&
                    std::find(logonPortals.begin(), logonPortals.end(), record.portal) == logonPortals.end()) {
                    logonPortals.push_back(record.portal);
                }
            }
        } else {
            logonPortals.push_back(portal);
        }
    }

    std::vector<Portal> wanted;
    for (const std::string& text : logonPortals) {
        Portal p;
        if (!ParsePortal(text, p)) continue;
        wanted.push_back(p);
        const KxIscsiSession* session = SessionThrough(before, p);
        if (session != nullptr) {
            frame.Log(0, "Already logged on to [%s] through [%s] (session %d).", iqn, text.c_str(), session->sid);
            result.notes.push_back("already logged on through " + text + " (session " + std::to_string(session->sid) +
                                   ")");
            continue;
        }
        const unsigned long long since = KxProcess::runMark();
        const int ok =
            chap ? iscsi.LogOnToiSCSITargetUsingCHAP(text.c_str(), iqn, options.chapUser, options.chapPassword)
                 : iscsi.LogOnToiSCSITarget(text.c_str(), iqn);
        if (ok != 1) {
            return Failed(
                frame, result,
                OperationFailure(std::string("logon to target ") + iqn + " through portal " + text + " failed", since));
        }
        result.notes.push_back("logged on through " + text);
    }

    frame.Log(0, "Waiting up to %d s for the disks of [%s].", options.waitSeconds, iqn);
    DiskWait wait(frame, iqn, wanted, existing);
    const std::int64_t deadline = start + static_cast<std::int64_t>(options.waitSeconds) * 1000;
    std::string missing;
    while (!wait.Look(missing)) {
        const std::int64_t now = KxStorageEvents::now();
        if (wait.RescanLate(now, start)) continue;
        if (now >= deadline) {
            FillIn(result, wait.sessions());
            return Failed(frame, result,
                          Failure("the disks of " + std::string(iqn) + " were not all there after " +
                                      std::to_string(options.waitSeconds) + " s: " + missing,
                                  "the sessions stay logged on: `kxiscsi status " + std::string(iqn) +
                                      "` shows them, `kxiscsi detach` takes them away; a longer --wait may do"));
        }
        events.wait(static_cast<int>(std::min<std::int64_t>(deadline - now, kLookAgainMs)));
    }
    FillIn(result, wait.sessions());
    if (wait.noDisks()) {
        return Failed(frame, result,
                      Failure(std::string("target ") + iqn + " presents no disk",
                              "its LUNs are no disks (a controller only); check the target's LUN mapping for this "
                              "initiator"));
    }
    if (!options.allPortals && present != nullptr) result.notes.push_back("already attached");
    frame.Log(0, "Attached [%s]: [%s].", iqn, Joined(result.devices).c_str());
    result.ok = true;
    return result;
}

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
#include "kxtk/KxText.h"

namespace {

using namespace kxiscsi::detail;

// A session whose disks are this late after our logon is scanned again, then every few seconds.
constexpr int kRescanAfterMs = 1000;
constexpr int kRescanEveryMs = 5000;

bool ThroughAny(const std::vector<Portal>& portals, const KxIscsiSession& session) {
    for (const Portal& portal : portals) {
        if (ThroughPortal(portal, session.address, session.port)) return true;
    }
    return false;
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
            if (ThroughAny(m_portals, session)) m_sessions.push_back(session);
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
            if (!KxStorageTree::blockDevice(holder, map) || KindOf(map) != DeviceKind::Multipath) continue;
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
        if (KindOf(device.block) == DeviceKind::Multipath) result.maps.push_back(ToStacked(device, mounts, swaps));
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

// A portal to log on through, and its text on the logon's command line: the caller's own text for
// the portal it gave, a record's portal as iscsiadm's -p takes it.
struct Logon {
    Portal portal;
    std::string text;
};

// One attach: each step returns false once the call has failed (the result then says why).
class Attach {
public:
    Attach(Frame& frame, KxISCSI& iscsi, const char* portal, const Portal& given, const char* iqn,
           const KxAttachOptions& options, KxAttachResult& result)
        : m_frame(frame),
          m_iscsi(iscsi),
          m_portal(portal),
          m_given(given),
          m_iqn(iqn),
          m_options(options),
          m_result(result),
          m_chap(options.chapUser != nullptr || options.chapPassword != nullptr) {}

    bool CheckChap() {
        if (m_chap && (m_options.chapUser == nullptr || m_options.chapPassword == nullptr)) {
            return Fail(Failure("Invalid parameters: CHAP needs both a user name and a password."));
        }
        return true;
    }

    // Listening from before the logon on, so no event of its disks is missed.
    void ListenFromNow() {
        m_start = KxStorageEvents::now();
        m_before = SessionsOf(KxStorageTree::iscsiSessions(), m_iqn, nullptr);
        for (const KxIscsiSession& session : m_before) m_existing.insert(session.sid);
        m_present = SessionThrough(m_before, m_given) != nullptr;
    }

    // The portals to log on through: the given one, or with allPortals every portal of the
    // target's records (which discovery makes where there are none at the given portal).
    bool ChoosePortals() {
        if (!m_options.allPortals && m_present) {
            m_logons.push_back({m_given, m_portal});
            return true;
        }
        std::vector<NodeRecord> records;
        if (!RecordsAtGivenPortal(records)) return false;
        if (!m_options.allPortals) {
            m_logons.push_back({m_given, m_portal});
            return true;
        }
        for (const NodeRecord& record : records) {
            if (record.target != m_iqn) continue;
            const bool known = std::any_of(m_logons.begin(), m_logons.end(),
                                           [&](const Logon& logon) { return logon.portal == record.portal; });
            if (!known) m_logons.push_back({record.portal, PortalText(record.portal)});
        }
        return true;
    }

    // Logs on where the target has no session yet through a chosen portal.
    bool LogOn() {
        for (const Logon& logon : m_logons) {
            const char* text = logon.text.c_str();
            const KxIscsiSession* session = SessionThrough(m_before, logon.portal);
            if (session != nullptr) {
                m_frame.Log(0, "Already logged on to [%s] through [%s] (session %d).", m_iqn.c_str(), text,
                            session->sid);
                m_result.notes.push_back("already logged on through " + logon.text + " (session " +
                                         std::to_string(session->sid) + ")");
                continue;
            }
            const unsigned long long since = KxProcess::runMark();
            const int ok = m_chap ? m_iscsi.LogOnToiSCSITargetUsingCHAP(text, m_iqn.c_str(), m_options.chapUser,
                                                                        m_options.chapPassword)
                                  : m_iscsi.LogOnToiSCSITarget(text, m_iqn.c_str());
            if (ok != 1) {
                return Fail(
                    OperationFailure("logon to target " + m_iqn + " through portal " + logon.text + " failed", since));
            }
            m_result.notes.push_back("logged on through " + logon.text);
        }
        return true;
    }

    // Waits, within the call's bound, until every disk of the sessions and their map are there.
    bool WaitForDisks(KxStorageEvents& events) {
        m_frame.Log(0, "Waiting up to %d s for the disks of [%s].", m_options.waitSeconds, m_iqn.c_str());
        std::vector<Portal> portals;
        for (const Logon& logon : m_logons) portals.push_back(logon.portal);
        DiskWait wait(m_frame, m_iqn, portals, m_existing);
        const std::int64_t deadline = m_start + static_cast<std::int64_t>(m_options.waitSeconds) * 1000;
        std::string missing;
        const bool there = WaitUntil(deadline, events, [&] {
            // A rescan is synchronous: the look right after it sees the LUNs it found.
            while (!wait.Look(missing)) {
                if (!wait.RescanLate(KxStorageEvents::now(), m_start)) return false;
            }
            return true;
        });
        FillIn(m_result, wait.sessions());
        if (!there) {
            return Fail(Failure("the disks of " + m_iqn + " were not all there after " +
                                    std::to_string(m_options.waitSeconds) + " s: " + missing,
                                "the sessions stay logged on: the target's status shows them, a detach takes them "
                                "away; a longer wait may do"));
        }
        if (wait.noDisks()) {
            return Fail(Failure("target " + m_iqn + " presents no disk",
                                "its LUNs are no disks (a controller only); check the target's LUN mapping for this "
                                "initiator"));
        }
        return true;
    }

    void Succeed() {
        if (!m_options.allPortals && m_present) m_result.notes.push_back("already attached");
        m_frame.Log(0, "Attached [%s]: [%s].", m_iqn.c_str(), kxtk::join(m_result.devices).c_str());
        m_result.ok = true;
    }

    bool Fail(KxVolumeError error) {
        Failed(m_frame, "Attach", m_result, std::move(error));
        return false;
    }

private:
    // The node records, with one of the target at the given portal: discovered where there is none.
    bool RecordsAtGivenPortal(std::vector<NodeRecord>& records) {
        KxVolumeError error;
        if (!ListNodeRecords(m_frame, records, error)) return Fail(error);
        if (AtGiven(records)) return true;
        m_frame.Log(0, "No node record of [%s] at [%s]: discovering.", m_iqn.c_str(), m_portal.c_str());
        if (!Discover(m_frame, m_portal, error)) return Fail(error);
        m_result.notes.push_back("discovered " + m_portal +
                                 " (new node records only: existing ones keep their settings)");
        if (!ListNodeRecords(m_frame, records, error)) return Fail(error);
        if (AtGiven(records)) return true;
        std::vector<std::string> offered;
        for (const NodeRecord& record : records) {
            if (ThroughPortal(m_given, record.portal)) offered.push_back(record.target);
        }
        return Fail(Failure("portal " + m_portal + " does not offer target " + m_iqn,
                            offered.empty() ? "check the portal and the target name"
                                            : "check the target name; the portal offers " + kxtk::join(offered)));
    }

    bool AtGiven(const std::vector<NodeRecord>& records) const {
        for (const NodeRecord& record : records) {
            if (record.target == m_iqn && ThroughPortal(m_given, record.portal)) return true;
        }
        return false;
    }

    Frame& m_frame;
    KxISCSI& m_iscsi;
    const std::string m_portal;  // as the caller gave it
    const Portal m_given;
    const std::string m_iqn;
    const KxAttachOptions& m_options;
    KxAttachResult& m_result;
    const bool m_chap;
    std::int64_t m_start = 0;
    std::vector<KxIscsiSession> m_before;
    std::set<int> m_existing;
    bool m_present = false;  // a session through the given portal was there before
    std::vector<Logon> m_logons;
};

}  // namespace

KxAttachResult KxAttachVolume(KxISCSI& iscsi, const char* portal, const char* iqn, const KxAttachOptions& options) {
    Frame frame("KxAttachVolume");
    KxAttachResult result;
    Portal given;
    KxVolumeError invalid;
    if (!CheckVolumeCall(frame, portal, iqn, options.waitSeconds, given, invalid)) {
        return Failed(frame, "Attach", result, invalid);
    }
    Attach attach(frame, iscsi, portal, given, iqn, options, result);
    if (!attach.CheckChap()) return result;
    frame.Log(0, "Attaching [%s] through [%s].", iqn, portal);
    KxStorageEvents events;
    attach.ListenFromNow();
    if (attach.ChoosePortals() && attach.LogOn() && attach.WaitForDisks(events)) attach.Succeed();
    return result;
}

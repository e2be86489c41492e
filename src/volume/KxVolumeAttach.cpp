// Attaching a volume: node records (discovered where there are none), the logon, and the wait
// until the kernel has made every disk of the target's sessions and, where multipathd maps them,
// the map.
#include <algorithm>
#include <set>
#include <string>
#include <vector>

#include <kxiscsi/KxVolume.h>
#include <kxplatform/KxStorageTree.h>

#include "KxDiskWait.h"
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

// iscsiadm's exit status for "no records found".
constexpr int kNoRecords = 21;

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
        if (!m_options.allPortals) {
            if (!RecordAtGivenPortal()) return false;
            m_logons.push_back({m_given, m_portal});
            return true;
        }
        std::vector<NodeRecord> records;
        if (!RecordsAtGivenPortal(records)) return false;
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

    // Waits until every disk of the sessions and their maps are there (WaitForDisks).
    bool WaitForDisks(KxStorageEvents& events) {
        std::vector<Portal> portals;
        for (const Logon& logon : m_logons) portals.push_back(logon.portal);
        DiskWait wait(m_frame, m_iqn, portals, m_existing);
        const WaitEnd ended = kxiscsi::detail::WaitForDisks(m_frame, events, wait, m_start, m_options.waitSeconds);
        FillIn(m_result, wait.sessions());
        if (!ended.there) {
            return Fail(
                Failure("the disks of " + m_iqn + " were not all there after " + ended.after + ": " + ended.missing,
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
    // The target's node record at the given portal, discovered where there is none: one
    // iscsiadm asks for exactly that record, however many the host has.
    bool RecordAtGivenPortal() {
        KxVolumeError error;
        int found = FindRecord(error);
        if (found < 0) return Fail(error);
        if (found == 1) return true;
        m_frame.Log(0, "No node record of [%s] at [%s]: discovering.", m_iqn.c_str(), m_portal.c_str());
        if (!Discover(m_frame, m_portal, error)) return Fail(error);
        m_result.notes.push_back("discovered " + m_portal +
                                 " (new node records only: existing ones keep their settings)");
        found = FindRecord(error);
        if (found < 0) return Fail(error);
        if (found == 1) return true;
        // Only on the way to a failure: which targets the portal offers instead.
        std::vector<NodeRecord> records;
        if (!ListNodeRecords(m_frame, records, error)) return Fail(error);
        return NotOffered(records);
    }

    // 1 when the record is there, 0 when it is not, -1 when iscsiadm could not say (`error` why).
    int FindRecord(KxVolumeError& error) {
        if (!ToolPresent(m_frame, kIscsiadm)) {
            error = ToolMissing(kIscsiadm);
            return -1;
        }
        const std::string command =
            std::string(kIscsiadm) + " -m node -T " + QuoteArg(m_iqn) + " -p " + QuoteArg(m_portal);
        std::string out;
        std::string err;
        const int result = RunTool(m_frame, command, out, err);
        if (result == 0) return 1;
        if (result == kNoRecords) return 0;
        LogRunFailure(m_frame, command, err);
        error = IscsiadmFailure("looking up the node record of target " + m_iqn + " at portal " + m_portal + " failed",
                                result, err);
        return -1;
    }

    bool NotOffered(const std::vector<NodeRecord>& records) {
        std::vector<std::string> offered;
        for (const NodeRecord& record : records) {
            if (ThroughPortal(m_given, record.portal)) offered.push_back(record.target);
        }
        return Fail(Failure("portal " + m_portal + " does not offer target " + m_iqn,
                            offered.empty() ? "check the portal and the target name"
                                            : "check the target name; the portal offers " + kxtk::join(offered)));
    }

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
        return NotOffered(records);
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

KxAttachReport KxAttachVolumeEx(KxISCSI&, const char*, const char*, const KxVolumeOptions&) {
    Frame frame("KxAttachVolumeEx");
    KxAttachReport report;
    return Failed(frame, "Attach", report, Failure("KxAttachVolumeEx is not built yet"));
}

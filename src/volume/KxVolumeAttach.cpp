// Attaching a volume: node records (discovered where there are none), the logon, and the wait
// until the kernel has made every disk of the target's sessions and, where multipathd maps them,
// the map.
#include <algorithm>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include <kxiscsi/KxVolume.h>
#include <kxplatform/KxStorageTree.h>

#include "KxDiskWait.h"
#include "KxFrame.h"
#include "KxNodeRecords.h"
#include "KxNodeSteps.h"
#include "KxPortal.h"
#include "KxQuote.h"
#include "KxToolPaths.h"
#include "KxToolRun.h"
#include "KxVolumeErrors.h"
#include "KxVolumeOptions.h"
#include "KxVolumeView.h"
#include "kxtk/KxText.h"

namespace {

using namespace kxiscsi::detail;

// iscsiadm's exit status for "no records found".
constexpr int kNoRecords = 21;

// A logon of the attach: through a portal and, with the 1.2 function, through one node record
// (and so one iface). `text` is the portal as the logon names it: the caller's own text for the
// portal it gave, a record's portal as iscsiadm's -p takes it.
struct Logon {
    Portal portal;
    std::string text;
    std::string iface;  // empty: every record at the portal, whatever its iface
    NodeRecord record;  // the 1.2 function's record
};

// Whether `session` is the one of `logon`: through its portal and, where it names one, its iface.
// Two ifaces bound to one network device give two sessions through one portal, told apart here.
bool Reaches(const Logon& logon, const KxIscsiSession& session) {
    return ThroughPortal(logon.portal, session.address, session.port) &&
           (logon.iface.empty() || IfaceOf(session) == logon.iface);
}

bool ThroughAny(const std::vector<Logon>& logons, const KxIscsiSession& session) {
    for (const Logon& logon : logons) {
        if (Reaches(logon, session)) return true;
    }
    return false;
}

const KxIscsiSession* SessionOf(const std::vector<KxIscsiSession>& sessions, const Logon& logon) {
    for (const KxIscsiSession& session : sessions) {
        if (Reaches(logon, session)) return &session;
    }
    return nullptr;
}

// Discovery that adds the records of new targets and touches no existing record. It changes the
// node database, so it holds the host lock as the operations' discovery does, until it is done
// (the logon that follows takes the lock itself).
bool Discover(LineSink& log, const std::string& portal, KxVolumeError& error) {
    NodeSteps steps(log, false);
    std::vector<NodeRecord> found;
    return steps.Discover(portal, std::string(), nullptr, nullptr, found, error);
}

void FillIn(KxAttachReport& report, const std::vector<KxIscsiSession>& sessions) {
    const std::vector<KxMount> mounts = KxStorageTree::mounts();
    const std::vector<KxSwap> swaps = KxStorageTree::swaps();
    report.sessions.clear();
    for (const KxIscsiSession& session : sessions) report.sessions.push_back(ToVolumeSession(session, mounts, swaps));
    const std::vector<std::string> disks = DisksOf(sessions);
    const StackView stack(disks);
    report.maps.clear();
    for (const StackedDevice& device : stack.stacked()) {
        if (KindOf(device.block) == DeviceKind::Multipath) report.maps.push_back(ToStacked(device, mounts, swaps));
    }
    // What a host uses: per disk, in session and LUN order, its map if one holds it, else the disk.
    report.devices.clear();
    for (const std::string& disk : disks) {
        std::string use = "/dev/" + disk;
        for (const KxVolumeStacked& map : report.maps) {
            if (std::find(map.on.begin(), map.on.end(), "/dev/" + disk) != map.on.end()) use = map.path;
        }
        if (std::find(report.devices.begin(), report.devices.end(), use) == report.devices.end()) {
            report.devices.push_back(use);
        }
    }
}

// What one attach was asked, and where it answers: shared by the attach and its node work.
struct AttachCall {
    Frame& frame;
    const std::string portal;  // as the caller gave it
    const Portal given;
    const std::string iqn;
    const KxVolumeOptions& options;
    KxAttachReport& report;

    bool Fail(KxVolumeError error) {
        Failed(frame, "Attach", report, std::move(error));
        return false;
    }
};

// The node work of an attach: which node records it logs on through (discovered where there are
// none), the logons, and what follows them. The one place where the two versions of the attach
// differ: KxAttachVolume does it through the object's operations, KxAttachVolumeEx through
// NodeSteps (ifaces, node.startup, check). Each step returns false once the call has failed.
class AttachNodes {
public:
    virtual ~AttachNodes() = default;
    // The logons, in order: at least one. `before`: the target's sessions before the attach.
    virtual bool Choose(const std::vector<KxIscsiSession>& before, std::vector<Logon>& logons) = 0;
    // Logs on through `logon`, whose session was not there.
    virtual bool LogOn(const Logon& logon) = 0;
    // After the logons, before the wait: what the records keep, and what changed.
    virtual bool Settle(const std::vector<Logon>& logons) = 0;
    // Whether the attach found the volume attached already, for its note.
    virtual bool WasAttached(const std::vector<Logon>& logons) const = 0;
    // The end of the node work (before the wait, and on every path at the call's end): what it
    // changed goes into the report, and the host lock goes. Only the first call counts.
    virtual void Finish() {}
};

// KxAttachVolume's node work: the record looked up by iscsiadm, a discovery with -o new where
// there is none (the operation's discovery would rewrite the records that exist), the logon
// through the operations.
class OperationNodes final : public AttachNodes {
public:
    OperationNodes(AttachCall& call, KxISCSI& iscsi)
        : m_call(call),
          m_iscsi(iscsi),
          m_chap(call.options.chapUser != nullptr || call.options.chapPassword != nullptr) {}

    bool CheckChap() {
        if (m_chap && (m_call.options.chapUser == nullptr || m_call.options.chapPassword == nullptr)) {
            return m_call.Fail(Failure("Invalid parameters: CHAP needs both a user name and a password."));
        }
        return true;
    }

    // The given portal, or with allPortals every portal of the target's records (which discovery
    // makes where there are none at the given portal).
    bool Choose(const std::vector<KxIscsiSession>& before, std::vector<Logon>& logons) override {
        const Logon given{m_call.given, m_call.portal, {}, {}};
        m_present = SessionOf(before, given) != nullptr;
        if (!m_call.options.allPortals && m_present) {
            logons.push_back(given);
            return true;
        }
        if (!m_call.options.allPortals) {
            if (!RecordAtGivenPortal()) return false;
            logons.push_back(given);
            return true;
        }
        std::vector<NodeRecord> records;
        if (!RecordsAtGivenPortal(records)) return false;
        for (const NodeRecord& record : records) {
            if (record.target != m_call.iqn) continue;
            const bool known = std::any_of(logons.begin(), logons.end(),
                                           [&](const Logon& logon) { return logon.portal == record.portal; });
            if (!known) logons.push_back({record.portal, PortalText(record.portal), {}, {}});
        }
        return true;
    }

    bool LogOn(const Logon& logon) override {
        const char* text = logon.text.c_str();
        const unsigned long long since = KxProcess::runMark();
        const KxVolumeOptions& options = m_call.options;
        const int ok = m_chap ? m_iscsi.LogOnToiSCSITargetUsingCHAP(text, m_call.iqn.c_str(), options.chapUser,
                                                                    options.chapPassword)
                              : m_iscsi.LogOnToiSCSITarget(text, m_call.iqn.c_str());
        if (ok != 1) {
            return m_call.Fail(
                OperationFailure("logon to target " + m_call.iqn + " through portal " + logon.text + " failed", since));
        }
        m_call.report.notes.push_back("logged on through " + logon.text);
        return true;
    }

    bool Settle(const std::vector<Logon>&) override { return true; }

    bool WasAttached(const std::vector<Logon>&) const override { return !m_call.options.allPortals && m_present; }

private:
    // The target's node record at the given portal, discovered where there is none: one
    // iscsiadm asks for exactly that record, however many the host has.
    bool RecordAtGivenPortal() {
        KxVolumeError error;
        int found = FindRecord(error);
        if (found < 0) return m_call.Fail(error);
        if (found == 1) return true;
        if (!DiscoverGiven()) return false;
        found = FindRecord(error);
        if (found < 0) return m_call.Fail(error);
        if (found == 1) return true;
        // Only on the way to a failure: which targets the portal offers instead.
        std::vector<NodeRecord> records;
        if (!ListNodeRecords(m_call.frame, records, error)) return m_call.Fail(error);
        return NotOffered(records);
    }

    // 1 when the record is there, 0 when it is not, -1 when iscsiadm could not say (`error` why).
    int FindRecord(KxVolumeError& error) {
        if (!ToolPresent(m_call.frame, kIscsiadm)) {
            error = ToolMissing(kIscsiadm);
            return -1;
        }
        const std::string command =
            std::string(kIscsiadm) + " -m node -T " + QuoteArg(m_call.iqn) + " -p " + QuoteArg(m_call.portal);
        std::string out;
        std::string err;
        const int result = RunTool(m_call.frame, command, out, err);
        if (result == 0) return 1;
        if (result == kNoRecords) return 0;
        LogRunFailure(m_call.frame, command, err);
        error = IscsiadmFailure(
            "looking up the node record of target " + m_call.iqn + " at portal " + m_call.portal + " failed", result,
            err);
        return -1;
    }

    bool DiscoverGiven() {
        m_call.frame.Log(0, "No node record of [%s] at [%s]: discovering.", m_call.iqn.c_str(), m_call.portal.c_str());
        KxVolumeError error;
        if (!Discover(m_call.frame, m_call.portal, error)) return m_call.Fail(error);
        m_call.report.notes.push_back("discovered " + m_call.portal +
                                      " (new node records only: existing ones keep their settings)");
        return true;
    }

    bool NotOffered(const std::vector<NodeRecord>& records) {
        std::vector<std::string> offered;
        for (const NodeRecord& record : records) {
            if (ThroughPortal(m_call.given, record.portal)) offered.push_back(record.target);
        }
        return m_call.Fail(Failure("portal " + m_call.portal + " does not offer target " + m_call.iqn,
                                   offered.empty()
                                       ? "check the portal and the target name"
                                       : "check the target name; the portal offers " + kxtk::join(offered)));
    }

    // The node records, with one of the target at the given portal: discovered where there is none.
    bool RecordsAtGivenPortal(std::vector<NodeRecord>& records) {
        KxVolumeError error;
        if (!ListNodeRecords(m_call.frame, records, error)) return m_call.Fail(error);
        if (AtGiven(records)) return true;
        if (!DiscoverGiven()) return false;
        if (!ListNodeRecords(m_call.frame, records, error)) return m_call.Fail(error);
        if (AtGiven(records)) return true;
        return NotOffered(records);
    }

    bool AtGiven(const std::vector<NodeRecord>& records) const {
        for (const NodeRecord& record : records) {
            if (record.target == m_call.iqn && ThroughPortal(m_call.given, record.portal)) return true;
        }
        return false;
    }

    AttachCall& m_call;
    KxISCSI& m_iscsi;
    const bool m_chap;
    bool m_present = false;  // a session through the given portal was there before
};

// KxAttachVolumeEx's node work: a logon through each pair of iface and portal (without ifaces,
// through each record of the target at the portal, as iscsiadm's own logon would), the record of
// a pair discovered through its iface where there is none, CHAP set on a record right before
// its logon, node.startup after the logons. With check, NodeSteps only writes down each change,
// and a discovery asks the portal without writing a record: what it offers stands in for the
// records a real discovery would make.
class StepNodes final : public AttachNodes {
public:
    StepNodes(AttachCall& call, std::string startup)
        : m_call(call), m_ifaces(IfaceNames(call.options)), m_startup(std::move(startup)) {
        m_steps.emplace(call.frame, call.options.check);
    }

    bool CheckValues() {
        KxVolumeError error;
        if (!m_steps->CheckValues(m_call.options, m_call.portal.c_str(), m_call.iqn.c_str(), error)) {
            return m_call.Fail(error);
        }
        return true;
    }

    // The given portal's records first; with allPortals then every other portal of the target's
    // records, each with every iface.
    bool Choose(const std::vector<KxIscsiSession>&, std::vector<Logon>& logons) override {
        KxVolumeError error;
        if (!m_steps->Records(&m_call.iqn, m_records, error)) return m_call.Fail(error);
        if (!Ensure(m_call.given, m_call.portal)) return false;
        std::vector<Portal> portals;
        for (const NodeRecord& record : m_records) {
            if (!Ours(record, m_call.given, "")) continue;
            if (std::find(portals.begin(), portals.end(), record.portal) == portals.end()) {
                portals.push_back(record.portal);
            }
        }
        // A discovery rereads the records (and may add portals): the next portal is looked for afresh.
        while (m_call.options.allPortals) {
            const auto next = std::find_if(m_records.begin(), m_records.end(), [&](const NodeRecord& record) {
                return record.target == m_call.iqn &&
                       std::find(portals.begin(), portals.end(), record.portal) == portals.end();
            });
            if (next == m_records.end()) break;
            const Portal portal = next->portal;
            if (!Ensure(portal, PortalText(portal))) return false;
            portals.push_back(portal);
        }
        for (const Portal& portal : portals) {
            for (const std::string& iface : Wanted()) {
                for (const NodeRecord& record : m_records) {
                    if (!Ours(record, portal, iface)) continue;
                    const bool known = std::any_of(logons.begin(), logons.end(), [&](const Logon& logon) {
                        return logon.record.portal == record.portal && logon.iface == record.iface;
                    });
                    if (!known) logons.push_back({record.portal, PortalText(record.portal), record.iface, record});
                }
            }
        }
        return true;
    }

    bool LogOn(const Logon& logon) override {
        KxVolumeError error;
        if (m_call.options.chapUser != nullptr && !m_steps->SetChap(logon.record, m_call.options, error)) {
            return m_call.Fail(error);
        }
        bool already = false;
        if (!m_steps->LogOn(logon.record, already, error)) return m_call.Fail(error);
        const std::string through = Through(logon);
        if (already) {
            m_call.report.notes.push_back("already logged on through " + through);
        } else if (!m_call.options.check) {
            m_call.report.notes.push_back("logged on through " + through);
            m_loggedOn = true;
        } else {
            m_loggedOn = true;
        }
        return true;
    }

    // node.startup on each record logged on through (its session there before or made now): a
    // repeated attach finds the value there and changes nothing. Then the host lock goes, before
    // the wait.
    bool Settle(const std::vector<Logon>& logons) override {
        for (const Logon& logon : logons) {
            NodeRecord record = logon.record;
            KxVolumeError error;
            if (!m_startup.empty()) {
                if (!m_steps->SetStartup(record, m_startup, error)) return m_call.Fail(error);
                if (!m_call.options.check) record.startup = m_startup;
            }
            m_call.report.records.push_back(ToVolumeRecord(record));
        }
        Finish();
        return true;
    }

    bool WasAttached(const std::vector<Logon>&) const override { return !m_loggedOn; }

    void Finish() override {
        if (!m_steps) return;
        m_call.report.actions = m_steps->actions();
        m_call.report.changed = m_steps->changed();
        if (m_call.options.check) {
            m_call.report.notes.push_back("check: nothing was changed; the actions are what an attach would do");
        }
        m_steps.reset();
    }

private:
    // The ifaces to go through; one empty name, any iface, where the caller named none.
    std::vector<std::string> Wanted() const { return m_ifaces.empty() ? std::vector<std::string>{""} : m_ifaces; }

    // A record of the target through `portal` and, unless it is empty, `iface`; without ifaces
    // named, a record through any iface.
    bool Ours(const NodeRecord& record, const Portal& portal, const std::string& iface) const {
        if (record.target != m_call.iqn || !ThroughPortal(portal, record.portal)) return false;
        if (!iface.empty()) return record.iface == iface;
        return m_ifaces.empty() || std::find(m_ifaces.begin(), m_ifaces.end(), record.iface) != m_ifaces.end();
    }

    bool Has(const Portal& portal, const std::string& iface) const {
        return std::any_of(m_records.begin(), m_records.end(),
                           [&](const NodeRecord& record) { return Ours(record, portal, iface); });
    }

    // A record of the target at `portal` through each iface wanted, discovered where there is none.
    bool Ensure(const Portal& portal, const std::string& text) {
        for (const std::string& iface : Wanted()) {
            if (Has(portal, iface)) continue;
            const std::string through = iface.empty() ? text : text + " through iface " + iface;
            m_call.frame.Log(0, "No node record of [%s] at [%s]: discovering.", m_call.iqn.c_str(), through.c_str());
            std::vector<NodeRecord> found;
            KxVolumeError error;
            if (!m_steps->Discover(text, iface, m_call.options.discoveryChapUser, m_call.options.discoveryChapPassword,
                                   found, error)) {
                return m_call.Fail(error);
            }
            if (m_call.options.check) {
                // What a discovery would add: the portal's answer, as records without a startup yet.
                for (NodeRecord record : found) {
                    record.iface = iface.empty() ? "default" : iface;
                    record.startup.clear();
                    if (record.target == m_call.iqn) m_records.push_back(record);
                }
            } else {
                m_call.report.notes.push_back("discovered " + through +
                                              " (new node records only: existing ones keep their settings)");
                if (!m_steps->Records(&m_call.iqn, m_records, error)) return m_call.Fail(error);
            }
            if (Has(portal, iface)) continue;
            std::vector<std::string> offered;
            for (const NodeRecord& record : found) {
                if (std::find(offered.begin(), offered.end(), record.target) == offered.end()) {
                    offered.push_back(record.target);
                }
            }
            return m_call.Fail(Failure("portal " + through + " does not offer target " + m_call.iqn,
                                       offered.empty()
                                           ? "check the portal and the target name"
                                           : "check the target name; the portal offers " + kxtk::join(offered)));
        }
        return true;
    }

    static std::string Through(const Logon& logon) { return logon.text + " (iface " + logon.iface + ")"; }

    AttachCall& m_call;
    const std::vector<std::string> m_ifaces;
    const std::string m_startup;        // empty: keep
    std::optional<NodeSteps> m_steps;   // until the wait: it holds the host lock from the first change
    std::vector<NodeRecord> m_records;  // the target's records (with check, also those a discovery would make)
    bool m_loggedOn = false;
};

// One attach: each step returns false once the call has failed (the report then says why).
class Attach {
public:
    Attach(AttachCall& call, AttachNodes& nodes) : m_call(call), m_nodes(nodes) {}

    // Listening from before the logon on, so no event of its disks is missed.
    void ListenFromNow() {
        m_start = KxStorageEvents::now();
        m_before = SessionsOf(KxStorageTree::iscsiSessions(), m_call.iqn, nullptr);
        for (const KxIscsiSession& session : m_before) m_existing.insert(session.sid);
    }

    bool ChooseLogons() { return m_nodes.Choose(m_before, m_logons); }

    // Logs on where the target has no session yet through a chosen portal (and iface).
    bool LogOn() {
        for (const Logon& logon : m_logons) {
            const KxIscsiSession* session = SessionOf(m_before, logon);
            if (session == nullptr) {
                if (!m_nodes.LogOn(logon)) return false;
                continue;
            }
            const std::string through = logon.text + (logon.iface.empty() ? "" : " (iface " + logon.iface + ")");
            m_call.frame.Log(0, "Already logged on to [%s] through [%s] (session %d).", m_call.iqn.c_str(),
                             through.c_str(), session->sid);
            m_call.report.notes.push_back("already logged on through " + through + " (session " +
                                          std::to_string(session->sid) + ")");
        }
        return m_nodes.Settle(m_logons);
    }

    // Waits until every disk of the sessions and their maps are there (WaitForDisks). A check
    // waits for nothing and rescans nothing: it reports the sessions as they are.
    bool WaitForDisks(KxStorageEvents& events) {
        if (m_call.options.check) {
            std::vector<KxIscsiSession> now;
            for (const KxIscsiSession& session : SessionsOf(KxStorageTree::iscsiSessions(), m_call.iqn, nullptr)) {
                if (ThroughAny(m_logons, session)) now.push_back(session);
            }
            FillIn(m_call.report, now);
            return true;
        }
        DiskWait wait(
            m_call.frame, m_call.iqn, [this](const KxIscsiSession& session) { return ThroughAny(m_logons, session); },
            m_existing);
        const WaitEnd ended =
            kxiscsi::detail::WaitForDisks(m_call.frame, events, wait, m_start, m_call.options.waitSeconds);
        FillIn(m_call.report, wait.sessions());
        if (!ended.there) {
            return m_call.Fail(Failure(
                "the disks of " + m_call.iqn + " were not all there after " + ended.after + ": " + ended.missing,
                "the sessions stay logged on: the target's status shows them, a detach takes "
                "them away; a longer wait may do"));
        }
        if (wait.noDisks()) {
            return m_call.Fail(Failure("target " + m_call.iqn + " presents no disk",
                                       "its LUNs are no disks (a controller only); check the target's LUN mapping "
                                       "for this initiator"));
        }
        return true;
    }

    void Succeed() {
        if (m_nodes.WasAttached(m_logons)) m_call.report.notes.push_back("already attached");
        if (m_call.options.check) {
            m_call.frame.Log(0, "Checked the attach of [%s]: %s.", m_call.iqn.c_str(),
                             m_call.report.changed ? "it would change the initiator's state" : "nothing to change");
        } else {
            m_call.frame.Log(0, "Attached [%s]: [%s].", m_call.iqn.c_str(), kxtk::join(m_call.report.devices).c_str());
        }
        m_call.report.ok = true;
    }

private:
    AttachCall& m_call;
    AttachNodes& m_nodes;
    std::int64_t m_start = 0;
    std::vector<KxIscsiSession> m_before;
    std::set<int> m_existing;
    std::vector<Logon> m_logons;
};

// The attach after its checks: the same steps for both versions, the node work through `nodes`.
void RunAttach(AttachCall& call, AttachNodes& nodes) {
    KxStorageEvents events;
    Attach attach(call, nodes);
    attach.ListenFromNow();
    if (attach.ChooseLogons() && attach.LogOn() && attach.WaitForDisks(events)) attach.Succeed();
    nodes.Finish();
}

}  // namespace

KxAttachResult KxAttachVolume(KxISCSI& iscsi, const char* portal, const char* iqn, const KxAttachOptions& options) {
    Frame frame("KxAttachVolume");
    KxAttachResult result;
    Portal given;
    KxVolumeError invalid;
    if (!CheckVolumeCall(frame, portal, iqn, options.waitSeconds, given, invalid)) {
        return Failed(frame, "Attach", result, invalid);
    }
    KxVolumeOptions volume;
    volume.chapUser = options.chapUser;
    volume.chapPassword = options.chapPassword;
    volume.allPortals = options.allPortals;
    volume.waitSeconds = options.waitSeconds;
    KxAttachReport report;
    AttachCall call{frame, portal, given, iqn, volume, report};
    OperationNodes nodes(call, iscsi);
    if (nodes.CheckChap()) {
        frame.Log(0, "Attaching [%s] through [%s].", iqn, portal);
        RunAttach(call, nodes);
    }
    result.ok = report.ok;
    result.error = std::move(report.error);
    result.notes = std::move(report.notes);
    result.sessions = std::move(report.sessions);
    result.maps = std::move(report.maps);
    result.devices = std::move(report.devices);
    return result;
}

KxAttachReport KxAttachVolumeEx(KxISCSI&, const char* portal, const char* iqn, const KxVolumeOptions& given) {
    Frame frame("KxAttachVolumeEx");
    KxAttachReport report;
    KxVolumeOptions options;
    Portal at;
    KxVolumeError invalid;
    if (!ReadOptions(given, options, invalid) ||
        !CheckVolumeCall(frame, portal, iqn, options.waitSeconds, at, invalid)) {
        return Failed(frame, "Attach", report, invalid);
    }
    AttachCall call{frame, portal, at, iqn, options, report};
    StepNodes nodes(call, StartupValue(options.startup, "automatic"));
    if (!nodes.CheckValues()) return report;
    frame.Log(0, options.check ? "Checking an attach of [%s] through [%s]." : "Attaching [%s] through [%s].", iqn,
              portal);
    RunAttach(call, nodes);
    return report;
}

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
#include "KxNodeSteps.h"
#include "KxNodeWay.h"
#include "KxPortal.h"
#include "KxQuote.h"
#include "KxSessionTimeout.h"
#include "KxToolPaths.h"
#include "KxToolRun.h"
#include "KxVolumeCall.h"
#include "KxVolumeErrors.h"
#include "KxVolumeOptions.h"
#include "KxVolumeView.h"
#include "kxtk/KxText.h"

namespace {

using namespace kxiscsi::detail;

// A logon of the attach: through a portal and, where the way logs on through each iface record,
// through one node record (and so one iface). `text` is the portal as the logon names it: the
// caller's own text for the portal it gave, a record's portal as iscsiadm's -p takes it.
struct Logon {
    Portal portal;
    std::string text;
    std::string iface;  // empty: every record at the portal, whatever its iface
    NodeRecord record;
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

// What one attach was asked, and where it answers.
struct AttachCall {
    Frame& frame;
    const std::string portal;  // as the caller gave it
    const Portal given;
    const std::string iqn;
    const KxVolumeOptions& options;
    KxAttachReport& report;

    CallRecorder* recorder = nullptr;  // the 1.2 function's: where the failure's next step is kept

    bool Fail(const Fault& error) {
        if (recorder != nullptr) {
            Failed(frame, "Attach", report, error, *recorder);
        } else {
            Failed(frame, "Attach", report, error);
        }
        return false;
    }
};

// One attach, for both versions: the node records it logs on through (discovered where there are
// none), the logons through `way` (the node steps, or the object's operations), node.startup on
// those records, and the wait for the disks. Each step returns false once the call has failed
// (the report then says why). With check, the node steps only write down each change, and a
// discovery asks the portal without writing a record: what it offers stands in for the records a
// real discovery would make.
class Attach {
public:
    Attach(AttachCall& call, NodeSteps& steps, NodeWay& way, std::string startup)
        : m_call(call), m_steps(steps), m_way(way), m_named(IfaceNames(call.options)), m_startup(std::move(startup)) {}

    // Listening from before the logon on, so no event of its disks is missed.
    void ListenFromNow() {
        m_start = KxStorageEvents::now();
        m_before = KxStorageTree::iscsiSessionsOf(m_call.iqn);
        for (const KxIscsiSession& session : m_before) m_existing.insert(session.sid);
    }

    // The records to log on through: the given portal's, and with allPortals then every other
    // portal's of the target's records, each through every iface wanted (without ifaces named,
    // through each record of the target there, as iscsiadm's own logon would). A way that logs on
    // once per portal needs no record where the session is there and node.startup stays.
    bool ChooseLogons() {
        const KxVolumeOptions& options = m_call.options;
        if (!m_way.EachIface() && !options.allPortals && m_startup.empty()) {
            const Logon given{m_call.given, m_call.portal, {}, {m_call.iqn, m_call.given, -1, "", ""}};
            if (SessionOf(m_before, given) != nullptr) {
                m_logons.push_back(given);
                return true;
            }
        }
        Fault error;
        std::vector<NodeRecord> records;
        if (!m_steps.Records(&m_call.iqn, records, error)) return m_call.Fail(error);
        if (!Ensure(m_call.given, m_call.portal, records)) return false;
        std::vector<Portal> portals{m_call.given};
        // A discovery rereads the records (and may add portals): the next portal is looked for afresh.
        while (options.allPortals) {
            const auto next = std::find_if(records.begin(), records.end(), [&](const NodeRecord& record) {
                return record.target == m_call.iqn &&
                       std::none_of(portals.begin(), portals.end(),
                                    [&](const Portal& p) { return ThroughPortal(p, record.portal); });
            });
            if (next == records.end()) break;
            const Portal portal = next->portal;
            if (!Ensure(portal, PortalText(portal), records)) return false;
            portals.push_back(portal);
        }
        for (const Portal& portal : portals) {
            if (!m_way.EachIface()) {
                // The portal as the target's record has it (with its port), or as the caller gave it.
                const auto record = std::find_if(records.begin(), records.end(), [&](const NodeRecord& r) {
                    return NodeSteps::Matches(r, m_call.iqn, portal, "", m_named);
                });
                const Portal at = record != records.end() ? record->portal : portal;
                const std::string text = options.allPortals ? PortalText(at) : m_call.portal;
                m_logons.push_back({at, text, {}, {m_call.iqn, at, -1, "", ""}});
                continue;
            }
            for (const std::string& iface : Wanted()) {
                for (const NodeRecord& record : records) {
                    if (!NodeSteps::Matches(record, m_call.iqn, portal, iface, m_named)) continue;
                    const bool known = std::any_of(m_logons.begin(), m_logons.end(), [&](const Logon& logon) {
                        return logon.record.portal == record.portal && logon.iface == record.iface;
                    });
                    if (!known) m_logons.push_back({record.portal, PortalText(record.portal), record.iface, record});
                }
            }
        }
        // A discovery needed the whole node database's lock; the rest changes this target alone.
        m_steps.NarrowLock(m_call.iqn);
        return true;
    }

    // Logs on where the target has no session yet through a chosen portal (and iface).
    bool LogOn() {
        std::vector<std::string> failed;  // "192.0.2.11:3260: logon to target ... failed (...)"
        Fault first;
        std::size_t up = 0;
        for (const Logon& logon : m_logons) {
            const std::string through = logon.text + (logon.iface.empty() ? "" : " (iface " + logon.iface + ")");
            if (const KxIscsiSession* session = SessionOf(m_before, logon)) {
                Fault error;
                if (!m_way.Refresh(logon.record, error)) return m_call.Fail(error);
                m_call.frame.Log(0, "Already logged on to [%s] through [%s] (session %d).", m_call.iqn.c_str(),
                                 through.c_str(), session->sid);
                m_call.report.notes.push_back("already logged on through " + through + " (session " +
                                              std::to_string(session->sid) + ")");
                ++up;
                continue;
            }
            Fault error;
            bool already = false;
            if (!m_way.LogOn(logon.record, logon.text, already, error)) {
                // One portal down leaves the others: the attach goes on with the paths it gets.
                if (failed.empty()) first = error;
                failed.push_back(through + ": " + error.message +
                                 (error.code != 0 ? " (iscsiadm exit status " + std::to_string(error.code) + ")" : ""));
                continue;
            }
            ++up;
            if (already) {
                m_call.report.notes.push_back("already logged on through " + through);
                continue;
            }
            // A check logs nothing on: its action says what a real run would do.
            if (!m_call.options.check) m_call.report.notes.push_back("logged on through " + through);
            m_loggedOnThrough.push_back(logon);
            m_loggedOn = true;
        }
        if (failed.empty()) return true;
        const std::size_t needed = m_call.options.minPaths > 0 ? static_cast<std::size_t>(m_call.options.minPaths) : 1;
        if (up >= needed) {
            m_call.frame.Log(0, "Attaching [%s] with %d of %d paths: %s.", m_call.iqn.c_str(), static_cast<int>(up),
                             static_cast<int>(m_logons.size()), kxtk::join(failed, "; ").c_str());
            m_call.report.notes.push_back("goes on with " + std::to_string(up) + " of " +
                                          std::to_string(m_logons.size()) + " paths; the logon failed through " +
                                          kxtk::join(failed, "; "));
            return true;
        }
        // Too few paths: what this attach logged on goes again, and what it made.
        for (const Logon& logon : m_loggedOnThrough) {
            Fault error;
            if (m_way.LogOff(logon.record, error, 0)) {
                m_call.report.notes.push_back("logged off again through " + logon.text);
            }
        }
        m_loggedOnThrough.clear();
        m_loggedOn = false;
        TakeBack();
        if (m_logons.size() > 1) {
            first.message += " (" + std::to_string(up) + " of " + std::to_string(m_logons.size()) + " paths came up, " +
                             std::to_string(needed) + " needed: " + kxtk::join(failed, "; ") + ")";
        }
        return m_call.Fail(first);
    }

    // node.startup on each record logged on through (its session there before or made now): a
    // repeated attach finds the value there and changes nothing. Then the host lock goes, before
    // the wait.
    bool Settle() {
        for (const Logon& logon : m_logons) {
            NodeRecord record = logon.record;
            Fault error;
            if (!m_startup.empty() || m_call.options.replacementTimeout > 0) {
                if (!m_steps.SetStartup(record, m_startup, m_call.options.replacementTimeout, error))
                    return m_call.Fail(error);
                if (!m_call.options.check && !m_startup.empty()) record.startup = m_startup;
            }
            m_call.report.records.push_back(ToVolumeRecord(record));
        }
        Finish();
        return true;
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
            SetTimeouts(now);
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
                {"attach-disks-late"}));
        }
        if (wait.noDisks()) {
            return m_call.Fail(Failure("target " + m_call.iqn + " presents no disk", {"attach-no-disk"}));
        }
        const bool mapped = MapLonePaths(events, wait);
        // Its steps come after the node work's end: the report is brought up to them.
        m_call.report.actions = m_steps.actions();
        m_call.report.changed = m_steps.changed();
        if (!mapped) return false;
        // After the lone paths' maps: a path of a map keeps what multipathd gives it.
        SetTimeouts(wait.sessions());
        return true;
    }

    // The replacement timeout on the sessions there now (their records have it for the next
    // logon): changes of their own, after the node work's.
    void SetTimeouts(const std::vector<KxIscsiSession>& sessions) {
        if (m_call.options.replacementTimeout == 0) return;
        SetRecoveryTimeouts(m_call.frame, m_steps.recorder(), sessions, m_call.report.maps,
                            m_call.options.replacementTimeout, m_call.options.check, m_call.report.notes);
        m_call.report.actions = m_steps.actions();
        m_call.report.changed = m_steps.changed();
    }

    void Succeed() {
        if (!m_loggedOn) m_call.report.notes.push_back("already attached");
        if (m_call.options.check) {
            m_call.frame.Log(0, "Checked the attach of [%s]: %s.", m_call.iqn.c_str(),
                             m_call.report.changed ? "it would change the initiator's state" : "nothing to change");
        } else {
            m_call.frame.Log(0, "Attached [%s]: [%s].", m_call.iqn.c_str(), kxtk::join(m_call.report.devices).c_str());
        }
        m_call.report.ok = true;
    }

    // The end of the node work (before the wait, and on every path at the call's end): what it
    // changed goes into the report, and the host lock goes. Only the first call counts.
    void Finish() {
        if (m_finished) return;
        m_finished = true;
        m_call.report.actions = m_steps.actions();
        m_call.report.changed = m_steps.changed();
        if (m_call.options.check) {
            m_call.report.notes.push_back("check: nothing was changed; the actions are what an attach would do");
        }
        m_steps.ReleaseLock();
    }

private:
    // A volume meant to have several paths that ended with a disk no map holds (the logons through
    // the other portals failed): under find_multipaths, multipathd keeps a lone path of a WWID it
    // has never mapped as an orphan, and the host would be handed the bare disk, which a path that
    // comes back later cannot join. The WWID goes into multipath's wwids file, as multipath records
    // the WWID of every map it makes, multipathd is asked to take the path again, and the wait
    // goes on until the map is there. False once the call has failed.
    bool MapLonePaths(KxStorageEvents& events, DiskWait& wait) {
        if (m_logons.size() < 2 || !wait.daemons().client) return true;
        std::vector<DiskWait::Orphan> asked;
        for (const DiskWait::Orphan& orphan : wait.Orphans()) {
            if (AddWwid(orphan) && AddPath(orphan)) {
                wait.ExpectMap(orphan.disk);
                asked.push_back(orphan);
            }
        }
        if (asked.empty()) return true;
        const WaitEnd ended = kxiscsi::detail::WaitForDisks(m_call.frame, events, wait, KxStorageEvents::now(),
                                                            m_call.options.waitSeconds);
        FillIn(m_call.report, wait.sessions());
        if (!ended.there) {
            for (const DiskWait::Orphan& orphan : asked) TakeBackWwid(orphan);
            return m_call.Fail(Failure("the multipath map over the lone path of " + m_call.iqn +
                                           " was not there after " + ended.after + ": " + ended.missing,
                                       {"attach-disks-late"}));
        }
        for (const DiskWait::Orphan& orphan : asked) {
            const std::string device = "/dev/" + orphan.disk;
            std::string map;
            for (const KxVolumeStacked& stacked : m_call.report.maps) {
                if (std::find(stacked.on.begin(), stacked.on.end(), device) != stacked.on.end()) map = stacked.name;
            }
            m_call.report.notes.push_back(device + " is the one path of " + m_call.iqn +
                                          " so far: multipathd made map " + map +
                                          " over it, and the paths that come back join it");
        }
        return true;
    }

    // multipath -a: true when the WWID is in the file now. The attach's own change only where
    // multipath says it wrote the WWID (its -v3 line); one there already is no change of this call.
    bool AddWwid(const DiskWait::Orphan& orphan) {
        const std::string device = "/dev/" + orphan.disk;
        const KxAction step =
            Step(KxActionAddWwid, "add WWID " + orphan.wwid + " of " + device + " to multipath's wwids file",
                 m_call.iqn, {}, {}, orphan.wwid);
        const std::string command = std::string(kMultipath) + " -v3 -a " + QuoteArg(device);
        std::string out;
        std::string err;
        const int result = m_steps.recorder().Run(m_call.frame, step, command, out, err);
        const std::string said = out + err;
        if (result != 0) {
            LogRunFailure(m_call.frame, command, err);
            if (said.find("invalid option") != std::string::npos) {
                m_call.report.notes.push_back(
                    "this multipath cannot add a WWID to its wwids file (no -a: multipath-tools "
                    "before 0.6.0): " +
                    device + " is used without a map");
            } else {
                m_call.report.notes.push_back("multipath could not add the WWID of " + device +
                                              " to its wwids file (exit status " + std::to_string(result) +
                                              "): " + device + " is used without a map");
            }
            return false;
        }
        if (said.find("wrote wwid") != std::string::npos) {
            m_steps.recorder().Made(step);
            m_added.push_back(orphan);
        } else {
            m_call.frame.Log(0, "The WWID of [%s] was in multipath's wwids file already.", device.c_str());
        }
        return true;
    }

    // multipathd add path: the orphan is taken again, and now that its WWID is known, mapped.
    bool AddPath(const DiskWait::Orphan& orphan) {
        const std::string command = std::string(kMultipathd) + " add path " + QuoteArg(orphan.disk);
        std::string out;
        std::string err;
        const int result = RunTool(m_call.frame, command, out, err);
        // multipathd's answer "blacklisted" comes with exit status 0.
        if (result == 0 && kxtk::trim(out) == "ok") return true;
        LogRunFailure(m_call.frame, command, err.empty() ? out : err);
        m_call.report.notes.push_back("multipathd did not take /dev/" + orphan.disk + " as a path (" +
                                      std::string(kxtk::trim(out.empty() ? err : out)) + "): it is used without a map");
        TakeBackWwid(orphan);
        return false;
    }

    // A WWID that this call added goes out of the file again (multipath -w).
    void TakeBackWwid(const DiskWait::Orphan& orphan) {
        const auto added = std::find_if(m_added.begin(), m_added.end(),
                                        [&](const DiskWait::Orphan& a) { return a.wwid == orphan.wwid; });
        if (added == m_added.end()) return;
        m_added.erase(added);
        const std::string device = "/dev/" + orphan.disk;
        const KxAction step = Step(KxActionAddWwid, "take back WWID " + orphan.wwid + " from multipath's wwids file",
                                   m_call.iqn, {}, {}, orphan.wwid);
        const std::string command = std::string(kMultipath) + " -w " + QuoteArg(device);
        std::string out;
        std::string err;
        if (m_steps.recorder().Run(m_call.frame, step, command, out, err) != 0) {
            LogRunFailure(m_call.frame, command, err);
            m_call.report.notes.push_back("WWID " + orphan.wwid + " of " + device +
                                          " stays in multipath's wwids file: its removal failed");
            return;
        }
        m_steps.recorder().TakenBackOf(KxActionAddWwid, orphan.wwid);
        m_steps.recorder().TookBack(step);
    }

    // The ifaces to go through; one empty name, any iface, where the caller named none.
    std::vector<std::string> Wanted() const { return m_named.empty() ? std::vector<std::string>{""} : m_named; }

    // The target's records at `portal` through each iface wanted, discovered where there is none.
    // The records that discovery makes of the targets the portal offers besides this one are
    // taken back at once: a boot would log on to them (RHEL's iscsid.conf makes new records
    // automatic), and nobody asked for them. Those it makes of this target are kept for the
    // logon, and taken back should it fail.
    bool Ensure(const Portal& portal, const std::string& text, std::vector<NodeRecord>& records) {
        Fault error;
        std::vector<std::string> discovered;
        std::vector<NodeRecord> made;
        const bool ensured =
            m_steps.EnsureRecords(m_call.iqn, portal, text, m_named, m_call.options.discoveryChapUser,
                                  m_call.options.discoveryChapPassword, records, discovered, error, &made);
        for (const std::string& through : discovered) {
            m_call.report.notes.push_back("discovered " + through +
                                          " (new node records only: existing ones keep their settings)");
        }
        std::vector<std::string> others;
        for (const NodeRecord& record : made) {
            if (record.target == m_call.iqn) {
                m_made.push_back(record);
                continue;
            }
            Fault undone;
            if (!m_steps.TakeBack(record, undone)) return m_call.Fail(undone);
            if (std::find(others.begin(), others.end(), record.target) == others.end()) others.push_back(record.target);
        }
        if (!others.empty()) {
            m_call.report.notes.push_back("took back the node records its discovery made of " +
                                          kxtk::join(others, ", ") + ", which the attach was not asked for");
        }
        // A discovery that left no record behind changed nothing.
        if (m_made.empty()) m_steps.recorder().TakenBackAll(KxActionDiscover);
        return ensured || m_call.Fail(error);
    }

    // After a failed logon: the records of this target that the attach made, where no session
    // goes through them, and the CHAP settings it changed on records that were there before. A
    // setting that cannot be set back is said by its failed step; the logon's failure stays the
    // call's reason.
    void TakeBack() {
        const std::vector<KxIscsiSession> now = SessionsOf(KxStorageTree::iscsiSessions(), m_call.iqn, nullptr);
        const auto used = [&](const NodeRecord& record) {
            return std::any_of(now.begin(), now.end(), [&](const KxIscsiSession& session) {
                return ThroughPortal(record.portal, session.address, session.port) &&
                       (record.iface.empty() || IfaceOf(session) == record.iface);
            });
        };
        std::vector<std::string> taken;
        for (const NodeRecord& record : m_made) {
            Fault error;
            if (used(record) || !m_steps.TakeBack(record, error)) continue;
            taken.push_back(PortalText(record.portal) + " (iface " + record.iface + ")");
        }
        if (taken.size() == m_made.size()) m_steps.recorder().TakenBackAll(KxActionDiscover);
        Fault error;
        m_steps.RestoreChap(error, used);
        if (!taken.empty()) {
            m_call.report.notes.push_back("took back the node records of " + m_call.iqn +
                                          " that it made: " + kxtk::join(taken, ", "));
        }
    }

    AttachCall& m_call;
    NodeSteps& m_steps;
    NodeWay& m_way;
    const std::vector<std::string> m_named;  // the ifaces named; empty: iscsiadm's choice
    const std::string m_startup;             // empty: keep
    std::int64_t m_start = 0;
    std::vector<KxIscsiSession> m_before;
    std::set<int> m_existing;
    std::vector<Logon> m_logons;
    std::vector<NodeRecord> m_made;         // the records of this target that its discovery made
    std::vector<Logon> m_loggedOnThrough;   // the logons this call made
    std::vector<DiskWait::Orphan> m_added;  // the WWIDs this call wrote into multipath's wwids file
    bool m_loggedOn = false;                // this call logged on (with check: would)
    bool m_finished = false;
};

// The attach after its checks: the same steps for both versions, the logons through `way`.
void RunAttach(AttachCall& call, NodeSteps& steps, NodeWay& way, std::string startup) {
    call.recorder = &steps.recorder();
    KxStorageEvents events;
    Attach attach(call, steps, way, std::move(startup));
    attach.ListenFromNow();
    if (attach.ChooseLogons() && attach.LogOn() && attach.Settle() && attach.WaitForDisks(events)) attach.Succeed();
    attach.Finish();
}

}  // namespace

KxAttachResult KxAttachVolume(KxISCSI& iscsi, const char* portal, const char* iqn, const KxAttachOptions& options) {
    Frame frame("KxAttachVolume");
    KxAttachResult result;
    Portal given;
    Fault invalid;
    if (!CheckVolumeCall(frame, portal, iqn, options.waitSeconds, given, invalid) ||
        !CheckPaired(options.chapUser, options.chapPassword, "CHAP", invalid)) {
        return Failed(frame, "Attach", result, invalid);
    }
    const KxVolumeOptions volume = AsVolumeOptions(options);
    KxAttachReport report;
    AttachCall call{frame, portal, given, iqn, volume, report};
    frame.Log(0, "Attaching [%s] through [%s].", iqn, portal);
    NodeSteps steps(frame, false);
    OperationWay way(iscsi, volume);
    // The operations' logon keeps node.startup as it is.
    RunAttach(call, steps, way, std::string());
    MoveCommon(result, report);
    result.sessions = std::move(report.sessions);
    result.maps = std::move(report.maps);
    result.devices = std::move(report.devices);
    return result;
}

KxAttachReport KxAttachVolumeEx(KxISCSI&, const char* portal, const char* iqn, const KxVolumeOptions& given) {
    return RunNodeCall<KxAttachReport>(
        "KxAttachVolumeEx", "Attach", portal, iqn, true, given, [&](const NodeCall& node, KxAttachReport& report) {
            const KxVolumeOptions& options = node.options;
            AttachCall call{node.frame, portal, node.parsed, iqn, options, report};
            node.frame.Log(0,
                           options.check ? "Checking an attach of [%s] through [%s]." : "Attaching [%s] through [%s].",
                           iqn, portal);
            StepWay way(node.steps, options);
            RunAttach(call, node.steps, way, StartupValue(options.startup, "automatic"));
            return report;
        });
}

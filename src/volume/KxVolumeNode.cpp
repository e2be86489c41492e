// The node work of the 1.2 functions: discovery, logon, logoff, deletion and the iface records.
// Each reads its options first, checks every value before it runs anything, and does its work
// through the node steps (KxNodeSteps.h), which write each change as an action and, with check,
// only write it.
#include <algorithm>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include <kxiscsi/KxVolume.h>
#include <kxplatform/KxStorageTree.h>

#include "KxBootVolume.h"
#include "KxFrame.h"
#include "KxIscsiadmStatus.h"
#include "KxNodeRecords.h"
#include "KxNodeSteps.h"
#include "KxPortal.h"
#include "KxSecretArgs.h"
#include "KxVolumeCall.h"
#include "KxVolumeErrors.h"
#include "KxVolumeOptions.h"
#include "KxVolumeUses.h"
#include "KxVolumeView.h"
#include "kxtk/KxText.h"

using namespace kxiscsi::detail;

namespace {

// Whether a session or record goes through `iface`; any does when none is named.
bool Through(const std::string& iface, const std::string& actual) {
    return iface.empty() || iface == actual;
}

bool ThroughAny(const std::vector<std::string>& ifaces, const std::string& actual) {
    return ifaces.empty() || std::find(ifaces.begin(), ifaces.end(), actual) != ifaces.end();
}

std::string IfaceNote(const std::string& iface) {
    return iface.empty() ? std::string() : " (iface " + iface + ")";
}

// The ifaces to go through, one at a time: those named, or one empty name for iscsiadm's choice.
std::vector<std::string> IfacesOrChoice(const KxVolumeOptions& options) {
    std::vector<std::string> names = IfaceNames(options);
    if (names.empty()) names.emplace_back();
    return names;
}

// The system's file systems on the disks of the sessions that go through `records` (the host runs
// from them).
std::vector<BootReason> SystemMountsThrough(const std::vector<NodeRecord>& records,
                                            const std::vector<KxIscsiSession>& sessions) {
    std::vector<KxIscsiSession> through;
    for (const KxIscsiSession& session : sessions) {
        const bool goes = std::any_of(records.begin(), records.end(), [&](const NodeRecord& record) {
            return ThroughPortal(record.portal, session.address, session.port) &&
                   Through(record.iface, IfaceOf(session));
        });
        if (goes) through.push_back(session);
    }
    if (through.empty()) return {};
    return SystemMountsOn(StackView(DisksOf(through)), KxStorageTree::mounts(), KxStorageTree::systemMounts());
}

// The records of `records` that the firmware boots from.
std::vector<BootReason> FirmwareRecords(const std::vector<NodeRecord>& records,
                                        const std::vector<FirmwareTarget>& firmware) {
    std::vector<BootReason> reasons;
    for (const NodeRecord& record : records) {
        const bool boot = std::any_of(firmware.begin(), firmware.end(), [&](const FirmwareTarget& target) {
            return record.target == target.target && ThroughPortal(target.portal, record.portal);
        });
        if (boot) {
            reasons.push_back({"", 0,
                               "node record " + record.target + " at " + PortalText(record.portal) +
                                   IfaceNote(record.iface) + " is the firmware's boot target (iBFT)"});
        }
    }
    return reasons;
}

template <class Report>
Report Done(Report& report, const NodeSteps& steps) {
    report.ok = true;
    report.changed = steps.changed();
    report.actions = steps.actions();
    return report;
}

// A discovery of one portal, through each iface named (or iscsiadm's choice), and what it left:
// the records the portal offers, those it added, and the records of the portal that it no longer
// offers, kept (stale) or with prune deleted.
class Discovery {
public:
    Discovery(Frame& frame, NodeSteps& steps, const KxVolumeOptions& options, const Portal& portal,
              KxDiscoverReport& report)
        : m_frame(frame), m_steps(steps), m_options(options), m_portal(portal), m_report(report) {}

    bool Run() {
        const std::string at = PortalText(m_portal);
        Fault error;
        // The records of before are read under the host lock (taken here, unless check), so that
        // no other state change falls between them and the discovery.
        if (!m_steps.Hold("discovery on portal " + at, error)) return Fail(error);
        if (!m_steps.RecordsAt(at, m_before, error)) return Fail(error);
        for (const std::string& iface : IfacesOrChoice(m_options)) {
            std::vector<NodeRecord> found;
            if (!m_steps.Discover(at, iface, m_options.discoveryChapUser, m_options.discoveryChapPassword, found,
                                  error)) {
                if (error.code != kIscsiadmNoObjects) return Fail(error);
                m_report.notes.push_back("portal " + at + " offers no target" +
                                         (iface.empty() ? "" : " through iface " + iface));
            }
            const std::vector<std::string> bound = m_steps.BoundIfaces(iface, error);
            if (bound.empty()) return Fail(error);
            m_asked.push_back({bound, found});
        }
        std::vector<NodeRecord> after = m_before;
        if (!m_options.check && !m_steps.RecordsAt(at, after, error)) return Fail(error);
        for (const Asked& asked : m_asked) {
            for (const NodeRecord& offered : asked.found) Offered(offered, asked.bound, after);
        }
        return Stale(after, error) || Fail(error);
    }

    bool Fail(Fault error) {
        Failed(m_frame, "Discovery", m_report, error, m_steps.recorder());
        return false;
    }

    bool added() const { return m_added; }

private:
    // What one discovery through an iface found, and the ifaces its records are bound to.
    struct Asked {
        std::vector<std::string> bound;
        std::vector<NodeRecord> found;
    };

    static bool Same(const NodeRecord& a, const NodeRecord& b) {
        return a.target == b.target && a.portal == b.portal && a.iface == b.iface;
    }

    static const NodeRecord* Find(const std::vector<NodeRecord>& records, const NodeRecord& record) {
        for (const NodeRecord& known : records) {
            if (Same(known, record)) return &known;
        }
        return nullptr;
    }

    // The records of one offered target and portal, each once, through each iface it is bound
    // to: as the node database now holds them, or with check, where nothing was written, as it
    // holds them already, else as a discovery would add them.
    void Offered(const NodeRecord& offered, const std::vector<std::string>& bound,
                 const std::vector<NodeRecord>& after) {
        for (const std::string& iface : bound) {
            NodeRecord record = offered;
            record.iface = iface;
            const NodeRecord* now = Find(after, record);
            if (now != nullptr) {
                record = *now;
            } else if (!m_options.check) {
                continue;  // iscsiadm did not bind it there after all
            }
            const bool known =
                std::any_of(m_report.records.begin(), m_report.records.end(), [&](const KxFoundRecord& r) {
                    return r.record.target == record.target && r.record.portal == PortalText(record.portal) &&
                           r.iface == record.iface;
                });
            if (known) continue;
            KxFoundRecord found;
            found.record = ToVolumeRecord(record);
            if (found.record.tpgt < 0) found.record.tpgt = offered.tpgt;
            found.iface = record.iface;
            found.added = Find(m_before, record) == nullptr;
            m_added = m_added || found.added;
            m_report.records.push_back(found);
        }
    }

    // The records of the portal through the ifaces discovered whose target it no longer offers
    // there: kept, or with prune deleted (that portal's and iface's alone).
    bool Stale(const std::vector<NodeRecord>& after, Fault& error) {
        std::vector<KxFoundRecord> stale;
        std::vector<std::string> inUse;  // stale records a session goes through: iscsiadm keeps them
        const std::vector<KxIscsiSession> sessions =
            m_options.prune ? KxStorageTree::iscsiSessions() : std::vector<KxIscsiSession>();
        for (const NodeRecord& record : after) {
            if (!ThroughPortal(m_portal, record.portal)) continue;
            bool asked = false;
            bool offered = false;
            for (const Asked& each : m_asked) {
                if (std::find(each.bound.begin(), each.bound.end(), record.iface) == each.bound.end()) continue;
                asked = true;
                offered = offered || std::any_of(each.found.begin(), each.found.end(), [&](const NodeRecord& found) {
                              return found.target == record.target && found.portal == record.portal;
                          });
            }
            if (!asked || offered) continue;
            const bool used = std::any_of(sessions.begin(), sessions.end(), [&](const KxIscsiSession& session) {
                return session.target == record.target && ThroughPortal(record.portal, session.address, session.port) &&
                       IfaceOf(session) == record.iface;
            });
            if (used) inUse.push_back(record.target + IfaceNote(record.iface));
            if (m_options.prune && !used && !m_steps.Delete(record, error)) return false;
            KxFoundRecord found;
            found.record = ToVolumeRecord(record);
            found.iface = record.iface;
            stale.push_back(found);
        }
        if (stale.size() > inUse.size()) {
            std::vector<std::string> targets;
            for (const KxFoundRecord& found : stale) {
                const std::string named = found.record.target + IfaceNote(found.iface);
                if (std::find(inUse.begin(), inUse.end(), named) == inUse.end()) targets.push_back(named);
            }
            m_report.notes.push_back(std::to_string(targets.size()) + " node record(s) of portal " +
                                     PortalText(m_portal) + " that it no longer offers " +
                                     (m_options.prune ? (m_options.check ? "would be deleted" : "deleted")
                                                      : "kept (a discovery with prune deletes them)") +
                                     ": " + kxtk::join(targets, ", "));
        }
        if (!inUse.empty()) {
            m_report.notes.push_back("kept the stale node record(s) that a session goes through (log off first): " +
                                     kxtk::join(inUse, ", "));
        }
        m_steps.recorder().Stale(std::move(stale));
        return true;
    }

    Frame& m_frame;
    NodeSteps& m_steps;
    const KxVolumeOptions& m_options;
    const Portal m_portal;
    KxDiscoverReport& m_report;
    std::vector<NodeRecord> m_before;
    std::vector<Asked> m_asked;
    bool m_added = false;
};

}  // namespace

KxDiscoverReport KxDiscoverTargets(const char* portal, const KxVolumeOptions& given) {
    return RunNodeCall<KxDiscoverReport>(
        "KxDiscoverTargets", "Discovery", portal, nullptr, false, given,
        [&](const NodeCall& call, KxDiscoverReport& report) {
            const auto& [frame, steps, options, parsed, target, at, ifaces] = call;
            Fault error;
            frame.Log(0, "Discovering [%s]%s.", at.c_str(), options.check ? " (check: nothing is written)" : "");
            Discovery discovery(frame, steps, options, parsed, report);
            if (!discovery.Run()) return report;
            Done(report, steps);
            // A discovery always asks the portal; it changes the initiator's state when it adds a
            // record, makes the discovery record or gives it CHAP, or deletes a stale record.
            report.changed = discovery.added() || steps.recorder().made(KxActionDiscoveryRecord) ||
                             steps.recorder().made(KxActionDiscoveryChap) ||
                             steps.recorder().made(KxActionDeleteRecord);
            frame.Log(0, "Discovered [%s]: [%d] records.", at.c_str(), static_cast<int>(report.records.size()));
            return report;
        });
}

KxChangeReport KxLogOnTarget(const char* portal, const char* iqn, const KxVolumeOptions& given) {
    return RunNodeCall<KxChangeReport>(
        "KxLogOnTarget", "Logon", portal, iqn, true, given, [&](const NodeCall& call, KxChangeReport& report) {
            const auto& [frame, steps, options, parsed, target, at, ifaces] = call;
            Fault error;
            frame.Log(0, "Logging on to [%s] through [%s].", iqn, at.c_str());
            const std::vector<KxIscsiSession> sessions = SessionsOf(KxStorageTree::iscsiSessions(), target, &parsed);
            std::vector<NodeRecord> records;
            bool listed = false;
            for (const std::string& iface : IfacesOrChoice(options)) {
                // Only a session that is logged on is one: another logon's session shows in sysfs from its
                // first step on, and a logon that waits for the host lock behind it must not report it as
                // there (a kernel before 2.6.25 keeps no state: its session is taken as it is).
                const auto session = std::find_if(sessions.begin(), sessions.end(), [&](const KxIscsiSession& s) {
                    return Through(iface, IfaceOf(s)) && (s.state.empty() || s.state == "LOGGED_IN");
                });
                if (session != sessions.end()) {
                    frame.Log(0, "Already logged on to [%s] through [%s]%s (session %d).", iqn, at.c_str(),
                              IfaceNote(iface).c_str(), session->sid);
                    report.notes.push_back("already logged on through " + at + " (session " +
                                           std::to_string(session->sid) + ")" + IfaceNote(iface));
                    continue;
                }
                // A logon needs the target's record at the portal, which only a discovery makes.
                if (!listed && !steps.Records(&target, records, error))
                    return Failed(frame, "Logon", report, error, steps.recorder());
                listed = true;
                // (A structured binding is captured by a lambda only from C++20 on.)
                const Portal& asked = parsed;
                const bool recorded = std::any_of(records.begin(), records.end(), [&](const NodeRecord& r) {
                    return ThroughPortal(asked, r.portal) && Through(iface, r.iface);
                });
                if (!recorded) {
                    if (steps.NoSuchIface(iface, error)) return Failed(frame, "Logon", report, error, steps.recorder());
                    // As iscsiadm's own logon would answer: no objects found.
                    return Failed(frame, "Logon", report,
                                  IscsiadmFailure("no node record of target " + target + " at portal " + at +
                                                      IfaceNote(iface) + ": discover the portal first",
                                                  kIscsiadmNoObjects, ""),
                                  steps.recorder());
                }
                const NodeRecord record{target, parsed, -1, "", iface};
                bool already = false;
                if (!steps.SetChap(record, options, error))
                    return Failed(frame, "Logon", report, error, steps.recorder());
                if (!steps.LogOn(record, already, error)) {
                    if (options.chapUser != nullptr && !options.check) {
                        error.message += std::string("; ") + LeftAfterFailedChapStep(3);
                        if (options.chapUserIn != nullptr) {
                            error.message += " The target's user name and password for mutual CHAP were set too.";
                        }
                    }
                    return Failed(frame, "Logon", report, error, steps.recorder());
                }
                // A check logs nothing on: its action says what a real run would do.
                if (already || !options.check) {
                    report.notes.push_back((already ? "already logged on through " : "logged on through ") + at +
                                           IfaceNote(iface));
                }
            }
            return Done(report, steps);
        });
}

KxChangeReport KxLogOffTarget(const char* portal, const char* iqn, const KxVolumeOptions& given) {
    return RunNodeCall<KxChangeReport>(
        "KxLogOffTarget", "Logoff", portal, iqn, true, given, [&](const NodeCall& call, KxChangeReport& report) {
            const auto& [frame, steps, options, parsed, target, at, ifaces] = call;
            Fault error;
            frame.Log(0, "Logging off [%s] through [%s]%s.", iqn, options.allPortals ? "every portal" : at.c_str(),
                      ifaces.empty() ? "" : " through the ifaces named");
            // One logoff per portal (and per iface when they are named): each ends every session of the
            // target through that portal (and iface).
            std::vector<NodeRecord> logoffs;
            std::vector<KxIscsiSession> ending;  // the sessions the logoffs end
            std::set<std::pair<std::string, std::string>> seen;
            const std::vector<KxIscsiSession> all = KxStorageTree::iscsiSessions();
            for (const KxIscsiSession& session : SessionsOf(all, target, options.allPortals ? nullptr : &parsed)) {
                if (!ThroughAny(ifaces, IfaceOf(session))) continue;
                ending.push_back(session);
                const Portal through = options.allPortals ? PortalOf(session) : parsed;
                const std::string iface = ifaces.empty() ? std::string() : IfaceOf(session);
                if (!seen.insert({PortalText(through), iface}).second) continue;
                logoffs.push_back({target, through, -1, "", iface});
            }
            if (logoffs.empty()) {
                const std::string none = "no session of " + target +
                                         (options.allPortals ? std::string() : " through " + at) +
                                         (ifaces.empty() ? std::string() : " through the ifaces named");
                frame.Log(0, "Nothing to log off: %s.", none.c_str());
                report.notes.push_back(none);
                return Done(report, steps);
            }
            // A logoff takes the sessions' disks away under whatever uses them (a mount goes read-only
            // and loses what it had not written): refused as a detach refuses, unless force.
            const std::vector<std::string> disks = DisksOf(ending);
            const StackView stack(disks);
            // The host's own volume stops the host when it goes, whatever force says.
            Fault refusal;
            if (!JudgeBoot(frame, SystemMountsOn(stack, KxStorageTree::mounts(), KxStorageTree::systemMounts()),
                           options.bootVolume, "log off " + target, report.notes, refusal))
                return Failed(frame, "Logoff", report, refusal, steps.recorder());
            // A map also built on disks of other sessions keeps those paths, and what stands on it
            // keeps working: only what is built on these disks alone goes.
            std::set<std::string> survives;
            for (const StackedDevice& device : stack.stacked()) {
                const bool elsewhere = std::any_of(
                    device.bottom.begin(), device.bottom.end(),
                    [&](const std::string& d) { return std::find(disks.begin(), disks.end(), d) == disks.end(); });
                if (elsewhere) survives.insert(PathOf(device.block));
            }
            std::vector<Use> uses;
            for (Use& use : StackUses(frame, stack, disks, all, target, options.force)) {
                if (use.kind == UseKind::OtherTarget || use.kind == UseKind::OtherSession) continue;
                if (!survives.count(use.device)) uses.push_back(std::move(use));
            }
            if (!uses.empty()) {
                std::vector<std::string> why;
                for (const Use& use : uses) why.push_back(Describe(use));
                if (!options.force) {
                    frame.Log(-1, "Refusing to log off [%s]: %s.", iqn, kxtk::join(why, "; ").c_str());
                    const Fault refusal = Failure("refusing to log off " + target + ": " + kxtk::join(why, "; "),
                                                  {"logout-in-use", {why[0]}});
                    return Failed(frame, "Logoff", report, refusal, steps.recorder());
                }
                for (const std::string& one : why) report.notes.push_back("force: logging off although " + one);
            }
            if (!JudgeBoot(frame, FirmwareSessions(ending, ReadFirmwareTargets(frame)), options.bootVolume,
                           "log off " + target, report.notes, refusal))
                return Failed(frame, "Logoff", report, refusal, steps.recorder());
            for (const NodeRecord& record : logoffs) {
                if (!steps.LogOff(record, error)) return Failed(frame, "Logoff", report, error, steps.recorder());
            }
            return Done(report, steps);
        });
}

KxChangeReport KxDeleteNodeRecords(const char* portal, const char* iqn, const KxVolumeOptions& given) {
    return RunNodeCall<KxChangeReport>(
        "KxDeleteNodeRecords", "Deletion", portal, iqn, true, given, [&](const NodeCall& call, KxChangeReport& report) {
            const auto& [frame, steps, options, parsed, target, at, ifaces] = call;
            Fault error;
            frame.Log(0, "Deleting the node records of [%s] at [%s].", iqn, at.c_str());
            std::vector<NodeRecord> records;
            if (!steps.Records(&target, records, error))
                return Failed(frame, "Deletion", report, error, steps.recorder());
            // Without ifaces one deletion per portal takes the records of every iface there.
            std::vector<NodeRecord> deletions;
            std::set<std::pair<std::string, std::string>> seen;
            for (const NodeRecord& record : records) {
                if (record.target != target || !ThroughPortal(parsed, record.portal) ||
                    !ThroughAny(ifaces, record.iface)) {
                    continue;
                }
                const std::string iface = ifaces.empty() ? std::string() : record.iface;
                if (!seen.insert({PortalText(record.portal), iface}).second) continue;
                deletions.push_back({target, record.portal, record.tpgt, record.startup, iface});
            }
            if (deletions.empty()) {
                const std::string none = "no node record of " + target + " at " + at +
                                         (ifaces.empty() ? std::string() : " through the ifaces named");
                frame.Log(0, "Nothing to delete: %s.", none.c_str());
                report.notes.push_back(none);
                return Done(report, steps);
            }
            const std::vector<KxIscsiSession> sessions = SessionsOf(KxStorageTree::iscsiSessions(), target, nullptr);
            // A record whose session the host runs from, and the firmware's boot target: a recovery of
            // that session, or the next boot, needs it.
            const std::string action = "delete the node records of " + target + " at " + at;
            Fault refusal;
            if (!JudgeBoot(frame, SystemMountsThrough(deletions, sessions), options.bootVolume, action, report.notes,
                           refusal))
                return Failed(frame, "Deletion", report, refusal, steps.recorder());
            // iscsiadm keeps a record that a session goes through; say so before anything is deleted.
            for (const NodeRecord& record : deletions) {
                for (const KxIscsiSession& session : sessions) {
                    if (!ThroughPortal(record.portal, session.address, session.port) ||
                        !Through(record.iface, IfaceOf(session))) {
                        continue;
                    }
                    return Failed(
                        frame, "Deletion", report,
                        Failure("session " + std::to_string(session.sid) + " of " + target + " goes through " +
                                    PortalText(record.portal) + IfaceNote(IfaceOf(session)) +
                                    ": its node record is not deleted while it is logged on",
                                {"delete-logged-on"}));
                }
            }
            if (!JudgeBoot(frame, FirmwareRecords(deletions, ReadFirmwareTargets(frame)), options.bootVolume, action,
                           report.notes, refusal))
                return Failed(frame, "Deletion", report, refusal, steps.recorder());
            for (const NodeRecord& record : deletions) {
                if (!steps.Delete(record, error)) return Failed(frame, "Deletion", report, error, steps.recorder());
            }
            return Done(report, steps);
        });
}

KxIfaceList KxListIfaces() {
    Frame frame("KxListIfaces");
    KxIfaceList list;
    if (!frame.OsSupported()) {
        return Failed(frame, "Iface listing", list,
                      Failure("Currently not supported for this OS.", {"os-unsupported"}));
    }
    Fault error;
    if (!ListIfaceRecords(frame, list.ifaces, error)) return Failed(frame, "Iface listing", list, error);
    list.ok = true;
    return list;
}

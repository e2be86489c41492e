// Detaching a volume: what is stacked on the target's disks comes away top-down, the disks are
// written back and deleted while the sessions still carry their I/O, and only then are the
// sessions logged off; nothing of the target may be left. What is in use stops it before anything
// is touched.
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include <kxiscsi/KxVolume.h>
#include <kxplatform/KxStorageTree.h>

#include "KxBootVolume.h"
#include "KxFrame.h"
#include "KxNodeRecords.h"
#include "KxNodeSteps.h"
#include "KxNodeWay.h"
#include "KxPortal.h"
#include "KxQuote.h"
#include "KxToolPaths.h"
#include "KxToolRun.h"
#include "KxVolumeCall.h"
#include "KxVolumeErrors.h"
#include "KxVolumeHealth.h"
#include "KxVolumeOptions.h"
#include "KxVolumeUses.h"
#include "KxVolumeView.h"
#include "kxtk/KxErrno.h"
#include "kxtk/KxNumbers.h"
#include "kxtk/KxText.h"

namespace {

using namespace kxiscsi::detail;

// How long the logoff of a session in recovery may take: iscsid would hold it until the session's
// replacement_timeout ran out (120 s by default, a day on a root volume's advice).
constexpr int kRecoveryLogoffSeconds = 15;
// How long a detach lets udev's programs finish with the disks before it counts them as holders
// (each takes a fraction of a second, a disk's every event a few of them), and how often it looks.
constexpr std::int64_t kUdevProgramsMs = 10000;
constexpr std::int64_t kUdevLookMs = 50;

// What one detach was asked, and where it answers: shared by the detach and its node work.
struct DetachCall {
    Frame& frame;
    const std::string portal;             // as the caller gave it
    const std::optional<Portal> through;  // none with allPortals
    const std::string iqn;
    const KxVolumeOptions& options;
    KxDetachReport& report;
    CallRecorder* recorder = nullptr;  // where the failure's next step is kept
    // From the first change on, a step that fails no longer ends the detach: half a volume would
    // be left. It is said (what it leaves is named at the end), and the steps after it run.
    bool started = false;
    std::vector<Fault> problems = {};

    // A step that failed: before the first change the call fails, unless force lets it go on with
    // a note; after it the call goes on and fails at its end. True: go on.
    bool Failed(Fault error) {
        if (started) {
            frame.Log(-1, "Going on after: %s", error.message.c_str());
            report.notes.push_back("went on after: " + error.message);
            problems.push_back(std::move(error));
            return true;
        }
        if (options.force) {
            frame.Log(-1, "Going on (force) after: %s", error.message.c_str());
            report.notes.push_back("force: went on after: " + error.message);
            return true;
        }
        if (recorder != nullptr) {
            kxiscsi::detail::Failed(frame, "Detach", report, error, *recorder);
        } else {
            kxiscsi::detail::Failed(frame, "Detach", report, error);
        }
        return false;
    }
};

// The node work of a detach, for both versions: the logoff of its sessions through `way` (the
// node steps, or the object's operations), one per portal, or with ifaces named one per portal
// and iface, of that iface's session alone; afterwards, with deleteRecords, the deletion of the
// target's records through the portal (all with allPortals; with ifaces, theirs), else node.startup
// on the records logged off (unless kept). With check the node steps only write each change down.
class DetachNodes {
public:
    DetachNodes(DetachCall& call, NodeSteps& steps, NodeWay& way, std::string startup)
        : m_call(call), m_steps(steps), m_way(way), m_ifaces(IfaceNames(call.options)), m_startup(std::move(startup)) {}

    // Logs off `sessions`, the target's sessions that the detach takes away. A session in recovery
    // (FAILED, FREE) would hold its logoff until its replacement_timeout ran out: that logoff is
    // bounded, and said.
    bool LogOff(const std::vector<KxIscsiSession>& sessions) {
        std::vector<NodeRecord> done;
        for (const KxIscsiSession& session : sessions) {
            NodeRecord record;
            record.target = m_call.iqn;
            record.portal = PortalOf(session);
            if (!m_ifaces.empty() && m_way.EachIface()) record.iface = IfaceOf(session);
            const bool twice = std::any_of(done.begin(), done.end(), [&](const NodeRecord& other) {
                return other.portal == record.portal && other.iface == record.iface;
            });
            if (twice) continue;
            done.push_back(record);
            const bool recovering = std::any_of(sessions.begin(), sessions.end(), [&](const KxIscsiSession& other) {
                return PortalOf(other) == record.portal && (record.iface.empty() || IfaceOf(other) == record.iface) &&
                       !other.state.empty() && other.state != "LOGGED_IN";
            });
            if (recovering && !m_call.options.check && m_way.BoundsLogOff()) {
                m_call.report.notes.push_back("a session through " + PortalText(record.portal) +
                                              " is in recovery: its logoff may take " +
                                              std::to_string(kRecoveryLogoffSeconds) + " s at the most");
            }
            Fault error;
            if (!m_way.LogOff(record, error, recovering ? kRecoveryLogoffSeconds : 0) && !m_call.Failed(error)) {
                return false;
            }
        }
        return true;
    }

    // After the logoff of `sessions` (none when the target was not attached).
    bool Records(const std::vector<KxIscsiSession>& sessions) {
        if (!m_call.options.deleteRecords && m_startup.empty()) return true;
        std::vector<NodeRecord> records;
        Fault error;
        if (!m_steps.Records(&m_call.iqn, records, error)) return m_call.Failed(error);
        return m_call.options.deleteRecords ? Delete(records) : SetStartup(records, sessions);
    }

    // The end of the node work (after its last step, and on every path at the call's end): what
    // it changed goes into the report, and the host lock goes. Only the first call counts.
    void Finish() {
        if (m_finished) return;
        m_finished = true;
        m_call.report.actions = m_steps.actions();
        m_call.report.changed = m_steps.changed();
        m_steps.ReleaseLock();
    }

    // Where the detach's own steps (the stack taken away, the disks deleted) are recorded, beside
    // the node work's.
    CallRecorder& recorder() { return m_steps.recorder(); }

private:
    bool Named(const NodeRecord& record) const {
        return m_ifaces.empty() || std::find(m_ifaces.begin(), m_ifaces.end(), record.iface) != m_ifaces.end();
    }

    bool Delete(const std::vector<NodeRecord>& records) {
        bool any = false;
        std::vector<Portal> done;  // a way that deletes per portal deletes each portal's records at once
        for (const NodeRecord& record : records) {
            if (record.target != m_call.iqn || !Named(record)) continue;
            if (m_call.through && !ThroughPortal(*m_call.through, record.portal)) continue;
            any = true;
            if (!m_way.EachIface()) {
                if (std::find(done.begin(), done.end(), record.portal) != done.end()) continue;
                done.push_back(record.portal);
            }
            Fault error;
            bool deleted = false;
            if (!m_way.Delete(record, deleted, error)) {
                if (!m_call.Failed(error)) return false;
                continue;
            }
            if (m_call.options.check || !deleted) continue;
            const std::string text = PortalText(record.portal);
            m_call.report.removed.push_back(
                "node record " + text +
                (!m_way.EachIface() || record.iface == "default" ? "" : " (iface " + record.iface + ")"));
        }
        if (!any) m_call.report.notes.push_back("no node record of " + m_call.iqn + " to delete");
        return true;
    }

    // The records at the portals logged off (with ifaces, only theirs): a boot logs on through
    // none of them any more. Where the target had no session, the records through the portal
    // (all with allPortals): a detach stopped after its logoff is finished by running it again.
    bool SetStartup(const std::vector<NodeRecord>& records, const std::vector<KxIscsiSession>& sessions) {
        for (const NodeRecord& record : records) {
            if (record.target != m_call.iqn || !Named(record)) continue;
            const bool loggedOff =
                sessions.empty() ? !m_call.through || ThroughPortal(*m_call.through, record.portal)
                                 : std::any_of(sessions.begin(), sessions.end(), [&](const KxIscsiSession& session) {
                                       return ThroughPortal(PortalOf(session), record.portal);
                                   });
            if (!loggedOff) continue;
            Fault error;
            if (!m_steps.SetStartup(record, m_startup, error) && !m_call.Failed(error)) return false;
        }
        return true;
    }

    DetachCall& m_call;
    NodeSteps& m_steps;
    NodeWay& m_way;
    const std::vector<std::string> m_ifaces;
    const std::string m_startup;  // empty: keep
    bool m_finished = false;
};

// One detach: each step returns false once the call has ended (the result then says why). A
// step that fails ends the call, unless force lets it go on with a note.
class Detach {
public:
    Detach(DetachCall& call, DetachNodes& nodes)
        : m_frame(call.frame), m_call(call), m_nodes(nodes), m_ifaces(IfaceNames(call.options)) {
        m_deadline = KxStorageEvents::now() + static_cast<std::int64_t>(m_call.options.waitSeconds) * 1000;
        m_multipathd = KxStorageTree::processRunning("multipathd") && access(kMultipath, F_OK) == 0;
    }

    // The target's sessions through the portal (all of them with allPortals); false when there is
    // none, and then the call is done: not attached is success (the records still go with
    // deleteRecords).
    bool FindSessions() {
        m_all = KxStorageTree::iscsiSessions();
        // With ifaces, only the sessions through them: another iface's session through the same
        // portal stays.
        for (const KxIscsiSession& session :
             SessionsOf(m_all, m_call.iqn, m_call.through ? &*m_call.through : nullptr)) {
            if (m_ifaces.empty() || std::find(m_ifaces.begin(), m_ifaces.end(), IfaceOf(session)) != m_ifaces.end()) {
                m_mine.push_back(session);
            }
        }
        if (!m_mine.empty()) return true;
        const std::string ifaces = m_ifaces.empty() ? std::string() : " (iface " + kxtk::join(m_ifaces, ", ") + ")";
        m_frame.Log(0, "[%s] has no session through [%s]%s: not attached.", m_call.iqn.c_str(),
                    m_call.options.allPortals ? "any portal" : m_call.portal.c_str(), ifaces.c_str());
        m_call.report.notes.push_back("not attached: " + m_call.iqn + " has no session" +
                                      (m_call.options.allPortals ? std::string() : " through " + m_call.portal) +
                                      ifaces);
        if (!m_nodes.Records({})) return false;
        m_call.report.ok = true;
        return false;
    }

    // Reads the stack on the sessions' disks and refuses while something uses it (with force,
    // says what it goes past).
    bool CheckUses() {
        m_disks = DisksOf(m_mine);
        m_stack = std::make_unique<StackView>(m_disks);
        if (!CheckBoot(SystemMountsOn(*m_stack, KxStorageTree::mounts(), KxStorageTree::systemMounts()))) return false;
        LetUdevFinish();
        const std::vector<Use> uses = Uses();
        if (!uses.empty()) {
            if (!m_call.options.force) return Refuse(uses);
            m_call.report.uses = ToVolumeUses(uses);
            for (const Use& use : uses) m_call.report.notes.push_back("force: going on although " + Describe(use));
        }
        return CheckBoot(FirmwareSessions(m_mine, ReadFirmwareTargets(m_frame))) && PlanPaths();
    }

    // Which paths are dead (their session in recovery, or their disk no longer running): nothing
    // can be written back through them. A multipath map that has no path left and queues what is
    // written would lose that when taken away: refused, unless force, which turns its queueing
    // off first. The last check before the first change.
    bool PlanPaths() {
        for (const KxIscsiSession& session : m_mine) {
            for (const KxScsiLun& lun : session.luns) {
                const bool sessionDown = !session.state.empty() && session.state != "LOGGED_IN";
                const bool diskDown = !lun.state.empty() && lun.state != "running";
                if (!lun.disk.empty() && (sessionDown || diskDown)) m_dead.insert(lun.disk);
            }
        }
        const bool maps = std::any_of(m_stack->stacked().begin(), m_stack->stacked().end(),
                                      [](const StackedDevice& d) { return KindOf(d.block) == DeviceKind::Multipath; });
        if (!maps) return true;
        const MultipathView view = ReadMultipathView(m_frame);
        for (const MultipathStatus& map : view.maps) {
            const bool ours = std::any_of(m_stack->stacked().begin(), m_stack->stacked().end(),
                                          [&](const StackedDevice& d) { return d.block.dmName == map.name; });
            const bool queues = std::find(view.queueing.begin(), view.queueing.end(), map.name) != view.queueing.end();
            if (!ours || !queues || LivePaths(map) > 0) continue;
            if (!m_call.options.force) {
                const std::string why = "map " + map.name +
                                        " has no path left and queues what is written to it: taking it away loses "
                                        "those writes";
                m_frame.Log(-1, "Refusing to detach [%s]: %s.", m_call.iqn.c_str(), why.c_str());
                const Fault refusal = Failure("refusing to detach " + m_call.iqn + ": " + why, {"detach-queueing"});
                m_nodes.recorder().Reason(refusal);
                m_call.report.ok = false;
                m_call.report.error = refusal;
                return false;
            }
            m_queueing.insert(map.name);
        }
        return true;
    }

    // Top-down: a holder before what it holds. Kernel partitions go with their disk. From here on
    // the detach goes to its end; what a device that could not be taken away stands on is kept
    // (its disks are not written back or deleted, their sessions not logged off), not pulled
    // from under it. The maps whose queueing force turns off come first: a writer held in their
    // queue holds everything stacked on them too, and lets go only once its writes fail.
    bool RemoveStack() {
        if (!m_call.options.check) m_call.started = true;
        if (!StopQueueing()) return false;
        const std::vector<StackedDevice>& stacked = m_stack->stacked();
        for (auto it = stacked.rbegin(); it != stacked.rend(); ++it) {
            if (it->block.partition || m_kept.count(it->block.name)) continue;
            const std::size_t problems = m_call.problems.size();
            if (!RemoveMap(it->block)) return false;
            if (m_call.problems.size() > problems) Keep(it->block);
        }
        return true;
    }

    // Written back while the sessions still carry the I/O: a disk deleted after its session is
    // gone cannot write its cache back any more. A check writes nothing back.
    bool FlushDisks() {
        if (m_call.options.check) return true;
        for (const std::string& disk : m_disks) {
            if (m_kept.count(disk)) continue;
            if (m_dead.count(disk)) {
                // What it held went through the map's live paths, or nowhere.
                m_call.report.notes.push_back("/dev/" + disk + " is not written back: its path is dead");
                continue;
            }
            KxBlockDevice block;
            std::vector<std::string> names{disk};
            if (KxStorageTree::blockDevice(disk, block))
                names.insert(names.end(), block.partitions.begin(), block.partitions.end());
            for (const std::string& name : names) {
                const int error = KxStorageTree::flushBuffers(name);
                if (error != 0 && !Failed(Failure("writing back the buffers of /dev/" + name +
                                                  " failed: " + kxtk::errnoText(error)))) {
                    return false;
                }
            }
        }
        return true;
    }

    bool DeleteDisks() {
        if (m_call.options.check) {
            for (const std::string& disk : m_disks) m_nodes.recorder().Made(DiskStep(disk));
            return true;
        }
        for (const KxIscsiSession& session : m_mine) {
            for (const KxScsiLun& lun : session.luns) {
                if (lun.disk.empty() || m_kept.count(lun.disk)) continue;
                // A dead path's disk goes with its session: a deletion would have sd write its cache
                // back to a blocked device and wait out the session's recovery.
                if (m_dead.count(lun.disk)) continue;
                m_frame.Log(0, "Deleting SCSI device [%s] (/dev/%s).", lun.hctl.c_str(), lun.disk.c_str());
                const int error = KxStorageTree::deleteScsiDevice(lun.hctl);
                if (error == 0) {
                    m_nodes.recorder().Made(DiskStep(lun.disk));
                } else if (!Failed(Failure("deleting SCSI device " + lun.hctl + " (/dev/" + lun.disk +
                                           ") failed: " + kxtk::errnoText(error)))) {
                    return false;
                }
            }
        }
        // Their /dev nodes may take longer (udev); the last look waits for those.
        const bool gone = Wait([&] {
            for (const std::string& disk : m_disks) {
                KxBlockDevice block;
                if (!m_kept.count(disk) && !m_dead.count(disk) && KxStorageTree::blockDevice(disk, block)) return false;
            }
            return true;
        });
        if (!gone && !Failed(Failure("the disks of " + m_call.iqn + " are still there after their deletion")))
            return false;
        for (const std::string& disk : m_disks) {
            if (!m_kept.count(disk) && !m_dead.count(disk)) m_call.report.removed.push_back("/dev/" + disk);
        }
        return true;
    }

    // The logoff, then a wait until the sessions and their SCSI hosts are gone.
    bool LogOff() {
        if (!m_call.options.check) {
            for (const KxIscsiSession& session : m_mine) m_sids.insert(session.sid);
        }
        // A session whose disk is kept keeps carrying what stands on it.
        std::vector<KxIscsiSession> leaving;
        for (const KxIscsiSession& session : m_mine) {
            const bool keeps = std::any_of(session.luns.begin(), session.luns.end(),
                                           [&](const KxScsiLun& lun) { return m_kept.count(lun.disk) > 0; });
            if (!keeps) leaving.push_back(session);
        }
        m_mine.swap(leaving);
        if (!m_nodes.LogOff(m_mine)) return false;
        if (m_call.options.check) return true;
        std::set<int> going;
        for (const KxIscsiSession& session : m_mine) going.insert(session.sid);
        Wait([&] {
            for (const KxIscsiSession& session : KxStorageTree::iscsiSessionsOf(m_call.iqn)) {
                if (going.count(session.sid)) return false;
            }
            for (const KxIscsiSession& session : m_mine) {
                if (!session.host.empty() && KxStorageTree::scsiHostExists(session.host)) return false;
            }
            return true;
        });
        for (const std::string& disk : m_dead) {
            KxBlockDevice block;
            if (!m_kept.count(disk) && !KxStorageTree::blockDevice(disk, block)) {
                m_call.report.removed.push_back("/dev/" + disk);
            }
        }
        for (const KxIscsiSession& session : m_mine)
            m_call.report.removed.push_back("session " + std::to_string(session.sid));
        return true;
    }

    bool Records() { return m_nodes.Records(m_mine); }

    // Nothing of the target may be left: waits for the rest to go, then names what is still there.
    bool NothingLeft() {
        if (m_call.options.check) {
            m_frame.Log(0, "Checked the detach of [%s]: %s.", m_call.iqn.c_str(),
                        m_nodes.recorder().changed() ? "it would change the initiator's state" : "nothing to change");
            m_call.report.notes.push_back("check: nothing was changed; the actions are what a detach would do");
            m_call.report.ok = true;
            return true;
        }
        Wait([&] { return Leftovers().empty(); });
        m_call.report.left = Leftovers();
        if (!m_call.problems.empty() && m_call.options.force && m_call.report.left.empty()) {
            // Force went on past them, and nothing is left: the notes say what failed on the way.
            m_frame.Log(0, "Detached [%s], going on past %d failed steps (force).", m_call.iqn.c_str(),
                        static_cast<int>(m_call.problems.size()));
        } else if (!m_call.problems.empty()) {
            // A step failed on the way: its failure is the call's reason, with what is left (a
            // write-back that failed, a deletion the kernel finished all the same, leave nothing).
            Fault problem = m_call.problems.front();
            if (m_call.report.left.empty()) problem.message = "detaching " + m_call.iqn + ": " + problem.message;
            if (m_call.problems.size() > 1) {
                problem.message += " (and " + std::to_string(m_call.problems.size() - 1) + " more, in the notes)";
            }
            if (!m_call.report.left.empty())
                problem.message += "; still there: " + kxtk::join(m_call.report.left, ", ");
            m_frame.Log(-1, "Detach failed: %s", problem.message.c_str());
            m_nodes.recorder().Reason(problem);
            m_call.report.ok = false;
            m_call.report.error = problem;
            return false;
        }
        if (!m_call.report.left.empty()) {
            const std::string list = kxtk::join(m_call.report.left, ", ");
            m_frame.Log(-1, "Left after detaching [%s]: %s.", m_call.iqn.c_str(), list.c_str());
            m_call.report.ok = false;
            const Fault left = Failure("after detaching " + m_call.iqn + ", still there: " + list, {"detach-left"});
            m_nodes.recorder().Reason(left);
            m_call.report.error = left;
            return false;
        }
        m_frame.Log(0, "Detached [%s].", m_call.iqn.c_str());
        m_call.report.ok = true;
        return true;
    }

private:
    bool Failed(Fault error) { return m_call.Failed(std::move(error)); }

    KxAction DiskStep(const std::string& disk) const {
        return Step(KxActionDeleteDisk, "delete /dev/" + disk, m_call.iqn, {}, {}, "/dev/" + disk);
    }

    bool Wait(const std::function<bool()>& condition) { return WaitUntil(m_deadline, m_events, condition); }

    // A target the host runs from is refused whatever force says: taking it away stops the host.
    // Only bootVolume goes past it, and is told what it went past.
    bool CheckBoot(const std::vector<BootReason>& reasons) {
        Fault refusal;
        if (JudgeBoot(m_frame, reasons, m_call.options.bootVolume, "detach " + m_call.iqn, m_call.report.notes,
                      refusal))
            return true;
        m_nodes.recorder().Reason(refusal);
        m_call.report.ok = false;
        m_call.report.error = refusal;
        return false;
    }

    bool Refuse(const std::vector<Use>& uses) {
        std::string why;
        for (const Use& use : uses) why += (why.empty() ? "" : "; ") + Describe(use);
        m_frame.Log(-1, "Refusing to detach [%s]: %s.", m_call.iqn.c_str(), why.c_str());
        m_call.report.ok = false;
        m_call.report.uses = ToVolumeUses(uses);
        const Fault refusal = Failure("refusing to detach " + m_call.iqn + ": " + why, NextFor(uses.front()));
        m_nodes.recorder().Reason(refusal);
        m_call.report.error = refusal;
        return false;
    }

    // udev runs programs for each event of a disk (blkid, scsi_id, multipath -u), which hold it
    // open a moment; an attach just before, or the events udev's watch makes of a disk written
    // to, leave some running. Those are let finish, for a while, before the disks are flushed and
    // deleted; none of them is a use (they hold a disk only for its event).
    void LetUdevFinish() {
        // With nothing in udev's queue, none of its programs runs: no look at every process.
        if (KxStorageTree::udevQueueEmpty()) return;
        std::vector<std::string> devs;
        for (const auto& [name, block] : m_stack->disks()) devs.push_back(block.dev);
        for (const StackedDevice& device : m_stack->stacked()) devs.push_back(device.block.dev);
        const auto udevs = [&] {
            std::vector<std::string> held;
            for (const KxOpener& opener : KxStorageTree::openers(devs)) {
                if (opener.udev) held.push_back("pid " + std::to_string(opener.pid) + " (" + opener.command + ")");
            }
            return held;
        };
        const std::vector<std::string> first = udevs();
        if (first.empty()) return;
        m_frame.Log(0, "Waiting for udev's programs to let go of the disks of [%s]: %s.", m_call.iqn.c_str(),
                    kxtk::join(first, ", ").c_str());
        const std::int64_t start = KxStorageEvents::now();
        const std::int64_t until = std::min(m_deadline, start + kUdevProgramsMs);
        std::vector<std::string> still = first;
        while (!still.empty() && KxStorageEvents::now() < until) {
            m_events.wait(static_cast<int>(std::min<std::int64_t>(kUdevLookMs, until - KxStorageEvents::now())));
            still = udevs();
        }
        if (still.empty()) {
            m_frame.Log(0, "udev's programs let go after %lld ms.",
                        static_cast<long long>(KxStorageEvents::now() - start));
        } else {
            m_frame.Log(0, "udev's programs still hold the disks of [%s] after %lld ms: %s.", m_call.iqn.c_str(),
                        static_cast<long long>(KxStorageEvents::now() - start), kxtk::join(still, ", ").c_str());
        }
    }

    // What stops the detach (StackUses); past a certain refusal no map's open count is asked.
    std::vector<Use> Uses() { return StackUses(m_frame, *m_stack, m_disks, m_all, m_call.iqn, m_call.options.force); }

    // Takes away a device-mapper device and waits until it is gone.
    bool RemoveMap(const KxBlockDevice& block) {
        const std::string path = PathOf(block);
        const std::string target = block.dmName.empty() ? "/dev/" + block.name : block.dmName;
        const bool multipath = KindOf(block) == DeviceKind::Multipath && m_multipathd;
        const char* tool = multipath ? kMultipath : kDmsetup;
        if (!ToolPresent(m_frame, tool)) return Failed(ToolMissing(tool));
        const KxAction step = Step(KxActionRemoveDevice, "remove " + path, m_call.iqn, {}, {}, path);
        if (m_call.options.check) {
            m_nodes.recorder().Made(step);
            return true;
        }
        const std::string command = std::string(tool) + (multipath ? " -f " : " remove ") + QuoteArg(target);
        std::string out;
        std::string err;
        const int result = m_nodes.recorder().Run(m_frame, step, command, out, err);
        if (result != 0) {
            LogRunFailure(m_frame, command, err);
            return Failed(ToolFailure("removing " + path + " failed", result, err, {"detach-map-held"}));
        }
        const std::string name = block.name;
        if (!Wait([&] {
                KxBlockDevice still;
                return !KxStorageTree::blockDevice(name, still);
            })) {
            return Failed(Failure(path + " is still there after its removal"));
        }
        m_frame.Log(0, "Removed [%s].", path.c_str());
        m_nodes.recorder().Made(step);
        m_call.report.removed.push_back(path);
        return true;
    }

    // The paths of `map` that carry I/O: active in device-mapper, and alive in the kernel too. With
    // the target gone, device-mapper still counts a path active until multipathd's checker fails
    // it, which it cannot while the disk is blocked: the kernel's word (m_dead) comes first.
    int LivePaths(const MultipathStatus& map) const {
        int live = 0;
        for (const MultipathPathStatus& path : map.paths) {
            const bool dead = std::any_of(m_stack->disks().begin(), m_stack->disks().end(), [&](const auto& disk) {
                return disk.second.dev == path.dev && m_dead.count(disk.first) > 0;
            });
            if (path.active && !dead) ++live;
        }
        return live;
    }

    // The maps with no path that queue: their queueing is turned off (multipathd disablequeueing
    // map, or without multipathd the table's fail_if_no_path message), so that what waits fails
    // and the maps can go. Only with force, which was told that this loses those writes. A writer
    // held in the queue lets go once its writes have failed: the wait for that is bounded by the
    // detach's, and what still holds on makes the removal fail as it would have.
    bool StopQueueing() {
        if (m_queueing.empty() || m_call.options.check) return true;
        std::vector<std::string> numbers;
        for (const auto& [name, disk] : m_stack->disks()) numbers.push_back(disk.dev);
        for (const StackedDevice& device : m_stack->stacked()) {
            numbers.push_back(device.block.dev);
            if (!m_queueing.count(device.block.dmName)) continue;
            const std::string name = QuoteArg(device.block.dmName);
            const std::string command = m_multipathd
                                            ? std::string(kMultipathd) + " disablequeueing map " + name
                                            : std::string(kDmsetup) + " message " + name + " 0 fail_if_no_path";
            std::string out;
            std::string err;
            const int result = RunTool(m_frame, command, out, err);
            if (result != 0) {
                LogRunFailure(m_frame, command, err);
                if (!Failed(ToolFailure("turning the queueing of map " + device.block.dmName + " off failed", result,
                                        err, {"detach-queueing"}))) {
                    return false;
                }
                continue;
            }
            m_call.report.notes.push_back("force: the queueing of map " + device.block.dmName +
                                          " was turned off: what it held queued is lost");
        }
        // A loop device backed by the stack is no process that lets go.
        const auto held = [&] {
            const std::vector<KxOpener> openers = KxStorageTree::openers(numbers);
            return std::any_of(openers.begin(), openers.end(), [](const KxOpener& o) { return o.pid != 0; });
        };
        const std::int64_t began = KxStorageEvents::now();
        if (held()) {
            const bool free = Wait([&] { return !held(); });
            m_frame.Log(0, "The processes held in the queue %s after %lld ms.", free ? "let go" : "still hold on",
                        static_cast<long long>(KxStorageEvents::now() - began));
        }
        return true;
    }

    // `block` stays, and so does everything it stands on.
    void Keep(const KxBlockDevice& block) {
        for (const StackedDevice& device : m_stack->stacked()) {
            if (device.block.name != block.name) continue;
            for (const std::string& disk : device.bottom) m_kept.insert(disk);
        }
        std::vector<std::string> below = BelowOf(block);
        while (!below.empty()) {
            const std::string name = below.back();
            below.pop_back();
            if (!m_kept.insert(name).second) continue;
            for (const StackedDevice& device : m_stack->stacked()) {
                if (device.block.name != name) continue;
                for (const std::string& next : BelowOf(device.block)) below.push_back(next);
            }
        }
    }

    std::vector<std::string> Leftovers() const {
        std::vector<std::string> left;
        for (const KxIscsiSession& session : KxStorageTree::iscsiSessionsOf(m_call.iqn)) {
            if (m_sids.count(session.sid)) left.push_back("session " + std::to_string(session.sid));
        }
        for (const KxIscsiSession& session : m_mine) {
            if (!session.host.empty() && KxStorageTree::scsiHostExists(session.host)) {
                left.push_back("SCSI host " + session.host + " of session " + std::to_string(session.sid));
            }
        }
        std::vector<KxBlockDevice> everything;
        for (const auto& [name, block] : m_stack->disks()) everything.push_back(block);
        for (const StackedDevice& device : m_stack->stacked()) everything.push_back(device.block);
        for (const KxBlockDevice& block : everything) {
            KxBlockDevice still;
            if (KxStorageTree::blockDevice(block.name, still)) {
                left.push_back("/dev/" + block.name);
            } else if (KxStorageTree::devNodeExists(block.name)) {
                left.push_back("the node /dev/" + block.name);
            }
            if (!block.dmName.empty() && KxStorageTree::devNodeExists("mapper/" + block.dmName)) {
                left.push_back("the node /dev/mapper/" + block.dmName);
            }
        }
        return left;
    }

    Frame& m_frame;
    DetachCall& m_call;
    DetachNodes& m_nodes;
    const std::vector<std::string> m_ifaces;  // only the sessions through these; empty: all
    KxStorageEvents m_events;
    std::int64_t m_deadline = 0;
    bool m_multipathd = false;
    std::vector<KxIscsiSession> m_all;
    std::vector<KxIscsiSession> m_mine;
    std::vector<std::string> m_disks;
    std::unique_ptr<StackView> m_stack;
    std::set<int> m_sids;
    std::set<std::string> m_dead;      // disks whose path is dead: nothing is written back through them
    std::set<std::string> m_kept;      // devices and disks that stay, for what stands on them could not go
    std::set<std::string> m_queueing;  // maps without a path that queue, whose queueing force turns off
};

// The detach after its checks: the same steps for both versions, the node work through `way`.
void RunDetach(DetachCall& call, NodeSteps& steps, NodeWay& way, std::string startup) {
    call.recorder = &steps.recorder();
    DetachNodes nodes(call, steps, way, std::move(startup));
    Detach detach(call, nodes);
    if (detach.FindSessions() && detach.CheckUses() && detach.RemoveStack() && detach.FlushDisks() &&
        detach.DeleteDisks() && detach.LogOff() && detach.Records()) {
        // The node work is done: its lock goes before the last wait.
        nodes.Finish();
        detach.NothingLeft();
    }
    nodes.Finish();
}

// The detach of the 1.1 function: the node work through the object's operations, whose logoff
// keeps node.startup as it is.
void RunDetach(DetachCall& call, KxISCSI& iscsi) {
    NodeSteps steps(call.frame, false);
    OperationWay way(iscsi, call.options);
    RunDetach(call, steps, way, std::string());
}

}  // namespace

KxDetachResult KxDetachVolume(KxISCSI& iscsi, const char* portal, const char* iqn, const KxDetachOptions& options) {
    Frame frame("KxDetachVolume");
    KxDetachResult result;
    Portal given;
    Fault invalid;
    if (!CheckVolumeCall(frame, portal, iqn, options.waitSeconds, given, invalid)) {
        return Failed(frame, "Detach", result, invalid);
    }
    frame.Log(0, "Detaching [%s] from [%s].", iqn, portal);
    const KxVolumeOptions volume = AsVolumeOptions(options);
    KxDetachReport report;
    DetachCall call{frame, portal, options.allPortals ? std::nullopt : std::optional<Portal>(given),
                    iqn,   volume, report};
    RunDetach(call, iscsi);
    MoveCommon(result, report);
    result.uses = std::move(report.uses);
    result.removed = std::move(report.removed);
    result.left = std::move(report.left);
    return result;
}

KxDetachReport KxDetachVolumeEx(KxISCSI&, const char* portal, const char* iqn, const KxVolumeOptions& given) {
    return RunNodeCall<KxDetachReport>(
        "KxDetachVolumeEx", "Detach", portal, iqn, true, given, [&](const NodeCall& node, KxDetachReport& report) {
            const KxVolumeOptions& options = node.options;
            DetachCall call{node.frame, portal,  options.allPortals ? std::nullopt : std::optional<Portal>(node.parsed),
                            iqn,        options, report};
            node.frame.Log(0, options.check ? "Checking a detach of [%s] from [%s]." : "Detaching [%s] from [%s].", iqn,
                           portal);
            StepWay way(node.steps, options);
            RunDetach(call, node.steps, way, StartupValue(options.startup, "manual"));
            return report;
        });
}

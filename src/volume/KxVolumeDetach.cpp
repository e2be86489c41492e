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
#include "kxtk/KxErrno.h"
#include "kxtk/KxNumbers.h"
#include "kxtk/KxText.h"

namespace {

using namespace kxiscsi::detail;

// What stops a detach.
enum class UseKind { Mounted, Swap, Open, OtherTarget, OtherSession };

// "mounted", "swap", "open", "other-target", "other-session", as a result prints the use.
const char* UseText(UseKind kind) {
    switch (kind) {
    case UseKind::Mounted:
        return "mounted";
    case UseKind::Swap:
        return "swap";
    case UseKind::Open:
        return "open";
    case UseKind::OtherTarget:
        return "other-target";
    case UseKind::OtherSession:
        break;
    }
    return "other-session";
}

struct Use {
    Use(std::string device_, UseKind kind_, std::string by_, int pid_ = 0, std::string command_ = {})
        : device(std::move(device_)), kind(kind_), by(std::move(by_)), pid(pid_), command(std::move(command_)) {}

    std::string device;
    UseKind kind;
    std::string by;
    int pid;  // Open by a process: which one
    std::string command;
};

std::string Describe(const Use& use) {
    switch (use.kind) {
    case UseKind::Mounted:
        return use.device + " is mounted on " + use.by;
    case UseKind::Swap:
        return use.device + " is an active swap area";
    case UseKind::Open:
        if (use.pid != 0) return use.by + " holds " + use.device + " open";
        return use.device + " is open (" + use.by + ")";
    case UseKind::OtherTarget:
    case UseKind::OtherSession:
        break;
    }
    return use.device + " is also built on " + use.by;
}

std::string HintFor(const Use& use) {
    switch (use.kind) {
    case UseKind::Mounted:
        return "unmount it first (umount " + use.by + ")";
    case UseKind::Swap:
        return "turn the swap area off first (swapoff " + use.device + ")";
    case UseKind::Open:
        if (use.pid != 0) return "end what holds it open first (" + use.by + ")";
        return "end what holds it open first (fuser -v " + use.device + " shows who)";
    case UseKind::OtherSession:
        return "detach the target through all its portals";
    case UseKind::OtherTarget:
        break;
    }
    return "take it apart first, or detach the other target with it";
}

std::vector<KxVolumeUse> ToVolumeUses(const std::vector<Use>& uses) {
    std::vector<KxVolumeUse> out;
    for (const Use& use : uses) out.push_back({use.device, UseText(use.kind), use.by, use.pid, use.command});
    return out;
}

// Whether `block` is built, at any depth, on one of the `used` devices.
bool StandsOn(const KxBlockDevice& block, const std::set<std::string>& used, const std::vector<KxBlockDevice>& devices,
              int depth) {
    if (depth > 16) return false;
    for (const std::string& below : BelowOf(block)) {
        if (used.count(below)) return true;
        for (const KxBlockDevice& next : devices) {
            if (next.name == below && StandsOn(next, used, devices, depth + 1)) return true;
        }
    }
    return false;
}

// What one detach was asked, and where it answers: shared by the detach and its node work.
struct DetachCall {
    Frame& frame;
    const std::string portal;             // as the caller gave it
    const std::optional<Portal> through;  // none with allPortals
    const std::string iqn;
    const KxVolumeOptions& options;
    KxDetachReport& report;

    // A step that failed: the call fails, unless force lets it go on with a note. True: go on.
    bool Failed(KxVolumeError error) {
        if (options.force) {
            frame.Log(-1, "Going on (force) after: %s", error.message.c_str());
            report.notes.push_back("force: went on after: " + error.message);
            return true;
        }
        kxiscsi::detail::Failed(frame, "Detach", report, std::move(error));
        return false;
    }
};

// The node work of a detach: the logoff of its sessions and what becomes of their node records
// afterwards. The one place where the two versions of the detach differ: KxDetachVolume does it
// through the object's operations, KxDetachVolumeEx through NodeSteps (ifaces, node.startup,
// check). Each step returns false once the call has ended.
class DetachNodes {
public:
    virtual ~DetachNodes() = default;
    // Logs off `sessions`, the target's sessions that the detach takes away.
    virtual bool LogOff(const std::vector<KxIscsiSession>& sessions) = 0;
    // After the logoff of `sessions` (none when the target was not attached): with deleteRecords
    // the target's records go.
    virtual bool Records(const std::vector<KxIscsiSession>& sessions) = 0;
    // The end of the node work (after its last step, and on every path at the call's end): what
    // it changed goes into the report, and the host lock goes. Only the first call counts.
    virtual void Finish() {}
};

// KxDetachVolume's node work: the logoff of each portal once and the deletion of the records,
// through the operations.
class OperationNodes final : public DetachNodes {
public:
    OperationNodes(DetachCall& call, KxISCSI& iscsi) : m_call(call), m_iscsi(iscsi) {}

    bool LogOff(const std::vector<KxIscsiSession>& sessions) override {
        std::vector<Portal> portals;
        for (const KxIscsiSession& session : sessions) {
            const Portal portal = PortalOf(session);
            if (std::find(portals.begin(), portals.end(), portal) == portals.end()) portals.push_back(portal);
        }
        for (const Portal& portal : portals) {
            const std::string text = PortalText(portal);
            const unsigned long long since = KxProcess::runMark();
            if (m_iscsi.LogOffFromiSCSITarget(text.c_str(), m_call.iqn.c_str()) != 1 &&
                !m_call.Failed(
                    OperationFailure("logoff from target " + m_call.iqn + " at portal " + text + " failed", since))) {
                return false;
            }
        }
        return true;
    }

    // With deleteRecords, the target's node records through the portal (all with allPortals).
    bool Records(const std::vector<KxIscsiSession>&) override {
        if (!m_call.options.deleteRecords) return true;
        std::vector<NodeRecord> records;
        KxVolumeError error;
        if (!ListNodeRecords(m_call.frame, records, error)) return m_call.Failed(error);
        auto* concrete = dynamic_cast<KxISCSILinuxRedhat*>(&m_iscsi);
        bool any = false;
        for (const NodeRecord& record : records) {
            if (record.target != m_call.iqn) continue;
            if (m_call.through && !ThroughPortal(*m_call.through, record.portal)) continue;
            any = true;
            if (concrete == nullptr) {
                return m_call.Failed(
                    Failure("deleting node records needs the plug-in's own KxISCSILinuxRedhat object"));
            }
            const std::string text = PortalText(record.portal);
            const unsigned long long since = KxProcess::runMark();
            if (concrete->DeleteiSCSIIQNFromiSCSIAdmDb(text.c_str(), m_call.iqn.c_str()) != 1) {
                if (!m_call.Failed(OperationFailure(
                        "deleting the node record of " + m_call.iqn + " at " + text + " failed", since))) {
                    return false;
                }
                continue;
            }
            m_call.report.removed.push_back("node record " + text);
        }
        if (!any) m_call.report.notes.push_back("no node record of " + m_call.iqn + " to delete");
        return true;
    }

private:
    DetachCall& m_call;
    KxISCSI& m_iscsi;
};

// KxDetachVolumeEx's node work: without ifaces one logoff per portal, of every session through it
// (as KxDetachVolume's); with ifaces one per portal and iface, of that iface's session alone.
// Afterwards node.startup on the records logged off (unless kept), or with deleteRecords their
// deletion, through NodeSteps, which with check only writes each of them down.
class StepNodes final : public DetachNodes {
public:
    StepNodes(DetachCall& call, std::string startup)
        : m_call(call), m_ifaces(IfaceNames(call.options)), m_startup(std::move(startup)) {
        m_steps.emplace(call.frame, call.options.check);
    }

    bool CheckValues() {
        KxVolumeError error;
        if (!m_steps->CheckValues(m_call.options, m_call.portal.c_str(), m_call.iqn.c_str(), error)) {
            kxiscsi::detail::Failed(m_call.frame, "Detach", m_call.report, std::move(error));
            return false;
        }
        return true;
    }

    bool LogOff(const std::vector<KxIscsiSession>& sessions) override {
        std::vector<NodeRecord> done;
        for (const KxIscsiSession& session : sessions) {
            NodeRecord record;
            record.target = m_call.iqn;
            record.portal = PortalOf(session);
            if (!m_ifaces.empty()) record.iface = IfaceOf(session);
            const bool twice = std::any_of(done.begin(), done.end(), [&](const NodeRecord& other) {
                return other.portal == record.portal && other.iface == record.iface;
            });
            if (twice) continue;
            done.push_back(record);
            KxVolumeError error;
            if (!m_steps->LogOff(record, error) && !m_call.Failed(error)) return false;
        }
        return true;
    }

    bool Records(const std::vector<KxIscsiSession>& sessions) override {
        if (!m_call.options.deleteRecords && (m_startup.empty() || sessions.empty())) return true;
        std::vector<NodeRecord> records;
        KxVolumeError error;
        if (!m_steps->Records(&m_call.iqn, records, error)) return m_call.Failed(error);
        return m_call.options.deleteRecords ? Delete(records) : SetStartup(records, sessions);
    }

    void Finish() override {
        if (!m_steps) return;
        const std::vector<std::string>& actions = m_steps->actions();
        m_call.report.actions.insert(m_call.report.actions.end(), actions.begin(), actions.end());
        m_call.report.changed = !m_call.report.actions.empty();
        m_steps.reset();
    }

private:
    bool Named(const NodeRecord& record) const {
        return m_ifaces.empty() || std::find(m_ifaces.begin(), m_ifaces.end(), record.iface) != m_ifaces.end();
    }

    // The target's records through the portal (all with allPortals; with ifaces, theirs).
    bool Delete(const std::vector<NodeRecord>& records) {
        bool any = false;
        for (const NodeRecord& record : records) {
            if (record.target != m_call.iqn || !Named(record)) continue;
            if (m_call.through && !ThroughPortal(*m_call.through, record.portal)) continue;
            any = true;
            KxVolumeError error;
            if (!m_steps->Delete(record, error)) {
                if (!m_call.Failed(error)) return false;
                continue;
            }
            if (m_call.options.check) continue;
            const std::string text = PortalText(record.portal);
            m_call.report.removed.push_back("node record " + text +
                                            (record.iface == "default" ? "" : " (iface " + record.iface + ")"));
        }
        if (!any) m_call.report.notes.push_back("no node record of " + m_call.iqn + " to delete");
        return true;
    }

    // The records at the portals logged off (with ifaces, only theirs): a boot logs on through
    // none of them any more.
    bool SetStartup(const std::vector<NodeRecord>& records, const std::vector<KxIscsiSession>& sessions) {
        for (const NodeRecord& record : records) {
            if (record.target != m_call.iqn || !Named(record)) continue;
            const bool loggedOff = std::any_of(sessions.begin(), sessions.end(), [&](const KxIscsiSession& session) {
                return ThroughPortal(PortalOf(session), record.portal);
            });
            if (!loggedOff) continue;
            KxVolumeError error;
            if (!m_steps->SetStartup(record, m_startup, error) && !m_call.Failed(error)) return false;
        }
        return true;
    }

    DetachCall& m_call;
    const std::vector<std::string> m_ifaces;
    const std::string m_startup;       // empty: keep
    std::optional<NodeSteps> m_steps;  // holds the host lock from the first change to the call's end
};

// One detach: each step returns false once the call has ended (the result then says why). A
// step that fails ends the call, unless force lets it go on with a note.
class Detach {
public:
    Detach(DetachCall& call, DetachNodes& nodes)
        : m_frame(call.frame),
          m_portal(call.portal),
          m_through(call.through),
          m_iqn(call.iqn),
          m_options(call.options),
          m_result(call.report),
          m_call(call),
          m_nodes(nodes),
          m_ifaces(IfaceNames(call.options)) {
        m_deadline = KxStorageEvents::now() + static_cast<std::int64_t>(m_options.waitSeconds) * 1000;
        m_multipathd = KxStorageTree::processRunning("multipathd") && access(kMultipath, F_OK) == 0;
    }

    // The target's sessions through the portal (all of them with allPortals); false when there is
    // none, and then the call is done: not attached is success (the records still go with
    // deleteRecords).
    bool FindSessions() {
        m_all = KxStorageTree::iscsiSessions();
        // With ifaces, only the sessions through them: another iface's session through the same
        // portal stays.
        for (const KxIscsiSession& session : SessionsOf(m_all, m_iqn, m_through ? &*m_through : nullptr)) {
            if (m_ifaces.empty() || std::find(m_ifaces.begin(), m_ifaces.end(), IfaceOf(session)) != m_ifaces.end()) {
                m_mine.push_back(session);
            }
        }
        if (!m_mine.empty()) return true;
        const std::string ifaces = m_ifaces.empty() ? std::string() : " (iface " + kxtk::join(m_ifaces, ", ") + ")";
        m_frame.Log(0, "[%s] has no session through [%s]%s: not attached.", m_iqn.c_str(),
                    m_options.allPortals ? "any portal" : m_portal.c_str(), ifaces.c_str());
        m_result.notes.push_back("not attached: " + m_iqn + " has no session" +
                                 (m_options.allPortals ? std::string() : " through " + m_portal) + ifaces);
        if (!m_nodes.Records({})) return false;
        m_result.ok = true;
        return false;
    }

    // Reads the stack on the sessions' disks and refuses while something uses it (with force,
    // says what it goes past).
    bool CheckUses() {
        m_disks = DisksOf(m_mine);
        m_stack = std::make_unique<StackView>(m_disks);
        const std::vector<Use> uses = Uses();
        if (uses.empty()) return true;
        if (!m_options.force) return Refuse(uses);
        m_result.uses = ToVolumeUses(uses);
        for (const Use& use : uses) m_result.notes.push_back("force: going on although " + Describe(use));
        return true;
    }

    // Top-down: a holder before what it holds. Kernel partitions go with their disk.
    bool RemoveStack() {
        const std::vector<StackedDevice>& stacked = m_stack->stacked();
        for (auto it = stacked.rbegin(); it != stacked.rend(); ++it) {
            if (it->block.partition) continue;
            if (!RemoveMap(it->block)) return false;
        }
        return true;
    }

    // Written back while the sessions still carry the I/O: a disk deleted after its session is
    // gone cannot write its cache back any more. A check writes nothing back.
    bool FlushDisks() {
        if (m_options.check) return true;
        for (const std::string& disk : m_disks) {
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
        if (m_options.check) {
            for (const std::string& disk : m_disks) m_result.actions.push_back("delete /dev/" + disk);
            return true;
        }
        for (const KxIscsiSession& session : m_mine) {
            for (const KxScsiLun& lun : session.luns) {
                if (lun.disk.empty()) continue;
                m_frame.Log(0, "Deleting SCSI device [%s] (/dev/%s).", lun.hctl.c_str(), lun.disk.c_str());
                const int error = KxStorageTree::deleteScsiDevice(lun.hctl);
                if (error == 0) {
                    m_result.actions.push_back("delete /dev/" + lun.disk);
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
                if (KxStorageTree::blockDevice(disk, block)) return false;
            }
            return true;
        });
        if (!gone && !Failed(Failure("the disks of " + m_iqn + " are still there after their deletion"))) return false;
        for (const std::string& disk : m_disks) m_result.removed.push_back("/dev/" + disk);
        return true;
    }

    // The logoff, then a wait until the sessions and their SCSI hosts are gone.
    bool LogOff() {
        if (!m_nodes.LogOff(m_mine)) return false;
        if (m_options.check) return true;
        for (const KxIscsiSession& session : m_mine) m_sids.insert(session.sid);
        Wait([&] {
            for (const KxIscsiSession& session : KxStorageTree::iscsiSessions()) {
                if (m_sids.count(session.sid)) return false;
            }
            for (const KxIscsiSession& session : m_mine) {
                if (!session.host.empty() && KxStorageTree::scsiHostExists(session.host)) return false;
            }
            return true;
        });
        for (const KxIscsiSession& session : m_mine)
            m_result.removed.push_back("session " + std::to_string(session.sid));
        return true;
    }

    bool Records() { return m_nodes.Records(m_mine); }

    // Nothing of the target may be left: waits for the rest to go, then names what is still there.
    bool NothingLeft() {
        if (m_options.check) {
            m_frame.Log(0, "Checked the detach of [%s]: %s.", m_iqn.c_str(),
                        m_result.actions.empty() ? "nothing to change" : "it would change the initiator's state");
            m_result.notes.push_back("check: nothing was changed; the actions are what a detach would do");
            m_result.ok = true;
            return true;
        }
        Wait([&] { return Leftovers().empty(); });
        m_result.left = Leftovers();
        if (!m_result.left.empty()) {
            const std::string list = kxtk::join(m_result.left, ", ");
            m_frame.Log(-1, "Left after detaching [%s]: %s.", m_iqn.c_str(), list.c_str());
            m_result.ok = false;
            m_result.error =
                Failure("after detaching " + m_iqn + ", still there: " + list, "the volume status shows what holds it");
            return false;
        }
        m_frame.Log(0, "Detached [%s].", m_iqn.c_str());
        m_result.ok = true;
        return true;
    }

private:
    bool Failed(KxVolumeError error) { return m_call.Failed(std::move(error)); }

    bool Wait(const std::function<bool()>& condition) { return WaitUntil(m_deadline, m_events, condition); }

    bool Refuse(const std::vector<Use>& uses) {
        std::string why;
        for (const Use& use : uses) why += (why.empty() ? "" : "; ") + Describe(use);
        m_frame.Log(-1, "Refusing to detach [%s]: %s.", m_iqn.c_str(), why.c_str());
        m_result.ok = false;
        m_result.uses = ToVolumeUses(uses);
        m_result.error =
            Failure("refusing to detach " + m_iqn + ": " + why,
                    HintFor(uses.front()) + "; detaching with force goes on regardless (and may lose data)");
        return false;
    }

    // What stops the detach: every device of the stack that is mounted, swapped to, open, or also
    // built on disks outside these sessions.
    std::vector<Use> Uses() {
        const std::vector<KxMount> mounts = KxStorageTree::mounts();
        const std::vector<KxSwap> swaps = KxStorageTree::swaps();
        std::vector<Use> uses;
        std::vector<KxBlockDevice> devices;
        for (const auto& [name, block] : m_stack->disks()) devices.push_back(block);
        for (const StackedDevice& device : m_stack->stacked()) {
            devices.push_back(device.block);
            for (const std::string& bottom : device.bottom) {
                if (std::find(m_disks.begin(), m_disks.end(), bottom) != m_disks.end()) continue;
                uses.push_back(Elsewhere(PathOf(device.block), bottom));
                break;
            }
        }
        // Mounts and swap areas first: what stands on one of them cannot be tested below.
        std::set<std::string> used;
        std::vector<const KxBlockDevice*> tops;
        for (const KxBlockDevice& block : devices) {
            const std::string path = PathOf(block);
            const std::vector<std::string> points = MountPointsOf(block, mounts);
            for (const std::string& point : points) uses.push_back({path, UseKind::Mounted, point});
            const bool swap = IsSwap(block, swaps);
            if (swap) uses.push_back({path, UseKind::Swap, ""});
            if (!points.empty() || swap) {
                used.insert(block.name);
            } else if (block.holders.empty() && block.partitions.empty()) {
                tops.push_back(&block);
            }
        }
        // A writer that opened a device without O_EXCL (dd, a VM's raw image, a database) passes
        // the O_EXCL probe below; /proc names it, wherever in the stack it holds on.
        std::map<std::string, const KxBlockDevice*> byNumber;
        for (const KxBlockDevice& block : devices) {
            if (!block.dev.empty()) byNumber.emplace(block.dev, &block);
        }
        std::vector<std::string> numbers;
        for (const auto& [number, block] : byNumber) numbers.push_back(number);
        std::set<std::string> held;
        for (const KxOpener& opener : KxStorageTree::openers(numbers)) {
            const KxBlockDevice& block = *byNumber.at(opener.dev);
            held.insert(block.name);
            uses.push_back({PathOf(block), UseKind::Open,
                            "pid " + std::to_string(opener.pid) + " (" + opener.command + ")", opener.pid,
                            opener.command});
        }
        // What /proc cannot show (the kernel's own users, a process in another pid namespace)
        // still counts in a map's open count: beyond the maps built on it, someone holds it.
        // Asking costs a tool run, which a refusal already certain does without.
        const bool refused = !uses.empty() && !m_options.force;
        for (const auto& count : refused ? std::map<std::string, long long>() : MapOpenCounts(devices, used)) {
            const std::string& name = count.first;
            const long long opens = count.second;
            const KxBlockDevice& block =
                *std::find_if(devices.begin(), devices.end(), [&](const KxBlockDevice& b) { return b.name == name; });
            if (held.count(name)) continue;
            const size_t maps = block.holders.size();
            if (opens <= static_cast<long long>(maps)) continue;
            held.insert(name);
            uses.push_back({PathOf(block), UseKind::Open,
                            "its open count is " + std::to_string(opens) + ", " + std::to_string(maps) +
                                " of them the maps on it"});
        }
        // Only the top of a stack can be tested with an O_EXCL open: what a map or a partition is
        // built on is held by it, and what stands on a mounted disk is held by the mount, and
        // their O_EXCL opens fail for that reason alone.
        for (const KxBlockDevice* block : tops) {
            if (held.count(block->name) || StandsOn(*block, used, devices, 0)) continue;
            const int error = KxStorageTree::openExclusive(block->name);
            if (error == EBUSY) {
                uses.push_back({PathOf(*block), UseKind::Open, "its O_EXCL open fails: " + kxtk::errnoText(error)});
            }
        }
        return uses;
    }

    // The open count of each device-mapper device among `devices` that no mount or swap area
    // holds, by kernel name, from one dmsetup run over every map of the host; none where
    // dmsetup cannot tell (the other checks still hold then).
    std::map<std::string, long long> MapOpenCounts(const std::vector<KxBlockDevice>& devices,
                                                   const std::set<std::string>& used) {
        std::map<std::string, long long> counts;
        std::map<std::string, std::string> byMapName;
        for (const KxBlockDevice& block : devices) {
            if (!block.dmName.empty() && !used.count(block.name)) byMapName.emplace(block.dmName, block.name);
        }
        if (byMapName.empty() || !ToolPresent(m_frame, kDmsetup)) return counts;
        const std::string command = std::string(kDmsetup) + " info -c --noheadings -o open,name --separator :";
        std::string out;
        std::string err;
        if (RunTool(m_frame, command, out, err) != 0) {
            LogRunFailure(m_frame, command, err);
            return counts;
        }
        kxtk::forEachLine(out, [&](std::string_view line) {
            const size_t colon = line.find(':');
            if (colon == std::string_view::npos) return;
            const auto opens = kxtk::decimal<long long>(kxtk::trim(line.substr(0, colon), " "), {}, 0);
            const auto map = byMapName.find(std::string(line.substr(colon + 1)));
            if (opens && map != byMapName.end()) counts[map->second] = *opens;
        });
        return counts;
    }

    // The use of a device that is also built on `disk`, a disk outside the sessions detached.
    Use Elsewhere(const std::string& path, const std::string& disk) const {
        for (const KxIscsiSession& session : m_all) {
            for (const KxScsiLun& lun : session.luns) {
                if (lun.disk != disk) continue;
                if (session.target == m_iqn) {
                    return {path, UseKind::OtherSession,
                            "/dev/" + disk + " of session " + std::to_string(session.sid) + " through " +
                                PortalText(PortalOf(session))};
                }
                return {path, UseKind::OtherTarget, "/dev/" + disk + " of " + session.target};
            }
        }
        return {path, UseKind::OtherTarget, "/dev/" + disk + ", which is no disk of " + m_iqn};
    }

    // Takes away a device-mapper device and waits until it is gone.
    bool RemoveMap(const KxBlockDevice& block) {
        const std::string path = PathOf(block);
        const std::string target = block.dmName.empty() ? "/dev/" + block.name : block.dmName;
        const bool multipath = KindOf(block) == DeviceKind::Multipath && m_multipathd;
        const char* tool = multipath ? kMultipath : kDmsetup;
        if (!ToolPresent(m_frame, tool)) return Failed(ToolMissing(tool));
        if (m_options.check) {
            m_result.actions.push_back("remove " + path);
            return true;
        }
        const std::string command = std::string(tool) + (multipath ? " -f " : " remove ") + QuoteArg(target);
        std::string out;
        std::string err;
        const int result = RunTool(m_frame, command, out, err);
        if (result != 0) {
            LogRunFailure(m_frame, command, err);
            return Failed(ToolFailure("removing " + path + " failed", result, err,
                                      "something still holds it: the volume status shows its holders and mounts"));
        }
        const std::string name = block.name;
        if (!Wait([&] {
                KxBlockDevice still;
                return !KxStorageTree::blockDevice(name, still);
            })) {
            return Failed(Failure(path + " is still there after its removal"));
        }
        m_frame.Log(0, "Removed [%s].", path.c_str());
        m_result.actions.push_back("remove " + path);
        m_result.removed.push_back(path);
        return true;
    }

    std::vector<std::string> Leftovers() const {
        std::vector<std::string> left;
        for (const KxIscsiSession& session : KxStorageTree::iscsiSessions()) {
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
    const std::string m_portal;             // as the caller gave it
    const std::optional<Portal> m_through;  // none with allPortals
    const std::string m_iqn;
    const KxVolumeOptions& m_options;
    KxDetachReport& m_result;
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
};

// The detach after its checks: the same steps for both versions, the node work through `nodes`.
void RunDetach(DetachCall& call, DetachNodes& nodes) {
    Detach detach(call, nodes);
    if (detach.FindSessions() && detach.CheckUses() && detach.RemoveStack() && detach.FlushDisks() &&
        detach.DeleteDisks() && detach.LogOff() && detach.Records()) {
        // The node work is done: its lock goes before the last wait.
        nodes.Finish();
        detach.NothingLeft();
    }
    nodes.Finish();
}

}  // namespace

KxDetachResult KxDetachVolume(KxISCSI& iscsi, const char* portal, const char* iqn, const KxDetachOptions& options) {
    Frame frame("KxDetachVolume");
    KxDetachResult result;
    Portal given;
    KxVolumeError invalid;
    if (!CheckVolumeCall(frame, portal, iqn, options.waitSeconds, given, invalid)) {
        return Failed(frame, "Detach", result, invalid);
    }
    frame.Log(0, "Detaching [%s] from [%s].", iqn, portal);
    KxVolumeOptions volume;
    volume.allPortals = options.allPortals;
    volume.deleteRecords = options.deleteRecords;
    volume.force = options.force;
    volume.waitSeconds = options.waitSeconds;
    KxDetachReport report;
    DetachCall call{frame, portal, options.allPortals ? std::nullopt : std::optional<Portal>(given),
                    iqn,   volume, report};
    OperationNodes nodes(call, iscsi);
    RunDetach(call, nodes);
    result.ok = report.ok;
    result.error = std::move(report.error);
    result.notes = std::move(report.notes);
    result.uses = std::move(report.uses);
    result.removed = std::move(report.removed);
    result.left = std::move(report.left);
    return result;
}

KxDetachReport KxDetachVolumeEx(KxISCSI&, const char* portal, const char* iqn, const KxVolumeOptions& given) {
    Frame frame("KxDetachVolumeEx");
    KxDetachReport report;
    KxVolumeOptions options;
    Portal at;
    KxVolumeError invalid;
    if (!ReadOptions(given, options, invalid) ||
        !CheckVolumeCall(frame, portal, iqn, options.waitSeconds, at, invalid)) {
        return Failed(frame, "Detach", report, invalid);
    }
    DetachCall call{frame, portal, options.allPortals ? std::nullopt : std::optional<Portal>(at), iqn, options, report};
    StepNodes nodes(call, StartupValue(options.startup, "manual"));
    if (!nodes.CheckValues()) return report;
    frame.Log(0, options.check ? "Checking a detach of [%s] from [%s]." : "Detaching [%s] from [%s].", iqn, portal);
    RunDetach(call, nodes);
    return report;
}

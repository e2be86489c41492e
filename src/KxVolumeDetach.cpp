// Detaching a volume: what is stacked on the target's disks comes away top-down, the disks are
// written back and deleted while the sessions still carry their I/O, and only then are the
// sessions logged off; nothing of the target may be left. What is in use stops it before anything
// is touched.
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <set>
#include <string>
#include <vector>

#include <kxiscsi/KxVolume.h>
#include <kxplatform/KxStorageTree.h>

#include "KxFrame.h"
#include "KxNodeRecords.h"
#include "KxPortal.h"
#include "KxQuote.h"
#include "KxToolPaths.h"
#include "KxToolRun.h"
#include "KxVolumeErrors.h"
#include "KxVolumeView.h"

namespace {

using namespace kxiscsi::detail;

constexpr int kLookAgainMs = 500;

std::string ErrnoText(int error) {
    char buffer[256];
    return strerror_r(error, buffer, sizeof buffer);  // the GNU variant: returns the text
}

class Detach {
public:
    Detach(LineSink& log, KxISCSI& iscsi, const std::string& iqn, const KxDetachOptions& options,
           KxDetachResult& result)
        : m_log(log), m_iscsi(iscsi), m_iqn(iqn), m_options(options), m_result(result) {
        m_deadline = KxStorageEvents::now() + static_cast<std::int64_t>(options.waitSeconds) * 1000;
        m_multipathd = KxStorageTree::processRunning("multipathd") && access(kMultipath, F_OK) == 0;
    }

    // A step that failed: the call fails, unless force lets it go on with a note. True: go on.
    bool Failed(KxVolumeError error) {
        if (m_options.force) {
            m_log.Log(-1, "Going on (force) after: %s", error.message.c_str());
            m_result.notes.push_back("force: went on after: " + error.message);
            return true;
        }
        kxiscsi::detail::Failed(m_log, "Detach", m_result, std::move(error));
        return false;
    }

    // Waits, on the events and within the call's bound, until `gone` holds. False when the bound
    // passes first.
    bool WaitUntil(const std::function<bool()>& gone) {
        for (;;) {
            if (gone()) return true;
            const std::int64_t now = KxStorageEvents::now();
            if (now >= m_deadline) return false;
            m_events.wait(static_cast<int>(std::min<std::int64_t>(m_deadline - now, kLookAgainMs)));
        }
    }

    // What stops the detach: every device of the stack that is mounted, swapped to, open, or also
    // built on disks outside these sessions.
    std::vector<KxVolumeUse> Uses(const std::vector<KxIscsiSession>& mine, const std::vector<KxIscsiSession>& all,
                                  const StackView& stack) {
        const std::vector<KxMount> mounts = KxStorageTree::mounts();
        const std::vector<KxSwap> swaps = KxStorageTree::swaps();
        const std::vector<std::string> disks = DisksOf(mine);
        std::vector<KxVolumeUse> uses;
        std::vector<KxBlockDevice> devices;
        for (const auto& [name, block] : stack.disks()) devices.push_back(block);
        for (const StackedDevice& device : stack.stacked()) {
            devices.push_back(device.block);
            for (const std::string& bottom : device.bottom) {
                if (std::find(disks.begin(), disks.end(), bottom) != disks.end()) continue;
                uses.push_back(Elsewhere(PathOf(device.block), bottom, all));
                break;
            }
        }
        // Mounts and swap areas first: what stands on one of them cannot be tested below.
        std::set<std::string> used;
        std::vector<const KxBlockDevice*> tops;
        for (const KxBlockDevice& block : devices) {
            const std::string path = PathOf(block);
            const std::vector<std::string> points = MountPointsOf(block, mounts);
            for (const std::string& point : points) uses.push_back({path, "mounted", point});
            const bool swap = IsSwap(block, swaps);
            if (swap) uses.push_back({path, "swap", ""});
            if (!points.empty() || swap) {
                used.insert(block.name);
            } else if (block.holders.empty() && block.partitions.empty()) {
                tops.push_back(&block);
            }
        }
        // Only the top of a stack can be tested with an O_EXCL open: what a map or a partition is
        // built on is held by it, and what stands on a mounted disk is held by the mount, and
        // their O_EXCL opens fail for that reason alone.
        for (const KxBlockDevice* block : tops) {
            if (StandsOn(*block, used, devices, 0)) continue;
            const int error = KxStorageTree::openExclusive(block->name);
            if (error == EBUSY) uses.push_back({PathOf(*block), "open", "its O_EXCL open fails: " + ErrnoText(error)});
        }
        return uses;
    }

    // Takes away a device-mapper device and waits until it is gone.
    bool RemoveMap(const KxBlockDevice& block) {
        const std::string path = PathOf(block);
        const std::string target = block.dmName.empty() ? "/dev/" + block.name : block.dmName;
        const bool multipath = KindOf(block) == "multipath" && m_multipathd;
        const char* tool = multipath ? kMultipath : kDmsetup;
        if (!ToolPresent(m_log, tool)) return Failed(ToolMissing(tool));
        const std::string command = std::string(tool) + (multipath ? " -f " : " remove ") + QuoteArg(target);
        std::string out;
        std::string err;
        const int result = RunTool(m_log, command, out, err);
        if (result != 0) {
            LogRunFailure(m_log, command, err);
            return Failed(ToolFailure("removing " + path + " failed", result, err,
                                      "something still holds it: `kxiscsi status` shows its holders and mounts"));
        }
        const std::string name = block.name;
        const std::string dmName = block.dmName;
        if (!WaitUntil([&] {
                KxBlockDevice still;
                return !KxStorageTree::blockDevice(name, still);
            })) {
            return Failed(Failure(path + " is still there after its removal"));
        }
        m_log.Log(0, "Removed [%s].", path.c_str());
        m_result.removed.push_back(path);
        return true;
    }

    bool DeleteRecords(const Portal* through) {
        std::vector<KxNodeRecord> records;
        KxVolumeError error;
        if (!ListNodeRecords(m_log, records, error)) return Failed(error);
        auto* concrete = dynamic_cast<KxISCSILinuxRedhat*>(&m_iscsi);
        bool any = false;
        for (const KxNodeRecord& record : records) {
            Portal at;
            if (record.target != m_iqn || !ParsePortal(record.portal, at)) continue;
            if (through != nullptr && !ThroughPortal(*through, at.address, at.port)) continue;
            any = true;
            if (concrete == nullptr) {
                return Failed(Failure("deleting node records needs the plug-in's own KxISCSILinuxRedhat object"));
            }
            const unsigned long long since = KxProcess::runMark();
            if (concrete->DeleteiSCSIIQNFromiSCSIAdmDb(record.portal.c_str(), m_iqn.c_str()) != 1) {
                if (!Failed(OperationFailure(
                        "deleting the node record of " + m_iqn + " at " + record.portal + " failed", since))) {
                    return false;
                }
                continue;
            }
            m_result.removed.push_back("node record " + record.portal);
        }
        if (!any) m_result.notes.push_back("no node record of " + m_iqn + " to delete");
        return true;
    }

    KxStorageEvents& events() { return m_events; }
    bool multipathd() const { return m_multipathd; }

private:
    // Whether `block` is built, at any depth, on one of the `used` devices.
    static bool StandsOn(const KxBlockDevice& block, const std::set<std::string>& used,
                         const std::vector<KxBlockDevice>& devices, int depth) {
        if (depth > 16) return false;
        for (const std::string& below : BelowOf(block)) {
            if (used.count(below)) return true;
            for (const KxBlockDevice& next : devices) {
                if (next.name == below && StandsOn(next, used, devices, depth + 1)) return true;
            }
        }
        return false;
    }

    // The use of a device that is also built on `disk`, a disk outside the sessions detached.
    KxVolumeUse Elsewhere(const std::string& path, const std::string& disk, const std::vector<KxIscsiSession>& all) {
        for (const KxIscsiSession& session : all) {
            for (const KxScsiLun& lun : session.luns) {
                if (lun.disk != disk) continue;
                if (session.target == m_iqn) {
                    return {path, "other-session",
                            "/dev/" + disk + " of session " + std::to_string(session.sid) + " through " +
                                PortalOf(session)};
                }
                return {path, "other-target", "/dev/" + disk + " of " + session.target};
            }
        }
        return {path, "other-target", "/dev/" + disk + ", which is no disk of " + m_iqn};
    }

    LineSink& m_log;
    KxISCSI& m_iscsi;
    const std::string m_iqn;
    const KxDetachOptions& m_options;
    KxDetachResult& m_result;
    KxStorageEvents m_events;
    std::int64_t m_deadline = 0;
    bool m_multipathd = false;
};

std::string Describe(const KxVolumeUse& use) {
    if (use.use == "mounted") return use.device + " is mounted on " + use.by;
    if (use.use == "swap") return use.device + " is an active swap area";
    if (use.use == "open") return use.device + " is open (" + use.by + ")";
    return use.device + " is also built on " + use.by;
}

std::string HintFor(const KxVolumeUse& use) {
    if (use.use == "mounted") return "unmount it first (umount " + use.by + ")";
    if (use.use == "swap") return "turn the swap area off first (swapoff " + use.device + ")";
    if (use.use == "open") return "end what holds it open first (fuser -v " + use.device + " shows who)";
    if (use.use == "other-session") return "detach the target through all its portals (--all-portals)";
    return "take it apart first, or detach the other target with it";
}

KxDetachResult Refused(LineSink& log, KxDetachResult& result, const std::vector<KxVolumeUse>& uses,
                       const std::string& iqn) {
    std::string why;
    for (const KxVolumeUse& use : uses) why += (why.empty() ? "" : "; ") + Describe(use);
    log.Log(-1, "Refusing to detach [%s]: %s.", iqn.c_str(), why.c_str());
    result.ok = false;
    result.uses = uses;
    result.error = Failure("refusing to detach " + iqn + ": " + why,
                           HintFor(uses.front()) + "; --force goes on regardless (and may lose data)");
    return result;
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
    Detach detach(frame, iscsi, iqn, options, result);
    const Portal* through = options.allPortals ? nullptr : &given;

    const std::vector<KxIscsiSession> all = KxStorageTree::iscsiSessions();
    const std::vector<KxIscsiSession> mine = SessionsOf(all, iqn, through);
    if (mine.empty()) {
        frame.Log(0, "[%s] has no session through [%s]: not attached.", iqn,
                  options.allPortals ? "any portal" : portal);
        result.notes.push_back(std::string("not attached: ") + iqn + " has no session" +
                               (options.allPortals ? std::string() : std::string(" through ") + portal));
        if (options.deleteRecords && !detach.DeleteRecords(through)) return result;
        result.ok = true;
        return result;
    }

    const std::vector<std::string> disks = DisksOf(mine);
    const StackView stack(disks);
    const std::vector<KxVolumeUse> uses = detach.Uses(mine, all, stack);
    if (!uses.empty()) {
        if (!options.force) return Refused(frame, result, uses, iqn);
        result.uses = uses;
        for (const KxVolumeUse& use : uses) result.notes.push_back("force: going on although " + Describe(use));
    }

    // Top-down: a holder before what it holds. Kernel partitions go with their disk.
    const std::vector<StackedDevice>& stacked = stack.stacked();
    for (auto it = stacked.rbegin(); it != stacked.rend(); ++it) {
        if (it->block.partition) continue;
        if (!detach.RemoveMap(it->block)) return result;
    }

    // Written back while the sessions still carry the I/O: a disk deleted after its session is
    // gone cannot write its cache back any more.
    for (const std::string& disk : disks) {
        KxBlockDevice block;
        std::vector<std::string> names{disk};
        if (KxStorageTree::blockDevice(disk, block))
            names.insert(names.end(), block.partitions.begin(), block.partitions.end());
        for (const std::string& name : names) {
            const int error = KxStorageTree::flushBuffers(name);
            if (error != 0 &&
                !detach.Failed(Failure("writing back the buffers of /dev/" + name + " failed: " + ErrnoText(error)))) {
                return result;
            }
        }
    }
    for (const KxIscsiSession& session : mine) {
        for (const KxScsiLun& lun : session.luns) {
            if (lun.disk.empty()) continue;
            frame.Log(0, "Deleting SCSI device [%s] (/dev/%s).", lun.hctl.c_str(), lun.disk.c_str());
            const int error = KxStorageTree::deleteScsiDevice(lun.hctl);
            if (error != 0 && !detach.Failed(Failure("deleting SCSI device " + lun.hctl + " (/dev/" + lun.disk +
                                                     ") failed: " + ErrnoText(error)))) {
                return result;
            }
        }
    }
    // Their /dev nodes may take longer (udev); the last look below waits for those.
    const bool disksGone = detach.WaitUntil([&] {
        for (const std::string& disk : disks) {
            KxBlockDevice block;
            if (KxStorageTree::blockDevice(disk, block)) return false;
        }
        return true;
    });
    if (!disksGone &&
        !detach.Failed(Failure("the disks of " + std::string(iqn) + " are still there after their deletion"))) {
        return result;
    }
    for (const std::string& disk : disks) result.removed.push_back("/dev/" + disk);

    std::vector<std::string> portals;
    for (const KxIscsiSession& session : mine) {
        const std::string text = PortalOf(session);
        if (std::find(portals.begin(), portals.end(), text) == portals.end()) portals.push_back(text);
    }
    for (const std::string& text : portals) {
        const unsigned long long since = KxProcess::runMark();
        if (iscsi.LogOffFromiSCSITarget(text.c_str(), iqn) != 1 &&
            !detach.Failed(
                OperationFailure(std::string("logoff from target ") + iqn + " at portal " + text + " failed", since))) {
            return result;
        }
    }
    std::set<int> sids;
    for (const KxIscsiSession& session : mine) sids.insert(session.sid);
    detach.WaitUntil([&] {
        for (const KxIscsiSession& session : KxStorageTree::iscsiSessions()) {
            if (sids.count(session.sid)) return false;
        }
        for (const KxIscsiSession& session : mine) {
            if (!session.host.empty() && KxStorageTree::scsiHostExists(session.host)) return false;
        }
        return true;
    });
    for (const KxIscsiSession& session : mine) result.removed.push_back("session " + std::to_string(session.sid));

    if (options.deleteRecords && !detach.DeleteRecords(through)) return result;

    // Nothing of the target may be left.
    std::vector<KxBlockDevice> everything;
    for (const auto& [name, block] : stack.disks()) everything.push_back(block);
    for (const StackedDevice& device : stacked) everything.push_back(device.block);
    auto leftovers = [&] {
        std::vector<std::string> left;
        for (const KxIscsiSession& session : KxStorageTree::iscsiSessions()) {
            if (sids.count(session.sid)) left.push_back("session " + std::to_string(session.sid));
        }
        for (const KxIscsiSession& session : mine) {
            if (!session.host.empty() && KxStorageTree::scsiHostExists(session.host)) {
                left.push_back("SCSI host " + session.host + " of session " + std::to_string(session.sid));
            }
        }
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
    };
    detach.WaitUntil([&] { return leftovers().empty(); });
    result.left = leftovers();
    if (!result.left.empty()) {
        std::string list;
        for (const std::string& item : result.left) list += (list.empty() ? "" : ", ") + item;
        frame.Log(-1, "Left after detaching [%s]: %s.", iqn, list.c_str());
        result.ok = false;
        result.error = Failure("after detaching " + std::string(iqn) + ", still there: " + list,
                               "`kxiscsi status` shows what holds it");
        return result;
    }
    frame.Log(0, "Detached [%s].", iqn);
    result.ok = true;
    return result;
}

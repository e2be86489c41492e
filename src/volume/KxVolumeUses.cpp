#include "KxVolumeUses.h"

#include <cerrno>

#include <algorithm>
#include <map>
#include <string_view>

#include "KxPortal.h"
#include "KxToolPaths.h"
#include "KxToolRun.h"
#include "kxtk/KxErrno.h"
#include "kxtk/KxNumbers.h"
#include "kxtk/KxText.h"

namespace kxiscsi {
namespace detail {

namespace {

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

// The open count of each device-mapper device among `devices` that no mount or swap area
// holds, by kernel name, from one dmsetup run over every map of the host; none where
// dmsetup cannot tell (the other checks still hold then).
std::map<std::string, long long> MapOpenCounts(LineSink& frame, const std::vector<KxBlockDevice>& devices,
                                               const std::set<std::string>& used) {
    std::map<std::string, long long> counts;
    std::map<std::string, std::string> byMapName;
    for (const KxBlockDevice& block : devices) {
        if (!block.dmName.empty() && !used.count(block.name)) byMapName.emplace(block.dmName, block.name);
    }
    if (byMapName.empty() || !ToolPresent(frame, kDmsetup)) return counts;
    const std::string command = std::string(kDmsetup) + " info -c --noheadings -o open,name --separator :";
    std::string out;
    std::string err;
    if (RunTool(frame, command, out, err) != 0) {
        LogRunFailure(frame, command, err);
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
Use Elsewhere(const std::string& path, const std::string& disk, const std::vector<KxIscsiSession>& all,
              const std::string& iqn) {
    for (const KxIscsiSession& session : all) {
        for (const KxScsiLun& lun : session.luns) {
            if (lun.disk != disk) continue;
            if (session.target == iqn) {
                return {path, UseKind::OtherSession,
                        "/dev/" + disk + " of session " + std::to_string(session.sid) + " through " +
                            PortalText(PortalOf(session))};
            }
            return {path, UseKind::OtherTarget, "/dev/" + disk + " of " + session.target};
        }
    }
    return {path, UseKind::OtherTarget, "/dev/" + disk + ", which is no disk of " + iqn};
}

}  // namespace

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

Next NextFor(const Use& use) {
    switch (use.kind) {
    case UseKind::Mounted:
        return {"detach-unmount", {use.by}};
    case UseKind::Swap:
        return {"detach-swapoff", {use.device}};
    case UseKind::Open:
        if (use.pid != 0) return {"detach-end-holder", {use.by}};
        return {"detach-end-opener", {use.device}};
    case UseKind::OtherSession:
        return {"detach-other-session"};
    case UseKind::OtherTarget:
        break;
    }
    return {"detach-other-target"};
}

std::vector<KxVolumeUse> ToVolumeUses(const std::vector<Use>& uses) {
    std::vector<KxVolumeUse> out;
    for (const Use& use : uses) out.push_back({use.device, UseText(use.kind), use.by, use.pid, use.command});
    return out;
}

std::vector<Use> StackUses(LineSink& frame, const StackView& stack, const std::vector<std::string>& disks,
                           const std::vector<KxIscsiSession>& all, const std::string& iqn, bool everything) {
    const std::vector<KxMount> mounts = KxStorageTree::mounts();
    const std::vector<KxSwap> swaps = KxStorageTree::swaps();
    std::vector<Use> uses;
    std::vector<KxBlockDevice> devices;
    for (const auto& [name, block] : stack.disks()) devices.push_back(block);
    for (const StackedDevice& device : stack.stacked()) {
        devices.push_back(device.block);
        for (const std::string& bottom : device.bottom) {
            if (std::find(disks.begin(), disks.end(), bottom) != disks.end()) continue;
            uses.push_back(Elsewhere(PathOf(device.block), bottom, all, iqn));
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
        // A program udev runs for an event (multipath -u, blkid, scsi_id) opens the device only
        // until the event is processed, as udev's workers do; a detach lets them finish first.
        if (opener.udev) continue;
        const KxBlockDevice& block = *byNumber.at(opener.dev);
        held.insert(block.name);
        // A loop device on it: the kernel holds it for no process, and the probe passes.
        if (!opener.loop.empty()) {
            uses.push_back({PathOf(block), UseKind::Open, "/dev/" + opener.loop + " is backed by it"});
            continue;
        }
        uses.push_back({PathOf(block), UseKind::Open, "pid " + std::to_string(opener.pid) + " (" + opener.command + ")",
                        opener.pid, opener.command});
    }
    // What /proc cannot show (the kernel's own users, a process in another pid namespace)
    // still counts in a map's open count: beyond the maps built on it, someone holds it.
    // Asking costs a tool run, which a refusal already certain does without.
    const bool refused = !uses.empty() && !everything;
    for (const auto& count : refused ? std::map<std::string, long long>() : MapOpenCounts(frame, devices, used)) {
        const std::string& name = count.first;
        const long long opens = count.second;
        const KxBlockDevice& block =
            *std::find_if(devices.begin(), devices.end(), [&](const KxBlockDevice& b) { return b.name == name; });
        if (held.count(name)) continue;
        const size_t maps = block.holders.size();
        if (opens <= static_cast<long long>(maps)) continue;
        held.insert(name);
        uses.push_back(
            {PathOf(block), UseKind::Open,
             "its open count is " + std::to_string(opens) + ", " + std::to_string(maps) + " of them the maps on it"});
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

}  // namespace detail
}  // namespace kxiscsi

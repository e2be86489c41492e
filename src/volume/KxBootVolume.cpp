#include "KxBootVolume.h"

#include <algorithm>
#include <map>
#include <set>

#include "KxIscsiadmStatus.h"
#include "KxToolPaths.h"
#include "KxToolRun.h"
#include "kxtk/KxNumbers.h"
#include "kxtk/KxText.h"

namespace kxiscsi {
namespace detail {

namespace {

constexpr std::string_view kBegin = "# BEGIN RECORD";
constexpr std::string_view kEnd = "# END RECORD";

// The firmware's target as `-m fw` names it, for a reason's text.
const char* const kFirmwareWhat = "the firmware's boot target (iBFT)";

void AddOnce(std::vector<BootReason>& reasons, BootReason reason) {
    const bool known = std::any_of(reasons.begin(), reasons.end(), [&](const BootReason& r) {
        return r.disk == reason.disk && r.sid == reason.sid && r.text == reason.text;
    });
    if (!known) reasons.push_back(std::move(reason));
}

}  // namespace

std::vector<FirmwareTarget> ParseFirmwareTargets(std::string_view text) {
    std::vector<FirmwareTarget> targets;
    bool inside = false;
    FirmwareTarget found;
    bool port = false;
    kxtk::forEachLine(text, [&](std::string_view whole) {
        const std::string_view line = kxtk::trim(whole, " \t\r");
        if (line.substr(0, kBegin.size()) == kBegin) {
            inside = true;
            found = FirmwareTarget();
            port = false;
            return;
        }
        if (!inside) return;
        if (line.substr(0, kEnd.size()) == kEnd) {
            inside = false;
            if (!found.target.empty() && !found.portal.address.empty()) targets.push_back(found);
            return;
        }
        const size_t equals = line.find(" = ");
        if (equals == std::string_view::npos) return;
        const std::string_view key = line.substr(0, equals);
        const std::string_view value = kxtk::trim(line.substr(equals + 3), " \t");
        // Only these are read: the block's other lines hold the firmware's CHAP secrets.
        if (key == "node.name") {
            found.target = std::string(value);
        } else if (key == "node.conn[0].address") {
            found.portal.address = std::string(value);
        } else if (key == "node.conn[0].port" && !port) {
            port = true;
            found.portal.port = kxtk::decimal<int>(value, {kxtk::Extent::Whole, false, 5}).value_or(0);
            if (found.portal.port > 65535) found.portal.port = 0;
        }
    });
    return targets;
}

std::vector<FirmwareTarget> ReadFirmwareTargets(LineSink& log) {
    // Without the tables iscsiadm reads, it could only say it found none: no run for that.
    if (!KxStorageTree::firmwareBootTables()) {
        log.Log(0, "The firmware names no iSCSI boot target (no iBFT, boot table or device tree).");
        return {};
    }
    if (!ToolPresent(log, kIscsiadm)) return {};
    const std::string command = std::string(kIscsiadm) + " -m fw";
    std::string out;
    std::string err;
    const int result = RunTool(log, command, out, err);
    if (result != 0) {
        // A host whose firmware has no boot target: iscsiadm says so with 21 (22 without
        // /sys/firmware). Either way there is none to keep.
        log.Log(0, "The firmware names no iSCSI boot target (iscsiadm -m fw: %d%s).", result,
                result == kIscsiadmNoObjects ? ", none found" : "");
        std::fill(out.begin(), out.end(), '\0');
        return {};
    }
    std::vector<FirmwareTarget> targets = ParseFirmwareTargets(out);
    std::fill(out.begin(), out.end(), '\0');
    for (const FirmwareTarget& target : targets) {
        log.Log(0, "The firmware boots from [%s] at [%s].", target.target.c_str(), PortalText(target.portal).c_str());
    }
    return targets;
}

std::vector<BootReason> SystemMountsOn(const StackView& stack, const std::vector<KxMount>& mounts,
                                       const std::vector<KxSystemMount>& system) {
    std::vector<BootReason> reasons;
    const auto consider = [&](const KxBlockDevice& block, const std::vector<std::string>& bottom) {
        const std::vector<std::string> points = MountPointsOf(block, mounts);
        for (const KxSystemMount& mount : system) {
            if (std::find(points.begin(), points.end(), mount.mountPoint) == points.end()) continue;
            for (const std::string& disk : bottom) {
                // A disk of another session under a shared map is that session's to answer for.
                if (!stack.disks().count(disk)) continue;
                const std::string on = block.name == disk ? std::string() : ", on " + PathOf(block);
                AddOnce(reasons,
                        {disk, 0, "/dev/" + disk + " carries " + mount.mountPoint + " (" + mount.what + on + ")"});
            }
        }
    };
    for (const auto& [name, block] : stack.disks()) consider(block, {name});
    for (const StackedDevice& device : stack.stacked()) consider(device.block, device.bottom);
    return reasons;
}

std::vector<BootReason> FirmwareSessions(const std::vector<KxIscsiSession>& sessions,
                                         const std::vector<FirmwareTarget>& firmware) {
    std::vector<BootReason> reasons;
    for (const KxIscsiSession& session : sessions) {
        const bool boot = std::any_of(firmware.begin(), firmware.end(), [&](const FirmwareTarget& target) {
            return target.target == session.target && ThroughPortal(target.portal, session.address, session.port);
        });
        if (!boot) continue;
        AddOnce(reasons, {"", session.sid,
                          "session " + std::to_string(session.sid) + " through " + PortalText(PortalOf(session)) +
                              " goes to " + kFirmwareWhat});
    }
    return reasons;
}

bool JudgeBoot(LineSink& log, const std::vector<BootReason>& reasons, bool bootVolume, const std::string& action,
               std::vector<std::string>& notes, Fault& refusal) {
    if (reasons.empty()) return true;
    const std::string why = BootWhy(reasons);
    if (bootVolume) {
        notes.push_back("boot volume: going on although " + why);
        return true;
    }
    log.Log(-1, "Refusing to %s: %s.", action.c_str(), why.c_str());
    refusal = BootRefusal(action, why);
    return false;
}

void MarkBootVolumes(LineSink& log, const std::vector<KxIscsiSession>& sessions, const StackView& stack,
                     std::vector<KxVolumeHealth>& volumes) {
    if (volumes.empty()) return;
    std::vector<BootReason> reasons = SystemMountsOn(stack, KxStorageTree::mounts(), KxStorageTree::systemMounts());
    for (BootReason& reason : FirmwareSessions(sessions, ReadFirmwareTargets(log))) {
        AddOnce(reasons, std::move(reason));
    }
    // Each reason to the target of the session it is about, or of the session of its disk.
    std::map<std::string, std::vector<BootReason>> byTarget;
    for (const BootReason& reason : reasons) {
        for (const KxIscsiSession& session : sessions) {
            const bool about = reason.sid != 0
                                   ? session.sid == reason.sid
                                   : std::any_of(session.luns.begin(), session.luns.end(),
                                                 [&](const KxScsiLun& lun) { return lun.disk == reason.disk; });
            if (!about) continue;
            byTarget[session.target].push_back(reason);
            break;
        }
    }
    for (KxVolumeHealth& volume : volumes) {
        const auto found = byTarget.find(volume.target);
        if (found == byTarget.end()) continue;
        volume.boot = true;
        volume.bootWhy = BootWhy(found->second);
    }
}

std::string BootWhy(const std::vector<BootReason>& reasons) {
    std::vector<std::string> texts;
    for (const BootReason& reason : reasons) texts.push_back(reason.text);
    return kxtk::join(texts, "; ");
}

Fault BootRefusal(const std::string& action, const std::string& why) {
    return Failure("refusing to " + action + ": " + why + ": the host runs from it", {"boot-volume"});
}

}  // namespace detail
}  // namespace kxiscsi

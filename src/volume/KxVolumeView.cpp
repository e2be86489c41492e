#include "KxVolumeView.h"

#include <algorithm>
#include <deque>
#include <set>

#include <kxplatform/KxDeviceTree.h>

namespace kxiscsi {
namespace detail {

namespace {

// The kernel builds no deeper stacks; a damaged tree (or one that loops) stops here.
constexpr int kMostDepth = 16;
constexpr int kLookAgainMs = 500;

bool StartsWith(const std::string& text, const std::string& prefix) {
    return text.compare(0, prefix.size(), prefix) == 0;
}

// kpartx names the uuid of a partition map "partN-" + the uuid of the map below it.
bool IsPartitionMapUuid(const std::string& uuid) {
    if (!StartsWith(uuid, "part")) return false;
    size_t i = 4;
    while (i < uuid.size() && uuid[i] >= '0' && uuid[i] <= '9') ++i;
    return i > 4 && i < uuid.size() && uuid[i] == '-';
}

std::vector<std::string> Below(const KxBlockDevice& block) {
    if (block.partition)
        return block.wholeDisk.empty() ? std::vector<std::string>() : std::vector<std::string>{block.wholeDisk};
    return block.slaves;
}

}  // namespace

std::vector<std::string> BelowOf(const KxBlockDevice& block) {
    return Below(block);
}

bool IsDiskType(int type) {
    return type == 0 || type == 7 || type == 14 || type == 20;
}

std::vector<KxIscsiSession> SessionsOf(const std::vector<KxIscsiSession>& all, const std::string& iqn,
                                       const Portal* through) {
    std::vector<KxIscsiSession> sessions;
    for (const KxIscsiSession& session : all) {
        if (session.target != iqn) continue;
        if (through != nullptr && !ThroughPortal(*through, session.address, session.port)) continue;
        sessions.push_back(session);
    }
    return sessions;
}

std::vector<std::string> DisksOf(const std::vector<KxIscsiSession>& sessions) {
    std::vector<std::string> disks;
    for (const KxIscsiSession& session : sessions) {
        for (const KxScsiLun& lun : session.luns) {
            if (!lun.disk.empty() && std::find(disks.begin(), disks.end(), lun.disk) == disks.end()) {
                disks.push_back(lun.disk);
            }
        }
    }
    return disks;
}

Portal PortalOf(const KxIscsiSession& session) {
    return Portal{session.address, session.port};
}

std::string IfaceOf(const KxIscsiSession& session) {
    return session.iface.empty() ? std::string("default") : session.iface;
}

StackView::StackView(const std::vector<std::string>& disks) {
    std::deque<std::string> queue;
    for (const std::string& disk : disks) {
        KxBlockDevice block;
        if (!KxStorageTree::blockDevice(disk, block)) continue;
        m_disks[disk] = block;
        m_blocks[disk] = block;
        m_height[disk] = 0;
        queue.push_back(disk);
    }
    std::set<std::string> seen(disks.begin(), disks.end());
    while (!queue.empty()) {
        const KxBlockDevice block = m_blocks[queue.front()];
        queue.pop_front();
        std::vector<std::string> above = block.partitions;
        above.insert(above.end(), block.holders.begin(), block.holders.end());
        for (const std::string& name : above) {
            if (!seen.insert(name).second) continue;
            KxBlockDevice up;
            if (!KxStorageTree::blockDevice(name, up)) continue;
            m_blocks[name] = up;
            queue.push_back(name);
        }
    }
    for (const auto& [name, block] : m_blocks) {
        if (m_disks.count(name)) continue;
        StackedDevice device;
        device.block = block;
        device.height = HeightOf(name, 0);
        CWuError error = CWuError::Success();
        device.bottom = KxDeviceTree::getDisksUnder(name.c_str(), &error);
        m_stacked.push_back(std::move(device));
    }
    std::sort(m_stacked.begin(), m_stacked.end(), [](const StackedDevice& a, const StackedDevice& b) {
        return a.height != b.height ? a.height < b.height : a.block.name < b.block.name;
    });
}

int StackView::HeightOf(const std::string& name, int depth) {
    auto known = m_height.find(name);
    if (known != m_height.end()) return known->second;
    auto block = m_blocks.find(name);
    // Outside what was read (another target's disk, say): the bottom of its own stack.
    if (block == m_blocks.end() || depth > kMostDepth) return 0;
    int height = 0;
    for (const std::string& below : Below(block->second)) height = std::max(height, HeightOf(below, depth + 1));
    m_height[name] = height + 1;
    return height + 1;
}

DeviceKind KindOf(const KxBlockDevice& block) {
    if (block.partition) return DeviceKind::Partition;
    if (StartsWith(block.dmUuid, "mpath-")) return DeviceKind::Multipath;
    if (IsPartitionMapUuid(block.dmUuid)) return DeviceKind::PartitionMap;
    if (StartsWith(block.dmUuid, "LVM-")) return DeviceKind::Lvm;
    return DeviceKind::Dm;
}

const char* KindText(DeviceKind kind) {
    switch (kind) {
    case DeviceKind::Partition:
        return "partition";
    case DeviceKind::Multipath:
        return "multipath";
    case DeviceKind::PartitionMap:
        return "partition-map";
    case DeviceKind::Lvm:
        return "lvm";
    case DeviceKind::Dm:
        break;
    }
    return "dm";
}

std::string PathOf(const KxBlockDevice& block) {
    if (!block.dmName.empty() && block.mapperNode) return "/dev/mapper/" + block.dmName;
    return "/dev/" + block.name;
}

std::vector<std::string> MountPointsOf(const KxBlockDevice& block, const std::vector<KxMount>& mounts) {
    std::vector<std::string> points;
    for (const KxMount& mount : mounts) {
        // A file system that reports a device number of its own (btrfs) still names its source.
        const bool same = (!block.dev.empty() && mount.dev == block.dev) || mount.source == "/dev/" + block.name ||
                          (!block.dmName.empty() && mount.source == "/dev/mapper/" + block.dmName);
        if (same && std::find(points.begin(), points.end(), mount.mountPoint) == points.end()) {
            points.push_back(mount.mountPoint);
        }
    }
    return points;
}

bool IsSwap(const KxBlockDevice& block, const std::vector<KxSwap>& swaps) {
    for (const KxSwap& swap : swaps) {
        if ((!swap.dev.empty() && swap.dev == block.dev) || swap.file == "/dev/" + block.name ||
            (!block.dmName.empty() && swap.file == "/dev/mapper/" + block.dmName)) {
            return true;
        }
    }
    return false;
}

std::vector<std::string> DevPaths(const std::vector<std::string>& names) {
    std::vector<std::string> paths;
    for (const std::string& name : names) paths.push_back("/dev/" + name);
    return paths;
}

bool WaitUntil(std::int64_t deadline, KxStorageEvents& events, const std::function<bool()>& condition) {
    return WaitUntil([deadline] { return deadline; }, events, condition);
}

bool WaitUntil(const std::function<std::int64_t()>& deadline, KxStorageEvents& events,
               const std::function<bool()>& condition) {
    for (;;) {
        if (condition()) return true;
        const std::int64_t now = KxStorageEvents::now();
        const std::int64_t until = deadline();
        if (now >= until) return false;
        events.wait(static_cast<int>(std::min<std::int64_t>(until - now, kLookAgainMs)));
    }
}

KxVolumeSession ToVolumeSession(const KxIscsiSession& session, const std::vector<KxMount>& mounts,
                                const std::vector<KxSwap>& swaps) {
    KxVolumeSession out;
    out.sid = session.sid;
    out.target = session.target;
    out.portal = PortalText(PortalOf(session));
    out.transport = session.transport;
    out.state = session.state;
    for (const KxScsiLun& lun : session.luns) {
        if (lun.disk.empty()) continue;
        KxVolumeDisk disk;
        disk.device = "/dev/" + lun.disk;
        disk.lun = lun.hctl;
        disk.state = lun.state;
        KxBlockDevice block;
        if (KxStorageTree::blockDevice(lun.disk, block)) {
            disk.sizeBytes = block.sizeBytes;
            disk.heldBy = DevPaths(block.partitions);
            const std::vector<std::string> holders = DevPaths(block.holders);
            disk.heldBy.insert(disk.heldBy.end(), holders.begin(), holders.end());
            disk.mounts = MountPointsOf(block, mounts);
            disk.swap = IsSwap(block, swaps);
        }
        out.disks.push_back(std::move(disk));
    }
    return out;
}

KxVolumeStacked ToStacked(const StackedDevice& device, const std::vector<KxMount>& mounts,
                          const std::vector<KxSwap>& swaps) {
    const KxBlockDevice& block = device.block;
    KxVolumeStacked out;
    out.device = "/dev/" + block.name;
    out.kind = KindText(KindOf(block));
    out.name = block.dmName;
    out.path = PathOf(block);
    out.on = DevPaths(Below(block));
    out.heldBy = DevPaths(block.partitions);
    const std::vector<std::string> holders = DevPaths(block.holders);
    out.heldBy.insert(out.heldBy.end(), holders.begin(), holders.end());
    out.mounts = MountPointsOf(block, mounts);
    out.swap = IsSwap(block, swaps);
    return out;
}

}  // namespace detail
}  // namespace kxiscsi

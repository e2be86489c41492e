// A target's sessions, disks and the stack on them, read from the host's storage tree: what the
// volume functions look at before, while and after they act.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include <kxiscsi/KxVolume.h>
#include <kxplatform/KxStorageTree.h>

#include "KxPortal.h"

namespace kxiscsi {
namespace detail {

// The SCSI peripheral types that sd makes a disk of (direct access, optical, RBC, zoned); any
// other LUN (an array controller at LUN 0, a tape) gets no block device from it.
bool IsDiskType(int type);

// The sessions of `iqn` (compared byte for byte), only those through `through` when it is given.
std::vector<KxIscsiSession> SessionsOf(const std::vector<KxIscsiSession>& all, const std::string& iqn,
                                       const Portal* through);
// The disks of the sessions, in session and LUN order.
std::vector<std::string> DisksOf(const std::vector<KxIscsiSession>& sessions);
// The portal a session was logged on through (its connection's persistent address and port).
Portal PortalOf(const KxIscsiSession& session);
// The iface record a session was logged on through: "default" where the kernel keeps none, for
// without iface binding every session goes through the default one.
std::string IfaceOf(const KxIscsiSession& session);

// What a block device is built on: a partition's disk, a device-mapper device's slaves.
std::vector<std::string> BelowOf(const KxBlockDevice& block);

// One block device of a stack, with how high it stands (1 right on a disk) and the whole disks at
// the bottom of it.
struct StackedDevice {
    KxBlockDevice block;
    int height = 0;
    std::vector<std::string> bottom;
};

// The block devices of the tree that are reached from below, once each: a device's partitions
// and holders, and theirs, and so on.
class StackView {
public:
    // Everything built on `disks`, read now.
    explicit StackView(const std::vector<std::string>& disks);

    // Bottom-up: by height, then by name; a holder always comes after what it is built on.
    const std::vector<StackedDevice>& stacked() const { return m_stacked; }
    // The disks themselves, as the tree gave them (a disk that is gone is missing here).
    const std::map<std::string, KxBlockDevice>& disks() const { return m_disks; }

private:
    int HeightOf(const std::string& name, int depth);

    std::map<std::string, KxBlockDevice> m_disks;
    std::map<std::string, KxBlockDevice> m_blocks;  // disks and stacked devices
    std::map<std::string, int> m_height;
    std::vector<StackedDevice> m_stacked;
};

// What a stacked device is, from the kind of the device and its device-mapper uuid.
enum class DeviceKind { Partition, Multipath, PartitionMap, Lvm, Dm };
DeviceKind KindOf(const KxBlockDevice& block);
// "partition", "multipath", "partition-map", "lvm" or "dm", as a result prints the kind.
const char* KindText(DeviceKind kind);
// "/dev/mapper/NAME" when that node exists, else "/dev/" + the kernel name.
std::string PathOf(const KxBlockDevice& block);
std::vector<std::string> MountPointsOf(const KxBlockDevice& block, const std::vector<KxMount>& mounts);
bool IsSwap(const KxBlockDevice& block, const std::vector<KxSwap>& swaps);
// "/dev/" + each name.
std::vector<std::string> DevPaths(const std::vector<std::string>& names);

// The one wait of the volume functions: looks at `condition` until it holds, waiting on `events`
// between looks, and gives up once KxStorageEvents::now() has reached `deadline`. True when the
// condition held (at the last look, also one at the deadline). Without an event it looks again
// after half a second anyway: a session's state changes unannounced.
bool WaitUntil(std::int64_t deadline, KxStorageEvents& events, const std::function<bool()>& condition);
// The same with a deadline that may move while it waits (asked after every look), for a wait
// that lasts while it sees progress.
bool WaitUntil(const std::function<std::int64_t()>& deadline, KxStorageEvents& events,
               const std::function<bool()>& condition);

KxVolumeSession ToVolumeSession(const KxIscsiSession& session, const std::vector<KxMount>& mounts,
                                const std::vector<KxSwap>& swaps);
KxVolumeStacked ToStacked(const StackedDevice& device, const std::vector<KxMount>& mounts,
                          const std::vector<KxSwap>& swaps);

}  // namespace detail
}  // namespace kxiscsi

// How well each volume is reached: every disk of a target's sessions is a path, carrying I/O when
// its session is logged in, its SCSI device runs and, where it is a path of a multipath map,
// device-mapper sends I/O down it. Read from sysfs and device-mapper; nothing is changed.
#pragma once

#include <string>
#include <vector>

#include <kxiscsi/KxVolume.h>
#include <kxplatform/KxStorageTree.h>

#include "KxLineSink.h"
#include "KxMultipathStatus.h"

namespace kxiscsi {
namespace detail {

// device-mapper's view of the host's multipath maps: `dmsetup status --target multipath`, and
// of `dmsetup table --target multipath` the maps that queue while no path is left. Read-only;
// without dmsetup, or where it fails, none (a path's state then comes from sysfs alone).
struct MultipathView {
    std::vector<MultipathStatus> maps;
    std::vector<std::string> queueing;
};
MultipathView ReadMultipathView(LineSink& log);

// The health of each target of `sessions`, by target.
std::vector<KxVolumeHealth> VolumeHealth(const std::vector<KxIscsiSession>& sessions, const MultipathView& view);

}  // namespace detail
}  // namespace kxiscsi

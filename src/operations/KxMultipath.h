// Multipath resolution: the names under which a device appears in the session report.
#pragma once

#include <string>
#include <vector>

namespace kxiscsi {
namespace detail {

// Appends to `devices` the names that stand for `device` in the session report, as the host's
// device tree gives them: its children (the disks at the bottom of its stack, such as the paths
// of a multipath map under a kpartx partition and an LVM volume) when it has any, else its parent
// (the whole disk of a partition, or the disk itself). False, with nothing appended,
// when the tree knows the device or its parent not. Writes its lines in a log context of its own
// under the tag "GetPhysicalDeviceForMultipathDevice", each with `logging`: the object's value
// for KxISCSIUnix::GetPhysicalDeviceForMultipathDevice, 0 (what a new object carries) for the
// target-of-a-device worker.
bool ResolveMultipathDevice(const std::string& device, std::vector<std::string>& devices, unsigned long long logging);

}  // namespace detail
}  // namespace kxiscsi

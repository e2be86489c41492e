// What device-mapper says of its multipath maps: `dmsetup status --target multipath` (or a map's
// own `dmsetup status NAME`), the kernel's view of each path, which holds with or without
// multipathd (dm-mpath.c, multipath_status, the same layout since Linux 2.6.12).
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace kxiscsi {
namespace detail {

// One path of a map: the block device it goes through and whether the kernel sends I/O down it.
struct MultipathPathStatus {
    std::string dev;      // "MAJOR:MINOR", as the status line names it
    bool active = false;  // 'A'; 'F' is a failed path
    int failures = 0;
};

struct MultipathStatus {
    std::string name;      // the map's name; empty where the line gave none (a map's own status)
    bool queueIo = false;  // the kernel holds I/O back now (no usable path, or a path group starting up)
    std::vector<MultipathPathStatus> paths;
    int activePaths() const;
};

// One map per line "NAME: START LENGTH multipath FEATURES...", or a line without "NAME: " for a
// map's own status; a line of another target (a linear table of an LVM volume) or one that does
// not read as the layout gives is passed over. A map whose table has several segments counts its
// first multipath segment. Linear in the text.
//
//   "mpatha: 0 2097152 multipath 2 0 0 0 1 1 A 0 2 0 8:16 A 0 8:32 F 1"
//   -> {name "mpatha", queueIo false, paths {8:16 active, 8:32 failed (1 failure)}}
std::vector<MultipathStatus> ParseMultipathStatus(std::string_view text);

// The maps of `dmsetup table --target multipath` whose table queues I/O while no path is left
// (the feature queue_if_no_path, which multipathd's no_path_retry queue, or a retry count not yet
// spent, sets): writes to such a map with no path wait, and are lost if it is taken away.
std::vector<std::string> MapsQueueingWithoutPath(std::string_view table);

}  // namespace detail
}  // namespace kxiscsi

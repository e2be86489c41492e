// The pure core of the iscsiadm session report parser (the exported ParseIscsiadmSessionInfoOutput
// is this core writing to the host log).
#pragma once

#include <string_view>
#include <vector>

#include "KxLineSink.h"
#include "kxiscsi/KxISCSIRecords.h"

namespace kxiscsi {
namespace detail {

// Appends one record per attached disk of `report` to `records` (what the vector holds stays in
// front). Reads both shapes iscsiadm has printed: the old `iscsiadm -m session -i` listing
// ("TargetName: ", "Network Portal: ") first, then the `-P3` tree ("Target: ", "Persistent
// Portal: "), each disk from an "Attached scsi disk NAME ... State:" line of its target's section.
// This section gives the one record {"/dev/sdb", "192.0.2.10", "iqn.2020-01.test.san:vol1"}:
//
//   Target: iqn.2020-01.test.san:vol1 (non-flash)
//       Persistent Portal: 192.0.2.10:3260,1
//           Attached scsi disk sdb    State: running
//
// Text that does not fit ends the walk or skips the rest of a section; there is no failure. Time
// is linear in the text whatever its shape, and nothing is read outside it. `lines`, when given,
// receives the walk's lines (the text at level 2, what was found at level 0) without a logging
// value; none is composed for a level it does not take.
void ParseSessionReport(std::string_view report, std::vector<iSSCSISessionInfo>& records, LineSink* lines = nullptr);

}  // namespace detail
}  // namespace kxiscsi

// The pure core of the iscsiadm session report parser (the exported ParseIscsiadmSessionInfoOutput
// is this core writing to the host log), and the report's rules that the inventory workers apply
// to what it returns.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "KxLineSink.h"
#include "kxiscsi/KxISCSIRecords.h"

namespace kxiscsi {
namespace detail {

// Appends one record per attached disk of `report` to `records` (what the vector holds stays in
// front). Reads both shapes iscsiadm has printed: the old `iscsiadm -m session -i` listing
// ("TargetName: ", "Network Portal: ") first, then the `-P3` tree ("Target: ", "Persistent
// Portal: "). A marker counts where iscsiadm prints it: at the start of a line, after blanks or
// tabs. A target's section runs to the next target line; each disk line of it
// ("Attached scsi disk NAME ... State:" on one line) takes the last portal line before it in the
// section, so a target reached through two portals gives each disk its own session's portal.
// This section gives the one record {"/dev/sdb", "192.0.2.10", "iqn.2020-01.test.san:vol1"}:
//
//   Target: iqn.2020-01.test.san:vol1 (non-flash)
//       Persistent Portal: 192.0.2.10:3260,1
//           Attached scsi disk sdb    State: running
//
// The portal is the address of the portal field as PortalAddress (KxPortal.h) reads it: without
// its port, in the form iscsiadm takes back as -p.
// A disk name is a plain kernel block-device name ([A-Za-z0-9_.-], 1 to 31 of them, not "." or
// ".."). A line that gives no name, no address, or a disk under no readable portal yields no
// record and costs nothing else; a broken section costs only itself. There is no failure. Time
// is linear in the text whatever its shape, and nothing is read outside it. `lines`, when given,
// receives the walk's lines (the text at level 2, what was found at level 0) without a logging
// value; none is composed for a level it does not take. With `only`, the records of that target
// alone (its IQN as a record holds it) are appended, and every other record is read and dropped
// (no storage for a host's thousands); `found`, when given, counts every record read.
void ParseSessionReport(std::string_view report, std::vector<iSSCSISessionInfo>& records, LineSink* lines = nullptr,
                        const std::string* only = nullptr, std::size_t* found = nullptr);

// A target name as a report's target line shows it, and so as a record holds it: up to its first
// line break, cut before its first blank. A name read from the kernel compares with a record's
// IQN in this form.
std::string_view TargetNameAsReported(std::string_view name);

}  // namespace detail
}  // namespace kxiscsi

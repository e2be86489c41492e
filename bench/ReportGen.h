// Generated reports for the benchmarks and the whole-command script: the ordinary shapes at any
// size, and the hostile ones that make a naive parser rescan the rest of the text per section.
#pragma once

#include <cstddef>
#include <string>

namespace reportgen {

// `iscsiadm -m session -P3` of open-iscsi 2.1.x (usr/session_info.c): per target a "Target: IQN
// (non-flash)" line, then one session through each of `portals` portals: its Current and
// Persistent Portal lines, the interface, timeouts, CHAP and negotiated blocks, a "Host Number:
// N\tState: running" line and `disks` disk lines. About 1.2 kB per session. Target i is
// iqn.2026-12.bench.san:vol<i>; with one portal it is reached through 10.x.y.z numbered after it,
// with more through the array's portals 10.0.0.1, 10.0.0.2, ...; the disks are sd<name>, numbered
// through the whole report.
std::string SessionReport(size_t targets, size_t disks = 1, size_t portals = 1);

// The same report with no disk in any session (targets whose LUNs are not attached yet): every
// disk search of a naive parser runs to the end of the text.
std::string SessionTargetsWithoutDisks(size_t targets);

// A first target whose disk line has no "State:" after it anywhere, followed by `targets` short
// targets with disk lines but no "State:": each of them makes a naive parser look for "State:"
// to the end of the text once more.
std::string SessionDiskWithoutState(size_t targets);

// One target line, then `lines` lines that each hold every marker of the -P3 report, none of
// them at the start of its line (text inside values: a target's name, say): each occurrence is
// judged by what stands before it on its line, and none may send a search back over the text.
std::string SessionMarkersInsideLines(size_t lines);

// `iscsiadm -m session -i` of 2.0-86x (one block per session, "TargetName: ", "Network Portal: "):
// the first marker family, read on the parser's first pass.
std::string SessionReportOld(size_t sessions);

// The MPIO tool's status report: a header, then per volume a "Volume: " line, a few lines of
// detail, a "Target name: " line and a "Device to mount: " line.
std::string MpioReport(size_t volumes);

// `volumes` volume lines and then one complete volume block: every volume before it borrows the
// last block's target, and the scan passes over all of them in one search.
std::string MpioVolumesBeforeOneTarget(size_t volumes);

// `volumes` volume lines and no target line anywhere: the scan ends at the first target search.
std::string MpioVolumesWithoutTarget(size_t volumes);

// `iscsiadm -m node -o show` of 2.1.8 for the sessions of SessionReport(targets, 1, portals):
// one full record (about 3.4 kB, 109 lines) per target and portal, in the same order.
std::string NodeRecords(size_t targets, size_t portals = 1);

// Target i of the reports, iqn.2026-12.bench.san:vol<i>.
std::string TargetName(size_t i);

// The portal address through which SessionReport reaches target i by its portal p (0-based).
std::string PortalAddress(size_t target, size_t portal, size_t portals);

// The disk name of disk number `i` (0 -> sda, 25 -> sdz, 26 -> sdaa, ...), as the kernel names them.
std::string DiskName(size_t i);

}  // namespace reportgen

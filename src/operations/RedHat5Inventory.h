// The session report retrieval that the two inventory workers (RedHat5Inventory.cpp) share: the
// presence test of iscsiadm, the -P3 report with the -i report as its fallback, the parser and
// the record count.
#pragma once

#include <vector>

#include "KxLineSink.h"
#include "kxiscsi/KxISCSIRecords.h"

namespace kxiscsi {
namespace detail {

// Runs "/sbin/iscsiadm -m session -P3" (and "/sbin/iscsiadm -m session -i" when it fails) and
// parses the report into `records`, which it empties first; logs through the caller's `log`
// (under the caller's tag), ending with "Number of sessions - [N]" (N counts attached disks).
// False, after its failure line, when the tool is absent, both runs fail or the report cannot be
// parsed.
bool RetrieveSessionReport(LineSink& log, std::vector<iSSCSISessionInfo>& records);

}  // namespace detail
}  // namespace kxiscsi

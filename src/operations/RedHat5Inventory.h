// The session report retrieval that the two inventory workers (RedHat5Inventory.cpp) share: the
// presence test of iscsiadm, the -P3 report with the -i report as its fallback, the parser and
// the record count.
#pragma once

#include <string>
#include <vector>

#include "KxLineSink.h"
#include "kxiscsi/KxISCSIRecords.h"

namespace kxiscsi {
namespace detail {

// Runs "/sbin/iscsiadm -m session -P3" (and "/sbin/iscsiadm -m session -i" when it fails) and
// parses the report into `records`, which it empties first (with `only`, the records of that
// target alone); logs through the caller's `log` (under the caller's tag), ending with "Number of
// sessions - [N]" (N counts attached disks, every target's). False, after its failure line, when
// the tool is absent or both runs fail.
bool RetrieveSessionReport(LineSink& log, std::vector<iSSCSISessionInfo>& records, const std::string* only = nullptr);

}  // namespace detail
}  // namespace kxiscsi

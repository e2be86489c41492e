// Which tool runs an operation made and how each ended, and what they left.
#pragma once

#include <vector>

struct KxRunRecord;

namespace kxcli {

struct Invocation;
struct Outcome;

// Fills outcome.stop's steps and state from the runs of the operation, when the run was stopped
// by a signal (every run) or a CHAP logon failed after one of its updates ran and before all
// three had (its steps).
void reportSteps(const Invocation& inv, const std::vector<KxRunRecord>& runs, Outcome& outcome);

}  // namespace kxcli

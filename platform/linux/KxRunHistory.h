// The record of the runs this process made, behind KxProcess::runs, runMark and failedRun.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "kxplatform/KxProcess.h"

namespace kxplatform {

// Gives `record` the next sequence number and keeps it (the last KxProcess::kRunsKept of them).
void RecordRun(KxRunRecord record);

// The label of this thread's next run (KxProcess::labelNextRun), taken: nothing when none was set.
std::optional<KxRunLabel> TakeRunLabel();

// The record's command and error text as `label` has them shown: `words` are the run's arguments
// (empty when the line could not be split), `err` what it wrote to stderr (null: nothing kept).
void LabelRecord(KxRunRecord& record, const std::optional<KxRunLabel>& label, const std::vector<std::string>& words,
                 const std::string* err);

}  // namespace kxplatform

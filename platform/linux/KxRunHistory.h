// The record of the runs this process made, behind KxProcess::runs, runMark and failedRun.
#pragma once

#include "kxplatform/KxProcess.h"

namespace kxplatform {

// Gives `record` the next sequence number and keeps it (the last KxProcess::kRunsKept of them).
void RecordRun(KxRunRecord record);

}  // namespace kxplatform

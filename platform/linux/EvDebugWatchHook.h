// Where EvDebug hands its records to the thread's EvDebugWatch (EvDebugWatch.cpp). Not installed.
#pragma once

#include "kxplatform/EvDebugWatch.h"

namespace kxplatform {

// True when the record is to be written now: no watch, or the watch let it through.
bool passWatch(EvDebugRecord& record);
// Writes a complete record to `sink`, or to the process default (stderr when there is none).
void writeRecordTo(EvDebugFileInstance* sink, const std::string& formatted);

}  // namespace kxplatform

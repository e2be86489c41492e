// The host's sleep call.
#pragma once

#include "KxPlatformExport.h"

// Sleeps `milliseconds` (negative counts as 0), through signals, for the whole duration, unless
// the host is stopping (KxProcess::beginStop): then it returns at once, also in the middle of a
// sleep. `file` and `line` name the caller in the level 0 record "Sleeping N ms for FILE:LINE".
// Returns 0.
extern "C" KXPLATFORM_API int WUSLEEP_InTeRnAl(int milliseconds, const char* file, int line);

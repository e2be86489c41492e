// The first checks of a volume function's call, and what its node.startup choice means.
#pragma once

#include <string>
#include <utility>

#include <kxiscsi/KxVolume.h>

#include "KxFrame.h"
#include "KxNodeErrors.h"
#include "KxPortal.h"

namespace kxiscsi {
namespace detail {

// The checks an attach or detach makes before anything else: both pointers, the OS gate, the
// portal, the wait's bound. False with `error` set (the frame writes its own line for the first
// two).
bool CheckVolumeCall(Frame& frame, const char* portal, const char* iqn, int waitSeconds, Portal& given, Fault& error);
// The same for a call on a portal alone (a discovery): the pointer, the OS gate, the portal.
bool CheckPortalCall(Frame& frame, const char* portal, Portal& given, Fault& error);

// The first checks of a call of 1.2: the options read (ReadOptions), then the pointers, the OS
// gate and the portal, with `withTarget` the target and the wait too (CheckVolumeCall, else
// CheckPortalCall). False with `error`; nothing has run.
bool BeginCall(Frame& frame, const char* portal, const char* iqn, bool withTarget, const KxVolumeOptions& given,
               KxVolumeOptions& options, Portal& parsed, Fault& error);

// The node.startup value an attach or detach sets for `choice` (one that ReadOptions let
// through): `byDefault` for KxStartupDefault, empty for KxStartupKeep.
std::string StartupValue(KxStartupChoice choice, const char* byDefault);

// A 1.1 function's result from the report of the flow it shares with its 1.2 function: what both
// have (ok, the error, the notes) moved over; the caller moves the rest.
template <class Result, class Report>
void MoveCommon(Result& result, Report& report) {
    result.ok = report.ok;
    result.error = std::move(report.error);
    result.notes = std::move(report.notes);
}

}  // namespace detail
}  // namespace kxiscsi

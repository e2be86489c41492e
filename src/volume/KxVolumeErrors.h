// The first checks of a volume function's call, and what its node.startup choice means.
#pragma once

#include <string>

#include <kxiscsi/KxVolume.h>

#include "KxFrame.h"
#include "KxNodeErrors.h"
#include "KxPortal.h"

namespace kxiscsi {
namespace detail {

// The checks an attach or detach makes before anything else: both pointers, the OS gate, the
// portal, the wait's bound. False with `error` set (the frame writes its own line for the first
// two).
bool CheckVolumeCall(Frame& frame, const char* portal, const char* iqn, int waitSeconds, Portal& given,
                     KxVolumeError& error);
// The same for a call on a portal alone (a discovery): the pointer, the OS gate, the portal.
bool CheckPortalCall(Frame& frame, const char* portal, Portal& given, KxVolumeError& error);

// The node.startup value an attach or detach sets for `choice` (one that ReadOptions let
// through): `byDefault` for KxStartupDefault, empty for KxStartupKeep.
std::string StartupValue(KxStartupChoice choice, const char* byDefault);

}  // namespace detail
}  // namespace kxiscsi

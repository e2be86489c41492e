// A live session's recovery_tmo, the kernel's own copy of node.session.timeo.replacement_timeout
// (iscsid hands it over at the logon): how long the session holds its I/O while it is in recovery.
// An attach given a replacement timeout sets it on the sessions that are there, so that it holds
// before their next logon; a path of a multipath map keeps what multipathd gives it.
#pragma once

#include <string>
#include <vector>

#include <kxiscsi/KxVolume.h>
#include <kxplatform/KxStorageTree.h>

#include "KxCallRecorder.h"
#include "KxLineSink.h"

namespace kxiscsi {
namespace detail {

// Sets the recovery_tmo of each of `sessions` to `seconds` where it holds another value, each a
// step of `recorder` (with check only planned). A session whose disk is a path of one of `maps`
// is left to multipathd, which writes it from its fast_io_fail_tmo, and a note says so with the
// value it has now; where the kernel does not take it (read-only before 2.6.30, refused while the
// session is FAILED or FREE) a note says what it stays at until the next logon takes the record's.
void SetRecoveryTimeouts(LineSink& log, CallRecorder& recorder, const std::vector<KxIscsiSession>& sessions,
                         const std::vector<KxVolumeStacked>& maps, int seconds, bool check,
                         std::vector<std::string>& notes);

}  // namespace detail
}  // namespace kxiscsi

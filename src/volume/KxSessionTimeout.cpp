#include "KxSessionTimeout.h"

#include <cerrno>

#include <algorithm>

#include "KxPortal.h"
#include "KxVolumeView.h"
#include "kxtk/KxErrno.h"

namespace kxiscsi {
namespace detail {

namespace {

// The map that one of the session's disks is a path of; null for none.
const KxVolumeStacked* MapOf(const KxIscsiSession& session, const std::vector<KxVolumeStacked>& maps) {
    for (const KxScsiLun& lun : session.luns) {
        if (lun.disk.empty()) continue;
        for (const KxVolumeStacked& map : maps) {
            if (std::find(map.on.begin(), map.on.end(), "/dev/" + lun.disk) != map.on.end()) return &map;
        }
    }
    return nullptr;
}

std::string Now(bool known, int seconds) {
    return known ? std::to_string(seconds) + " s" : "unknown";
}

}  // namespace

void SetRecoveryTimeouts(LineSink& log, CallRecorder& recorder, const std::vector<KxIscsiSession>& sessions,
                         const std::vector<KxVolumeStacked>& maps, int seconds, bool check,
                         std::vector<std::string>& notes) {
    for (const KxIscsiSession& session : sessions) {
        const std::string sid = std::to_string(session.sid);
        int now = 0;
        const bool known = KxStorageTree::sessionRecoveryTimeout(session.sid, now);
        if (const KxVolumeStacked* map = MapOf(session, maps)) {
            // multipathd writes it on every path it takes (and again when the path comes back).
            notes.push_back("session " + sid + " is a path of map " + (map->name.empty() ? map->device : map->name) +
                            ": its recovery_tmo is multipathd's, from fast_io_fail_tmo in multipath.conf (5 s by "
                            "default), which governs the path while multipathd runs; it is " +
                            Now(known, now) + " now");
            continue;
        }
        if (known && now == seconds) continue;
        KxAction step =
            Step(KxActionRecoveryTimeout, "set recovery_tmo " + std::to_string(seconds) + " on session " + sid,
                 session.target, PortalText(PortalOf(session)), IfaceOf(session), std::to_string(seconds));
        if (check) {
            recorder.Made(std::move(step));
            continue;
        }
        const int error = KxStorageTree::setSessionRecoveryTimeout(session.sid, seconds);
        if (error == 0) {
            log.Log(0, "Set the recovery_tmo of session [%s] to [%d] s (it was %s).", sid.c_str(), seconds,
                    Now(known, now).c_str());
            recorder.Made(std::move(step));
            continue;
        }
        std::string why;
        if (error == EACCES || error == EPERM || error == EROFS) {
            why = "this kernel keeps it read-only (kernels before 2.6.30 do)";
        } else if (error == EBUSY) {
            // Its state may have changed since it was read: the kernel's answer is what counts.
            why = "the kernel takes none while the session is in recovery (FAILED) or going (FREE)";
        } else {
            why = kxtk::errnoText(error);
        }
        log.Log(0, "The recovery_tmo of session [%s] was not set: %s.", sid.c_str(), why.c_str());
        notes.push_back("the recovery_tmo of session " + sid + " stays " + Now(known, now) + " (" + why +
                        "); its node record's replacement timeout holds from its next logon");
    }
}

}  // namespace detail
}  // namespace kxiscsi

// Rescanning a live volume: each disk's size and new LUNs, then the multipath maps.
#include <kxiscsi/KxVolume.h>

#include "KxFrame.h"
#include "KxVolumeErrors.h"

using namespace kxiscsi::detail;

KxRescanReport KxRescanVolume(const char*, const char*, const KxVolumeOptions&) {
    Frame frame("KxRescanVolume");
    KxRescanReport report;
    return Failed(frame, "Rescan", report, Failure("KxRescanVolume is not built yet"));
}

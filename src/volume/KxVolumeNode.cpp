// The node work of the 1.2 functions: discovery, logon, logoff, deletion and the iface records.
#include <kxiscsi/KxVolume.h>

#include "KxFrame.h"
#include "KxVolumeErrors.h"

using namespace kxiscsi::detail;

namespace {

template <class Report>
Report NotBuilt(const char* tag) {
    Frame frame(tag);
    Report report;
    return Failed(frame, tag, report, Failure(std::string(tag) + " is not built yet"));
}

}  // namespace

KxDiscoverReport KxDiscoverTargets(const char*, const KxVolumeOptions&) {
    return NotBuilt<KxDiscoverReport>("KxDiscoverTargets");
}
KxChangeReport KxLogOnTarget(const char*, const char*, const KxVolumeOptions&) {
    return NotBuilt<KxChangeReport>("KxLogOnTarget");
}
KxChangeReport KxLogOffTarget(const char*, const char*, const KxVolumeOptions&) {
    return NotBuilt<KxChangeReport>("KxLogOffTarget");
}
KxChangeReport KxDeleteNodeRecords(const char*, const char*, const KxVolumeOptions&) {
    return NotBuilt<KxChangeReport>("KxDeleteNodeRecords");
}
KxIfaceList KxListIfaces() {
    return NotBuilt<KxIfaceList>("KxListIfaces");
}

// The factory, the logging value, the configuration readers, and the one default body that logs.
#include <cstring>
#include <string>

#include <kxiscsi/KxISCSI.h>
#include <kxplatform/EvDebug.h>
#include <kxplatform/KXPlatformInfo.h>

#include "KxOsGate.h"

extern "C" KxISCSI* GetInstance() {
    const char* const tag = "KxISCSI::GetInstance";
    EvEvent log;
    if (kxiscsi::detail::SupportedOs()) {
        log.Debug(tag, "Creating a Linux - RedHat Instance...");
        return new KxISCSILinuxRedhat();
    }
    log.Debug(tag, "Currently not supported for this OS.");
    return nullptr;
}

// Kept out of line (and out of the export list) so that the public header needs none of the host's
// log declarations, and so that KxISCSI's virtual table has one home, this file, instead of a weak
// copy in every object that constructs a derived class.
int KxISCSI::AddiSCSITargetPortal(const char* portal) {
    (void)portal;
    EvEvent log;
    log.DebugLvl("KxISCSI::AddiSCSITargetPortal", -1,
                 "AddiSCSITargetPortal not supported for the platform. Please use RefreshiSCSITargetPortal directly");
    return 0;
}

void KxISCSICommonUtils::SetLogging(unsigned long long& logging) {
    m_ullLogging = logging;
}

bool KxISCSICommonUtils::GetRegStr(const char* subSection, const char* key, char* buffer, int size) {
    // No caller of ours passes a size below one; for one that does there is no byte to clear, and
    // handing the store a negative size would only invite it to misread it.
    if (size <= 0) {
        return false;
    }
    KXPlatformInfo store;
    const std::string section = store.getSectionName("HostModule", subSection);
    // Cleared before the store is asked, so an absent value always reads as empty text.
    std::memset(buffer, 0, static_cast<size_t>(size));
    return store.getString(section.c_str(), key, buffer, size) != 0;
}

bool KxISCSICommonUtils::GetRegInt(const char* subSection, const char* key, int* value) {
    KXPlatformInfo store;
    std::string section = "~HostModule";
    if (subSection != nullptr) {
        section += '/';
        section += subSection;
    }
    return store.getRegInt(section.c_str(), key, value);
}

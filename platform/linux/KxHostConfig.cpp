// The host's boot files, read from the host's own root (the pure reading is the platform core's,
// KxHostFiles.cpp, which the tests run against roots of their own).
#include "kxplatform/KxHostConfig.h"

#include "KxPlatformCore.h"

int KxHostConfig::fstab(std::vector<KxFstabEntry>& entries) {
    return kxplatform::fstabAt("/", entries);
}

int KxHostConfig::initiatorNames(std::vector<std::string>& names) {
    return kxplatform::initiatorNamesAt("/", names);
}

bool KxHostConfig::systemdRuns() {
    return kxplatform::systemdRunsAt("/");
}

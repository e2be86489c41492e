#include "KxVolumeErrors.h"

#include "KxVolumeOptions.h"

#include <string>

namespace kxiscsi {
namespace detail {

namespace {

// The OS gate and the portal, once the pointers are known to be there.
bool CheckOsAndPortal(Frame& frame, const char* portal, Portal& given, Fault& error) {
    if (!frame.OsSupported()) {
        error = Failure("Currently not supported for this OS.", {"os-unsupported"});
    } else if (!ParsePortal(portal, given) || !IsHostAddress(given.address)) {
        error = Failure(std::string("portal [") + portal + "] is not ADDRESS, ADDRESS:PORT or [IPV6]:PORT");
    } else {
        return true;
    }
    return false;
}

}  // namespace

bool CheckPortalCall(Frame& frame, const char* portal, Portal& given, Fault& error) {
    if (!frame.ArgumentsPresent({portal})) {
        error = Failure("Invalid parameters: a portal is needed.");
        return false;
    }
    return CheckOsAndPortal(frame, portal, given, error);
}

bool CheckVolumeCall(Frame& frame, const char* portal, const char* iqn, int waitSeconds, Portal& given, Fault& error) {
    constexpr int kMostWaitSeconds = 3600;
    if (!frame.ArgumentsPresent({portal, iqn})) {
        error = Failure("Invalid parameters: a portal and a target name are needed.");
    } else if (!CheckOsAndPortal(frame, portal, given, error)) {
        return false;
    } else if (waitSeconds < 0 || waitSeconds > kMostWaitSeconds) {
        error = Failure("Invalid parameters: the wait must be 0 to " + std::to_string(kMostWaitSeconds) + " s.");
    } else {
        return true;
    }
    return false;
}

bool BeginCall(Frame& frame, const char* portal, const char* iqn, bool withTarget, const KxVolumeOptions& given,
               KxVolumeOptions& options, Portal& parsed, Fault& error) {
    if (!ReadOptions(given, options, error)) return false;
    return withTarget ? CheckVolumeCall(frame, portal, iqn, options.waitSeconds, parsed, error)
                      : CheckPortalCall(frame, portal, parsed, error);
}

std::string StartupValue(KxStartupChoice choice, const char* byDefault) {
    switch (choice) {
    case KxStartupAutomatic:
        return "automatic";
    case KxStartupManual:
        return "manual";
    case KxStartupKeep:
        // Empty stands for no value to set, so callers must tell it apart from a real setting.
        return {};
    case KxStartupDefault:
        break;
    }
    // Also reached by a value outside the enumerators; byDefault must not be null here.
    return byDefault;
}

}  // namespace detail
}  // namespace kxiscsi

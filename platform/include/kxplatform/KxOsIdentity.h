// The operating-system identity of the running host.
#pragma once

#include "KxPlatformExport.h"

enum KxOsType : int {
    KX_OS_UNKNOWN = 0,
    KX_OS_REDHAT = 1,       // Red Hat Enterprise Linux and its rebuilds
    KX_OS_OTHER_LINUX = 2,  // any other Linux distribution
};

// Set by detectOSType: the type above and the major release (0 when unknown).
extern "C" KXPLATFORM_API int g_iOsType;
extern "C" KXPLATFORM_API int g_iOsVersion;

// Reads /etc/os-release (else /usr/lib/os-release, else /etc/redhat-release) afresh and sets
// g_iOsType and g_iOsVersion. Returns g_iOsType.
extern "C" KXPLATFORM_API int detectOSType();

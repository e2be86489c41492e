// The operating-system identity of the running host.
#pragma once

#include <string_view>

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

namespace kxplatform {

struct OsIdentity {
    int type = KX_OS_UNKNOWN;
    int version = 0;
};

// The identity that an /etc/os-release text describes: ID "rhel", or "rhel" among ID_LIKE
// (CentOS, Rocky Linux, AlmaLinux), or ID "ol" (Oracle Linux, a rebuild whose ID_LIKE says only
// "fedora"), is KX_OS_REDHAT; any other text with an ID is KX_OS_OTHER_LINUX (Fedora included);
// a text without one is KX_OS_UNKNOWN. The version is the major number of VERSION_ID ("9.3" ->
// 9), 0 when there is none.
KXPLATFORM_API OsIdentity parseOsRelease(std::string_view text);
// The identity of an /etc/redhat-release text ("Red Hat Enterprise Linux Server release 5.11
// (Tikanga)", "CentOS release 6.10 (Final)", "CentOS Linux release 7.9.2009 (Core)"): the Red Hat
// family and its rebuilds are KX_OS_REDHAT, any other "NAME release N" (Fedora) is
// KX_OS_OTHER_LINUX, anything else KX_OS_UNKNOWN.
KXPLATFORM_API OsIdentity parseRedhatRelease(std::string_view text);
// detectOSType's logic against another root directory ("/" for the host). An os-release file
// that names no system does not hide /etc/redhat-release.
KXPLATFORM_API OsIdentity detectOsIdentityAt(const char* root);

}  // namespace kxplatform

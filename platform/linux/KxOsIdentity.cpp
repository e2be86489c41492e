// The operating-system identity of this host; the reading of the release files is the core's.
#include "kxplatform/KxOsIdentity.h"

#include "KxPlatformCore.h"

int g_iOsType = KX_OS_UNKNOWN;
int g_iOsVersion = 0;

int detectOSType() {
    const kxplatform::OsIdentity identity = kxplatform::detectOsIdentityAt("/");
    g_iOsType = identity.type;
    g_iOsVersion = identity.version;
    return g_iOsType;
}

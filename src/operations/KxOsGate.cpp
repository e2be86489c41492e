#include "KxOsGate.h"

#include <kxplatform/KxOsIdentity.h>

namespace kxiscsi {
namespace detail {

namespace {
constexpr int kFirstSupportedRelease = 5;
}  // namespace

bool SupportedOs() {
    detectOSType();
    return g_iOsType == KX_OS_REDHAT && g_iOsVersion >= kFirstSupportedRelease;
}

}  // namespace detail
}  // namespace kxiscsi

// The operating-system gate of the operations (and the factory's test).
#pragma once

namespace kxiscsi {
namespace detail {

// Asks the host for its identity afresh (detectOSType, on every call: nothing is cached) and
// accepts Red Hat family Linux (KX_OS_REDHAT) of major release 5 or later.
bool SupportedOs();

}  // namespace detail
}  // namespace kxiscsi

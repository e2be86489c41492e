// Portals as values, with their readings: the toolkit's (kxtk/KxPortal.h), which kxiscsi shares,
// under the names the plug-in's layers call them by.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "kxtk/KxPortal.h"

namespace kxiscsi {
namespace detail {

using Portal = kxtk::Portal;

inline bool ParsePortal(std::string_view text, Portal& portal) {
    return kxtk::parsePortal(text, portal);
}
inline bool IsHostAddress(std::string_view address) {
    return kxtk::isHostAddress(address);
}
inline std::string PortalText(std::string_view address, int port) {
    return kxtk::portalText(address, port);
}
inline std::string PortalText(const Portal& portal) {
    return kxtk::portalText(portal);
}
inline bool SameAddress(std::string_view a, std::string_view b) {
    return kxtk::sameAddress(a, b);
}
inline bool ThroughPortal(const Portal& given, std::string_view address, int port) {
    return kxtk::throughPortal(given, address, port);
}
inline bool ThroughPortal(const Portal& given, const Portal& at) {
    return kxtk::throughPortal(given, at);
}
inline std::optional<std::string> PortalAddress(std::string_view field) {
    return kxtk::portalAddress(field);
}
inline bool IscsiadmTakesPortal(std::string_view portal) {
    return kxtk::iscsiadmTakesPortal(portal);
}

}  // namespace detail
}  // namespace kxiscsi

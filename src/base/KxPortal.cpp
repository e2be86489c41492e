#include "KxPortal.h"

#include <arpa/inet.h>

#include <cstring>

#include "kxtk/KxNumbers.h"

namespace kxiscsi {
namespace detail {

namespace {

constexpr size_t npos = std::string_view::npos;

// A port is 1 to 65535 in at most five digits ("03260" is one, "003260" none).
bool ParsePort(std::string_view text, int& port) {
    return kxtk::readDecimal(text, port, {kxtk::Extent::Whole, false, 5}, 1, 65535) == kxtk::NumberFault::None;
}

// The 16 bytes of an IPv4 (mapped) or IPv6 address; false for anything else.
bool AddressBytes(std::string_view text, unsigned char (&bytes)[16]) {
    if (text.size() >= INET6_ADDRSTRLEN) return false;
    char buffer[INET6_ADDRSTRLEN];
    std::memcpy(buffer, text.data(), text.size());
    buffer[text.size()] = '\0';
    in_addr v4{};
    if (inet_pton(AF_INET, buffer, &v4) == 1) {
        std::memset(bytes, 0, 10);
        bytes[10] = bytes[11] = 0xff;
        std::memcpy(bytes + 12, &v4, 4);
        return true;
    }
    in6_addr v6{};
    if (inet_pton(AF_INET6, buffer, &v6) == 1) {
        std::memcpy(bytes, &v6, 16);
        return true;
    }
    return false;
}

char Lower(char c) {
    return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
}

}  // namespace

bool operator==(const Portal& a, const Portal& b) {
    return a.address == b.address && a.port == b.port;
}

bool operator!=(const Portal& a, const Portal& b) {
    return !(a == b);
}

bool ParsePortal(std::string_view text, Portal& portal) {
    portal = Portal();
    const size_t comma = text.find(',');
    if (comma != npos) text = text.substr(0, comma);
    if (text.empty()) return false;
    if (text[0] == '[') {
        const size_t close = text.find(']');
        if (close == std::string_view::npos || close == 1) return false;
        portal.address = std::string(text.substr(1, close - 1));
        const std::string_view rest = text.substr(close + 1);
        if (rest.empty()) return true;
        return rest[0] == ':' && ParsePort(rest.substr(1), portal.port);
    }
    const size_t first = text.find(':');
    if (first == std::string_view::npos) {
        portal.address = std::string(text);
        return true;
    }
    if (text.find(':', first + 1) != std::string_view::npos) {
        // More than one colon and no brackets: a bare IPv6 address, which carries no port.
        portal.address = std::string(text);
        return true;
    }
    portal.address = std::string(text.substr(0, first));
    return !portal.address.empty() && ParsePort(text.substr(first + 1), portal.port);
}

bool IsHostAddress(std::string_view address) {
    return !address.empty() &&
           address.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789.-_:%") ==
               std::string_view::npos;
}

std::string PortalText(std::string_view address, int port) {
    std::string text =
        address.find(':') != std::string_view::npos ? "[" + std::string(address) + "]" : std::string(address);
    if (port > 0) text += ":" + std::to_string(port);
    return text;
}

std::string PortalText(const Portal& portal) {
    return PortalText(portal.address, portal.port);
}

bool SameAddress(std::string_view a, std::string_view b) {
    unsigned char x[16], y[16];
    if (AddressBytes(a, x) && AddressBytes(b, y)) return std::memcmp(x, y, 16) == 0;
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i) {
        if (Lower(a[i]) != Lower(b[i])) return false;
    }
    return true;
}

bool ThroughPortal(const Portal& given, std::string_view address, int port) {
    return SameAddress(given.address, address) && (given.port == 0 || given.port == port);
}

bool ThroughPortal(const Portal& given, const Portal& at) {
    return ThroughPortal(given, at.address, at.port);
}

std::optional<std::string> PortalAddress(std::string_view field) {
    field = field.substr(0, field.find(','));
    std::string_view address;
    if (!field.empty() && field[0] == '[') {
        const size_t close = field.find(']');
        if (close == npos || close < 2 || close + 1 >= field.size() || field[close + 1] != ':') {
            return std::nullopt;
        }
        address = field.substr(0, close + 1);
    } else {
        // The port follows the last colon: an IPv6 address printed bare keeps its own.
        const size_t colon = field.rfind(':');
        if (colon == npos || colon == 0) {
            return std::nullopt;
        }
        address = field.substr(0, colon);
        if (address.find('.') == npos && address.find(':') != npos) {
            return "[" + std::string(address) + "]";
        }
    }
    return std::string(address);
}

bool IscsiadmTakesPortal(std::string_view portal) {
    if (portal.empty() || portal.find(',') != npos) {
        return false;
    }
    if (portal.find('.') != npos) {
        // Split at its first colon, and taken whole only without one (or a bracket).
        return portal.find_first_of(":[]") == npos;
    }
    if (portal[0] == '[') {
        // The address ends at the first "]", which must end the text.
        return portal.size() > 2 && portal.find(']') == portal.size() - 1;
    }
    // A bare name with one colon is read as NAME:PORT; with more, as an IPv6 address.
    const size_t colon = portal.find(':');
    return portal.find(']') == npos && (colon == npos || portal.find(':', colon + 1) != npos);
}

}  // namespace detail
}  // namespace kxiscsi

// Portals as an administrator gives them and as the kernel and iscsiadm print them. A portal is
// read once, where it comes in, and carried as a Portal; text is made of it only for a command
// line or a printed result. The plug-in reads every portal by these rules, and kxiscsi checks a
// portal it is given by the same ones before anything runs.
#pragma once

#include <arpa/inet.h>

#include <cstddef>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>

#include "kxtk/KxNumbers.h"

namespace kxtk {

struct Portal {
    std::string address;  // without brackets: "192.0.2.10", "2001:db8::10", "san.example"
    int port = 0;         // 0 when none was given
};

namespace detail {

// A port is 1 to 65535 in at most five digits ("03260" is one, "003260" none).
inline bool parsePort(std::string_view text, int& port) {
    return kxtk::readDecimal(text, port, {kxtk::Extent::Whole, false, 5}, 1, 65535) == kxtk::NumberFault::None;
}

// The 16 bytes of an IPv4 (mapped) or IPv6 address; false for anything else.
inline bool addressBytes(std::string_view text, unsigned char (&bytes)[16]) {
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

inline char lower(char c) {
    return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
}

}  // namespace detail

// The same address text and the same port: the same record. Whether two portals reach the same
// host is sameAddress's question.
inline bool operator==(const Portal& a, const Portal& b) {
    return a.address == b.address && a.port == b.port;
}

inline bool operator!=(const Portal& a, const Portal& b) {
    return !(a == b);
}

// Reads "ADDRESS", "ADDRESS:PORT", "[IPV6]", "[IPV6]:PORT" and a bare IPv6 address, with or
// without a ",TPGT" after it (as iscsiadm -m node prints a portal). False for text that holds
// none of these (empty, an unclosed bracket, a port that is no number from 1 to 65535).
inline bool parsePortal(std::string_view text, Portal& portal) {
    portal = Portal();
    const std::size_t comma = text.find(',');
    if (comma != std::string_view::npos) text = text.substr(0, comma);
    if (text.empty()) return false;
    if (text[0] == '[') {
        const std::size_t close = text.find(']');
        if (close == std::string_view::npos || close == 1) return false;
        portal.address = std::string(text.substr(1, close - 1));
        const std::string_view rest = text.substr(close + 1);
        if (rest.empty()) return true;
        return rest[0] == ':' && detail::parsePort(rest.substr(1), portal.port);
    }
    const std::size_t first = text.find(':');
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
    return !portal.address.empty() && detail::parsePort(text.substr(first + 1), portal.port);
}

// Whether `address` can name a host at all: a host name or an IP address (an IPv6 one with its
// zone, "fe80::1%eth0") is made of [A-Za-z0-9._:%-] alone. "not a portal" is none, though
// parsePortal takes any text without a colon for a host name.
inline bool isHostAddress(std::string_view address) {
    return !address.empty() &&
           address.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789.-_:%") ==
               std::string_view::npos;
}

// Why `text` cannot be a portal that names a host, as an administrator gives one (to discover,
// log on, attach, ...): nothing when it can. Beyond parsePortal's shape (no ",TPGT", which is a
// node record's) the address must be one: an IPv6 address where it holds a colon (with its zone,
// "fe80::1%eth0"), an IPv4 address where it is digits and dots alone, else a host name of
// [A-Za-z0-9._-], at most 253 characters (DNS's longest), that begins with neither "-" nor ".".
// The reason is a sentence's predicate:
//
//   portalProblem("192.0.2.10:3260:1")
//     == "is not ADDRESS, ADDRESS:PORT or [IPV6]:PORT (PORT 1 to 65535): 192.0.2.10:3260:1 holds
//         colons but is no IPv6 address (one with a port is written [IPV6]:PORT)"
inline std::optional<std::string> portalProblem(std::string_view text) {
    std::string why = "is not ADDRESS, ADDRESS:PORT or [IPV6]:PORT (PORT 1 to 65535)";
    Portal portal;
    if (text.empty()) return why + ": it is empty";
    if (text.find(',') != std::string_view::npos) return why + ": a portal group tag (,TPGT) is a node record's";
    if (!parsePortal(text, portal)) return why;
    const std::string& address = portal.address;
    if (address.size() > 253) return why + ": its address is longer than a host name can be (253 characters)";
    if (address.find(':') != std::string::npos) {
        // An IPv6 address, with or without its zone.
        const std::size_t percent = address.find('%');
        const std::string_view bare = std::string_view(address).substr(0, percent);
        const std::string_view zone =
            percent == std::string::npos ? std::string_view() : std::string_view(address).substr(percent + 1);
        unsigned char bytes[16];
        const bool zoneOk =
            percent == std::string::npos ||
            (!zone.empty() && zone.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz"
                                                     "0123456789._-") == std::string_view::npos);
        if (bare.find('.') == std::string_view::npos && zoneOk && detail::addressBytes(bare, bytes)) {
            return std::nullopt;
        }
        // An IPv4-mapped address ("::ffff:192.0.2.30") is refused too: no -p form names it.
        return why + ": " + address + " holds colons but is no IPv6 address (one with a port is written [IPV6]:PORT)";
    }
    if (address.find_first_not_of("0123456789.") == std::string::npos) {
        unsigned char bytes[16];
        if (detail::addressBytes(address, bytes)) return std::nullopt;
        return why + ": " + address + " is no IPv4 address";
    }
    if (address.front() == '-') return why + ": it begins with \"-\", as an option does";
    if (address.front() == '.' ||
        address.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789._-") !=
            std::string::npos) {
        return why + ": an address is a host name of letters, digits and .-_, or an IP address";
    }
    return std::nullopt;
}

// The portal as iscsiadm's -p takes it: "192.0.2.10:3260", "[2001:db8::10]:3260"; without a
// port when `port` is 0.
inline std::string portalText(std::string_view address, int port) {
    std::string text =
        address.find(':') != std::string_view::npos ? "[" + std::string(address) + "]" : std::string(address);
    if (port > 0) text += ":" + std::to_string(port);
    return text;
}

inline std::string portalText(const Portal& portal) {
    return portalText(portal.address, portal.port);
}

// Whether two addresses name the same host: equal as IPv4 or IPv6 addresses (in any of their
// spellings, "::1" and "0:0:0:0:0:0:0:1"), else equal as text, letter case aside.
inline bool sameAddress(std::string_view a, std::string_view b) {
    unsigned char x[16], y[16];
    if (detail::addressBytes(a, x) && detail::addressBytes(b, y)) return std::memcmp(x, y, 16) == 0;
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        if (detail::lower(a[i]) != detail::lower(b[i])) return false;
    }
    return true;
}

// Whether a session or record at `address`:`port` is one through `given` (whose port, when it
// has none, matches any).
inline bool throughPortal(const Portal& given, std::string_view address, int port) {
    return sameAddress(given.address, address) && (given.port == 0 || given.port == port);
}

inline bool throughPortal(const Portal& given, const Portal& at) {
    return throughPortal(given, at.address, at.port);
}

// The session report's reading of a portal field ("ADDRESS:PORT,TPGT", "[ADDRESS]:PORT,TPGT",
// "ADDRESS:PORT"): the address without its port, the port being after the last colon, in the form
// iscsiadm takes back as -p: an IPv6 address in brackets however the report printed it ("[::1]";
// a bare "2001:db8::1:3260" gives "[2001:db8::1]"). An address no -p form names (an IPv4-mapped
// "::ffff:192.0.2.30") is kept as printed; iscsiadmTakesPortal tells. Nothing when the field
// holds no address and port.
inline std::optional<std::string> portalAddress(std::string_view field) {
    field = field.substr(0, field.find(','));
    std::string_view address;
    if (!field.empty() && field[0] == '[') {
        const std::size_t close = field.find(']');
        if (close == std::string_view::npos || close < 2 || close + 1 >= field.size() || field[close + 1] != ':') {
            return std::nullopt;
        }
        address = field.substr(0, close + 1);
    } else {
        // The port follows the last colon: an IPv6 address printed bare keeps its own.
        const std::size_t colon = field.rfind(':');
        if (colon == std::string_view::npos || colon == 0) {
            return std::nullopt;
        }
        address = field.substr(0, colon);
        if (address.find('.') == std::string_view::npos && address.find(':') != std::string_view::npos) {
            return "[" + std::string(address) + "]";
        }
    }
    return std::string(address);
}

// Whether iscsiadm, given `portal` as -p, reads it back as this address and nothing else (its
// str_to_ipport: a text holding "." is split at its first colon; otherwise "[ADDRESS]", or a bare
// address, the colons of an IPv6 one included). False for an empty text and for any address
// that holds both "." and ":", such as an IPv4-mapped IPv6 one, which no -p form can name.
inline bool iscsiadmTakesPortal(std::string_view portal) {
    if (portal.empty() || portal.find(',') != std::string_view::npos) {
        return false;
    }
    if (portal.find('.') != std::string_view::npos) {
        // Split at its first colon, and taken whole only without one (or a bracket).
        return portal.find_first_of(":[]") == std::string_view::npos;
    }
    if (portal[0] == '[') {
        // The address ends at the first "]", which must end the text.
        return portal.size() > 2 && portal.find(']') == portal.size() - 1;
    }
    // A bare name with one colon is read as NAME:PORT; with more, as an IPv6 address.
    const std::size_t colon = portal.find(':');
    return portal.find(']') == std::string_view::npos &&
           (colon == std::string_view::npos || portal.find(':', colon + 1) != std::string_view::npos);
}

}  // namespace kxtk

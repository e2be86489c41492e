// Portals as an administrator gives them and as the kernel and iscsiadm print them. A portal is
// read once, where it comes in, and carried as a Portal; text is made of it only for a command
// line or a printed result.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace kxiscsi {
namespace detail {

struct Portal {
    std::string address;  // without brackets: "192.0.2.10", "2001:db8::10", "san.example"
    int port = 0;         // 0 when none was given
};

// The same address text and the same port: the same record. Whether two portals reach the same
// host is SameAddress's question.
bool operator==(const Portal& a, const Portal& b);
bool operator!=(const Portal& a, const Portal& b);

// Reads "ADDRESS", "ADDRESS:PORT", "[IPV6]", "[IPV6]:PORT" and a bare IPv6 address, with or
// without a ",TPGT" after it (as iscsiadm -m node prints a portal). False for text that holds
// none of these (empty, an unclosed bracket, a port that is no number from 1 to 65535).
bool ParsePortal(std::string_view text, Portal& portal);

// Whether `address` can name a host at all: a host name or an IP address (an IPv6 one with its
// zone, "fe80::1%eth0") is made of [A-Za-z0-9._:%-] alone. "not a portal" is none, though
// ParsePortal takes any text without a colon for a host name.
bool IsHostAddress(std::string_view address);

// The portal as iscsiadm's -p takes it: "192.0.2.10:3260", "[2001:db8::10]:3260"; without a
// port when `port` is 0.
std::string PortalText(std::string_view address, int port);
std::string PortalText(const Portal& portal);

// Whether two addresses name the same host: equal as IPv4 or IPv6 addresses (in any of their
// spellings, "::1" and "0:0:0:0:0:0:0:1"), else equal as text, letter case aside.
bool SameAddress(std::string_view a, std::string_view b);

// Whether a session or record at `address`:`port` is one through `given` (whose port, when it
// has none, matches any).
bool ThroughPortal(const Portal& given, std::string_view address, int port);
bool ThroughPortal(const Portal& given, const Portal& at);

// The session report's reading of a portal field ("ADDRESS:PORT,TPGT", "[ADDRESS]:PORT,TPGT",
// "ADDRESS:PORT"): the address without its port, the port being after the last colon, in the form
// iscsiadm takes back as -p: an IPv6 address in brackets however the report printed it ("[::1]";
// a bare "2001:db8::1:3260" gives "[2001:db8::1]"). An address no -p form names (an IPv4-mapped
// "::ffff:192.0.2.30") is kept as printed; IscsiadmTakesPortal tells. Nothing when the field
// holds no address and port.
std::optional<std::string> PortalAddress(std::string_view field);

// Whether iscsiadm, given `portal` as -p, reads it back as this address and nothing else (its
// str_to_ipport: a text holding "." is split at its first colon; otherwise "[ADDRESS]", or a bare
// address, the colons of an IPv6 one included). False for an empty text and for any address
// that holds both "." and ":", such as an IPv4-mapped IPv6 one, which no -p form can name.
bool IscsiadmTakesPortal(std::string_view portal);

}  // namespace detail
}  // namespace kxiscsi

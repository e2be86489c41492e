// Portals as an administrator gives them and as the kernel and iscsiadm print them.
#pragma once

#include <string>
#include <string_view>

namespace kxiscsi {
namespace detail {

struct Portal {
    std::string address;  // without brackets: "192.0.2.10", "2001:db8::10", "san.example"
    int port = 0;         // 0 when none was given
};

// Reads "ADDRESS", "ADDRESS:PORT", "[IPV6]", "[IPV6]:PORT" and a bare IPv6 address, with or
// without a ",TPGT" after it (as iscsiadm -m node prints a portal). False for text that holds
// none of these (empty, an unclosed bracket, a port that is no number from 1 to 65535).
bool ParsePortal(std::string_view text, Portal& portal);

// The portal as iscsiadm's -p takes it: "192.0.2.10:3260", "[2001:db8::10]:3260"; without a
// port when `port` is 0.
std::string PortalText(std::string_view address, int port);

// Whether two addresses name the same host: equal as IPv4 or IPv6 addresses (in any of their
// spellings, "::1" and "0:0:0:0:0:0:0:1"), else equal as text, letter case aside.
bool SameAddress(std::string_view a, std::string_view b);

// Whether a session or record at `address`:`port` is one through `given` (whose port, when it
// has none, matches any).
bool ThroughPortal(const Portal& given, std::string_view address, int port);

}  // namespace detail
}  // namespace kxiscsi

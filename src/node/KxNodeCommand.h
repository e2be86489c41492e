// The iscsiadm node command line that the logon, the logoff, the node-record deletion and the CHAP
// updates all start with.
#pragma once

#include <string>
#include <string_view>

namespace kxiscsi {
namespace detail {

// "/sbin/iscsiadm -m node [OPTION] -T IQN -p PORTAL [-I IFACE]", the target before the portal
// although callers name the portal first; the iface record only when `iface` is not empty.
// `portal`, `iqn` and `iface` are caller values, quoted (KxQuote.h); `option` is the plug-in's
// own text and stands as it is.
//
//   NodeCommand("192.0.2.10", "iqn.x") + " -l"  == "/sbin/iscsiadm -m node -T iqn.x -p 192.0.2.10 -l"
//   NodeCommand("192.0.2.10", "iqn.x", "-o delete")
//                                               == "/sbin/iscsiadm -m node -o delete -T iqn.x -p 192.0.2.10"
//   NodeCommand("192.0.2.10", "iqn.x", {}, "eth1") + " -u"
//                                               == "/sbin/iscsiadm -m node -T iqn.x -p 192.0.2.10 -I eth1 -u"
std::string NodeCommand(std::string_view portal, std::string_view iqn, std::string_view option = {},
                        std::string_view iface = {});

}  // namespace detail
}  // namespace kxiscsi

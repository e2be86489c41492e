// The iscsiadm node command line that the logon, the logoff, the node-record deletion and the CHAP
// updates all start with.
#pragma once

#include <string>
#include <string_view>

namespace kxiscsi {
namespace detail {

// "/sbin/iscsiadm -m node [OPTION] -T IQN -p PORTAL", the target before the portal although
// callers name the portal first. `portal` and `iqn` are caller values, quoted (KxQuote.h);
// `option` is the plug-in's own text and stands as it is.
//
//   NodeCommand("192.0.2.10", "iqn.x") + " -l"  == "/sbin/iscsiadm -m node -T iqn.x -p 192.0.2.10 -l"
//   NodeCommand("192.0.2.10", "iqn.x", "-o delete")
//                                               == "/sbin/iscsiadm -m node -o delete -T iqn.x -p 192.0.2.10"
std::string NodeCommand(std::string_view portal, std::string_view iqn, std::string_view option = {});

}  // namespace detail
}  // namespace kxiscsi

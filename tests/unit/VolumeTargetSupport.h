// What the tests of the 1.2 volume functions share: the one target they work on, the iscsiadm
// command lines of its node records, and the way actions and notes name a record.
#pragma once

#include <string>

namespace volumetest {

inline const std::string kIqn = "iqn.2026-12.test:vol1";
// The listing of the target's node records.
inline const std::string kRecords = "/sbin/iscsiadm -m node -T " + kIqn + " -o show";

// The node command of the target's record at `portal`, through `iface` where one is named (a
// logoff of every iface's session names none).
inline std::string Node(const std::string& portal, const std::string& iface = "default") {
    return "/sbin/iscsiadm -m node -T " + kIqn + " -p " + portal + (iface.empty() ? "" : " -I " + iface);
}
// node.startup with node.conn[0].startup, which the boot's login matches too: one update of both.
inline std::string Startup(const std::string& portal, const std::string& value, const std::string& iface = "default") {
    return Node(portal, iface) + " --op=update --name=node.startup --value=" + value +
           " --name='node.conn[0].startup' --value=" + value;
}
// The target's record at `portal` through `iface`, as an action or a note names it.
inline std::string On(const std::string& portal, const std::string& iface = "default") {
    return kIqn + " at " + portal + " (iface " + iface + ")";
}

}  // namespace volumetest

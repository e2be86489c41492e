// The iscsiadm node command line that the logon, the logoff, the node-record deletion and the CHAP
// updates all start with.
#pragma once

#include <string>
#include <string_view>
#include <vector>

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

// One update of a node record: the command line, and the line a log shows (a password's without
// its value).
struct NodeUpdate {
    std::string command;
    std::string shown;
};

// One setting of a record: its key after the update's prefix, its value, and whether the value
// is a secret (the line a log shows leaves it out).
struct NodeSetting {
    const char* key;
    const char* value;
    bool secret;
};

// How an update names a setting: "--name=KEY --value=VALUE" (node records), "-n KEY -v VALUE"
// (discovery records).
enum class SettingForm { Long, Short };

// One update of several settings of one record at once: `base` (the command line up to its
// update option) and each setting as prefix + key with its value. iscsiadm checks every setting
// before it writes, and writes the record once. Keys and values are quoted (a key holding [0]
// included, which a shell would glob).
NodeUpdate SettingsUpdate(const std::string& base, std::string_view prefix, const std::vector<NodeSetting>& settings,
                          SettingForm form);

// The updates that give the node record of `base` (a NodeCommand without option) CHAP, in the
// order iscsiadm needs them: "BASE --op=update --name=node.session.auth.authmethod --value=CHAP",
// then username and password, and with `userIn` and `passwordIn` the target's own account for
// mutual CHAP, username_in and password_in. The values are caller values, quoted.
std::vector<NodeUpdate> ChapUpdates(const std::string& base, const char* user, const char* password,
                                    const char* userIn = nullptr, const char* passwordIn = nullptr);

}  // namespace detail
}  // namespace kxiscsi

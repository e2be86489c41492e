// The tools the plug-in runs, by absolute path. Every command line it builds starts with one of
// these, and the presence test (KxToolRun.h) asks about exactly these paths.
#pragma once

namespace kxiscsi {
namespace detail {

constexpr const char* kIscsiadm = "/sbin/iscsiadm";       // open-iscsi's administration tool
constexpr const char* kEhcmcli = "/usr/sbin/ehcmcli";     // the MPIO host tool
constexpr const char* kDmsetup = "/sbin/dmsetup";         // device-mapper's tool (removes a map)
constexpr const char* kMultipath = "/sbin/multipath";     // multipath-tools (asks about and flushes a map)
constexpr const char* kMultipathd = "/sbin/multipathd";   // multipath-tools' daemon, as its client (lists paths)
constexpr const char* kSystemctl = "/usr/bin/systemctl";  // systemd's units: enabled, active (release 7 on)
constexpr const char* kChkconfig = "/sbin/chkconfig";     // the init scripts' runlevels (release 5 and 6)
constexpr const char* kRunlevel = "/sbin/runlevel";       // the current runlevel (release 5 and 6)

}  // namespace detail
}  // namespace kxiscsi

// What multipath-tools says of its own configuration and of a disk it leaves out of every map:
// `multipathd show config` (the configuration multipathd runs with, built-in defaults included),
// and the lines of `multipath -v3 -c DEVICE` that name what blacklists the disk.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace kxiscsi {
namespace detail {

// The settings of the configuration's defaults section that decide whether a path joins a map and
// how long its session holds I/O, as written there (quotes taken off); empty where the section
// names none.
struct MultipathConfig {
    bool read = false;               // a defaults section was there
    std::string findMultipaths;      // "no", "yes", "strict", "greedy", "smart" (0.7.8 on), "on", "off"
    std::string fastIoFailTmo;       // seconds, "off" or "0"; multipathd writes it into recovery_tmo
    std::string noPathRetry;         // "queue", "fail" or a number of checks
    std::vector<std::string> wwids;  // the blacklist section's wwid entries
};

// The sections nest as "NAME {" ... "}", one setting a line, "KEY VALUE" with the value in double
// quotes or bare; a line outside the layout is passed over. Linear in the text.
MultipathConfig ParseMultipathConfig(std::string_view text);

// What blacklists disk `dev` ("sdb") in a multipath -v3 text: the rest of its line after "DEV: "
// where it ends in "blacklisted" ("wwid 36001405... blacklisted", "device node name blacklisted",
// "(LIO-ORG:disk1) vendor/product blacklisted"), or the line that says a udev property it needs
// is missing ("blacklisted, udev property missing"). A line's time stamp before " | " is dropped.
// Empty where no line says so.
std::string BlacklistReason(std::string_view text, std::string_view dev);

}  // namespace detail
}  // namespace kxiscsi

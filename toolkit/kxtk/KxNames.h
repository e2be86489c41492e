// The kernel's names, by the rule of the place the name comes from. A name from a tool's report or
// a sysfs directory that passes one of these cannot lead anywhere else: no "/", no "." or "..",
// nothing a shell or a path would read differently.
#pragma once

#include <cstddef>
#include <string_view>

namespace kxtk {

namespace detail {
inline bool nameOf(std::string_view name, std::size_t most, std::string_view extra) {
    if (name.empty() || name.size() > most || name == "." || name == "..") return false;
    for (char c : name) {
        const bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' ||
                        c == '.' || c == '-' || extra.find(c) != std::string_view::npos;
        if (!ok) return false;
    }
    return true;
}
}  // namespace detail

// A block device's kernel name ("sda", "dm-3", "nvme0n1p2"): at most 31 characters (the kernel's
// DISK_NAME_LEN holds 32 with the terminator) of [A-Za-z0-9_.-].
inline bool isBlockDeviceName(std::string_view name) {
    return detail::nameOf(name, 31, "");
}

// An entry of a sysfs class or bus directory ("sda", "session3", "connection3:0", "7:0:0:1"):
// a file name of at most 255 characters of [A-Za-z0-9_.:-].
inline bool isSysfsEntryName(std::string_view name) {
    return detail::nameOf(name, 255, ":");
}

// One entry of any directory, whatever it holds: not empty, no "/", not "." or "..".
inline bool isEntryName(std::string_view name) {
    return !name.empty() && name != "." && name != ".." && name.find('/') == std::string_view::npos;
}

}  // namespace kxtk

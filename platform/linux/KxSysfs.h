// Reading sysfs: the small helpers that the storage tree (KxStorageTree.cpp, KxStorageWrites.cpp)
// and the device tree (KxDeviceTree.cpp) share. Not installed.
#pragma once

#include <string>
#include <vector>

namespace kxplatform {

// The entries of a directory, "." and ".." left out, sorted; none when it cannot be read.
std::vector<std::string> sortedEntries(const std::string& directory);
// `path` with every link resolved; false when it does not resolve.
bool realPath(const std::string& path, std::string& resolved);
bool pathExists(const std::string& path);
// A small sysfs attribute without its final line break; false when it cannot be read.
bool readAttribute(const std::string& path, std::string& value);

// The command name of the process whose /proc directory is `processDir` ("/proc/812"): its comm
// (2.6.33 on, and Red Hat's 2.6.32), else the name in its stat between the first "(" and the last
// ")" (every kernel; the name itself may hold either). False when neither can be read.
bool readProcessName(const std::string& processDir, std::string& name);

// The digits of `text` after `prefix` ("host3", "session12"), as a number; -1 when `text` is not
// prefix + digits that fit an int.
int numberAfter(const std::string& text, const std::string& prefix);
// "H:C:T:L" as four numbers; false for anything else.
bool parseHctl(const std::string& text, long long (&parts)[4]);

}  // namespace kxplatform

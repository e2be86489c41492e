// Reading sysfs: what the device tree (KxDeviceTree.cpp) and the storage tree (KxStorageTree.cpp)
// share. Not installed.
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

}  // namespace kxplatform

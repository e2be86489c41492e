#include "KxSysfs.h"

#include <dirent.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>

#include "KxPlatformCore.h"

namespace kxplatform {

std::vector<std::string> sortedEntries(const std::string& directory) {
    std::vector<std::string> names;
    DIR* dir = ::opendir(directory.c_str());
    if (dir == nullptr) return names;
    while (const dirent* e = ::readdir(dir)) {
        const std::string entry = e->d_name;
        if (entry != "." && entry != "..") names.push_back(entry);
    }
    ::closedir(dir);
    std::sort(names.begin(), names.end());
    return names;
}

bool realPath(const std::string& path, std::string& resolved) {
    char* r = ::realpath(path.c_str(), nullptr);
    if (r == nullptr) return false;
    resolved = r;
    std::free(r);
    return true;
}

bool pathExists(const std::string& path) {
    return ::access(path.c_str(), F_OK) == 0;
}

bool readAttribute(const std::string& path, std::string& value) {
    // sysfs attributes are short; the bound keeps a damaged tree from costing more.
    int error = 0;
    if (readFile(path, 4096, value, error) != FileRead::Ok) return false;
    if (!value.empty() && value.back() == '\n') value.pop_back();
    return true;
}

}  // namespace kxplatform

#include "KxSysfs.h"

#include <dirent.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>

#include "KxPlatformCore.h"
#include "kxtk/KxNumbers.h"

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

bool readProcessName(const std::string& processDir, std::string& name) {
    if (readAttribute(processDir + "/comm", name)) return true;
    std::string stat;
    if (!readAttribute(processDir + "/stat", stat)) return false;
    const size_t open = stat.find('(');
    const size_t close = stat.rfind(')');
    if (open == std::string::npos || close == std::string::npos || close < open) return false;
    name = stat.substr(open + 1, close - open - 1);
    return true;
}

int numberAfter(const std::string& text, const std::string& prefix) {
    if (text.compare(0, prefix.size(), prefix) != 0) return -1;
    return kxtk::decimal<int>(std::string_view(text).substr(prefix.size()), {}, 0).value_or(-1);
}

bool parseHctl(const std::string& text, long long (&parts)[4]) {
    // A part above this is refused: the bound the check has always had.
    constexpr long long kMostPart = 10000000009LL;
    const std::string_view all(text);
    size_t at = 0;
    for (int i = 0; i < 4; ++i) {
        const size_t end = i < 3 ? all.find(':', at) : all.size();
        if (end == std::string_view::npos) return false;
        if (kxtk::readDecimal<long long>(all.substr(at, end - at), parts[i], {}, 0, kMostPart) !=
            kxtk::NumberFault::None)
            return false;
        at = end + 1;
    }
    return true;
}

}  // namespace kxplatform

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

bool entryName(const std::string& name) {
    return !name.empty() && name != "." && name != ".." && name.find('/') == std::string::npos;
}

int numberAfter(const std::string& text, const std::string& prefix) {
    if (text.compare(0, prefix.size(), prefix) != 0) return -1;
    int value = -1;
    const std::string digits = text.substr(prefix.size());
    if (digits.empty() || digits[0] == '+' || digits[0] == '-') return -1;
    return parseInt(digits, NumberForm::Whole, value) == nullptr ? value : -1;
}

bool parseHctl(const std::string& text, long long (&parts)[4]) {
    size_t at = 0;
    for (int i = 0; i < 4; ++i) {
        const size_t end = i < 3 ? text.find(':', at) : text.size();
        if (end == std::string::npos || end == at) return false;
        long long value = 0;
        for (size_t k = at; k < end; ++k) {
            if (text[k] < '0' || text[k] > '9' || value > 1000000000LL) return false;
            value = value * 10 + (text[k] - '0');
        }
        parts[i] = value;
        at = end + 1;
    }
    return true;
}

}  // namespace kxplatform

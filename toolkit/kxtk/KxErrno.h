// The C library's text for an errno value.
#pragma once

#include <cstring>
#include <string>

namespace kxtk {

// "No such file or directory" for ENOENT and so on, safe from any thread.
inline std::string errnoText(int error) {
    char buffer[256];
    return strerror_r(error, buffer, sizeof buffer);  // the GNU variant: returns the text
}

}  // namespace kxtk

// Numbers, small texts and small files, written once for every part of the host services.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <string>
#include <string_view>

#include "KxPlatformCore.h"

namespace kxplatform {

const char* parseInt(std::string_view text, NumberForm form, int& value) {
    if (text.empty()) return "is empty";
    size_t i = 0;
    bool negative = false;
    if (form == NumberForm::Whole && (text[0] == '+' || text[0] == '-')) {
        negative = text[0] == '-';
        i = 1;
    }
    const size_t firstDigit = i;
    long long magnitude = 0;
    bool tooBig = false;
    for (; i < text.size() && text[i] >= '0' && text[i] <= '9'; ++i) {
        // Past INT_MAX + 1 the value is out of range whatever follows; the rest is only checked.
        if (!tooBig) {
            magnitude = magnitude * 10 + (text[i] - '0');
            tooBig = magnitude > static_cast<long long>(INT_MAX) + 1;
        }
    }
    if (i == firstDigit) {
        return form == NumberForm::Whole ? "is not a whole decimal number" : "does not start with a digit";
    }
    if (form == NumberForm::Whole && i != text.size()) return "is not a whole decimal number";
    const long long signedValue = negative ? -magnitude : magnitude;
    if (tooBig || signedValue > INT_MAX || signedValue < INT_MIN) return "is out of the int range";
    value = static_cast<int>(signedValue);
    return nullptr;
}

std::string lowerAscii(std::string_view text) {
    std::string lower(text);
    for (char& c : lower) {
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    return lower;
}

std::string sectionName(const char* name, const char* sub) {
    std::string section = name != nullptr ? name : "";
    if (sub != nullptr && *sub != '\0') {
        section += '/';
        section += sub;
    }
    return section;
}

FileRead readFile(const std::string& path, size_t limit, std::string& text, int& error) {
    text.clear();
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
    if (fd < 0) {
        error = errno;
        return error == ENOENT ? FileRead::Missing : FileRead::Failed;
    }
    struct stat st {};
    if (::fstat(fd, &st) != 0) {
        error = errno;
        ::close(fd);
        return FileRead::Failed;
    }
    if (!S_ISREG(st.st_mode)) {
        ::close(fd);
        return FileRead::NotRegular;
    }
    char buffer[8192];
    while (text.size() < limit) {
        const size_t want = std::min(sizeof buffer, limit - text.size());
        const ssize_t n = ::read(fd, buffer, want);
        if (n > 0) {
            text.append(buffer, static_cast<size_t>(n));
        } else if (n == 0) {
            break;
        } else if (errno != EINTR) {
            error = errno;
            ::close(fd);
            text.clear();
            return FileRead::Failed;
        }
    }
    ::close(fd);
    return FileRead::Ok;
}

}  // namespace kxplatform

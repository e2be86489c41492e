// Numbers, small texts and small files, written once for every part of the host services.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <string>
#include <string_view>

#include "KxPlatformCore.h"
#include "kxtk/KxNumbers.h"

namespace kxplatform {

const char* parseInt(std::string_view text, NumberForm form, int& value) {
    const bool whole = form == NumberForm::Whole;
    const kxtk::DecimalRule rule{whole ? kxtk::Extent::Whole : kxtk::Extent::Leading, whole};
    switch (kxtk::readDecimal(text, value, rule)) {
    case kxtk::NumberFault::None:
        return nullptr;
    case kxtk::NumberFault::Empty:
        return "is empty";
    case kxtk::NumberFault::NoDigits:
        return whole ? "is not a whole decimal number" : "does not start with a digit";
    case kxtk::NumberFault::NotWhole:
        return "is not a whole decimal number";
    case kxtk::NumberFault::OutOfRange:
        break;
    }
    return "is out of the int range";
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

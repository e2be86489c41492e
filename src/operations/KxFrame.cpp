#include "KxFrame.h"

#include "KxOsGate.h"

namespace kxiscsi {
namespace detail {

Frame::FocusScope::FocusScope() {
    scope.setFocus(KXPI_Focus::getFocus());
}

Frame::Frame(const char* tag) : m_lines(m_context, tag) {}

Frame::Frame(const char* tag, unsigned long long logging) : m_lines(m_context, tag, logging) {}

bool Frame::ArgumentsPresent(std::initializer_list<const void*> args) {
    for (const void* arg : args) {
        if (arg == nullptr) {
            return ArgumentsValid(false);
        }
    }
    return true;
}

bool Frame::ArgumentsValid(bool valid) {
    if (!valid) {
        Log(-1, "Invalid parameters.");
    }
    return valid;
}

bool Frame::OsSupported() {
    if (SupportedOs()) {
        return true;
    }
    Log(-1, "Currently not supported for this OS.");
    return false;
}

bool Frame::enabled(int level) const {
    return m_lines.enabled(level);
}

void Frame::line(int level, std::string_view text) {
    m_lines.line(level, text);
}

}  // namespace detail
}  // namespace kxiscsi

#include "KxLineSink.h"

#include <cstdarg>
#include <cstdio>
#include <string>

namespace kxiscsi {
namespace detail {

namespace {

class NullSink final : public LineSink {
public:
    bool enabled(int) const override { return false; }
    void line(int, std::string_view) override {}
};

}  // namespace

void LineSink::Log(int level, const char* format, ...) {
    if (!enabled(level)) {
        return;
    }
    va_list args;
    va_start(args, format);
    va_list again;
    va_copy(again, args);
    const int n = std::vsnprintf(nullptr, 0, format, again);
    va_end(again);
    std::string text;
    if (n > 0) {
        text.resize(static_cast<size_t>(n));
        std::vsnprintf(&text[0], text.size() + 1, format, args);
    }
    va_end(args);
    line(level, text);
}

LineSink& NoLines() {
    static NullSink none;
    return none;
}

HostLogSink::HostLogSink(EvDebug& log, const char* tag) : m_log(log), m_tag(tag), m_hasLogging(false), m_logging(0) {}

HostLogSink::HostLogSink(EvDebug& log, const char* tag, unsigned long long logging)
    : m_log(log), m_tag(tag), m_hasLogging(true), m_logging(static_cast<long long>(logging)) {}

bool HostLogSink::enabled(int level) const {
    return EvDebug::enabled(level);
}

void HostLogSink::line(int level, std::string_view text) {
    // The precision bounds the text without a copy to terminate it.
    const char* const chars = text.empty() ? "" : text.data();
    if (m_hasLogging) {
        m_log.DebugLvl(m_tag, level, m_logging, "%.*s", PrintfLength(text), chars);
    } else {
        m_log.DebugLvl(m_tag, level, "%.*s", PrintfLength(text), chars);
    }
}

}  // namespace detail
}  // namespace kxiscsi

// Where a routine's log lines go. The plug-in writes through a sink rather than straight into a
// host log object, so that one routine serves an instance method, whose lines carry the object's
// logging value, and a free function, whose lines carry none; and so that a parser's pure core
// can run with no log at all (fuzzing, benchmarks).
//
//   EvDebug log(nullptr);
//   HostLogSink lines(log, "FindPhyDeviceNameFromISCSITargetIQN_RedHat5");
//   lines.Log(0, "Input target IQN: [%s].", iqn.c_str());
#pragma once

#include <string_view>

#include <kxplatform/EvDebug.h>

namespace kxiscsi {
namespace detail {

class LineSink {
public:
    // Whether a line of `level` would be written. A caller that composes a text for a line asks
    // first, so that a line the log drops costs no formatting.
    virtual bool enabled(int level) const = 0;
    // Writes `text` at `level` as it is: it is never read as a format.
    virtual void line(int level, std::string_view text) = 0;

    // A printf-style line, formatted only when enabled(level).
    void Log(int level, const char* format, ...) KX_PRINTF(3, 4);

protected:
    LineSink() = default;
    LineSink(const LineSink&) = default;
    LineSink& operator=(const LineSink&) = default;
    ~LineSink() = default;
};

// The sink that takes no line (enabled() is always false).
LineSink& NoLines();

// The precision that makes "%.*s" print `text` (printf takes an int). Like "%s", it still stops at
// a NUL byte.
inline int PrintfLength(std::string_view text) {
    constexpr size_t kMost = 0x7fffffff;
    return static_cast<int>(text.size() < kMost ? text.size() : kMost);
}

// Lines into a host log object under `tag`: without a logging value (free functions) or with the
// object's (instance methods). enabled() is the host's threshold test, EvDebug::enabled. A text
// ends at its first NUL byte, as the "%s" of a C string would end it.
class HostLogSink final : public LineSink {
public:
    HostLogSink(EvDebug& log, const char* tag);
    HostLogSink(EvDebug& log, const char* tag, unsigned long long logging);

    bool enabled(int level) const override;
    void line(int level, std::string_view text) override;

private:
    EvDebug& m_log;
    const char* m_tag;
    bool m_hasLogging;
    long long m_logging;
};

}  // namespace detail
}  // namespace kxiscsi

// The diagnostic log: one formatted record per call, written in one piece.
#include "kxplatform/EvDebug.h"

#include <fcntl.h>
#include <pthread.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdarg>
#include <cstdio>
#include <ctime>
#include <string>
#include <system_error>

#include "EvDebugWatchHook.h"
#include "KxDescriptors.h"
#include "KxPlatformCore.h"
#include "KxSafeOpen.h"
#include "kxplatform/KXPI_Focus.h"

namespace {

std::atomic<int> g_threshold{-1};
std::atomic<EvDebugFileInstance*> g_defaultSink{nullptr};

constexpr char kIndent[] = "    ";

// A reader that went away (kxiscsi ... | head) must not kill the host: SIGPIPE is blocked for
// this thread during the write, and one that the write raised is taken back off the queue.
// Returns 0, or the errno value of the write that failed.
int writeRecord(int fd, const std::string& record) {
    sigset_t pipeOnly, saved, pending;
    sigemptyset(&pipeOnly);
    sigaddset(&pipeOnly, SIGPIPE);
    pthread_sigmask(SIG_BLOCK, &pipeOnly, &saved);
    sigpending(&pending);
    const bool alreadyPending = sigismember(&pending, SIGPIPE) == 1;

    const int failed = kxplatform::writeWhole(fd, record);
    if (failed == EPIPE && !alreadyPending) {
        const timespec noWait{0, 0};
        while (sigtimedwait(&pipeOnly, nullptr, &noWait) < 0 && errno == EINTR) {}
    }
    pthread_sigmask(SIG_SETMASK, &saved, nullptr);
    return failed;
}

std::string formatMessage(const char* format, va_list args) {
    if (format == nullptr) return {};
    char small[512];
    va_list again;
    va_copy(again, args);
    const int n = std::vsnprintf(small, sizeof small, format, again);
    va_end(again);
    if (n < 0) return "(message cannot be formatted)";
    if (static_cast<size_t>(n) < sizeof small) return std::string(small, static_cast<size_t>(n));
    // A several-megabyte report at level 2 is written whole, never cut at a buffer size.
    std::string big(static_cast<size_t>(n), '\0');
    std::vsnprintf(big.data(), big.size() + 1, format, args);
    return big;
}

std::string timestamp() {
    timespec now{};
    clock_gettime(CLOCK_REALTIME, &now);
    tm utc{};
    gmtime_r(&now.tv_sec, &utc);
    char text[64];
    std::snprintf(text, sizeof text, "%04d-%02d-%02dT%02d:%02d:%02d.%03dZ", utc.tm_year + 1900, utc.tm_mon + 1,
                  utc.tm_mday, utc.tm_hour, utc.tm_min, utc.tm_sec, static_cast<int>(now.tv_nsec / 1000000L));
    return text;
}

// Appends `text` with every line break followed by the indent, so no part of a record can start
// a line the way a record does.
void appendIndented(std::string& record, const std::string& text) {
    size_t start = 0;
    for (size_t nl; (nl = text.find('\n', start)) != std::string::npos; start = nl + 1) {
        record.append(text, start, nl + 1 - start);
        record += kIndent;
    }
    record.append(text, start, std::string::npos);
}

// One whole record: its head, the message with its continuation lines indented, a line break.
std::string formatRecord(int level, const char* tag, const long long* logging, std::string message) {
    size_t end = message.size();
    while (end > 0 && message[end - 1] == '\n') --end;
    message.resize(end);

    std::string head = timestamp();
    head += ' ';
    head += std::to_string(level);
    head += ' ';
    head += tag != nullptr ? tag : "";
    if (logging != nullptr) {
        head += " [log=";
        head += std::to_string(*logging);
        head += ']';
    }
    const char* focus = KXPI_Focus::getFocus();
    if (*focus != '\0') {
        head += " [focus=";
        head += focus;
        head += ']';
    }
    if (!message.empty()) head += ' ';

    std::string record;
    record.reserve(head.size() + message.size() + 1);
    appendIndented(record, head);
    appendIndented(record, message);
    record += '\n';
    return record;
}

void emit(EvDebugFileInstance* sink, int level, const char* tag, const long long* logging, const char* format,
          va_list args) {
    std::string message = formatMessage(format, args);
    EvDebugRecord watched;
    watched.formatted = formatRecord(level, tag, logging, message);
    size_t end = message.size();
    while (end > 0 && message[end - 1] == '\n') --end;
    message.resize(end);
    watched.level = level;
    watched.tag = tag != nullptr ? tag : "";
    watched.message = std::move(message);
    watched.sink = sink;
    if (kxplatform::passWatch(watched)) kxplatform::writeRecordTo(sink, watched.formatted);
}

}  // namespace

namespace kxplatform {

void writeRecordTo(EvDebugFileInstance* sink, const std::string& formatted) {
    if (sink == nullptr) sink = EvDebugFileInstance::getDefault();
    if (sink != nullptr) {
        sink->write(formatted);
    } else {
        writeRecord(STDERR_FILENO, formatted);
    }
}

}  // namespace kxplatform

EvDebugFileInstance::EvDebugFileInstance(const char* path) : m_fd(-1), m_path(path != nullptr ? path : "") {
    if (path == nullptr) throw std::system_error(EINVAL, std::generic_category(), "log file: no path");
    int error = 0;
    std::string why;
    m_fd = kxplatform::OpenForAppendSafely(path, error, why);
    if (m_fd < 0) throw std::system_error(error, std::generic_category(), std::string("log file ") + path + ": " + why);
}

EvDebugFileInstance::~EvDebugFileInstance() {
    if (m_fd >= 0) ::close(m_fd);
}

void EvDebugFileInstance::write(const std::string& record) {
    const int failed = writeRecord(m_fd, record);
    if (failed == 0) return;
    int none = 0;
    // The first failure alone is told: a full disk would otherwise repeat it for every record.
    if (!m_error.compare_exchange_strong(none, failed)) return;
    writeRecord(STDERR_FILENO, formatRecord(-1, "EvDebugFileInstance", nullptr,
                                            "Cannot write the log file " + m_path + ": " +
                                                kxplatform::errnoText(failed) + "; its later records are lost"));
}

int EvDebugFileInstance::writeError() const {
    return m_error.load();
}

void EvDebugFileInstance::setDefault(EvDebugFileInstance* sink) {
    g_defaultSink.store(sink);
}

EvDebugFileInstance* EvDebugFileInstance::getDefault() {
    return g_defaultSink.load();
}

EvDebug::EvDebug(EvDebugFileInstance* sink) : m_sink(sink) {}

EvDebug::~EvDebug() = default;

void EvDebug::Debug(const char* tag, const char* format, ...) {
    if (!enabled(0)) return;
    va_list args;
    va_start(args, format);
    emit(m_sink, 0, tag, nullptr, format, args);
    va_end(args);
}

void EvDebug::DebugLvl(const char* tag, int level, const char* format, ...) {
    if (!enabled(level)) return;
    va_list args;
    va_start(args, format);
    emit(m_sink, level, tag, nullptr, format, args);
    va_end(args);
}

void EvDebug::DebugLvl(const char* tag, int level, long long logging, const char* format, ...) {
    if (!enabled(level)) return;
    va_list args;
    va_start(args, format);
    emit(m_sink, level, tag, &logging, format, args);
    va_end(args);
}

void EvDebug::setThreshold(int level) {
    g_threshold.store(level, std::memory_order_relaxed);
}

int EvDebug::threshold() {
    return g_threshold.load(std::memory_order_relaxed);
}

bool EvDebug::enabled(int level) {
    return level <= g_threshold.load(std::memory_order_relaxed);
}

EvEvent::EvEvent() : EvDebug(nullptr) {}

EvEvent::~EvEvent() = default;

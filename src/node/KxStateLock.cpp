#include "KxStateLock.h"

#include <chrono>
#include <string>

namespace kxiscsi {
namespace detail {

namespace {

// "the host lock [PATH]" or "the lock of target [IQN] [PATH]", as the lines name what was waited for.
std::string Named(const KxHostLock& lock, const std::string& path) {
    if (path == KxHostLock::path()) return "the host lock [" + path + "]";
    return "the lock of target [" + lock.target() + "] [" + path + "]";
}

}  // namespace

bool StateLock::Take(LineSink& log) {
    std::string why;
    KxHostLock::Status status = m_lock.tryTake(why);
    // What the lines name: the lock file that was waited for, or the one that could not be used.
    std::string path = m_lock.answerPath();
    if (status == KxHostLock::Busy) {
        const bool host = path == KxHostLock::path();
        log.Log(0, "Waiting for %s: another state change of %s is running.", Named(m_lock, path).c_str(),
                host ? "the node database" : "its node records");
        const auto start = std::chrono::steady_clock::now();
        status = m_lock.take(why);
        if (status == KxHostLock::Held) {
            const auto waited =
                std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
            log.Log(0, "Got %s after %lld ms.", Named(m_lock, path).c_str(), static_cast<long long>(waited.count()));
        } else {
            path = m_lock.answerPath();
        }
    }
    switch (status) {
    case KxHostLock::Held:
        return true;
    case KxHostLock::TimedOut:
        log.Log(-1, "Gave up waiting for %s: %s. No command was run.", Named(m_lock, path).c_str(), why.c_str());
        return false;
    case KxHostLock::Stopping:
        log.Log(-1, "Did not wait for %s: the host is stopping. No command was run.", Named(m_lock, path).c_str());
        return false;
    default:
        log.Log(-1, "Cannot use %s: %s. No command was run.", Named(m_lock, path).c_str(), why.c_str());
        return false;
    }
}

bool StateLock::NarrowTo(LineSink& log, const std::string& target) {
    if (!m_lock.narrowTo(target)) return false;
    log.Log(0, "The host lock [%s] is shared from now on: only [%s]'s records are changed.", KxHostLock::path().c_str(),
            target.c_str());
    return true;
}

}  // namespace detail
}  // namespace kxiscsi

#include "KxStateLock.h"

#include <chrono>
#include <string>

namespace kxiscsi {
namespace detail {

bool StateLock::Take(LineSink& log) {
    std::string why;
    KxHostLock::Status status = m_lock.tryTake(why);
    const std::string path = KxHostLock::path();
    if (status == KxHostLock::Busy) {
        log.Log(0, "Waiting for the host lock [%s]: another state change of the node database is running.",
                path.c_str());
        const auto start = std::chrono::steady_clock::now();
        status = m_lock.take(why);
        if (status == KxHostLock::Held) {
            const auto waited =
                std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
            log.Log(0, "Got the host lock [%s] after %lld ms.", path.c_str(), static_cast<long long>(waited.count()));
        }
    }
    switch (status) {
    case KxHostLock::Held:
        return true;
    case KxHostLock::TimedOut:
        log.Log(-1, "Gave up waiting for the host lock [%s]: %s. No command was run.", path.c_str(), why.c_str());
        return false;
    case KxHostLock::Stopping:
        log.Log(-1, "Did not wait for the host lock [%s]: the host is stopping. No command was run.", path.c_str());
        return false;
    default:
        log.Log(-1, "Cannot use the host lock [%s]: %s. No command was run.", path.c_str(), why.c_str());
        return false;
    }
}

}  // namespace detail
}  // namespace kxiscsi

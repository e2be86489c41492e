// The host's stopping state and this thread's host lock. beginStop runs in signal handlers, so it
// touches nothing but lock-free atomics, clock_gettime and write(2).
#include "KxHostState.h"

#include <poll.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <climits>

#include "KxDescriptors.h"
#include "KxPlatformCore.h"
#include "kxplatform/EvDebug.h"
#include "kxplatform/KxProcess.h"

namespace kxplatform {

namespace {

static_assert(std::atomic<long long>::is_always_lock_free, "beginStop must be async-signal-safe");
static_assert(std::atomic<bool>::is_always_lock_free, "beginStop must be async-signal-safe");
static_assert(std::atomic<unsigned>::is_always_lock_free, "runningPrograms must be async-signal-safe");

constexpr long long kNever = LLONG_MAX;

std::atomic<bool> g_stopping{false};
// Nanoseconds on CLOCK_MONOTONIC, the clock of std::chrono::steady_clock.
std::atomic<long long> g_stopDeadlineNs{kNever};

// Made when the library is loaded, before any handler can call beginStop. Both ends close on
// exec; the read end is never read, so it stays readable for every waiter once a byte is in.
struct WakePipe {
    int read = -1;
    int write = -1;
    int error = 0;  // why there is none; told by the first wait (the log may not be up yet here)
    WakePipe() {
        int p[2];
        if (pipeCloseOnExec(p, true)) {
            read = p[0];
            write = p[1];
        } else {
            error = errno;
        }
    }
};
WakePipe g_wake;
std::atomic<bool> g_wakeMissingTold{false};

// Without the pipe every wait still ends in time, only later: said once, as the first failed
// write of the log is.
void tellWakeMissing() {
    if (g_wake.read >= 0 || g_wakeMissingTold.exchange(true)) return;
    EvEvent().DebugLvl("KxProcess", -1,
                       "Cannot make the pipe that wakes waiters when the host stops: %s; a stop is seen "
                       "within %lld ms instead of at once",
                       errnoText(g_wake.error).c_str(), static_cast<long long>(kStopCheckInterval.count()));
}

thread_local int t_heldLock = -1;
thread_local int t_heldTargetLock = -1;

std::atomic<unsigned> g_runsUnderWay{0};

long long monotonicNs() {
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<long long>(now.tv_sec) * 1000000000LL + now.tv_nsec;
}

}  // namespace

bool hostStopping() {
    return g_stopping.load();
}

SteadyClock::time_point stopDeadline() {
    const long long ns = g_stopDeadlineNs.load();
    if (ns == kNever) return SteadyClock::time_point::max();
    return SteadyClock::time_point(std::chrono::duration_cast<SteadyClock::duration>(std::chrono::nanoseconds(ns)));
}

int stopWakeDescriptor() {
    return g_wake.read;
}

bool waitReadable(int fd, std::chrono::milliseconds timeout) {
    tellWakeMissing();
    pollfd fds[2];
    nfds_t count = 0;
    if (fd >= 0) fds[count++] = pollfd{fd, POLLIN, 0};
    const bool stopping = hostStopping();
    // Once the host is stopping the wake descriptor is readable for good: waiting on it would
    // spin, so the caller is woken now and then instead to look at the (perhaps shortened) time.
    if (!stopping && g_wake.read >= 0) fds[count++] = pollfd{g_wake.read, POLLIN, 0};
    if (stopping || g_wake.read < 0) timeout = std::min(timeout, std::chrono::milliseconds(kStopCheckInterval));
    const int ms = static_cast<int>(std::clamp<long long>(timeout.count(), 0, INT_MAX));
    if (::poll(fds, count, ms) <= 0) return false;
    return fd >= 0 && (fds[0].revents & (POLLIN | POLLHUP | POLLERR)) != 0;
}

RunUnderWay::RunUnderWay() {
    g_runsUnderWay.fetch_add(1);
}

RunUnderWay::~RunUnderWay() {
    g_runsUnderWay.fetch_sub(1);
}

unsigned runsUnderWay() {
    return g_runsUnderWay.load();
}

int heldLockDescriptor() {
    return t_heldLock;
}

void setHeldLockDescriptor(int fd) {
    t_heldLock = fd;
}

int heldTargetLockDescriptor() {
    return t_heldTargetLock;
}

void setHeldTargetLockDescriptor(int fd) {
    t_heldTargetLock = fd;
}

}  // namespace kxplatform

void KxProcess::beginStop(int finishSeconds) {
    using namespace kxplatform;
    const int savedErrno = errno;
    const long long deadline = monotonicNs() + static_cast<long long>(std::max(finishSeconds, 0)) * 1000000000LL;
    long long current = g_stopDeadlineNs.load();
    while (deadline < current && !g_stopDeadlineNs.compare_exchange_weak(current, deadline)) {}
    g_stopping.store(true);
    if (g_wake.write >= 0) {
        const char byte = 's';
        // A full pipe wakes everyone already.
        (void)!::write(g_wake.write, &byte, 1);
    }
    errno = savedErrno;
}

bool KxProcess::stopping() {
    return kxplatform::hostStopping();
}

unsigned KxProcess::runningPrograms() {
    return kxplatform::runsUnderWay();
}

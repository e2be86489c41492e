#include "KxChildWatch.h"

#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <csignal>

#include "KxHostState.h"
#include "KxPlatformCore.h"

// The number is the same on every architecture since Linux 5.3; headers older than that lack it.
#ifndef SYS_pidfd_open
#define SYS_pidfd_open 434
#endif

namespace kxplatform {

namespace {

using std::chrono::milliseconds;

std::atomic<bool> g_usePidfd{true};

constexpr milliseconds kFirstPoll{1};
constexpr milliseconds kLongestPoll{50};
constexpr std::chrono::seconds kGrace{KxProcess::kGraceSeconds};
constexpr milliseconds kShortestLook{1};
constexpr milliseconds kLongestLook{100};

// Tells when the child has exited, leaving it unreaped.
class ExitWatch {
public:
    explicit ExitWatch(pid_t pid) : m_pid(pid) {
        if (g_usePidfd.load()) m_pidfd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
    }
    ~ExitWatch() {
        if (m_pidfd >= 0) ::close(m_pidfd);
    }
    ExitWatch(const ExitWatch&) = delete;
    ExitWatch& operator=(const ExitWatch&) = delete;

    // True once the child has exited (or cannot be waited for, which the reaping then reports).
    bool exited() const {
        siginfo_t info{};
        int rc;
        do {
            rc = ::waitid(P_PID, static_cast<id_t>(m_pid), &info, WEXITED | WNOHANG | WNOWAIT);
        } while (rc < 0 && errno == EINTR);
        return rc < 0 || info.si_pid == m_pid;
    }

    // Waits at most `most` for the exit, or less: the host may begin to stop meanwhile.
    void wait(milliseconds most) {
        if (m_pidfd >= 0) {
            waitReadable(m_pidfd, most);
            return;
        }
        waitReadable(-1, std::min(most, m_poll));
        m_poll = std::min(m_poll * 2, kLongestPoll);
    }

private:
    pid_t m_pid;
    int m_pidfd = -1;
    milliseconds m_poll = kFirstPoll;
};

milliseconds until(SteadyClock::time_point when, SteadyClock::time_point now) {
    if (when == SteadyClock::time_point::max()) return milliseconds::max();
    return std::chrono::ceil<milliseconds>(when - now);
}

// When to look at the output next: before a writer at OutputBound::kFastestWriter could pass the
// limit, so a quiet program is looked at seldom and a flood often only near the bound.
SteadyClock::time_point nextLook(const OutputBound& output, unsigned long long written, SteadyClock::time_point now) {
    const unsigned long long headroom = written < output.limit ? output.limit - written : 0;
    const unsigned long long ms = headroom / (OutputBound::kFastestWriter / 1000);
    return now + std::clamp(milliseconds(static_cast<long long>(std::min<unsigned long long>(ms, 1000000))),
                            kShortestLook, kLongestLook);
}

}  // namespace

void setExitWatchWithPidfd(bool use) {
    g_usePidfd.store(use);
}

ChildEnd WaitForChild(pid_t pid, int timeoutSeconds, const OutputBound& output) {
    ChildEnd end;
    enum { Running, TermSent, KillSent } phase = Running;
    const SteadyClock::time_point timeoutAt =
        timeoutSeconds > 0 ? SteadyClock::now() + std::chrono::seconds(timeoutSeconds) : SteadyClock::time_point::max();
    SteadyClock::time_point graceEnd = SteadyClock::time_point::max();
    const bool bounded = output.limit > 0 && output.written;
    // Past this a program stopped for its output is not given the rest of its grace.
    const unsigned long long killAbove = output.limit + output.limit / 16;
    SteadyClock::time_point lookAt = bounded ? SteadyClock::now() : SteadyClock::time_point::max();
    ExitWatch watch(pid);
    while (phase != KillSent && !watch.exited()) {
        const SteadyClock::time_point now = SteadyClock::now();
        if (bounded && now >= lookAt) {
            const unsigned long long written = output.written();
            if (phase == Running && written > output.limit) {
                end.stop = KxRunRecord::TooMuchOutput;
                ::kill(-pid, SIGTERM);
                phase = TermSent;
                graceEnd = now + kGrace;
            } else if (phase == TermSent && written > killAbove) {
                ::kill(-pid, SIGKILL);
                phase = KillSent;
                continue;
            }
            lookAt = nextLook(output, written, now);
            continue;
        }
        SteadyClock::time_point next;
        if (phase == Running) {
            const SteadyClock::time_point stopAt = stopDeadline();
            if (now >= timeoutAt || now >= stopAt) {
                end.stop = timeoutAt <= stopAt ? KxRunRecord::TimedOut : KxRunRecord::HostStopping;
                ::kill(-pid, SIGTERM);
                phase = TermSent;
                graceEnd = now + kGrace;
                continue;
            }
            next = std::min(timeoutAt, stopAt);
        } else {
            if (now >= graceEnd) {
                ::kill(-pid, SIGKILL);
                phase = KillSent;  // SIGKILL cannot be caught: the reaping below waits for it
                continue;
            }
            next = graceEnd;
        }
        watch.wait(until(std::min(next, lookAt), now));
    }
    // Whatever of the group outlived its leader goes with it: no tool keeps running unwatched
    // after its time ran out.
    if (phase != Running) ::kill(-pid, SIGKILL);
    pid_t waited;
    do {
        waited = ::waitpid(pid, &end.status, 0);
    } while (waited < 0 && errno == EINTR);
    if (waited < 0) end.waitError = errno;
    return end;
}

}  // namespace kxplatform

// What the runner, the sleep call and the host lock share: whether the host is stopping, a
// descriptor that becomes readable once it is, and the host lock this thread holds.
#pragma once

#include <chrono>

namespace kxplatform {

using SteadyClock = std::chrono::steady_clock;

// True from the first KxProcess::beginStop on.
bool hostStopping();
// When a program that runs now is to be stopped; SteadyClock::time_point::max() until the host
// is stopping.
SteadyClock::time_point stopDeadline();
// Readable for good once the host is stopping (never read from, so every waiter sees it); -1
// when it could not be made (the first waitReadable logs why, once), and waiters then look at
// hostStopping() at least every kStopCheckInterval.
int stopWakeDescriptor();
constexpr std::chrono::milliseconds kStopCheckInterval{50};

// Waits up to `timeout` for `fd` (when >= 0) to become readable, or for the host to begin to
// stop, whichever comes first; EINTR counts as a wake. Returns true when `fd` is readable.
bool waitReadable(int fd, std::chrono::milliseconds timeout);

// Calls of the runner that may start or are running a program: counted from before their look at
// hostStopping() until their program is reaped, so that once the host is stopping, 0 means no
// program of ours runs and none will start.
class RunUnderWay {
public:
    RunUnderWay();
    ~RunUnderWay();
    RunUnderWay(const RunUnderWay&) = delete;
    RunUnderWay& operator=(const RunUnderWay&) = delete;
};
unsigned runsUnderWay();

// The descriptors of the host lock this thread holds and of the target's lock it holds with it,
// -1 when none (KxHostLock.cpp sets them, the runner hands them on to the programs it starts).
int heldLockDescriptor();
void setHeldLockDescriptor(int fd);
int heldTargetLockDescriptor();
void setHeldTargetLockDescriptor(int fd);

}  // namespace kxplatform

// How the runner waits for the program it started: noticed at once when it exits (a pidfd, Linux
// 5.3; else waitpid polled with back-off), without a pipe and without a SIGCHLD handler, which a
// library has no business installing. On a timeout, or when the host begins to stop, the
// program's whole process group is ended: SIGTERM, then SIGKILL after the grace; the group is
// signalled before its leader is reaped, since until then the zombie leader holds the group's
// id and no other process can have taken it.
#pragma once

#include <sys/types.h>

#include <functional>

#include "kxplatform/KxProcess.h"

namespace kxplatform {

struct ChildEnd {
    int status = 0;     // as waitpid gives it
    int waitError = 0;  // the errno value when the child could not be waited for
    KxRunRecord::Stop stop = KxRunRecord::NoStop;
};

// The bound on what the program may print while it runs. Its output is looked at before a writer
// at kFastestWriter bytes a second could pass the bound (every 1 to 100 ms): a quiet program is
// seldom looked at, and a flood passes the bound by little more than a millisecond's worth.
struct OutputBound {
    unsigned long long limit = 0;                 // bytes; 0: no bound
    std::function<unsigned long long()> written;  // what the program has written so far
    static constexpr unsigned long long kFastestWriter = 8ULL << 30;
};

// Waits for `pid`, the leader of its own process group, and reaps it. `timeoutSeconds` > 0 bounds
// the run; the host's stop (KxHostState.h) bounds it too, and so does `output` once the program
// has written more than its limit (stop TooMuchOutput). A program stopped for its output that
// goes on writing past the limit by another sixteenth gets SIGKILL before its grace is over.
ChildEnd WaitForChild(pid_t pid, int timeoutSeconds, const OutputBound& output = {});

// Whether a pidfd is used where the kernel has one (a test turns it off to run the fallback).
void setExitWatchWithPidfd(bool use);

}  // namespace kxplatform

// How the runner waits for the program it started: noticed at once when it exits (a pidfd, Linux
// 5.3; else waitpid polled with back-off), without a pipe and without a SIGCHLD handler, which a
// library has no business installing. On a timeout, or when the host begins to stop, the
// program's whole process group is ended: SIGTERM, then SIGKILL after the grace; the group is
// signalled before its leader is reaped, since until then the zombie leader holds the group's
// id and no other process can have taken it.
#pragma once

#include <sys/types.h>

#include "kxplatform/KxProcess.h"

namespace kxplatform {

struct ChildEnd {
    int status = 0;     // as waitpid gives it
    int waitError = 0;  // the errno value when the child could not be waited for
    KxRunRecord::Stop stop = KxRunRecord::NoStop;
};

// Waits for `pid`, the leader of its own process group, and reaps it. `timeoutSeconds` > 0 bounds
// the run; the host's stop (KxHostState.h) bounds it too.
ChildEnd WaitForChild(pid_t pid, int timeoutSeconds);

// Whether a pidfd is used where the kernel has one (a test turns it off to run the fallback).
void setExitWatchWithPidfd(bool use);

}  // namespace kxplatform

// SIGINT, SIGTERM and SIGHUP: a tool of ours is never cut at an arbitrary point because the
// administrator or the system wants kxiscsi gone. The handler only records the signal and tells
// the host services to stop (both async-signal-safe); the runner's wait wakes on that, and main()
// reports what ran.
#include <csignal>

#include "KxCli.h"
#include "kxplatform/KxProcess.h"

namespace kxcli {
namespace {

volatile std::sig_atomic_t g_signal = 0;

extern "C" void onStopSignal(int signal) {
    if (g_signal == 0) {
        g_signal = signal;
        KxProcess::beginStop(kFinishSeconds);
    } else {
        KxProcess::beginStop(0);
    }
}

}  // namespace

void installStopHandlers() {
    struct sigaction action {};
    action.sa_handler = onStopSignal;
    sigfillset(&action.sa_mask);
    // No SA_RESTART: a read of the password from a terminal must end when the signal comes.
    action.sa_flags = 0;
    for (int signal : {SIGINT, SIGTERM, SIGHUP}) sigaction(signal, &action, nullptr);
}

int stopSignal() {
    return g_signal;
}

}  // namespace kxcli

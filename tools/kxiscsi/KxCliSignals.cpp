// SIGINT, SIGTERM and SIGHUP: a tool of ours is never cut at an arbitrary point because the
// administrator or the system wants kxiscsi gone. The handler only records the signal and tells
// the host services to stop (both async-signal-safe); the runner's wait wakes on that, and main()
// reports what ran.
//
// A second signal must end kxiscsi at once in every phase, also where nothing looks at the stop
// (a walk of sysfs, a wait for devices): a thread of its own, woken by the handler, waits only
// until the runner has ended the tool that runs, then reports and exits.
#include <pthread.h>
#include <semaphore.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <iostream>
#include <thread>

#include "KxCliOutcome.h"
#include "KxCliSignals.h"
#include "kxplatform/KxProcess.h"

namespace kxcli {
namespace {

volatile std::sig_atomic_t g_signal = 0;
sem_t g_second;
std::atomic<bool> g_reportBegun{false};
std::function<void()> g_report;

// What the runner takes at most to end a program once the host stops at once (SIGTERM, the grace,
// SIGKILL, the reaping), with room to spare; past it kxiscsi goes anyway.
constexpr std::chrono::seconds kMostForTheTool{KxProcess::kGraceSeconds + 3};
// What a call whose tool has ended is given to return before the report goes without it.
constexpr std::chrono::milliseconds kCallReturns{1500};

extern "C" void onStopSignal(int signal) {
    if (g_signal == 0) {
        g_signal = signal;
        KxProcess::beginStop(kFinishSeconds);
    } else {
        KxProcess::beginStop(0);
        sem_post(&g_second);
    }
}

void stopAtOnce() {
    while (sem_wait(&g_second) != 0) {}
    const auto giveUp = std::chrono::steady_clock::now() + kMostForTheTool;
    while (KxProcess::runningPrograms() > 0 && std::chrono::steady_clock::now() < giveUp)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    // A call whose tool was stopped returns at once, with its record of what it did: main()'s
    // report then says what the steps left. One still in a phase that never looks at the stop is
    // not waited for; this report has only the runs.
    const auto callReturns = std::chrono::steady_clock::now() + kCallReturns;
    while (!g_reportBegun.load() && std::chrono::steady_clock::now() < callReturns)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    if (!beginReport()) return;  // main() is reporting already and exits next
    g_report();
    std::cout.flush();
    std::fflush(stdout);
    std::fflush(stderr);
    _exit(kExitSignal + g_signal);
}

}  // namespace

void installStopHandlers(std::function<void()> reportStopped) {
    g_report = std::move(reportStopped);
    // The thread keeps the stop signals blocked, so that they reach main()'s thread, whose read
    // of a password from a terminal must end on them.
    if (sem_init(&g_second, 0, 0) == 0) {
        sigset_t stops, previous;
        sigemptyset(&stops);
        for (int signal : {SIGINT, SIGTERM, SIGHUP}) sigaddset(&stops, signal);
        pthread_sigmask(SIG_BLOCK, &stops, &previous);
        try {
            std::thread(stopAtOnce).detach();
        } catch (const std::system_error&) {
            // Without the thread a second signal still stops the running tool at once.
        }
        pthread_sigmask(SIG_SETMASK, &previous, nullptr);
    }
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

bool beginReport() {
    return !g_reportBegun.exchange(true);
}

}  // namespace kxcli

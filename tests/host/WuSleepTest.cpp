// The sleep call lasts its whole duration, signals or not.
#include <signal.h>
#include <sys/time.h>

#include <atomic>
#include <chrono>

#include <gtest/gtest.h>

#include "kxplatform/WuSleep.h"

namespace {

std::atomic<int> g_alarms{0};
void onAlarm(int) {
    ++g_alarms;
}

TEST(WuSleep, SignalsDoNotShortenTheSleep) {
    struct sigaction action {
    }, saved{};
    action.sa_handler = onAlarm;
    sigemptyset(&action.sa_mask);
    action.sa_flags = 0;  // no SA_RESTART: every alarm interrupts the sleep
    ASSERT_EQ(sigaction(SIGALRM, &action, &saved), 0);
    const itimerval every20ms{{0, 20000}, {0, 20000}};
    ASSERT_EQ(setitimer(ITIMER_REAL, &every20ms, nullptr), 0);

    const auto start = std::chrono::steady_clock::now();
    const int rc = WUSLEEP_InTeRnAl(300, "WuSleepTest", __LINE__);
    const auto slept = std::chrono::steady_clock::now() - start;

    const itimerval off{};
    setitimer(ITIMER_REAL, &off, nullptr);
    sigaction(SIGALRM, &saved, nullptr);
    EXPECT_EQ(rc, 0);
    EXPECT_GE(g_alarms.load(), 3) << "the sleep was never interrupted; the test proves nothing";
    EXPECT_GE(slept, std::chrono::milliseconds(300));
}

TEST(WuSleep, NegativeAndZeroReturnAtOnce) {
    EXPECT_EQ(WUSLEEP_InTeRnAl(-5, nullptr, 0), 0);
    EXPECT_EQ(WUSLEEP_InTeRnAl(0, "WuSleepTest", __LINE__), 0);
}

}  // namespace

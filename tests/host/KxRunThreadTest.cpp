// The runner's record of runs names the thread of each run, so that one thread of a busy host
// can tell its own runs from the others'.
#include <thread>

#include <gtest/gtest.h>

#include "kxplatform/KxProcess.h"

namespace {

unsigned long long RunOnThisThread() {
    std::string out, err;
    KxProcess::system("/bin/true", &out, &err, 0, false);
    return KxProcess::runs().back().thread;
}

TEST(KxRunRecordThread, EachRunNamesTheThreadThatMadeIt) {
    EXPECT_EQ(RunOnThisThread(), KxProcess::thisThread());
    unsigned long long other = 0;
    unsigned long long otherSelf = 0;
    std::thread([&] {
        other = RunOnThisThread();
        otherSelf = KxProcess::thisThread();
    }).join();
    EXPECT_EQ(other, otherSelf);
    EXPECT_NE(other, KxProcess::thisThread());
}

}  // namespace

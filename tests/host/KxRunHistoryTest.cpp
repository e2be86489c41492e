// The runner's record of runs: each run names its thread and its program, so that one thread of a
// busy host finds its own runs among the others', and the run that tells why an operation failed.
#include <optional>
#include <thread>

#include <gtest/gtest.h>

#include "RunnerTestSupport.h"
#include "kxplatform/KxProcess.h"

namespace {

using runnertest::kHelper;
using runnertest::run;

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

// The failed run after a mark: only this thread's, only failures, of one program when asked, the
// last or the first.
TEST(KxRunRecordFailedRun, TheRunThatTellsWhyAnOperationFailed) {
    const unsigned long long mark = KxProcess::runMark();
    run("/bin/true");
    run(kHelper + " exit 24");
    run("/bin/false");
    const unsigned long long middle = KxProcess::runMark();
    run(kHelper + " signal 15");
    run("/no/such -x");
    // Another thread's failure, the latest of all: never this thread's reason.
    std::thread([] { run(kHelper + " exit 5"); }).join();
    run("/bin/true");
    const unsigned long long end = KxProcess::runMark();
    EXPECT_EQ(end, middle + 4);

    struct Row {
        const char* name;
        unsigned long long mark;
        const char* program;
        bool first;
        std::string command;  // empty: none
        int result;
    };
    const std::string h = kHelper;
    const Row rows[] = {
        {"the last failure of any program", mark, nullptr, false, "/no/such -x", -1},
        {"the first failure", mark, nullptr, true, h + " exit 24", 24},
        {"the last of one program", mark, h.c_str(), false, h + " signal 15", 143},
        {"the first of one program", mark, h.c_str(), true, h + " exit 24", 24},
        {"another program", mark, "/bin/false", false, "/bin/false", 1},
        {"a program that did not fail", mark, "/bin/true", false, "", 0},
        {"only runs after the mark", middle, "/bin/false", true, "", 0},
        {"regression: not the other thread's later failure", middle, h.c_str(), false, h + " signal 15", 143},
        {"nothing since the last run", end, nullptr, false, "", 0},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        const std::optional<KxRunRecord> found = KxProcess::failedRun(row.mark, row.program, row.first);
        if (row.command.empty()) {
            EXPECT_FALSE(found.has_value()) << found->command;
            continue;
        }
        ASSERT_TRUE(found.has_value());
        EXPECT_EQ(found->command, row.command);
        EXPECT_EQ(found->result, row.result);
        EXPECT_EQ(found->thread, KxProcess::thisThread());
    }
}

}  // namespace

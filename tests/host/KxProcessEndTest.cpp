// How a run ends: by itself while a process it started lives on, by a timeout that ends the
// whole process group, with its caller killed, or because the host began to stop; and the
// record of every run that the host keeps.
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <fstream>
#include <iterator>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "RunnerTestSupport.h"
#include "TempDir.h"
#include "kxplatform/KxHostLock.h"
#include "kxplatform/KxProcess.h"
#include "kxplatform/WuSleep.h"

using ::testing::EndsWith;
using ::testing::HasSubstr;

namespace {

using namespace runnertest;

class RunEnd : public Runner {
protected:
    TempDir dir;
};

// A timeout ends the program's whole process group (a script's sleep, a helper the tool started):
// SIGTERM to the group, SIGKILL after the grace, and SIGKILL again before the leader is reaped.
TEST_P(RunEnd, TimeoutEndsTheWholeProcessGroup) {
    struct Row {
        const char* name;
        std::string actions;  // CHILD stands for the pid file of the process the program starts
        int rc;
        std::string ending;
    };
    const Row rows[] = {
        {"the program and its child end on SIGTERM", "child CHILD 600000 sleep 60000", 128 + SIGTERM,
         "killed by SIGTERM"},
        // Regression: only the direct child was signalled, and this child ran on, orphaned.
        {"a child that ignores SIGTERM goes with its group once the leader is gone",
         "child-ignoring-term CHILD 600000 sleep 60000", 128 + SIGTERM, "killed by SIGTERM"},
        {"a program that ignores SIGTERM, and its child", "ignore-term child CHILD 600000 sleep 60000", 128 + SIGKILL,
         "killed by SIGKILL"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        const std::string pidFile = dir.file(std::string("child-") + std::to_string(&row - rows));
        std::string actions = row.actions;
        actions.replace(actions.find("CHILD"), 5, pidFile);
        const Outcome r = run(kHelper + " say-err working " + actions, 1);
        EXPECT_EQ(r.rc, row.rc);
        EXPECT_EQ(r.err, "working\n" + kHelper + " timed out after 1 s\n" + kHelper + " " + row.ending);
        const pid_t child = markedPid(pidFile);
        ASSERT_GT(child, 0);
        EXPECT_TRUE(waitFor([&] { return ended(child); })) << "process " << child << " outlived its group";
    }
}

// The call returns when the program has exited; a process it left behind (which still holds its
// stdout and stderr) does not hold the caller up, and is not killed either.
TEST_P(RunEnd, ReturnsWhenTheProgramExitsWhileItsChildRunsOn) {
    const std::string pidFile = dir.file("child");
    const Outcome r = run(kHelper + " child " + pidFile + " 60000 say-out done exit 3");
    EXPECT_EQ(r.rc, 3);
    EXPECT_EQ(r.out, "done");
    const pid_t child = markedPid(pidFile);
    ASSERT_GT(child, 0);
    EXPECT_FALSE(ended(child)) << "the call waited for the program's child, or killed it";
    ::kill(child, SIGKILL);
}

// Regression: with its output in a pipe, a program whose caller was killed died of SIGPIPE at
// its next write, at an arbitrary point of its work.
TEST_P(RunEnd, AProgramWhoseCallerIsGoneFinishesItsWork) {
    const std::string started = dir.file("started");
    const std::string done = dir.file("done");
    const pid_t caller = ::fork();
    if (caller == 0) {
        kxplatform::setRunnerFeatures(GetParam());
        KxProcess::system((kHelper + " mark " + started + " sleep 500 out 4 say-err more mark " + done).c_str(),
                          nullptr, nullptr, 0, false);
        ::_exit(0);
    }
    ASSERT_GT(caller, 0);
    const pid_t program = markedPid(started);
    ::kill(caller, SIGKILL);
    ::waitpid(caller, nullptr, 0);
    ASSERT_GT(program, 0);
    EXPECT_EQ(markedPid(done), program) << "the program did not finish after its caller was killed";
}

TEST_P(RunEnd, TimeoutFromTheHostWideDefault) {
    EXPECT_EQ(KxProcess::defaultTimeout(), KxProcess::kBuiltInTimeoutSeconds);
    KxProcess::setDefaultTimeout(1);
    const Outcome r = run(kHelper + " sleep 60000");
    EXPECT_EQ(r.rc, 128 + SIGTERM);
    EXPECT_THAT(r.err, EndsWith("timed out after 1 s\n" + kHelper + " killed by SIGTERM"));
    // An explicit negative timeout means none, default or not.
    EXPECT_EQ(run(kHelper + " sleep 1500", -1).rc, 0);
    // 0 turns the bound off ("command_timeout = off").
    KxProcess::setDefaultTimeout(0);
    EXPECT_EQ(KxProcess::defaultTimeout(), 0);
    EXPECT_EQ(run(kHelper + " sleep 1500").rc, 0);
    KxProcess::setDefaultTimeout(KxProcess::kBuiltInTimeoutSeconds);
}

// What a program prints is bounded, both streams together: past the bound its group is ended
// and nothing of its output is kept. Regression: a tool that printed without end grew the
// caller by about 1 GB/s until its timeout, and a host with the default timeout ran out of memory.
TEST_P(RunEnd, OutputPastTheBoundStopsTheRun) {
    EXPECT_EQ(KxProcess::maxOutputMiB(), KxProcess::kBuiltInMaxOutputMiB);
    struct Row {
        const char* name;
        std::string actions;
        bool merge;
        bool stopped;
        std::string ending;  // empty: it may have exited by itself before it was noticed
    };
    // 256 MiB stands for "without end": far past the bound, yet a runner without one fails the
    // test instead of taking the machine's memory.
    const Row rows[] = {
        {"stdout without end", "out 256", false, true, "killed by SIGTERM"},
        {"stderr without end", "say-err first err 256", false, true, "killed by SIGTERM"},
        {"merged streams without end", "err 256", true, true, "killed by SIGTERM"},
        {"a program that ignores SIGTERM and goes on printing", "ignore-term out 256", false, true,
         "killed by SIGKILL"},
        {"both streams count together", "both 1 exit 0", false, true, ""},
        // Regression: the file's size, not what was written, is what the reader would allocate.
        {"a sparse file past the bound", "seek-out 64 exit 0", false, true, ""},
        {"exactly the bound is kept whole", "out 1 exit 0", false, false, "exited 0"},
    };
    KxProcess::setMaxOutputMiB(1);
    const std::string stopLine = kHelper + " printed more than 1 MiB: stopped";
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        const Outcome r = run(kHelper + " " + row.actions, 60, row.merge);
        const std::vector<KxRunRecord> records = KxProcess::runs();
        ASSERT_FALSE(records.empty());
        const KxRunRecord& record = records.back();
        if (!row.stopped) {
            EXPECT_EQ(r.rc, 0);
            EXPECT_EQ(r.out, pieceMiB(1));
            EXPECT_EQ(record.stop, KxRunRecord::NoStop);
            continue;
        }
        EXPECT_NE(r.rc, 0);
        EXPECT_EQ(r.out, "");
        EXPECT_THAT(r.err, testing::StartsWith(stopLine + "\n" + kHelper + " "));
        EXPECT_EQ(r.err.find("first"), std::string::npos) << "a stream of a stopped run was kept";
        EXPECT_EQ(record.stop, KxRunRecord::TooMuchOutput);
        EXPECT_THAT(record.how, EndsWith(", stopped after it printed more than 1 MiB"));
        if (!row.ending.empty()) {
            EXPECT_EQ(r.err, stopLine + "\n" + kHelper + " " + row.ending);
            EXPECT_EQ(record.how, row.ending + ", stopped after it printed more than 1 MiB");
        }
    }
    // Off: as much as the program prints.
    KxProcess::setMaxOutputMiB(0);
    EXPECT_EQ(KxProcess::maxOutputMiB(), 0);
    const Outcome unbounded = run(kHelper + " out 3");
    EXPECT_EQ(unbounded.rc, 0);
    EXPECT_EQ(unbounded.out, pieceMiB(3));
    KxProcess::setMaxOutputMiB(KxProcess::kBuiltInMaxOutputMiB);
}

// Stopping iscsiadm can leave its node-database lock behind, and the next run would wait 30 s
// for it and fail: the error text says so, and where the lock is.
TEST_P(RunEnd, AStoppedIscsiadmNamesTheLockItMayHaveLeft) {
    const std::string iscsiadm = dir.file("iscsiadm");
    ASSERT_EQ(::symlink(kHelper.c_str(), iscsiadm.c_str()), 0);
    const Outcome r = run(iscsiadm + " sleep 60000", 1);
    EXPECT_EQ(r.rc, 128 + SIGTERM);
    EXPECT_THAT(r.err, HasSubstr(iscsiadm + " timed out after 1 s\n" + iscsiadm + " killed by SIGTERM\n"));
    EXPECT_THAT(r.err, testing::MatchesRegex(".*\niscsiadm may have left its node-database lock "
                                             "(/run/lock/iscsi|/var/lock/iscsi)/lock.write; it is safe to remove only "
                                             "while no iscsiadm runs"));
    // A run that merely failed stopped nothing.
    EXPECT_EQ(run(iscsiadm + " exit 6").err, iscsiadm + " exited 6");
    // Regression: one that printed past the bound and exited (before it was noticed, or before
    // the signal that stops it landed) ran its own clean-up, yet was said to have left the lock.
    KxProcess::setMaxOutputMiB(1);
    const Outcome flood = run(iscsiadm + " seek-out 64 exit 0");
    KxProcess::setMaxOutputMiB(KxProcess::kBuiltInMaxOutputMiB);
    EXPECT_THAT(flood.err, HasSubstr(iscsiadm + " printed more than 1 MiB: stopped"));
    // (Should the signal have ended it, the line is true.)
    if (KxProcess::runs().back().ending == KxRunRecord::Exited) {
        EXPECT_EQ(flood.err.find("node-database lock"), std::string::npos) << flood.err;
    }
}

// The host's stop has no way back, so each case runs in a process of its own; its signal
// handler starts the stop, as kxiscsi's does.
TEST_P(RunEnd, OnceTheHostStopsNoRunStartsAndTheRunningOneGetsItsTime) {
    struct Row {
        const char* name;
        int finishSeconds;  // what the first stop gives the running program
        bool secondStop;    // a second stop with 0 follows
        std::string actions;
        int rc;
        bool finished;  // the program reached its last action
    };
    const Row rows[] = {
        {"the running program finishes its work", 600, false, "sleep 500", 0, true},
        {"a program that takes longer is stopped when its time is up", 1, false, "sleep 60000", 128 + SIGTERM, false},
        {"a second stop ends it at once", 600, true, "ignore-term sleep 60000", 128 + SIGKILL, false},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        const std::string started = dir.file("started");
        const std::string done = dir.file("done");
        const std::string report = dir.file("report");
        ::unlink(started.c_str());
        ::unlink(done.c_str());
        static int s_finish;
        s_finish = row.finishSeconds;
        const pid_t child = ::fork();
        if (child == 0) {
            kxplatform::setRunnerFeatures(GetParam());
            kxplatform::setHostLockBase(dir.path().c_str());
            std::signal(SIGUSR1, [](int) { KxProcess::beginStop(s_finish); });
            std::signal(SIGUSR2, [](int) { KxProcess::beginStop(0); });
            std::string err, later;
            const int rc = KxProcess::system(
                (kHelper + " mark " + started + " " + row.actions + " mark " + done).c_str(), nullptr, &err, -1, false);
            const int laterRc = KxProcess::system((kHelper + " exit 0").c_str(), nullptr, &later, 0, false);
            // Neither a sleep nor a wait for the host lock outlasts the stop.
            WUSLEEP_InTeRnAl(600000, "test", 1);
            KxHostLock lock;
            std::string why;
            const KxHostLock::Status status = lock.take(why);
            std::ofstream(report) << rc << "\n" << laterRc << "\n" << later << "\n" << status << "\n" << err;
            ::_exit(0);
        }
        ASSERT_GT(child, 0);
        ASSERT_GT(markedPid(started), 0);
        ::kill(child, SIGUSR1);
        if (row.secondStop) ::kill(child, SIGUSR2);
        int status = 0;
        if (!waitFor([&] { return ::waitpid(child, &status, WNOHANG) == child; })) {
            ::kill(child, SIGKILL);
            ::waitpid(child, &status, 0);
            ADD_FAILURE() << "the stopping host did not end";
            continue;
        }
        std::istringstream lines(readWhole(report));
        int rc = 0, laterRc = 0, lockStatus = 0;
        std::string later, err;
        lines >> rc >> laterRc;
        lines.ignore();
        std::getline(lines, later);
        lines >> lockStatus;
        lines.ignore();
        std::getline(lines, err, '\0');
        EXPECT_EQ(rc, row.rc);
        EXPECT_EQ(exists(done), row.finished);
        if (!row.finished) {
            EXPECT_THAT(err, HasSubstr(kHelper + " was stopped because the host is stopping\n"));
        }
        EXPECT_EQ(laterRc, -1);
        EXPECT_EQ(later, "cannot run " + kHelper + ": the host is stopping");
        EXPECT_EQ(lockStatus, KxHostLock::Stopping);
    }
}

// A host that has to end at once waits until no program of its own runs any more.
TEST_P(RunEnd, RunningProgramsCountsTheRunsUnderWay) {
    EXPECT_EQ(KxProcess::runningPrograms(), 0u);
    const std::string started = dir.file("started");
    std::thread caller([&] { run(kHelper + " mark " + started + " sleep 500"); });
    EXPECT_GT(markedPid(started), 0);
    EXPECT_EQ(KxProcess::runningPrograms(), 1u);
    caller.join();
    EXPECT_EQ(KxProcess::runningPrograms(), 0u);
    run("/no/such");
    run("not-absolute");
    EXPECT_EQ(KxProcess::runningPrograms(), 0u) << "a refused run is still counted";
}

// The host's record of its runs: the command as its maker's label shows it (never a secret the
// label names), the result, how the run ended and what a failed run wrote.
TEST_P(RunEnd, EveryRunIsRecorded) {
    struct Row {
        const char* name;
        std::string line;
        int timeout;
        std::string command;
        std::string program;
        int result;
        KxRunRecord::Ending ending;
        int code;
        KxRunRecord::Stop stop;
        std::string how;
        std::optional<KxRunLabel> label = std::nullopt;
    };
    const std::string h = kHelper;
    const Row rows[] = {
        {"success", h + " exit 0", 0, h + " exit 0", h, 0, KxRunRecord::Exited, 0, KxRunRecord::NoStop, "exited 0"},
        {"a failure", h + " exit 24", 0, h + " exit 24", h, 24, KxRunRecord::Exited, 24, KxRunRecord::NoStop,
         "exited 24"},
        {"a signal", h + " signal 15", 0, h + " signal 15", h, 143, KxRunRecord::Killed, SIGTERM, KxRunRecord::NoStop,
         "killed by SIGTERM"},
        {"a timeout", h + " sleep 60000", 1, h + " sleep 60000", h, 143, KxRunRecord::Killed, SIGTERM,
         KxRunRecord::TimedOut, "killed by SIGTERM, after it timed out after 1 s"},
        {"not started", "/no/such -x", 0, "/no/such -x", "/no/such", -1, KxRunRecord::NotStarted, 0,
         KxRunRecord::NoStop, "not started: cannot run /no/such: No such file or directory"},
        {"values quoted as the plug-in quotes them", h + " args 'a b' \"it's\"", 0, h + " args 'a b' 'it'\\''s'", h, 0,
         KxRunRecord::Exited, 0, KxRunRecord::NoStop, "exited 0"},
        {"the label's line: a password update without its value",
         h + " -- -m node --op=update --name=node.session.auth.password --value='S3ntinel pw'", 0,
         h + " -- -m node --op=update --name=node.session.auth.password", h, 0, KxRunRecord::Exited, 0,
         KxRunRecord::NoStop, "exited 0",
         KxRunLabel{h + " -- -m node --op=update --name=node.session.auth.password", {}}},
        {"the label's secrets masked in the line's own words", h + " -- -n node.session.auth.password_in -v S3ntinel",
         0, h + " -- -n node.session.auth.password_in -v ********", h, 0, KxRunRecord::Exited, 0, KxRunRecord::NoStop,
         "exited 0", KxRunLabel{"", {"S3ntinel"}}},
        {"and in what a failed run wrote", h + " say-err S3ntinel exit 24", 0, h + " say-err ******** exit 24", h, 24,
         KxRunRecord::Exited, 24, KxRunRecord::NoStop, "exited 24", KxRunLabel{"", {"S3ntinel"}}},
    };
    const unsigned long long mark = KxProcess::runMark();
    for (const Row& row : rows) {
        if (row.label) KxProcess::labelNextRun(*row.label);
        run(row.line, row.timeout);
    }
    const std::vector<KxRunRecord> records = KxProcess::runs(mark);
    ASSERT_EQ(records.size(), std::size(rows));
    for (size_t i = 0; i < records.size(); ++i) {
        const Row& row = rows[i];
        const KxRunRecord& record = records[i];
        SCOPED_TRACE(row.name);
        EXPECT_EQ(record.sequence, mark + 1 + i);
        EXPECT_EQ(record.command, row.command);
        EXPECT_EQ(record.program, row.program);
        EXPECT_EQ(record.result, row.result);
        EXPECT_EQ(record.ending, row.ending);
        EXPECT_EQ(record.code, row.code);
        EXPECT_EQ(record.stop, row.stop);
        EXPECT_EQ(record.how, row.how);
        EXPECT_EQ(record.command.find("S3ntinel"), std::string::npos);
        EXPECT_EQ(record.errorText.find("S3ntinel"), std::string::npos);
        // What a failed run wrote is kept, with how it ended; nothing of a run that succeeded.
        if (row.result != 0) {
            const std::string how = record.how.substr(0, record.how.find(','));
            EXPECT_THAT(record.errorText,
                        HasSubstr(how.substr(how.find(": ") == std::string::npos ? 0 : how.find(": ") + 2)));
        } else {
            EXPECT_EQ(record.errorText, "");
        }
    }
    EXPECT_THAT(records.back().errorText, HasSubstr("********"));
    // A host that runs tools without end keeps only the latest records.
    for (unsigned i = 0; i < KxProcess::kRunsKept + 5; ++i) run("/no/such");
    const std::vector<KxRunRecord> all = KxProcess::runs();
    EXPECT_EQ(all.size(), KxProcess::kRunsKept);
    EXPECT_EQ(all.back().sequence, mark + std::size(rows) + KxProcess::kRunsKept + 5);
    EXPECT_EQ(KxProcess::runMark(), all.back().sequence);
}

// A host that ignores SIGCHLD has its children reaped by the kernel: the run cannot be waited
// for, and neither the result nor the record pretends to know how it ended.
TEST_P(RunEnd, AHostThatReapsItsChildrenGetsNoMadeUpEnding) {
    const auto previous = std::signal(SIGCHLD, SIG_IGN);
    const Outcome r = run(kHelper + " exit 0");
    const std::vector<KxRunRecord> records = KxProcess::runs();
    std::signal(SIGCHLD, previous);
    EXPECT_EQ(r.rc, -1);
    EXPECT_EQ(r.err, "cannot wait for " + kHelper + ": No child processes");
    ASSERT_FALSE(records.empty());
    EXPECT_EQ(records.back().ending, KxRunRecord::Unknown);
    EXPECT_EQ(records.back().how, "not known: cannot wait for it: No child processes");
}

KX_INSTANTIATE_RUNNER_TESTS(RunEnd);

}  // namespace

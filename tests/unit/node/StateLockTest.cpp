// The host's lock around every change of the node database: the four node commands and CHAP's
// four runs as one hold it (a discovery the whole database's, the rest their target's), reports
// take none; the lines of a wait and of a lock that cannot be had.
#include <gtest/gtest.h>

#include <functional>
#include <list>
#include <string>
#include <vector>

#include <kxiscsi/KxISCSI.h>
#include <kxiscsi/KxISCSIRedHat5.h>
#include <kxplatform/KxHostLock.h>

#include "FakeHost.h"
#include "PluginTestSupport.h"

namespace {

using fakehost::Host;
using plugintest::Line;
using plugintest::Lines;

const char* const kPortal = "192.0.2.10";
const char* const kIqn = "iqn.2026-12.test:vol1";
const std::string kLock = "[/run/lock/kxiscsi/node-db.lock]";

struct Change {
    const char* name;
    const char* tag;
    std::function<int()> call;
    std::string scope;  // the lock it holds: "*" the whole node database's, else its target's
};

std::vector<Change> Changes() {
    return {
        {"discovery", "RefreshISCSISystemBus_RedHat5", [] { return RefreshISCSISystemBus_RedHat5(kPortal); }, "*"},
        {"logon", "LogOnToISCSITarget_RedHat5", [] { return LogOnToISCSITarget_RedHat5(kPortal, kIqn); }, kIqn},
        {"logoff", "LogOffFromISCSITarget_RedHat5", [] { return LogOffFromISCSITarget_RedHat5(kPortal, kIqn); }, kIqn},
        {"delete", "DeleteiSCSIIQNFromiSCSIAdmDb_RedHat5",
         [] { return DeleteiSCSIIQNFromiSCSIAdmDb_RedHat5(kPortal, kIqn); }, kIqn},
        {"CHAP", "LogOnToISCSITargetUsingChap_RedHat5",
         [] { return LogOnToISCSITargetUsingCHAP_RedHat5(kPortal, kIqn, "user", "secret"); }, kIqn},
    };
}

TEST(StateLock, EveryStateChangeRunsUnderTheLockOfWhatItChangesAndReportsUnderNone) {
    for (const Change& change : Changes()) {
        SCOPED_TRACE(change.name);
        Host& h = Host::reset();
        h.unscriptedResult = 0;
        EXPECT_EQ(change.call(), 1);
        EXPECT_EQ(h.lockCalls, (std::vector<std::string>{"tryTake", "release"})) << "CHAP's runs hold it as one";
        // A discovery writes the records of every target the portal offers; the rest one target's.
        EXPECT_EQ(h.lockScopes, std::vector<std::string>{change.scope});
        ASSERT_FALSE(h.runs.empty());
        for (const auto& run : h.runs) EXPECT_TRUE(run.underLock) << run.command;
    }
    Host& h = Host::reset();
    h.unscriptedResult = 0;
    std::list<std::string> devices;
    FindPhyDeviceNameFromISCSITargetIQN_RedHat5(kIqn, devices);
    KxISCSILinuxRedhat object;
    std::string device;
    object.GetDellMPIODeviceForTargetIQN(kIqn, device);
    EXPECT_TRUE(h.lockCalls.empty());
    for (const auto& run : h.runs) EXPECT_FALSE(run.underLock) << run.command;
}

TEST(StateLock, AWaitIsToldAndALockThatCannotBeHadRunsNothing) {
    struct Row {
        const char* name;
        std::vector<int> answers;
        std::string why;
        int result;
        std::vector<std::string> calls;
        std::vector<std::pair<int, std::string>> lines;  // before any Running line; a "Got" line is a prefix
    };
    const std::string waiting =
        "Waiting for the host lock " + kLock + ": another state change of the node database is running.";
    const Row rows[] = {
        {"free after a wait",
         {KxHostLock::Busy, KxHostLock::Held},
         "",
         1,
         {"tryTake", "take", "release"},
         {{0, waiting}, {0, "Got the host lock " + kLock + " after "}}},
        {"the wait runs out",
         {KxHostLock::Busy, KxHostLock::TimedOut},
         "another holder kept it for 300 s",
         0,
         {"tryTake", "take"},
         {{0, waiting},
          {-1,
           "Gave up waiting for the host lock " + kLock + ": another holder kept it for 300 s. No command was run."}}},
        {"the host stops while it waits",
         {KxHostLock::Busy, KxHostLock::Stopping},
         "the host is stopping",
         0,
         {"tryTake", "take"},
         {{0, waiting},
          {-1, "Did not wait for the host lock " + kLock + ": the host is stopping. No command was run."}}},
        {"a lock file another user planted",
         {KxHostLock::Failed},
         "/run/lock/kxiscsi/node-db.lock belongs to uid 4321",
         0,
         {"tryTake"},
         {{-1, "Cannot use the host lock " + kLock +
                   ": /run/lock/kxiscsi/node-db.lock belongs to uid 4321. No command was run."}}},
    };
    for (const Change& change : Changes()) {
        for (const Row& row : rows) {
            SCOPED_TRACE(std::string(change.name) + ": " + row.name);
            Host& h = Host::reset();
            h.unscriptedResult = 0;
            h.lockAnswers = row.answers;
            h.lockWhy = row.why;
            EXPECT_EQ(change.call(), row.result);
            EXPECT_EQ(h.lockCalls, row.calls);
            EXPECT_EQ(h.runs.empty(), row.result == 0);
            const std::vector<Line> lines = Lines();
            ASSERT_GE(lines.size(), row.lines.size());
            for (size_t i = 0; i < row.lines.size(); ++i) {
                EXPECT_EQ(lines[i].tag, change.tag);
                EXPECT_EQ(lines[i].level, row.lines[i].first);
                EXPECT_EQ(lines[i].text.substr(0, row.lines[i].second.size()), row.lines[i].second);
            }
            if (row.result == 0) {
                EXPECT_EQ(lines.size(), row.lines.size()) << "a line after the refusal";
            }
        }
    }
    // Where the target's own lock is the one held by another, the lines name it.
    const std::string targetLock = "[" + KxHostLock::targetPath(kIqn) + "]";
    for (const Change& change : Changes()) {
        if (change.scope == "*") continue;
        SCOPED_TRACE(change.name);
        Host& h = Host::reset();
        h.unscriptedResult = 0;
        h.lockAnswers = {KxHostLock::Busy, KxHostLock::Held};
        h.lockBusyOnTarget = true;
        EXPECT_EQ(change.call(), 1);
        const std::vector<Line> lines = Lines();
        ASSERT_GE(lines.size(), 2u);
        EXPECT_EQ(lines[0].text, "Waiting for the lock of target [" + std::string(kIqn) + "] " + targetLock +
                                     ": another state change of its node records is running.");
        EXPECT_EQ(
            lines[1].text.rfind("Got the lock of target [" + std::string(kIqn) + "] " + targetLock + " after ", 0), 0u)
            << lines[1].text;
    }
}

}  // namespace

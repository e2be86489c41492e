// An attach's replacement timeout: node.session.timeo.replacement_timeout on the records it logs
// on through, in the update of node.startup where one runs, and the recovery_tmo of the sessions
// there that are no multipath paths, where the kernel takes it; a path of a map is left to
// multipathd, and a note says so.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cerrno>
#include <functional>
#include <string>
#include <vector>

#include "FakeHost.h"
#include "PluginTestSupport.h"
#include "VolumeTargetSupport.h"
#include "kxiscsi/KxVolume.h"

namespace {

using fakehost::FakeStorage;
using ::testing::Contains;
using ::testing::HasSubstr;
using volumetest::kIqn;
using volumetest::kRecords;
using volumetest::Node;
using volumetest::On;

// The target's record at 192.0.2.10 as iscsiadm lists it, with its node.startup and replacement
// timeout.
std::string Record(const std::string& startup, const std::string& timeout) {
    std::string text = plugintest::IfaceRecordText(kIqn, "192.0.2.10", startup, "default", startup);
    text.insert(text.find("# END RECORD"), "node.session.timeo.replacement_timeout = " + timeout + "\n");
    return text;
}

// The one update of the record: node.startup where `startup` is given, the timeout where
// `timeout` is.
std::string Update(const std::string& startup, const std::string& timeout) {
    std::string command = Node("192.0.2.10:3260") + " --op=update";
    if (!startup.empty()) {
        command += " --name=node.startup --value=" + startup + " --name='node.conn[0].startup' --value=" + startup;
    }
    if (!timeout.empty()) command += " --name=node.session.timeo.replacement_timeout --value=" + timeout;
    return command;
}

class SessionTimeoutTest : public plugintest::DoubleTest {
public:
    // Session 3 through 192.0.2.10 with the disk sdb, its recovery_tmo as iscsid set it.
    static void AddSession(const std::string& state = "LOGGED_IN", int recovery = 120) {
        tree().addSession(3, kIqn, "192.0.2.10", 3260, "host5").state = state;
        tree().addDisk(3, "5:0:0:1", "sdb");
        tree().recoveryTimeouts[3] = recovery;
    }
};

TEST_F(SessionTimeoutTest, TheRecordsAndTheLiveSessionsGetIt) {
    const std::string logon = "log on to " + On("192.0.2.10:3260");
    const std::string startup = "set node.startup automatic on " + On("192.0.2.10:3260");
    const std::string timeout = "set node.session.timeo.replacement_timeout 30 on " + On("192.0.2.10:3260");
    const std::string recovery = "set recovery_tmo 30 on session 3";
    struct Row {
        const char* name;
        std::function<void(FakeStorage&)> before;  // the host before the attach; no session: one is logged on
        std::string record;                        // as listed
        KxStartupChoice choice;
        bool check;
        std::string update;  // the update of the record; empty: none runs
        std::vector<std::string> actions;
        std::vector<std::string> writes;
        std::string note;  // a part of a note; empty: none about the timeout
    };
    const std::vector<Row> rows = {
        {"logged on now: with node.startup in one update, then the session",
         [](FakeStorage&) {},
         Record("manual", "120"),
         KxStartupDefault,
         false,
         Update("automatic", "30"),
         {logon, startup, timeout, recovery},
         {"recovery_tmo session3 30"},
         ""},
        {"node.startup kept: an update of the timeout alone",
         [](FakeStorage&) {},
         Record("manual", "120"),
         KxStartupKeep,
         false,
         Update("", "30"),
         {logon, timeout, recovery},
         {"recovery_tmo session3 30"},
         ""},
        {"attached, both hold it already: nothing changes",
         [](FakeStorage&) { AddSession("LOGGED_IN", 30); },
         Record("automatic", "30"),
         KxStartupDefault,
         false,
         "",
         {},
         {},
         ""},
        {"attached, the session still at 120",
         [](FakeStorage&) { AddSession(); },
         Record("automatic", "30"),
         KxStartupDefault,
         false,
         "",
         {recovery},
         {"recovery_tmo session3 30"},
         ""},
        {"a kernel that keeps it read-only",
         [](FakeStorage& t) {
             AddSession();
             t.failingWrites["recovery_tmo session3 30"] = EACCES;
         },
         Record("automatic", "120"),
         KxStartupDefault,
         false,
         Update("", "30"),
         {timeout},
         {"recovery_tmo session3 30"},
         "the recovery_tmo of session 3 stays 120 s (this kernel keeps it read-only (kernels before 2.6.30 do)); its "
         "node record's replacement timeout holds from its next logon"},
        {"a session that went into recovery as it was written",
         [](FakeStorage& t) {
             AddSession();
             t.failingWrites["recovery_tmo session3 30"] = EBUSY;
         },
         Record("automatic", "30"),
         KxStartupDefault,
         false,
         "",
         {},
         {"recovery_tmo session3 30"},
         "stays 120 s (the kernel takes none while the session is in recovery (FAILED) or going (FREE))"},
        {"a path of a multipath map: multipathd's",
         [](FakeStorage& t) {
             AddSession("LOGGED_IN", 5);
             t.addMap("dm-0", "mpatha", "mpath-36001405aaa", {"sdb"});
         },
         Record("automatic", "120"),
         KxStartupDefault,
         false,
         Update("", "30"),
         {timeout},
         {},
         "session 3 is a path of map mpatha: its recovery_tmo is multipathd's, from fast_io_fail_tmo in "
         "multipath.conf (5 s by default), which governs the path while multipathd runs; it is 5 s now"},
        {"with check: what it would set, and nothing set",
         [](FakeStorage&) { AddSession(); },
         Record("manual", "120"),
         KxStartupDefault,
         true,
         "",
         {startup, timeout, recovery},
         {},
         ""},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        SetUp();
        row.before(tree());
        const bool logsOn = tree().session(3) == nullptr;
        h().expectRun(kRecords, 0, row.record);
        if (logsOn) {
            h().expectRun(Node("192.0.2.10:3260") + " -l", 0).after = [] { AddSession(); };
        }
        if (!row.update.empty()) h().expectRun(row.update, 0);
        KxCallRecord record;
        KxVolumeOptions options;
        options.startup = row.choice;
        options.check = row.check;
        options.replacementTimeout = 30;
        options.record = &record;
        KxISCSILinuxRedhat object;
        const KxAttachReport r = KxAttachVolumeEx(object, "192.0.2.10", kIqn.c_str(), options);
        ASSERT_TRUE(r.ok) << r.error.message;
        EXPECT_TRUE(h().allRunsConsumed()) << plugintest::FirstUnexpectedRun();
        EXPECT_EQ(r.actions, row.actions);
        EXPECT_EQ(r.changed, !row.actions.empty());
        EXPECT_EQ(tree().writes, row.writes);
        if (!row.note.empty()) {
            EXPECT_THAT(r.notes, Contains(HasSubstr(row.note)));
        }
        // The record holds the steps as values: the timeout's with its seconds.
        for (const KxAction& step : record.actions) {
            if (step.kind != KxActionReplacementTimeout && step.kind != KxActionRecoveryTimeout) continue;
            EXPECT_EQ(step.value, "30") << step.text;
            EXPECT_EQ(step.state, row.check ? KxActionPlanned : KxActionDone) << step.text;
            EXPECT_EQ(step.target, kIqn);
            EXPECT_EQ(step.portal, "192.0.2.10:3260");
        }
    }
}

// Without a timeout the attach leaves both as they are: no update of its own, no write.
TEST_F(SessionTimeoutTest, WithoutOneNothingIsTouched) {
    AddSession();
    h().expectRun(kRecords, 0, Record("automatic", "120"));
    KxISCSILinuxRedhat object;
    const KxAttachReport r = KxAttachVolumeEx(object, "192.0.2.10", kIqn.c_str(), {});
    ASSERT_TRUE(r.ok) << r.error.message;
    EXPECT_TRUE(h().allRunsConsumed()) << plugintest::FirstUnexpectedRun();
    EXPECT_FALSE(r.changed);
    EXPECT_TRUE(tree().writes.empty());
}

}  // namespace

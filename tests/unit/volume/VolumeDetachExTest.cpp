// KxDetachVolumeEx against the double: node.startup manual on the records logged off, or on those
// of a target without a session (or their deletion), the sessions of the ifaces named, and check
// mode, which refuses as a detach does and otherwise lists what a detach would remove without
// touching it.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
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
using ::testing::ElementsAre;
using ::testing::HasSubstr;

using volumetest::kIqn;
using volumetest::kRecords;
using volumetest::Node;
using volumetest::On;
using volumetest::Startup;

const std::string kOpenCounts = "/sbin/dmsetup info -c --noheadings -o open,name --separator :";

// The logoff of the target's sessions through `portal`: through `iface` where one is named, else
// through every iface.
std::string Logoff(const std::string& portal, const std::string& iface = "") {
    return Node(portal, iface) + " -u";
}
std::string Delete(const std::string& portal, const std::string& iface = "default") {
    return "/sbin/iscsiadm -m node -o delete -T " + kIqn + " -p " + portal + " -I " + iface;
}
// A record of the target before a detach: node.startup automatic unless given.
std::string Record(const std::string& address, const std::string& iface = "default",
                   const std::string& startup = "automatic") {
    return plugintest::IfaceRecordText(kIqn, address, startup, iface);
}

// Session 3 of the target through 192.0.2.10 (iface default): a controller at LUN 0 and the disk
// sdb, with one partition.
class DetachExTest : public plugintest::ObjectTest {
protected:
    void SetUp() override {
        plugintest::ObjectTest::SetUp();
        AddSession(3, "default", "sdb");
        tree().addPartition("sdb", "sdb1");
    }

public:
    void AddSession(int sid, const std::string& iface, const std::string& disk) {
        const std::string host = "host" + std::to_string(sid + 2);
        tree().addSession(sid, kIqn, "192.0.2.10", 3260, host).iface = iface;
        tree().addLun(sid, std::to_string(sid + 2) + ":0:0:0", 12);
        tree().addDisk(sid, std::to_string(sid + 2) + ":0:0:1", disk);
    }
    // The logoff `command` takes these sessions away.
    void ExpectLogoff(const std::string& command, std::vector<int> sids) {
        h().expectRun(command, 0).after = [sids] {
            for (int sid : sids) tree().removeSession(sid);
        };
    }
    void ExpectOpenCounts() {
        std::string out;
        for (const auto& [name, block] : tree().blocks) {
            if (!block.dmName.empty()) out += std::to_string(block.holders.size()) + ":" + block.dmName + "\n";
        }
        h().expectRun(kOpenCounts, 0, out);
        plugintest::ExpectNoFirmwareBoot();
        // With a multipath map in the stack, device-mapper is asked how it sees the map's paths
        // (a map with none that queues is refused); no answer leaves the detach as it is.
        const bool maps = std::any_of(tree().blocks.begin(), tree().blocks.end(),
                                      [](const auto& b) { return b.second.dmUuid.rfind("mpath-", 0) == 0; });
        if (maps) h().expectRun("/sbin/dmsetup status --target multipath", 0, "");
    }
    KxDetachReport Detach(const KxVolumeOptions& options) {
        return KxDetachVolumeEx(object, "192.0.2.10", kIqn.c_str(), options);
    }
};

// After the logoff the records logged off get node.startup manual (where they hold another
// value), as asked, or with deleteRecords go instead.
TEST_F(DetachExTest, TheRecordsLoggedOffAreSetToManualOrDeleted) {
    struct Row {
        const char* name;
        KxStartupChoice choice;
        bool deleteRecords;
        std::string held;
        std::vector<std::string> after;  // the runs after the logoff
        std::string action;              // the last action; empty: the logoff is the last
    } rows[] = {
        {"default: manual",
         KxStartupDefault,
         false,
         "automatic",
         {kRecords, Startup("192.0.2.10:3260", "manual")},
         "set node.startup manual on " + On("192.0.2.10:3260")},
        {"already manual", KxStartupDefault, false, "manual", {kRecords}, ""},
        {"automatic asked for",
         KxStartupAutomatic,
         false,
         "manual",
         {kRecords, Startup("192.0.2.10:3260", "automatic")},
         "set node.startup automatic on " + On("192.0.2.10:3260")},
        {"keep: the records are not even read", KxStartupKeep, false, "automatic", {}, ""},
        {"deleted, not set",
         KxStartupDefault,
         true,
         "automatic",
         {kRecords, Delete("192.0.2.10:3260")},
         "delete node record " + On("192.0.2.10:3260")},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        SetUp();
        plugintest::ExpectNoFirmwareBoot();
        ExpectLogoff(Logoff("192.0.2.10:3260"), {3});
        for (const std::string& command : row.after) {
            h().expectRun(command, 0, command == kRecords ? Record("192.0.2.10", "default", row.held) : "");
        }
        KxVolumeOptions options;
        options.startup = row.choice;
        options.deleteRecords = row.deleteRecords;
        const KxDetachReport r = Detach(options);
        ASSERT_TRUE(r.ok) << r.error.message;
        EXPECT_TRUE(h().allRunsConsumed()) << plugintest::FirstUnexpectedRun();
        std::vector<std::string> actions = {"delete /dev/sdb", "log off " + kIqn + " at 192.0.2.10:3260"};
        if (!row.action.empty()) actions.push_back(row.action);
        EXPECT_EQ(r.actions, actions);
        EXPECT_TRUE(r.changed);
        std::vector<std::string> removed = {"/dev/sdb", "session 3"};
        if (row.deleteRecords) removed.push_back("node record 192.0.2.10:3260");
        EXPECT_EQ(r.removed, removed);
        // The records are read under the lock the logoff took, so nothing changes them in between;
        // only the firmware is asked before it, as a check would ask it.
        for (const fakehost::Run& run : h().runs) {
            SCOPED_TRACE(run.command);
            EXPECT_EQ(run.underLock, run.command != plugintest::kFirmware);
        }
    }
}

// The same scenario checked and run: the check refuses what the detach refuses, and otherwise
// runs only what reads (the records, dmsetup's open counts), writes nothing back, deletes no
// device, removes no map, waits for nothing, and lists the actions the detach then makes.
TEST_F(DetachExTest, ACheckListsWhatTheDetachDoesAndChangesNothing) {
    struct Row {
        const char* name;
        std::function<void(DetachExTest&, KxVolumeOptions&)> setUp;
        std::function<void(DetachExTest&)> check;  // what the check runs
        std::function<void(DetachExTest&)> real;   // what the detach runs
        std::vector<std::string> actions;
        std::string error;  // empty: success
    };
    const std::vector<Row> rows = {
        {"a disk",
         [](DetachExTest&, KxVolumeOptions&) {},
         [](DetachExTest& t) {
             plugintest::ExpectNoFirmwareBoot();
             t.h().expectRun(kRecords, 0, Record("192.0.2.10"));
         },
         [](DetachExTest& t) {
             plugintest::ExpectNoFirmwareBoot();
             t.ExpectLogoff(Logoff("192.0.2.10:3260"), {3});
             t.h().expectRun(kRecords, 0, Record("192.0.2.10"));
             t.h().expectRun(Startup("192.0.2.10:3260", "manual"), 0);
         },
         {"delete /dev/sdb", "log off " + kIqn + " at 192.0.2.10:3260",
          "set node.startup manual on " + On("192.0.2.10:3260")},
         ""},
        {"a map, and the records deleted",
         [](DetachExTest& t, KxVolumeOptions& o) {
             t.tree().processes.insert("multipathd");
             t.tree().addMap("dm-0", "mpatha", "mpath-36001405aaa", {"sdb"});
             o.deleteRecords = true;
         },
         [](DetachExTest& t) {
             t.ExpectOpenCounts();
             t.h().expectRun(kRecords, 0, Record("192.0.2.10"));
         },
         [](DetachExTest& t) {
             t.ExpectOpenCounts();
             t.h().expectRun("/sbin/multipath -f mpatha", 0).after = [&t] { t.tree().removeBlock("dm-0"); };
             t.ExpectLogoff(Logoff("192.0.2.10:3260"), {3});
             t.h().expectRun(kRecords, 0, Record("192.0.2.10"));
             t.h().expectRun(Delete("192.0.2.10:3260"), 0);
         },
         {"remove /dev/mapper/mpatha", "delete /dev/sdb", "log off " + kIqn + " at 192.0.2.10:3260",
          "delete node record " + On("192.0.2.10:3260")},
         ""},
        {"not attached: its record still gets manual",
         [](DetachExTest& t, KxVolumeOptions&) { t.tree().removeSession(3); },
         [](DetachExTest& t) { t.h().expectRun(kRecords, 0, Record("192.0.2.10")); },
         [](DetachExTest& t) {
             t.h().expectRun(kRecords, 0, Record("192.0.2.10"));
             t.h().expectRun(Startup("192.0.2.10:3260", "manual"), 0);
         },
         {"set node.startup manual on " + On("192.0.2.10:3260")},
         ""},
        {"mounted: refused alike",
         [](DetachExTest& t, KxVolumeOptions&) { t.tree().mount("sdb1", "/mnt/vol"); },
         [](DetachExTest&) {},
         [](DetachExTest&) {},
         {},
         "refusing to detach " + kIqn + ": /dev/sdb1 is mounted on /mnt/vol"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        for (bool check : {true, false}) {
            SCOPED_TRACE(check ? "check" : "real");
            SetUp();
            KxVolumeOptions options;
            options.check = check;
            KxCallRecord record;
            options.record = &record;
            row.setUp(*this, options);
            (check ? row.check : row.real)(*this);
            const std::size_t sessions = tree().sessions.size();
            const KxDetachReport r = Detach(options);
            EXPECT_TRUE(h().allRunsConsumed()) << plugintest::FirstUnexpectedRun();
            EXPECT_EQ(r.ok, row.error.empty()) << r.error.message;
            EXPECT_EQ(r.error.message, row.error);
            EXPECT_EQ(r.actions, row.actions);
            EXPECT_EQ(r.changed, !row.actions.empty());
            // The record holds the same steps as values, planned under check, made otherwise.
            std::vector<std::string> texts;
            for (const KxAction& step : record.actions) {
                texts.push_back(step.text);
                EXPECT_EQ(step.state, check ? KxActionPlanned : KxActionDone) << step.text;
                if (step.kind == KxActionDeleteDisk) {
                    EXPECT_EQ(step.value, "/dev/sdb");
                }
            }
            EXPECT_EQ(texts, row.actions);
            if (!row.error.empty()) {
                EXPECT_EQ(record.nextStep, "detach-unmount");
                EXPECT_EQ(record.nextStepArgs, std::vector<std::string>{"/mnt/vol"});
            }
            if (check) {
                EXPECT_TRUE(r.removed.empty());
                EXPECT_TRUE(r.left.empty());
                EXPECT_TRUE(tree().writes.empty()) << "no write-back, no deletion";
                EXPECT_TRUE(tree().waits.empty()) << "no wait";
                EXPECT_TRUE(h().lockCalls.empty()) << "a check takes no lock: it changes nothing";
                EXPECT_EQ(tree().sessions.size(), sessions);
            }
        }
    }
}

// Two sessions through one portal, one per iface, under one map: with both ifaces named, a
// logoff through each iface, and both go.
TEST_F(DetachExTest, TwoIfacesThroughOnePortalAreLoggedOffBoth) {
    tree().sessions.clear();
    tree().blocks.clear();
    AddSession(3, "eth1-a", "sdb");
    AddSession(4, "eth1-b", "sdc");
    tree().addMap("dm-0", "mpatha", "mpath-36001405aaa", {"sdb", "sdc"});
    ExpectOpenCounts();
    h().expectRun("/sbin/dmsetup remove mpatha", 0).after = [] { tree().removeBlock("dm-0"); };
    ExpectLogoff(Logoff("192.0.2.10:3260", "eth1-a"), {3});
    ExpectLogoff(Logoff("192.0.2.10:3260", "eth1-b"), {4});
    h().expectRun(kRecords, 0, Record("192.0.2.10", "eth1-a") + Record("192.0.2.10", "eth1-b"));
    h().expectRun(Startup("192.0.2.10:3260", "manual", "eth1-a"), 0);
    h().expectRun(Startup("192.0.2.10:3260", "manual", "eth1-b"), 0);
    const char* const ifaces[] = {"eth1-a", "eth1-b", nullptr};
    KxVolumeOptions options;
    options.ifaces = ifaces;
    const KxDetachReport r = Detach(options);
    ASSERT_TRUE(r.ok) << r.error.message;
    EXPECT_TRUE(h().allRunsConsumed()) << plugintest::FirstUnexpectedRun();
    EXPECT_THAT(r.removed, ElementsAre("/dev/mapper/mpatha", "/dev/sdb", "/dev/sdc", "session 3", "session 4"));
    EXPECT_THAT(tree().writes, ElementsAre("flush sdb", "flush sdc", "delete 5:0:0:1", "delete 6:0:0:1"));
    EXPECT_TRUE(tree().sessions.empty());
}

// One iface named: only its session goes; the other iface's session through the same portal,
// its disk and its record stay as they are.
TEST_F(DetachExTest, OneIfaceNamedTakesOnlyItsSession) {
    tree().sessions.clear();
    tree().blocks.clear();
    AddSession(3, "eth1-a", "sdb");
    AddSession(4, "eth1-b", "sdc");
    plugintest::ExpectNoFirmwareBoot();
    ExpectLogoff(Logoff("192.0.2.10:3260", "eth1-a"), {3});
    h().expectRun(kRecords, 0, Record("192.0.2.10", "eth1-a") + Record("192.0.2.10", "eth1-b"));
    h().expectRun(Startup("192.0.2.10:3260", "manual", "eth1-a"), 0);
    const char* const ifaces[] = {"eth1-a", nullptr};
    KxVolumeOptions options;
    options.ifaces = ifaces;
    const KxDetachReport r = Detach(options);
    ASSERT_TRUE(r.ok) << r.error.message;
    EXPECT_TRUE(h().allRunsConsumed()) << plugintest::FirstUnexpectedRun();
    EXPECT_THAT(r.removed, ElementsAre("/dev/sdb", "session 3"));
    EXPECT_THAT(tree().writes, ElementsAre("flush sdb", "delete 5:0:0:1"));
    ASSERT_EQ(tree().sessions.size(), 1u);
    EXPECT_EQ(tree().sessions[0].sid, 4);
}

// Not attached through the iface named: no logoff; the record through it holds manual already,
// and the other iface's record, which the session goes through, is none of the detach's.
TEST_F(DetachExTest, NotAttachedThroughTheIfaceIsNoChange) {
    h().expectRun(kRecords, 0, Record("192.0.2.10", "default") + Record("192.0.2.10", "eth1-a", "manual"));
    const char* const ifaces[] = {"eth1-a", nullptr};
    KxVolumeOptions options;
    options.ifaces = ifaces;
    const KxDetachReport r = Detach(options);
    ASSERT_TRUE(r.ok) << r.error.message;
    EXPECT_FALSE(r.changed);
    EXPECT_TRUE(r.actions.empty());
    EXPECT_EQ(plugintest::RunCommands(), std::vector<std::string>{kRecords});
    EXPECT_THAT(r.notes, Contains("not attached: " + kIqn + " has no session through 192.0.2.10 (iface eth1-a)"));
    EXPECT_EQ(tree().sessions.size(), 1u);
}

// A target without a session still gets node.startup on its records through the portal (all of
// them with allPortals): a detach stopped after its logoff is finished by running it again, and a
// boot logs on to none of them.
TEST_F(DetachExTest, ATargetWithoutASessionGetsNodeStartupManual) {
    const std::string records = Record("192.0.2.10") + Record("192.0.2.11");
    struct Row {
        const char* name;
        KxStartupChoice choice;
        bool allPortals;
        std::string listing;
        std::vector<std::string> set;  // the portals whose record gets manual
    } rows[] = {
        {"through the portal", KxStartupDefault, false, records, {"192.0.2.10:3260"}},
        {"every portal", KxStartupDefault, true, records, {"192.0.2.10:3260", "192.0.2.11:3260"}},
        {"manual already", KxStartupDefault, false, Record("192.0.2.10", "default", "manual"), {}},
        {"keep: the records are not even read", KxStartupKeep, false, "", {}},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        SetUp();
        tree().removeSession(3);
        if (!row.listing.empty()) h().expectRun(kRecords, 0, row.listing);
        for (const std::string& portal : row.set) h().expectRun(Startup(portal, "manual"), 0);
        KxVolumeOptions options;
        options.startup = row.choice;
        options.allPortals = row.allPortals;
        const KxDetachReport r = Detach(options);
        ASSERT_TRUE(r.ok) << r.error.message;
        EXPECT_TRUE(h().allRunsConsumed()) << plugintest::FirstUnexpectedRun();
        std::vector<std::string> actions;
        for (const std::string& portal : row.set) actions.push_back("set node.startup manual on " + On(portal));
        EXPECT_EQ(r.actions, actions);
        EXPECT_EQ(r.changed, !actions.empty());
        EXPECT_TRUE(r.removed.empty());
    }
}

TEST_F(DetachExTest, InvalidCallsTouchNothing) {
    struct Row {
        const char* name;
        std::function<void(KxVolumeOptions&)> setUp;
        std::string message;
    };
    const char* const emptyIface[] = {"", nullptr};
    const std::vector<Row> rows = {
        {"no size", [](KxVolumeOptions& o) { o.size = 0; }, "the options' size is 0"},
        {"a negative wait", [](KxVolumeOptions& o) { o.waitSeconds = -1; }, "the wait must be"},
        {"an empty iface name", [&](KxVolumeOptions& o) { o.ifaces = emptyIface; }, "iface name number 1 is empty"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        SetUp();
        KxVolumeOptions options;
        row.setUp(options);
        const KxDetachReport r = Detach(options);
        EXPECT_FALSE(r.ok);
        EXPECT_THAT(r.error.message, HasSubstr(row.message));
        EXPECT_TRUE(h().runs.empty());
        EXPECT_TRUE(tree().writes.empty());
    }
}

}  // namespace

// KxDetachVolume against the double: the storage tree holds a target's disks and what is stacked
// on and uses them; scripted runs take maps and sessions away as dmsetup and iscsiadm would.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <map>
#include <string>
#include <vector>

#include "FakeHost.h"
#include "PluginTestSupport.h"
#include "fixtures/ReportFixtures.h"
#include "kxiscsi/KxVolume.h"

// Found by argument-dependent lookup, so they stand beside the type.
static bool operator==(const KxVolumeUse& a, const KxVolumeUse& b) {
    return a.device == b.device && a.use == b.use && a.by == b.by && a.pid == b.pid && a.command == b.command;
}
static void PrintTo(const KxVolumeUse& u, std::ostream* os) {
    *os << "{" << u.device << ", " << u.use << ", " << u.by << ", " << u.pid << ", " << u.command << "}";
}

namespace {

using fakehost::FakeStorage;
using plugintest::ExpectHostWording;
using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::EndsWith;
using ::testing::HasSubstr;
using ::testing::Not;

const std::string kIqn = "iqn.2026-12.test:vol1";
const std::string kOther = "iqn.2026-12.test:other";
// The listing of the target's node records, the same for both versions of the detach.
const std::string kShow = "/sbin/iscsiadm -m node -T " + kIqn + " -o show";
const std::string kNode = "/sbin/iscsiadm -m node -T " + kIqn;

// Session 3 of the target through 192.0.2.10: a controller at LUN 0 and the disk sdb, with one
// partition.
class DetachTest : public plugintest::ObjectTest {
protected:
    void SetUp() override {
        plugintest::ObjectTest::SetUp();
        tree().addSession(3, kIqn, "192.0.2.10", 3260, "host5");
        tree().addLun(3, "5:0:0:0", 12);
        tree().addDisk(3, "5:0:0:1", "sdb");
        tree().addPartition("sdb", "sdb1");
    }

public:
    fakehost::Host& h() { return fakehost::Host::get(); }
    FakeStorage& tree() { return h().storage; }

    // The logoff through `address` takes session `sid` away.
    fakehost::ScriptedRun& ExpectLogoff(const std::string& address, int sid, int result = 0) {
        fakehost::ScriptedRun& run = h().expectRun(kNode + " -p " + address + ":3260 -u", result);
        if (result == 0) run.after = [this, sid] { tree().removeSession(sid); };
        return run;
    }
    // A removal that takes device-mapper device `name` away.
    void ExpectRemoval(const std::string& command, const std::string& name) {
        h().expectRun(command, 0).after = [this, name] { tree().removeBlock(name); };
    }
    // dmsetup's open count of every map: one for each map on it, and `extra` more where given.
    void ExpectOpenCounts(const std::map<std::string, int>& extra = {}, bool refused = false) {
        std::string out;
        for (const auto& [name, block] : tree().blocks) {
            if (block.dmName.empty()) continue;
            const auto more = extra.find(name);
            out += std::to_string(block.holders.size() + (more == extra.end() ? 0 : more->second)) + ":" +
                   block.dmName + "\n";
        }
        h().expectRun("/sbin/dmsetup info -c --noheadings -o open,name --separator :", 0, out);
        // Nothing else refuses it: the firmware is asked whether it boots from the target.
        if (!refused) plugintest::ExpectNoFirmwareBoot();
        // With a multipath map in the stack, device-mapper is asked how it sees the map's paths
        // (a map with none that queues is refused); no answer leaves the detach as it is.
        const bool maps = std::any_of(tree().blocks.begin(), tree().blocks.end(),
                                      [](const auto& b) { return b.second.dmUuid.rfind("mpath-", 0) == 0; });
        if (maps && !refused) h().expectRun("/sbin/dmsetup status --target multipath", 0, "");
    }
    KxDetachResult Detach(KxDetachOptions options = {}, const char* portal = "192.0.2.10") {
        return KxDetachVolume(object, portal, kIqn.c_str(), options);
    }
};

TEST_F(DetachTest, DisksAreWrittenBackAndDeletedBeforeTheLogoff) {
    std::vector<std::string> writesAtLogoff;
    plugintest::ExpectNoFirmwareBoot();
    ExpectLogoff("192.0.2.10", 3).after = [&] {
        writesAtLogoff = tree().writes;
        tree().removeSession(3);
    };
    const KxDetachResult r = Detach();
    ASSERT_TRUE(r.ok) << r.error.message;
    EXPECT_TRUE(h().allRunsConsumed());
    EXPECT_THAT(writesAtLogoff, ElementsAre("flush sdb", "flush sdb1", "delete 5:0:0:1"));
    EXPECT_THAT(r.removed, ElementsAre("/dev/sdb", "session 3"));
    EXPECT_TRUE(r.left.empty());
    EXPECT_TRUE(r.uses.empty());
    // Through the operation: its worker ran the logoff.
    EXPECT_EQ(h().find("Running [" + kNode + " -p 192.0.2.10:3260 -u]")->tag, "LogOffFromISCSITarget_RedHat5");
    EXPECT_TRUE(h().logged("Deleting SCSI device [5:0:0:1] (/dev/sdb)."));
    EXPECT_TRUE(h().logged("Detached [" + kIqn + "]."));
    plugintest::ExpectRunnerArguments();
}

// The programs udev runs for a disk's events (multipath -u, blkid, scsi_id) hold it a moment: a
// detach right after an attach lets them finish, within a bound, before it flushes and deletes the
// disks; none of them is a use that refuses the detach. Regression: "pid 4010 (multipath) holds
// /dev/sday open" refused one of six detaches of 64 LUNs right after their attach.
TEST_F(DetachTest, UdevsProgramsAreLetFinishFirst) {
    struct Row {
        const char* name;
        int goneAfterMs;  // -1: it never goes
    } rows[] = {{"gone after a moment", 300}, {"still there after the bound", -1}};
    // (With udev's queue empty none of its programs can run, and no process is looked at for
    // them: the udevBusy set stands for that queue.)
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        SetUp();
        KxOpener udev{4010, "multipath", tree().blocks["sdb"].dev};
        udev.udev = true;
        tree().openers.push_back(udev);
        tree().udevBusy = {"sdb"};  // udev's queue holds an event of it
        const std::int64_t start = tree().clock;
        if (row.goneAfterMs >= 0) {
            tree().changes.push_back([&](FakeStorage& t) {
                t.clock += row.goneAfterMs;
                t.openers.clear();
                t.udevBusy.clear();
            });
        }
        plugintest::ExpectNoFirmwareBoot();
        ExpectLogoff("192.0.2.10", 3);
        const KxDetachResult r = Detach();
        EXPECT_TRUE(h().allRunsConsumed()) << plugintest::FirstUnexpectedRun();
        EXPECT_TRUE(
            h().logged("Waiting for udev's programs to let go of the disks of [" + kIqn + "]: pid 4010 (multipath)."));
        ASSERT_TRUE(r.ok) << r.error.message;
        EXPECT_THAT(r.removed, ElementsAre("/dev/sdb", "session 3"));
        EXPECT_TRUE(r.uses.empty());
        if (row.goneAfterMs >= 0) {
            EXPECT_LT(tree().clock - start, 10000);
        } else {
            EXPECT_GE(tree().clock - start, 10000) << "went on before the bound";
            const std::string still = "udev's programs still hold the disks of [" + kIqn + "] after ";
            EXPECT_TRUE(std::any_of(h().log.begin(), h().log.end(),
                                    [&](const auto& line) { return line.text.rfind(still, 0) == 0; }));
        }
    }
}

// A multipath map, a kpartx partition map on it and an LVM volume on that come away from the top:
// the map with multipathd's own flush where multipathd runs, else with dmsetup like the rest.
TEST_F(DetachTest, TheStackComesAwayTopDown) {
    for (bool multipathd : {false, true}) {
        SCOPED_TRACE(multipathd ? "multipathd runs" : "no multipathd");
        SetUp();
        if (multipathd) tree().processes.insert("multipathd");
        tree().addMap("dm-0", "mpatha", "mpath-36001405aaa", {"sdb"});
        tree().addMap("dm-1", "mpatha1", "part1-mpath-36001405aaa", {"dm-0"});
        tree().addMap("dm-2", "vg-lv", "LVM-abcdef", {"dm-1"});
        ExpectOpenCounts();
        ExpectRemoval("/sbin/dmsetup remove vg-lv", "dm-2");
        ExpectRemoval("/sbin/dmsetup remove mpatha1", "dm-1");
        ExpectRemoval(multipathd ? "/sbin/multipath -f mpatha" : "/sbin/dmsetup remove mpatha", "dm-0");
        ExpectLogoff("192.0.2.10", 3);
        const KxDetachResult r = Detach();
        ASSERT_TRUE(r.ok) << r.error.message;
        EXPECT_TRUE(h().allRunsConsumed()) << (h().unexpectedRuns.empty() ? "" : h().unexpectedRuns[0]);
        EXPECT_THAT(r.removed, ElementsAre("/dev/mapper/vg-lv", "/dev/mapper/mpatha1", "/dev/mapper/mpatha", "/dev/sdb",
                                           "session 3"));
    }
}

// What is in use stops the detach before anything is touched, naming the device and its user.
TEST_F(DetachTest, RefusalsNameTheDeviceAndWhatHoldsIt) {
    struct Row {
        const char* name;
        std::function<void(FakeStorage&)> setUp;
        KxVolumeUse use;
        std::string message;
        std::string hint;
    };
    const std::vector<Row> rows = {
        {"a mounted partition",
         [](FakeStorage& t) { t.mount("sdb1", "/mnt/vol"); },
         {"/dev/sdb1", "mounted", "/mnt/vol", 0, ""},
         "/dev/sdb1 is mounted on /mnt/vol",
         "umount /mnt/vol"},
        {"a map used as swap",
         [](FakeStorage& t) {
             t.addMap("dm-0", "mpatha", "mpath-36001405aaa", {"sdb"});
             t.swaps.push_back({t.blocks["dm-0"].dev, "/dev/dm-0"});
         },
         {"/dev/mapper/mpatha", "swap", "", 0, ""},
         "/dev/mapper/mpatha is an active swap area",
         "swapoff /dev/mapper/mpatha"},
        {"a partition held open",
         [](FakeStorage& t) { t.busy.insert("sdb1"); },
         {"/dev/sdb1", "open", "its O_EXCL open fails: Device or resource busy", 0, ""},
         "/dev/sdb1 is open",
         "fuser -v /dev/sdb1"},
        {"a writer that opened the disk without O_EXCL",
         [](FakeStorage& t) {
             t.openers.push_back({4711, "dd", t.blocks["sdb"].dev});
         },
         {"/dev/sdb", "open", "pid 4711 (dd)", 4711, "dd"},
         "pid 4711 (dd) holds /dev/sdb open",
         "end what holds it open first (pid 4711 (dd))"},
        // Regression: a loop device on the disk (losetup --find --show /dev/sdb) passed the O_EXCL
        // probe, and the disk was deleted under it.
        {"a loop device backed by the disk",
         [](FakeStorage& t) {
             t.openers.push_back({0, "", t.blocks["sdb"].dev, "loop0"});
         },
         {"/dev/sdb", "open", "/dev/loop0 is backed by it", 0, ""},
         "/dev/sdb is open",
         "losetup -j /dev/sdb"},
        {"a VM that maps the map, seen through the map's own number",
         [](FakeStorage& t) {
             t.addMap("dm-0", "mpatha", "mpath-36001405aaa", {"sdb"});
             t.openers.push_back({900, "qemu-system-x86", t.blocks["dm-0"].dev});
             t.openers.push_back({901, "cat", "65:160"});  // another stack's device is not asked for
         },
         {"/dev/mapper/mpatha", "open", "pid 900 (qemu-system-x86)", 900, "qemu-system-x86"},
         "pid 900 (qemu-system-x86) holds /dev/mapper/mpatha open",
         "end what holds it open first"},
        {"a volume also on another target's disk",
         [](FakeStorage& t) {
             t.addSession(7, kOther, "192.0.2.20", 3260, "host9");
             t.addDisk(7, "9:0:0:1", "sdd");
             t.addMap("dm-3", "vg-lv", "LVM-abcdef", {"sdb1", "sdd"});
         },
         {"/dev/mapper/vg-lv", "other-target", "/dev/sdd of " + kOther, 0, ""},
         "/dev/mapper/vg-lv is also built on /dev/sdd of " + kOther,
         "take it apart first"},
        {"a map also on the target's session through another portal",
         [](FakeStorage& t) {
             t.addSession(4, kIqn, "192.0.2.11", 3260, "host6");
             t.addDisk(4, "6:0:0:1", "sdc");
             t.addMap("dm-0", "mpatha", "mpath-36001405aaa", {"sdb", "sdc"});
         },
         {"/dev/mapper/mpatha", "other-session", "/dev/sdc of session 4 through 192.0.2.11:3260", 0, ""},
         "/dev/mapper/mpatha is also built on /dev/sdc of session 4 through 192.0.2.11:3260",
         "detach the target through all its portals"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        SetUp();
        row.setUp(tree());
        const KxDetachResult r = Detach();
        EXPECT_FALSE(r.ok);
        EXPECT_THAT(r.uses, ElementsAre(row.use));
        EXPECT_THAT(r.error.message, HasSubstr("refusing to detach " + kIqn + ": " + row.message));
        EXPECT_THAT(r.error.hint, HasSubstr(row.hint));
        EXPECT_THAT(r.error.hint, EndsWith("; detaching with force goes on regardless (and may lose data)"));
        ExpectHostWording(r.error.hint);
        EXPECT_TRUE(h().runs.empty());
        EXPECT_TRUE(tree().writes.empty());
        EXPECT_TRUE(h().logged("Refusing to detach [" + kIqn + "]: " + row.message +
                               (row.use.use == "open" && row.use.pid == 0 ? " (" + row.use.by + ")." : ".")));
    }
}

// What /proc does not show (a kernel user, a process in another pid namespace) still counts in
// a map's open count; the maps stacked on it account for theirs.
TEST_F(DetachTest, AMapOpenedBeyondItsStackIsRefused) {
    tree().addMap("dm-0", "mpatha", "mpath-36001405aaa", {"sdb"});
    tree().addMap("dm-1", "mpatha1", "part1-mpath-36001405aaa", {"dm-0"});
    ExpectOpenCounts({{"dm-1", 1}}, true);
    const KxDetachResult r = Detach();
    EXPECT_FALSE(r.ok);
    EXPECT_TRUE(h().allRunsConsumed()) << (h().unexpectedRuns.empty() ? "" : h().unexpectedRuns[0]);
    EXPECT_THAT(r.uses, ElementsAre(KxVolumeUse{"/dev/mapper/mpatha1", "open",
                                                "its open count is 1, 0 of them the maps on it", 0, ""}));
    EXPECT_TRUE(tree().writes.empty());
}

TEST_F(DetachTest, ForceGoesOnAndSaysWhatItWentPast) {
    tree().mount("sdb1", "/mnt/vol");
    tree().failingWrites["flush sdb1"] = EIO;
    ExpectLogoff("192.0.2.10", 3);
    KxDetachOptions options;
    options.force = true;
    const KxDetachResult r = Detach(options);
    EXPECT_TRUE(r.ok) << r.error.message;
    EXPECT_THAT(r.uses, ElementsAre(KxVolumeUse{"/dev/sdb1", "mounted", "/mnt/vol", 0, ""}));
    EXPECT_THAT(r.notes, Contains("force: going on although /dev/sdb1 is mounted on /mnt/vol"));
    EXPECT_THAT(r.notes, Contains("went on after: writing back the buffers of /dev/sdb1 failed: Input/output error"));
    EXPECT_THAT(tree().writes, Contains("delete 5:0:0:1"));
}

TEST_F(DetachTest, NotAttachedIsSuccessAndDeleteStillDeletesTheRecords) {
    for (bool deleteRecords : {false, true}) {
        SCOPED_TRACE(deleteRecords ? "--delete" : "plain");
        SetUp();
        tree().removeSession(3);
        if (deleteRecords) {
            h().expectRun(
                kShow, 0,
                plugintest::NodeRecordText(kIqn, "192.0.2.10") + plugintest::NodeRecordText(kIqn, "192.0.2.11"));
            h().expectRun("/sbin/iscsiadm -m node -o delete -T " + kIqn + " -p 192.0.2.10:3260", 0);
        }
        KxDetachOptions options;
        options.deleteRecords = deleteRecords;
        const KxDetachResult r = Detach(options);
        EXPECT_TRUE(r.ok) << r.error.message;
        EXPECT_TRUE(h().allRunsConsumed());
        EXPECT_THAT(r.notes, Contains("not attached: " + kIqn + " has no session through 192.0.2.10"));
        if (deleteRecords) {
            EXPECT_THAT(r.removed, ElementsAre("node record 192.0.2.10:3260"));
            EXPECT_EQ(h().find("Running [/sbin/iscsiadm -m node -o delete -T " + kIqn + " -p 192.0.2.10:3260]")->tag,
                      "DeleteiSCSIIQNFromiSCSIAdmDb_RedHat5");
        } else {
            EXPECT_TRUE(h().runs.empty());
        }
    }
}

// Every portal, one map over both paths, and the records after the sessions.
TEST_F(DetachTest, AllPortalsAndDeleteLeaveNothingOfTheTarget) {
    tree().addSession(4, kIqn, "192.0.2.11", 3260, "host6");
    tree().addDisk(4, "6:0:0:1", "sdc");
    tree().addMap("dm-0", "mpatha", "mpath-36001405aaa", {"sdb", "sdc"});
    ExpectOpenCounts();
    ExpectRemoval("/sbin/dmsetup remove mpatha", "dm-0");
    ExpectLogoff("192.0.2.10", 3);
    ExpectLogoff("192.0.2.11", 4);
    h().expectRun(kShow, 0,
                  plugintest::NodeRecordText(kIqn, "192.0.2.10") + plugintest::NodeRecordText(kIqn, "192.0.2.11"));
    h().expectRun("/sbin/iscsiadm -m node -o delete -T " + kIqn + " -p 192.0.2.10:3260", 0);
    h().expectRun("/sbin/iscsiadm -m node -o delete -T " + kIqn + " -p 192.0.2.11:3260", 0);
    KxDetachOptions options;
    options.allPortals = true;
    options.deleteRecords = true;
    const KxDetachResult r = Detach(options);
    ASSERT_TRUE(r.ok) << r.error.message;
    EXPECT_TRUE(h().allRunsConsumed()) << (h().unexpectedRuns.empty() ? "" : h().unexpectedRuns[0]);
    EXPECT_THAT(tree().writes, ElementsAre("flush sdb", "flush sdb1", "flush sdc", "delete 5:0:0:1", "delete 6:0:0:1"));
    EXPECT_THAT(r.removed, ElementsAre("/dev/mapper/mpatha", "/dev/sdb", "/dev/sdc", "session 3", "session 4",
                                       "node record 192.0.2.10:3260", "node record 192.0.2.11:3260"));
    EXPECT_TRUE(tree().sessions.empty());
}

// Once the first change is made a failed step no longer ends the detach: half a volume would be
// left. It is said, the steps after it run, and the call fails naming it and what is left. A map
// that cannot be taken away keeps what it stands on: its disks are not deleted, nor their sessions
// logged off.
TEST_F(DetachTest, AFailedStepIsSaidAndTheDetachGoesOn) {
    struct Row {
        const char* name;
        std::function<void(DetachTest&)> setUp;
        std::string message;  // the start of it
        int code;
        std::vector<std::string> writes;
        std::string hint;  // a part of it
        bool sessionGone;
    };
    const std::vector<Row> rows = {
        {"the map is busy",
         [](DetachTest& t) {
             t.tree().addMap("dm-0", "mpatha", "mpath-36001405aaa", {"sdb"});
             t.ExpectOpenCounts();
             t.h().expectRun(
                 "/sbin/dmsetup remove mpatha", 1, "",
                 "device-mapper: remove ioctl on mpatha  failed: Device or resource busy\nCommand failed.\n");
         },
         "removing /dev/mapper/mpatha failed: device-mapper: remove ioctl on mpatha  failed: Device or resource busy; "
         "still there: session 3, /dev/sdb, /dev/dm-0",
         1,
         {},
         "something still holds it: the volume status shows its holders and mounts",
         false},
        {"the SCSI device cannot be deleted: its session takes it",
         [](DetachTest& t) {
             t.tree().failingWrites["delete 5:0:0:1"] = EIO;
             plugintest::ExpectNoFirmwareBoot();
             t.ExpectLogoff("192.0.2.10", 3);
         },
         "detaching " + kIqn + ": deleting SCSI device 5:0:0:1 (/dev/sdb) failed: Input/output error",
         0,
         {"flush sdb", "flush sdb1", "delete 5:0:0:1"},
         "",
         true},
        {"the logoff fails",
         [](DetachTest& t) {
             plugintest::ExpectNoFirmwareBoot();
             t.ExpectLogoff("192.0.2.10", 3, 21).err = "iscsiadm: No matching sessions found\n";
         },
         "logoff from target " + kIqn + " at portal 192.0.2.10:3260 failed; still there: session 3",
         21,
         {"flush sdb", "flush sdb1", "delete 5:0:0:1"},
         "",
         false},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        SetUp();
        row.setUp(*this);
        const KxDetachResult r = Detach();
        EXPECT_FALSE(r.ok);
        EXPECT_TRUE(h().allRunsConsumed()) << (h().unexpectedRuns.empty() ? "" : h().unexpectedRuns[0]);
        EXPECT_THAT(r.error.message, ::testing::StartsWith(row.message));
        EXPECT_EQ(r.error.code, row.code);
        EXPECT_EQ(tree().writes, row.writes);
        EXPECT_THAT(r.notes, Contains(::testing::StartsWith("went on after: ")));
        EXPECT_THAT(r.error.hint, HasSubstr(row.hint));
        EXPECT_EQ(tree().session(3) == nullptr, row.sessionGone);
    }
}

TEST_F(DetachTest, WhatIsLeftFailsTheDetach) {
    struct Row {
        const char* name;
        std::function<void(FakeStorage&)> setUp;
        std::string left;
    };
    const std::vector<Row> rows = {
        {"the session's SCSI host", [](FakeStorage& t) { t.staleHosts.insert("host5"); },
         "SCSI host host5 of session 3"},
        {"a disk's node", [](FakeStorage& t) { t.staleNodes.insert("sdb1"); }, "the node /dev/sdb1"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        SetUp();
        row.setUp(tree());
        ExpectLogoff("192.0.2.10", 3);
        KxDetachOptions options;
        options.waitSeconds = 2;
        const std::int64_t start = tree().clock;
        const KxDetachResult r = Detach(options);
        EXPECT_FALSE(r.ok);
        EXPECT_THAT(r.left, ElementsAre(row.left));
        EXPECT_EQ(r.error.message, "after detaching " + kIqn + ", still there: " + row.left);
        EXPECT_EQ(r.error.hint, "the volume status shows what holds it");
        ExpectHostWording(r.error.hint);
        EXPECT_GE(tree().clock - start, 2000) << "it waited its bound for the rest to go";
    }
}

TEST_F(DetachTest, InvalidCallsTouchNothing) {
    struct Row {
        const char* name;
        const char* portal;
        const char* iqn;
        int osType;
        std::string message;
    } rows[] = {
        {"null portal", nullptr, kIqn.c_str(), 1, "Invalid parameters"},
        {"null target", "192.0.2.10", nullptr, 1, "Invalid parameters"},
        {"not a portal", "192.0.2.10:http", kIqn.c_str(), 1, "is not ADDRESS"},
        {"not Red Hat", "192.0.2.10", kIqn.c_str(), 2, "Currently not supported for this OS."},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        SetUp();
        h().osType = row.osType;
        const KxDetachResult r = KxDetachVolume(object, row.portal, row.iqn, {});
        EXPECT_FALSE(r.ok);
        EXPECT_THAT(r.error.message, HasSubstr(row.message));
        EXPECT_TRUE(h().runs.empty());
        EXPECT_TRUE(tree().writes.empty());
    }
}

// The plan of a detach over two paths under one map, session 3 through .10 (sdb) and session 4
// through .11 (sdc), as path states, holders and queueing make it: a dead path's disk is neither
// written back nor deleted through sysfs (its session takes it, by a logoff bounded while the
// session is in recovery); a map with no path that queues is refused, and with force its
// queueing is turned off first; a holder refuses as it always did. Nothing is changed by a refusal.
TEST_F(DetachTest, PathStatesHoldersAndQueueingPlanTheDetach) {
    const std::string kStatus = "/sbin/dmsetup status --target multipath";
    const std::string kTable = "/sbin/dmsetup table --target multipath";
    const std::string kQueueing =
        "mpatha: 0 2097152 multipath 1 queue_if_no_path 0 1 1 service-time 0 2 2 8:17 1 1 8:18 1 1\n";
    const auto mapStatus = [](const char* sdb, const char* sdc) {
        return std::string("mpatha: 0 2097152 multipath 2 0 0 0 1 1 A 0 2 2 8:17 ") + sdb + " 0 0 1 8:18 " + sdc +
               " 0 0 1\n";
    };
    struct Row {
        const char* name;
        std::function<void(DetachTest&)> setUp;  // the fault, beyond the two paths
        std::string status;
        std::string table;  // empty: not asked
        bool force;
        std::vector<std::string> writes;
        std::string refusal;  // empty: the detach goes on and succeeds
        bool writer = false;  // a dd held in the map's queue, which lets go once the queueing is off
    } rows[] = {
        {"both paths up",
         [](DetachTest&) {},
         mapStatus("A", "A"),
         "",
         false,
         {"flush sdb", "flush sdb1", "flush sdc", "delete 5:0:0:1", "delete 6:0:0:1"},
         ""},
        {"session 4 in recovery, its disk blocked",
         [](DetachTest& t) {
             t.tree().session(4)->state = "FAILED";
             t.tree().session(4)->luns[0].state = "blocked";
         },
         mapStatus("A", "F"),
         "",
         false,
         {"flush sdb", "flush sdb1", "delete 5:0:0:1"},
         ""},
        {"sdc transport-offline under a logged-in session",
         [](DetachTest& t) { t.tree().session(4)->luns[0].state = "transport-offline"; },
         mapStatus("A", "F"),
         "",
         false,
         {"flush sdb", "flush sdb1", "delete 5:0:0:1"},
         ""},
        {"no path, and the map does not queue",
         [](DetachTest& t) {
             for (int sid : {3, 4}) t.tree().session(sid)->state = "FREE";
         },
         mapStatus("F", "F"),
         "mpatha: 0 2097152 multipath 0 0 1 1 service-time 0 2 2 8:17 1 1 8:18 1 1\n",
         false,
         {},
         ""},
        {"no path, and the map queues: refused",
         [](DetachTest& t) {
             for (int sid : {3, 4}) t.tree().session(sid)->state = "FAILED";
         },
         mapStatus("F", "F"),
         kQueueing,
         false,
         {},
         "refusing to detach " + kIqn +
             ": map mpatha has no path left and queues what is written to it: taking it away loses those writes"},
        {"no path, the map queues, force turns the queueing off",
         [](DetachTest& t) {
             for (int sid : {3, 4}) t.tree().session(sid)->state = "FAILED";
         },
         mapStatus("F", "F"),
         kQueueing,
         true,
         {},
         ""},
        // Regression: with the target gone device-mapper still counted both paths active (the
        // checker cannot fail a blocked disk's path), and the queueing map was taken away.
        {"no path (the target gone), device-mapper still counting both active, the map queues: refused",
         [](DetachTest& t) {
             for (int sid : {3, 4}) {
                 t.tree().session(sid)->state = "FAILED";
                 t.tree().session(sid)->luns.back().state = "blocked";
             }
         },
         mapStatus("A", "A"),
         kQueueing,
         false,
         {},
         "refusing to detach " + kIqn +
             ": map mpatha has no path left and queues what is written to it: taking it away loses those writes"},
        // Regression: the map's removal ran while the writer still waited in its queue ("map in use").
        {"no path (the target gone), the map queues, force, a writer in its queue: it lets go before the map goes",
         [](DetachTest& t) {
             for (int sid : {3, 4}) {
                 t.tree().session(sid)->state = "FAILED";
                 t.tree().session(sid)->luns.back().state = "blocked";
             }
             t.tree().openers.push_back({4711, "dd", t.tree().blocks["dm-0"].dev});
         },
         mapStatus("A", "A"),
         kQueueing,
         true,
         {},
         "",
         true},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        SetUp();
        tree().addSession(4, kIqn, "192.0.2.11", 3260, "host6");
        tree().addDisk(4, "6:0:0:1", "sdc");
        tree().addMap("dm-0", "mpatha", "mpath-36001405aaa", {"sdb", "sdc"});
        tree().blocks["sdb"].dev = "8:17";
        tree().blocks["sdc"].dev = "8:18";
        h().expectRun("/sbin/dmsetup info -c --noheadings -o open,name --separator :", 0, "0:mpatha\n");
        row.setUp(*this);
        plugintest::ExpectNoFirmwareBoot();
        h().expectRun(kStatus, 0, row.status);
        h().expectRun(kTable, 0, row.table);
        if (row.refusal.empty()) {
            if (row.force) {
                // Its write fails once the queueing is off; the process is gone a moment later.
                h().expectRun("/sbin/dmsetup message mpatha 0 fail_if_no_path", 0).after = [this] {
                    tree().changes.push_back([](FakeStorage& t) { t.openers.clear(); });
                };
            }
            h().expectRun("/sbin/dmsetup remove mpatha", 0).after = [this] {
                EXPECT_TRUE(tree().openers.empty()) << "the map is removed while a writer holds it";
                tree().removeBlock("dm-0");
            };
            ExpectLogoff("192.0.2.10", 3);
            ExpectLogoff("192.0.2.11", 4);
        }
        KxVolumeOptions options;
        options.allPortals = true;
        options.force = row.force;
        options.startup = KxStartupKeep;
        const KxDetachReport r = KxDetachVolumeEx(object, "192.0.2.10", kIqn.c_str(), options);
        EXPECT_TRUE(h().allRunsConsumed()) << (h().unexpectedRuns.empty() ? "" : h().unexpectedRuns[0]);
        EXPECT_EQ(tree().writes, row.writes);
        if (!row.refusal.empty()) {
            EXPECT_FALSE(r.ok);
            EXPECT_EQ(r.error.message, row.refusal);
            EXPECT_THAT(r.error.hint, HasSubstr("bring a path of the map back"));
            EXPECT_TRUE(r.actions.empty()) << "a refusal changes nothing";
            EXPECT_EQ(tree().sessions.size(), 2u);
            continue;
        }
        EXPECT_TRUE(r.ok) << r.error.message;
        EXPECT_TRUE(tree().sessions.empty());
        const bool recovering = std::string(row.name).find("recovery") != std::string::npos ||
                                std::string(row.name).find("no path") != std::string::npos;
        EXPECT_EQ(std::any_of(r.notes.begin(), r.notes.end(),
                              [](const std::string& n) { return n.find("is in recovery") != std::string::npos; }),
                  recovering);
        if (row.force) {
            EXPECT_THAT(r.notes, Contains(HasSubstr("what it held queued is lost")));
        }
        if (row.writer) {
            EXPECT_THAT(r.notes, Contains("force: going on although pid 4711 (dd) holds /dev/mapper/mpatha open"));
        }
    }
}

// The lab's queueing map with its target gone (tests/unit/fixtures/faults-queue-gone-*):
// device-mapper still shows both paths active and the table queues, while both sessions are in
// recovery and their disks blocked. A plain detach is refused; force turns the queueing off, then
// takes everything away.
TEST_F(DetachTest, AQueueingMapWithItsTargetGoneAsTheLabSawIt) {
    for (bool force : {false, true}) {
        SCOPED_TRACE(force ? "force" : "plain");
        SetUp();
        tree().addSession(4, kIqn, "192.0.2.11", 3260, "host6");
        tree().addDisk(4, "6:0:0:1", "sdc");
        tree().addMap("dm-0", "mpathe", "mpath-360000000000000000e00000000040001", {"sdb", "sdc"});
        tree().blocks["sdb"].dev = "8:16";
        tree().blocks["sdc"].dev = "8:32";
        for (int sid : {3, 4}) {
            tree().session(sid)->state = "FAILED";
            tree().session(sid)->luns.back().state = "blocked";
        }
        h().expectRun("/sbin/dmsetup info -c --noheadings -o open,name --separator :", 0, "0:mpathe\n");
        plugintest::ExpectNoFirmwareBoot();
        h().expectRun("/sbin/dmsetup status --target multipath", 0,
                      reportfixtures::Read("faults-queue-gone-dmsetup-status.txt"));
        h().expectRun("/sbin/dmsetup table --target multipath", 0,
                      reportfixtures::Read("faults-queue-gone-dmsetup-table.txt"));
        if (force) {
            h().expectRun("/sbin/dmsetup message mpathe 0 fail_if_no_path", 0);
            ExpectRemoval("/sbin/dmsetup remove mpathe", "dm-0");
            ExpectLogoff("192.0.2.10", 3);
            ExpectLogoff("192.0.2.11", 4);
        }
        KxVolumeOptions options;
        options.allPortals = true;
        options.force = force;
        options.startup = KxStartupKeep;
        const KxDetachReport r = KxDetachVolumeEx(object, "192.0.2.10", kIqn.c_str(), options);
        EXPECT_TRUE(h().allRunsConsumed()) << (h().unexpectedRuns.empty() ? "" : h().unexpectedRuns[0]);
        EXPECT_TRUE(tree().writes.empty()) << "nothing is written back through a dead path";
        if (!force) {
            EXPECT_FALSE(r.ok);
            EXPECT_THAT(r.error.message, HasSubstr("map mpathe has no path left and queues what is written to it"));
            EXPECT_EQ(tree().sessions.size(), 2u);
            continue;
        }
        EXPECT_TRUE(r.ok) << r.error.message;
        EXPECT_TRUE(tree().sessions.empty());
        EXPECT_THAT(r.notes, Contains("force: the queueing of map mpathe was turned off: what it held queued is lost"));
    }
}

}  // namespace

// KxAttachVolume against the double: scripted iscsiadm runs, and a storage tree that grows the
// sessions, disks and maps the way the kernel does while the attach waits.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "FakeHost.h"
#include "PluginTestSupport.h"
#include "kxiscsi/KxVolume.h"
#include "kxplatform/KxHostLock.h"

namespace {

using fakehost::FakeStorage;
using plugintest::ExpectHostWording;
using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Not;

const std::string kIqn = "iqn.2026-12.test:vol1";
// The one look at the target's records, the same for both versions of the attach.
const std::string kFind = "/sbin/iscsiadm -m node -T " + kIqn + " -o show";
const std::string kPaths = "/sbin/multipathd show paths raw format '%d %w %m'";
// A discovery: the records of the portal read before and after it, through its discovery record
// (there already, made by a discovery before), with -o new.
const std::string kAtPortal = "/sbin/iscsiadm -m node -p 192.0.2.10 -o show";
const std::string kDiscoverydb = "/sbin/iscsiadm -m discoverydb -t sendtargets -p 192.0.2.10";
const std::string kDiscoveryRecord = "# BEGIN RECORD 2.1.8\ndiscovery.startup = manual\n# END RECORD\n";
const std::string kDiscover = kDiscoverydb + " --discover -o new";
const std::string kLogon = "/sbin/iscsiadm -m node -T " + kIqn + " -p 192.0.2.10 -l";

class AttachTest : public plugintest::ObjectTest {
protected:
    fakehost::Host& h() { return fakehost::Host::get(); }
    FakeStorage& tree() { return h().storage; }

    // The logon of `command` makes session `sid` through the portal, with a controller at LUN 0.
    void ExpectLogon(const std::string& command, int sid, const std::string& address, const std::string& host) {
        h().expectRun(command, 0, "Login to [...] successful.\n").after = [this, sid, address, host] {
            tree().addSession(sid, kIqn, address, 3260, host);
            tree().addLun(sid, host.substr(4) + ":0:0:0", 12);
        };
    }

    KxAttachResult Attach(const char* portal = "192.0.2.10", KxAttachOptions options = {}) {
        return KxAttachVolume(object, portal, kIqn.c_str(), options);
    }
};

TEST_F(AttachTest, DiscoversWhereNoRecordIsThenLogsOnAndWaitsForTheDisk) {
    h().expectRun(kFind, 21, "", "iscsiadm: No records found\n");
    h().expectRun(kAtPortal, 21, "", "iscsiadm: No records found\n");
    h().expectRun(kDiscoverydb + " -o show", 0, kDiscoveryRecord);
    h().expectRun(kDiscover, 0, "192.0.2.10:3260,1 " + kIqn + "\n");
    h().expectRun(kAtPortal, 0, plugintest::NodeRecordText(kIqn, "192.0.2.10"));
    h().expectRun(kFind, 0, plugintest::NodeRecordText(kIqn, "192.0.2.10"));
    ExpectLogon(kLogon, 3, "192.0.2.10", "host5");
    tree().changes.push_back([](FakeStorage& t) { t.addDisk(3, "5:0:0:1", "sdb", 8ull << 30); });

    const KxAttachResult r = Attach();
    ASSERT_TRUE(r.ok) << r.error.message;
    EXPECT_TRUE(h().allRunsConsumed()) << h().unexpectedRuns.size();
    EXPECT_THAT(r.devices, ElementsAre("/dev/sdb"));
    ASSERT_EQ(r.sessions.size(), 1u);
    EXPECT_EQ(r.sessions[0].sid, 3);
    EXPECT_EQ(r.sessions[0].portal, "192.0.2.10:3260");
    EXPECT_EQ(r.sessions[0].target, kIqn);
    ASSERT_EQ(r.sessions[0].disks.size(), 1u) << "the controller at LUN 0 is no disk";
    EXPECT_EQ(r.sessions[0].disks[0].device, "/dev/sdb");
    EXPECT_EQ(r.sessions[0].disks[0].lun, "5:0:0:1");
    EXPECT_EQ(r.sessions[0].disks[0].sizeBytes, 8ull << 30);
    EXPECT_TRUE(r.maps.empty());
    EXPECT_THAT(r.notes, Contains(HasSubstr("discovered 192.0.2.10")));
    // The logon went through the operation: its frame's OS gate and its worker's lines.
    EXPECT_GE(h().detectCalls, 2);
    EXPECT_TRUE(h().logged("Running [" + kLogon + "]"));
    EXPECT_EQ(h().find("Running [" + kLogon + "]")->tag, "LogOnToISCSITarget_RedHat5");
    EXPECT_TRUE(tree().writes.empty()) << "a disk in time needs no rescan";
    // The discovery changes the node database: under the host lock, which the listing before it
    // does not take; the lock is held from the read of the portal's records before the discovery
    // through the logon.
    ASSERT_EQ(h().runs.size(), 7u);
    EXPECT_FALSE(h().runs[0].underLock) << h().runs[0].command;
    for (size_t i = 1; i < h().runs.size(); ++i) EXPECT_TRUE(h().runs[i].underLock) << h().runs[i].command;
    EXPECT_EQ(tree().listeners, 0);
    plugintest::ExpectRunnerArguments();
    EXPECT_EQ(h().find("Attached [" + kIqn + "]: [/dev/sdb].")->tag, "KxAttachVolume");
}

// Existing records are never rewritten (a discovery would lose their CHAP and node.startup), and
// whether there is one is asked of the target's records alone, not of a listing of every record.
TEST_F(AttachTest, ARecordOfTheTargetAtThePortalMeansNoDiscovery) {
    const std::string node = "/sbin/iscsiadm -m node -T " + kIqn + " -p 192.0.2.10:3260";
    h().expectRun(kFind, 0, plugintest::NodeRecordText(kIqn, "192.0.2.10"));
    ExpectLogon(node + " -l", 3, "192.0.2.10", "host5");
    tree().changes.push_back([](FakeStorage& t) { t.addDisk(3, "5:0:0:1", "sdb"); });
    const KxAttachResult r = Attach("192.0.2.10:3260");
    EXPECT_TRUE(r.ok) << r.error.message;
    EXPECT_EQ(plugintest::RunCommands(), (std::vector<std::string>{kFind, node + " -l"}));
}

TEST_F(AttachTest, AlreadyAttachedGivesTheSameAnswerAndRunsNothing) {
    tree().addSession(3, kIqn, "192.0.2.10", 3260, "host5");
    tree().addDisk(3, "5:0:0:1", "sdb");
    const KxAttachResult r = Attach();
    EXPECT_TRUE(r.ok) << r.error.message;
    EXPECT_TRUE(h().runs.empty());
    EXPECT_THAT(r.devices, ElementsAre("/dev/sdb"));
    EXPECT_THAT(r.notes, Contains("already logged on through 192.0.2.10 (session 3)"));
    EXPECT_THAT(r.notes, Contains("already attached"));
    EXPECT_TRUE(h().logged("Already logged on to [" + kIqn + "] through [192.0.2.10] (session 3)."));
}

TEST_F(AttachTest, ChapGoesThroughTheChapLogonAndNoLineShowsThePassword) {
    const std::string node = "/sbin/iscsiadm -m node -T " + kIqn + " -p 192.0.2.10";
    h().expectRun(kFind, 0, plugintest::NodeRecordText(kIqn, "192.0.2.10"));
    h().expectRun(node + " --op=update --name=node.session.auth.authmethod --value=CHAP", 0);
    h().expectRun(node + " --op=update --name=node.session.auth.username --value='lab user'", 0);
    h().expectRun(node + " --op=update --name=node.session.auth.password --value='S3cret pw'", 0);
    ExpectLogon(node + " -l", 3, "192.0.2.10", "host5");
    tree().changes.push_back([](FakeStorage& t) { t.addDisk(3, "5:0:0:1", "sdb"); });
    KxAttachOptions options;
    options.chapUser = "lab user";
    options.chapPassword = "S3cret pw";
    const KxAttachResult r = Attach("192.0.2.10", options);
    EXPECT_TRUE(r.ok) << r.error.message;
    EXPECT_TRUE(h().allRunsConsumed());
    for (const fakehost::LogRecord& record : h().log) EXPECT_THAT(record.text, ::testing::Not(HasSubstr("S3cret")));
}

// Two portals, one target: a logon through each portal of its records, and the wait lasts until
// multipathd's map over both paths is there.
TEST_F(AttachTest, AllPortalsWaitsForTheMultipathMap) {
    tree().processes.insert("multipathd");
    tree().processes.insert("systemd-udevd");
    h().expectRun(kFind, 0,
                  plugintest::NodeRecordText(kIqn, "192.0.2.10") + plugintest::NodeRecordText(kIqn, "192.0.2.11"));
    ExpectLogon("/sbin/iscsiadm -m node -T " + kIqn + " -p 192.0.2.10:3260 -l", 3, "192.0.2.10", "host5");
    ExpectLogon("/sbin/iscsiadm -m node -T " + kIqn + " -p 192.0.2.11:3260 -l", 4, "192.0.2.11", "host6");
    // multipathd learns of a disk from udev: it is asked only once udev has processed every disk
    // (here sdc comes out of udev a moment after its node). Its first answer lists sdb alone, an
    // orphan (find_multipaths waits for a second path); while its list grows it is asked again,
    // and then both paths are in mpatha.
    const auto udevDone = [this] {
        EXPECT_TRUE(tree().blocks["sdc"].udevDone) << "multipathd asked before udev had processed sdc";
    };
    h().expectRun(kPaths, 0, "sdb 36001405aaa [orphan]\n").after = udevDone;
    h().expectRun(kPaths, 0, "sda 36001405fff [orphan]\nsdb 36001405aaa mpatha\nsdc 36001405aaa mpatha\n").after =
        udevDone;
    tree().changes.push_back([](FakeStorage& t) {
        t.addDisk(3, "5:0:0:1", "sdb");
        t.addDisk(4, "6:0:0:1", "sdc");
        t.blocks["sdc"].udevDone = false;
    });
    tree().changes.push_back([](FakeStorage& t) { t.blocks["sdc"].udevDone = true; });
    tree().changes.push_back([](FakeStorage& t) { t.addMap("dm-0", "mpatha", "mpath-36001405aaa", {"sdb", "sdc"}); });
    KxAttachOptions options;
    options.allPortals = true;
    const KxAttachResult r = Attach("192.0.2.10", options);
    ASSERT_TRUE(r.ok) << r.error.message;
    EXPECT_TRUE(h().allRunsConsumed());
    EXPECT_THAT(r.devices, ElementsAre("/dev/mapper/mpatha"));
    ASSERT_EQ(r.maps.size(), 1u);
    EXPECT_EQ(r.maps[0].device, "/dev/dm-0");
    EXPECT_EQ(r.maps[0].name, "mpatha");
    EXPECT_EQ(r.maps[0].kind, "multipath");
    EXPECT_THAT(r.maps[0].on, ElementsAre("/dev/sdb", "/dev/sdc"));
    ASSERT_EQ(r.sessions.size(), 2u);
    EXPECT_EQ(r.sessions[1].portal, "192.0.2.11:3260");
    EXPECT_TRUE(h().logged("[/dev/sdb] is a multipath path (in map mpatha): waiting for its map."));
}

// Without multipathd nothing maps the disks, and a disk it will not take as a path is not waited
// for. multipathd's own list answers for the disks it keeps; multipath -c answers for a disk the
// list leaves out once the list stops growing (a blacklisted disk), and for every disk when
// multipathd's client gets no answer.
TEST_F(AttachTest, NoMapIsAwaitedWhereNoneWillCome) {
    struct Run {
        std::string command;
        int result;
        std::string out;
    };
    const std::string kCheck = "/sbin/multipath -c /dev/";
    const std::string kNoPath = " is not a valid multipath device path\n";
    struct Row {
        const char* name;
        bool multipathd;
        std::vector<Run> runs;
    } rows[] = {
        {"no multipathd", false, {}},
        {"one disk: multipath -c alone", true, {{kCheck + "sdb", 1, "/dev/sdb" + kNoPath}}},
        {"orphans of multipathd", true, {{kPaths, 0, "sdb 36001405bbb [orphan]\nsdc 36001405ccc [orphan]\n"}}},
        {"one disk blacklisted",
         true,
         {{kPaths, 0, "sdb 36001405bbb [orphan]\n"},
          {kPaths, 0, "sdb 36001405bbb [orphan]\n"},
          {kCheck + "sdc", 1, "/dev/sdc" + kNoPath}}},
        {"every disk blacklisted", true, {{kPaths, 0, ""}, {kCheck + "sdb", 1, ""}, {kCheck + "sdc", 1, ""}}},
        {"multipathd does not answer",
         true,
         {{kPaths, 1, "error -111 receiving packet\n"}, {kCheck + "sdb", 1, ""}, {kCheck + "sdc", 1, ""}}},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        SetUp();
        if (row.multipathd) tree().processes.insert("multipathd");
        tree().addSession(3, kIqn, "192.0.2.10", 3260, "host5");
        tree().addDisk(3, "5:0:0:1", "sdb");
        const bool two = std::string(row.name).find("one disk:") != 0;
        if (two) tree().addDisk(3, "5:0:0:2", "sdc");
        for (const Run& run : row.runs) h().expectRun(run.command, run.result, run.out);
        const KxAttachResult r = Attach();
        EXPECT_TRUE(r.ok) << r.error.message;
        EXPECT_TRUE(h().allRunsConsumed()) << (h().unexpectedRuns.empty() ? "" : h().unexpectedRuns[0]);
        const std::vector<std::string> devices =
            two ? std::vector<std::string>{"/dev/sdb", "/dev/sdc"} : std::vector<std::string>{"/dev/sdb"};
        EXPECT_EQ(r.devices, devices);
        if (row.multipathd) {
            EXPECT_TRUE(h().logged(two ? "[/dev/sdc] is no multipath path." : "[/dev/sdb] is no multipath path."));
        }
    }
}

// Where udev's own rule answered the question of multipath -c for a disk and that answer still
// holds (AnswerFromUdev), nothing is asked again; where it may not, multipath -c or multipathd
// is, as before.
TEST_F(AttachTest, UdevsAnswerStandsWhereItHolds) {
    const std::string kCheck = "/sbin/multipath -c /dev/";
    struct Disk {
        std::string name;
        std::string wwid;  // what the kernel shows; empty: none (2.6.32)
        std::vector<std::pair<std::string, std::string>> env;
    };
    using Env = std::vector<std::pair<std::string, std::string>>;
    const Env no = {{"ID_SERIAL", "36001405bbb"}, {"DM_MULTIPATH_DEVICE_PATH", "0"}};
    const Env yes = {{"ID_SERIAL", "36001405bbb"}, {"DM_MULTIPATH_DEVICE_PATH", "1"}};
    struct Row {
        const char* name;
        std::vector<Disk> disks;
        std::vector<std::string> wwidsFile;
        std::vector<std::string> runs;  // what is asked, in order (each answers: no path)
        bool map;                       // a map over the disks is awaited (and comes)
        std::string said;               // the line of the first disk
    } rows[] = {
        {"a blacklisted disk of its own WWID",
         {{"sdb", "naa.6001405bbb", no}},
         {},
         {},
         false,
         "[/dev/sdb] is no multipath path (udev: DM_MULTIPATH_DEVICE_PATH=0, and no other disk has its WWID "
         "naa.6001405bbb)."},
        {"a path of a known WWID, alone",
         {{"sdb", "naa.6001405bbb", yes}},
         {"36001405bbb"},
         {},
         true,
         "[/dev/sdb] is a multipath path (udev: DM_MULTIPATH_DEVICE_PATH=1): waiting for its map."},
        // Regression: two sibling paths that udev processed at once were both "no path" to it,
        // then multipathd mapped them.
        {"two paths of one LUN, both 0 to udev",
         {{"sdb", "naa.6001405bbb", no}, {"sdc", "naa.6001405bbb", no}},
         {},
         {kPaths},
         true,
         "[/dev/sdb] is a multipath path (in map mpatha): waiting for its map."},
        {"no WWID in sysfs", {{"sdb", "", no}}, {}, {kCheck + "sdb"}, false, "[/dev/sdb] is no multipath path."},
        {"provisional under find_multipaths smart",
         {{"sdb", "naa.6001405bbb", {{"DM_MULTIPATH_DEVICE_PATH", "1"}, {"FIND_MULTIPATHS_WAIT_UNTIL", "1799"}}}},
         {},
         {kCheck + "sdb"},
         false,
         "[/dev/sdb] is no multipath path."},
        {"no path to udev, in the wwids file since",
         {{"sdb", "naa.6001405bbb", no}},
         {"36001405bbb"},
         {kCheck + "sdb"},
         false,
         "[/dev/sdb] is no multipath path."},
        {"no multipath rules in udev",
         {{"sdb", "naa.6001405bbb", {{"ID_SERIAL", "36001405bbb"}}}},
         {},
         {kCheck + "sdb"},
         false,
         "[/dev/sdb] is no multipath path."},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        SetUp();
        tree().processes.insert("multipathd");
        tree().processes.insert("systemd-udevd");
        tree().multipathWwids = row.wwidsFile;
        tree().addSession(3, kIqn, "192.0.2.10", 3260, "host5");
        std::vector<std::string> slaves;
        int lun = 1;
        for (const Disk& disk : row.disks) {
            tree().addDisk(3, "5:0:0:" + std::to_string(lun++), disk.name);
            tree().blocks[disk.name].wwid = disk.wwid;
            tree().blocks[disk.name].udevEnv = disk.env;
            slaves.push_back(disk.name);
        }
        for (const std::string& run : row.runs) {
            if (run == kPaths) {
                h().expectRun(run, 0, "sdb 36001405bbb mpatha\nsdc 36001405bbb mpatha\n");
            } else {
                h().expectRun(run, 1, "is not a valid multipath device path\n");
            }
        }
        if (row.map) {
            tree().changes.push_back(
                [slaves](FakeStorage& t) { t.addMap("dm-0", "mpatha", "mpath-36001405bbb", slaves); });
        }
        const KxAttachResult r = Attach();
        ASSERT_TRUE(r.ok) << r.error.message;
        EXPECT_EQ(plugintest::RunCommands(), row.runs);
        EXPECT_TRUE(h().allRunsConsumed()) << plugintest::FirstUnexpectedRun();
        EXPECT_TRUE(h().logged(row.said)) << row.said;
        EXPECT_EQ(r.devices.size(), row.map ? 1u : row.disks.size());
    }
}

// The attach returns only once udev is done with every event of the disks, their partitions and
// their maps (its RUN programs and the events its watch makes run after the entry is written, and
// hold the disks open): a detach right after it must find nothing of udev's on them. A udev that
// never finishes is said, with the device it still works on.
TEST_F(AttachTest, TheAttachEndsOnceUdevIsDoneWithItsDisks) {
    for (const bool finishes : {true, false}) {
        SCOPED_TRACE(finishes ? "udev finishes" : "udev never finishes");
        SetUp();
        tree().processes.insert("systemd-udevd");
        tree().addSession(3, kIqn, "192.0.2.10", 3260, "host5");
        tree().addDisk(3, "5:0:0:1", "sdb");
        tree().addPartition("sdb", "sdb1");
        tree().udevBusy = {"sdb", "sdb1"};
        if (finishes) {
            tree().changes.push_back([](FakeStorage& t) { t.udevBusy.erase("sdb"); });
            tree().changes.push_back([](FakeStorage& t) { t.udevBusy.erase("sdb1"); });
        }
        KxAttachOptions options;
        options.waitSeconds = 3;
        const KxAttachResult r = Attach("192.0.2.10", options);
        EXPECT_EQ(r.ok, finishes) << r.error.message;
        EXPECT_THAT(tree().udevAsked, Contains("sdb1"));
        if (finishes) {
            EXPECT_TRUE(tree().udevBusy.empty()) << "the attach returned while udev still worked";
            EXPECT_THAT(r.devices, ElementsAre("/dev/sdb"));
        } else {
            EXPECT_THAT(r.error.message,
                        HasSubstr("after 3 s without progress: udev is still processing the events of /dev/sdb, "
                                  "/dev/sdb1"));
        }
    }
    // Where udev does not run, nobody waits for it.
    SetUp();
    tree().addSession(3, kIqn, "192.0.2.10", 3260, "host5");
    tree().addDisk(3, "5:0:0:1", "sdb");
    tree().udevBusy = {"sdb"};
    EXPECT_TRUE(Attach().ok);
    EXPECT_TRUE(tree().udevAsked.empty());
}

// Regression: the entry of an earlier disk of the same device number, whose removal udev had
// not processed yet, passed for the new disk's, and its answer ("a path") was taken for it.
TEST_F(AttachTest, AnEntryOfAnEarlierDiskOfTheSameNumberIsNotTaken) {
    tree().processes.insert("multipathd");
    tree().processes.insert("systemd-udevd");
    tree().addSession(3, kIqn, "192.0.2.10", 3260, "host5");
    tree().addDisk(3, "5:0:0:1", "sdb");
    tree().blocks["sdb"].wwid = "naa.6001405bbb";
    tree().blocks["sdb"].udevEnv = {{"ID_SERIAL", "36001405aaa"}, {"DM_MULTIPATH_DEVICE_PATH", "1"}};
    tree().udevBusy = {"sdb"};
    tree().changes.push_back([](FakeStorage& t) {
        t.blocks["sdb"].udevEnv = {{"ID_SERIAL", "36001405bbb"}, {"DM_MULTIPATH_DEVICE_PATH", "0"}};
        t.udevBusy.clear();
    });
    KxAttachOptions options;
    options.waitSeconds = 3;
    const KxAttachResult r = Attach("192.0.2.10", options);
    ASSERT_TRUE(r.ok) << r.error.message;
    EXPECT_TRUE(
        h().logged("[/dev/sdb] is no multipath path (udev: DM_MULTIPATH_DEVICE_PATH=0, and no other disk has "
                   "its WWID naa.6001405bbb)."));
    EXPECT_THAT(r.devices, ElementsAre("/dev/sdb"));
}

// Membership is decided once per look for all disks: 64 LUNs cost one multipathd run, not 64
// multipath -c runs.
TEST_F(AttachTest, OneListOfMultipathdDecidesForEveryDisk) {
    tree().processes.insert("multipathd");
    tree().processes.insert("systemd-udevd");
    tree().addSession(3, kIqn, "192.0.2.10", 3260, "host5");
    std::string listing;
    std::vector<std::string> expected;
    for (int lun = 1; lun <= 64; ++lun) {
        const std::string disk = "sd" + std::string(1, static_cast<char>('a' + (lun - 1) / 26)) +
                                 std::string(1, static_cast<char>('a' + (lun - 1) % 26));
        tree().addDisk(3, "5:0:0:" + std::to_string(lun), disk);
        listing += disk + " 36001405" + std::to_string(1000 + lun) + " [orphan]\n";
        expected.push_back("/dev/" + disk);
    }
    std::sort(expected.begin(), expected.end());
    h().expectRun(kPaths, 0, listing);
    const KxAttachResult r = Attach();
    ASSERT_TRUE(r.ok) << r.error.message;
    EXPECT_TRUE(h().allRunsConsumed());
    EXPECT_EQ(plugintest::RunCommands(), std::vector<std::string>{kPaths});
    std::vector<std::string> devices = r.devices;
    std::sort(devices.begin(), devices.end());
    EXPECT_EQ(devices, expected);
}

// Nothing comes on its own: a second after the logon the session is scanned again, which finds
// the disk; its node comes a moment later, as udev makes it.
TEST_F(AttachTest, LateDisksAreRescannedAndAMissingNodeIsAwaited) {
    h().expectRun(kFind, 0, plugintest::NodeRecordText(kIqn, "192.0.2.10"));
    h().expectRun(kLogon, 0).after = [this] { tree().addSession(3, kIqn, "192.0.2.10", 3260, "host5"); };
    tree().onWrite["rescan host5"] = [](FakeStorage& t) {
        t.addDisk(3, "5:0:0:1", "sdb");
        t.blocks["sdb"].devNode = false;
        t.changes.push_back([](FakeStorage& later) { later.blocks["sdb"].devNode = true; });
    };
    const std::int64_t start = tree().clock;
    const KxAttachResult r = Attach();
    ASSERT_TRUE(r.ok) << r.error.message;
    EXPECT_THAT(tree().writes, ElementsAre("rescan host5"));
    EXPECT_GE(tree().clock - start, 1000) << "not rescanned before a second had passed";
    EXPECT_THAT(r.devices, ElementsAre("/dev/sdb"));
    for (int ms : tree().waits) EXPECT_LE(ms, 500) << "no wait longer than a look-again interval";
    EXPECT_TRUE(h().logged("Rescanning [host5] for the disks of session 3."));
}

// Regression: a kernel without a session state in sysfs (before 2.6.25) left attach waiting
// for a state that never comes; a session in a state of its own still stops it.
TEST_F(AttachTest, ASessionWithoutAStateIsJudgedByItsDisks) {
    const struct {
        const char* state;
        bool ok;
    } rows[] = {{"", true}, {"FAILED", false}};
    for (const auto& row : rows) {
        SCOPED_TRACE(row.state);
        SetUp();
        tree().addSession(3, kIqn, "192.0.2.10", 3260, "host5");
        tree().addDisk(3, "5:0:0:1", "sdb");
        tree().sessions.back().state = row.state;
        KxAttachOptions options;
        options.waitSeconds = 1;
        const KxAttachResult r = Attach("192.0.2.10", options);
        EXPECT_EQ(r.ok, row.ok) << r.error.message;
        if (!row.ok) {
            EXPECT_THAT(r.error.message, HasSubstr("session 3 is FAILED"));
        }
    }
}

TEST_F(AttachTest, BoundsAndDisklessTargets) {
    struct Row {
        const char* name;
        int lunType;  // the type of the session's one LUN; -2: it has none
        std::string message;
    } rows[] = {
        {"a controller only", 12, "target " + kIqn + " presents no disk"},
        {"a disk LUN whose disk never comes", 0, "LUN 5:0:0:1 of session 3 has no disk yet"},
        {"no LUN at all", -2, "session 3 has no LUN yet"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        SetUp();
        tree().addSession(3, kIqn, "192.0.2.10", 3260, "host5");
        if (row.lunType != -2) tree().addLun(3, row.lunType == 12 ? "5:0:0:0" : "5:0:0:1", row.lunType);
        const std::int64_t start = tree().clock;
        KxAttachOptions options;
        options.waitSeconds = 3;
        const KxAttachResult r = Attach("192.0.2.10", options);
        EXPECT_FALSE(r.ok);
        EXPECT_THAT(r.error.message, HasSubstr(row.message));
        EXPECT_THAT(tree().writes, Contains("rescan host5")) << "an existing session is rescanned at once";
        ASSERT_EQ(r.sessions.size(), 1u) << "what was found is still reported";
        ExpectHostWording(r.error.hint);
        if (row.lunType != 12) {
            EXPECT_THAT(r.error.message, HasSubstr("were not all there after 3 s"));
            EXPECT_GE(tree().clock - start, 3000);
            EXPECT_EQ(r.error.hint,
                      "the sessions stay logged on: the target's status shows them, a detach takes them away; a "
                      "longer wait may do");
        }
        EXPECT_TRUE(h().logged("Attach failed: " + r.error.message));
    }
}

// The wait bounds the time in which nothing moves, not the attach: disks that keep coming keep it
// going past the wait, one that stands still fails after the wait naming every disk it still
// waits for, and ten times the wait end it even while disks still come.
TEST_F(AttachTest, TheWaitLastsWhileDisksKeepComing) {
    constexpr int kEveryMs = 2000;  // a disk comes every two seconds
    struct Row {
        const char* name;
        int luns;             // disk LUNs of the session, none with its disk yet
        int come;             // how many of them get their disk
        std::string message;  // empty: the attach works
        std::int64_t fromMs;
        std::int64_t toMs;
    } rows[] = {
        {"ten disks, past a wait of 3 s", 10, 10, "", 10 * kEveryMs, 10 * kEveryMs + 100},
        {"two of four disks, then nothing", 4, 2,
         "were not all there after 3 s without progress: LUNs 5:0:0:3, 5:0:0:4 of session 3 have no disk yet",
         2 * kEveryMs + 3000, 2 * kEveryMs + 3600},
        {"a disk every two seconds for ever", 40, 40, "were not all there after 30 s in all: LUNs 5:0:0:16, ", 30000,
         30000 + kEveryMs + 100},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        SetUp();
        tree().addSession(3, kIqn, "192.0.2.10", 3260, "host5");
        for (int lun = 1; lun <= row.luns; ++lun) tree().addLun(3, "5:0:0:" + std::to_string(lun), 0);
        for (int lun = 1; lun <= row.come; ++lun) {
            tree().changes.push_back([lun](FakeStorage& t) {
                t.clock += kEveryMs;
                t.addDisk(3, "5:0:0:" + std::to_string(lun), "sd" + std::to_string(lun));
            });
        }
        KxAttachOptions options;
        options.waitSeconds = 3;
        const std::int64_t start = tree().clock;
        const KxAttachResult r = Attach("192.0.2.10", options);
        const std::int64_t took = tree().clock - start;
        EXPECT_GE(took, row.fromMs);
        EXPECT_LE(took, row.toMs);
        if (row.message.empty()) {
            EXPECT_TRUE(r.ok) << r.error.message;
            EXPECT_EQ(r.devices.size(), static_cast<std::size_t>(row.luns));
        } else {
            EXPECT_FALSE(r.ok);
            EXPECT_THAT(r.error.message, HasSubstr(row.message));
        }
    }
}

// A step that fails ends the attach, with iscsiadm's exit status explained.
TEST_F(AttachTest, FailuresAreExplained) {
    struct Run {
        std::string command;
        int result;
        std::string out;
        std::string err;
    };
    struct Row {
        const char* name;
        std::vector<Run> runs;
        std::string message;
        int code;
        std::string hint;
    } rows[] = {
        {"wrong CHAP",
         {{kFind, 0, plugintest::NodeRecordText(kIqn, "192.0.2.10"), ""},
          {kLogon, 24, "",
           "iscsiadm: initiator reported error (24 - iSCSI login failed due to authorization failure)\n"}},
         "logon to target " + kIqn + " through portal 192.0.2.10 failed",
         24,
         "CHAP user name and password"},
        {"discovery times out",
         {{kFind, 21, "", "iscsiadm: No records found\n"},
          {kAtPortal, 21, "", "iscsiadm: No records found\n"},
          {kDiscoverydb + " -o show", 0, kDiscoveryRecord, ""},
          {kDiscover, 8, "", "iscsiadm: connection login retries (reopen_max) 5 exceeded\n"}},
         "discovery on portal 192.0.2.10 failed",
         8,
         "network path to the portal"},
        {"no iscsid",
         {{kFind, 20, "", "iscsiadm: can not connect to iSCSI daemon (111)!\n"}},
         "listing the node records failed",
         20,
         "start iscsid"},
        // The record its discovery made of the other target goes again.
        {"the portal offers other targets",
         {{kFind, 21, "", ""},
          {kAtPortal, 21, "", ""},
          {kDiscoverydb + " -o show", 0, kDiscoveryRecord, ""},
          {kDiscover, 0, "192.0.2.10:3260,1 iqn.2026-12.test:other\n", ""},
          {kAtPortal, 0, plugintest::NodeRecordText("iqn.2026-12.test:other", "192.0.2.10"), ""},
          {kFind, 21, "", ""},
          {"/sbin/iscsiadm -m node -o delete -T iqn.2026-12.test:other -p 192.0.2.10:3260 -I default", 0, "", ""}},
         "portal 192.0.2.10 does not offer target " + kIqn,
         0,
         "the portal offers iqn.2026-12.test:other"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        SetUp();
        for (const Run& run : row.runs) h().expectRun(run.command, run.result, run.out, run.err);
        const KxAttachResult r = Attach();
        EXPECT_FALSE(r.ok);
        EXPECT_TRUE(h().allRunsConsumed()) << (h().unexpectedRuns.empty() ? "" : h().unexpectedRuns[0]);
        EXPECT_EQ(r.error.message, row.message);
        EXPECT_EQ(r.error.code, row.code);
        EXPECT_THAT(r.error.hint, HasSubstr(row.hint));
        EXPECT_TRUE(tree().waits.empty()) << "no wait after a failed step";
    }
}

// A logon that fails before it runs iscsiadm (the host lock refused) has no exit status to explain;
// its log lines say why, in words for any host.
TEST_F(AttachTest, ALogonThatRanNoToolPointsAtTheLogLines) {
    h().expectRun(kFind, 0, plugintest::NodeRecordText(kIqn, "192.0.2.10"));
    h().lockAnswers = {KxHostLock::Failed};
    const KxAttachResult r = Attach();
    EXPECT_FALSE(r.ok);
    EXPECT_TRUE(h().allRunsConsumed());
    EXPECT_EQ(r.error.message, "logon to target " + kIqn + " through portal 192.0.2.10 failed");
    EXPECT_EQ(r.error.code, 0);
    EXPECT_EQ(r.error.hint, "the log lines of the operation say why");
}

TEST_F(AttachTest, InvalidCallsRunNothing) {
    struct Row {
        const char* name;
        const char* portal;
        const char* iqn;
        KxAttachOptions options;
        int osType;
        std::string message;
    };
    KxAttachOptions userOnly;
    userOnly.chapUser = "u";
    KxAttachOptions negative;
    negative.waitSeconds = -1;
    KxAttachOptions huge;
    huge.waitSeconds = 3601;
    const Row rows[] = {
        {"null portal", nullptr, kIqn.c_str(), {}, 1, "Invalid parameters"},
        {"null target", "192.0.2.10", nullptr, {}, 1, "Invalid parameters"},
        {"not a portal", "[2001:db8::1", kIqn.c_str(), {}, 1, "portal [[2001:db8::1] is not ADDRESS"},
        // Regression: text without a colon passed for a host name and reached iscsiadm.
        {"words for a portal", "not a portal", kIqn.c_str(), {}, 1, "portal [not a portal] is not ADDRESS"},
        {"a CHAP user without a password", "192.0.2.10", kIqn.c_str(), userOnly, 1, "CHAP needs both"},
        {"a negative wait", "192.0.2.10", kIqn.c_str(), negative, 1, "the wait must be"},
        {"a wait past an hour", "192.0.2.10", kIqn.c_str(), huge, 1, "the wait must be"},
        {"not Red Hat", "192.0.2.10", kIqn.c_str(), {}, 2, "Currently not supported for this OS."},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        SetUp();
        h().osType = row.osType;
        const KxAttachResult r = KxAttachVolume(object, row.portal, row.iqn, row.options);
        EXPECT_FALSE(r.ok);
        EXPECT_THAT(r.error.message, HasSubstr(row.message));
        EXPECT_TRUE(h().runs.empty());
        EXPECT_TRUE(tree().writes.empty());
    }
}

}  // namespace

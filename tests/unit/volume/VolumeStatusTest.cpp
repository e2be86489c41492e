// KxGetVolumeStatus and KxGetDevicePortals against the double's storage tree.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "FakeHost.h"
#include "PluginTestSupport.h"
#include "kxiscsi/KxVolume.h"

namespace {

using fakehost::FakeStorage;
using ::testing::ElementsAre;

const std::string kVol1 = "iqn.2026-12.test:vol1";
const std::string kVol2 = "iqn.2026-12.test:vol2";

// vol1 through two portals with one map over both paths, a kpartx partition of the map mounted;
// vol2 with a plain disk used as swap, on an IPv6 portal.
class StatusTest : public ::testing::Test {
protected:
    void SetUp() override {
        fakehost::Host& h = fakehost::Host::reset();
        FakeStorage& t = h.storage;
        t.addSession(3, kVol1, "192.0.2.10", 3260, "host5");
        t.addLun(3, "5:0:0:0", 12);
        t.addDisk(3, "5:0:0:1", "sdb", 1ull << 30);
        t.addSession(4, kVol1, "192.0.2.11", 3260, "host6");
        t.addDisk(4, "6:0:0:1", "sdc", 1ull << 30);
        t.addMap("dm-0", "mpatha", "mpath-36001405aaa", {"sdb", "sdc"});
        t.addMap("dm-1", "mpatha1", "part1-mpath-36001405aaa", {"dm-0"});
        t.mount("dm-1", "/srv/data");
        t.addSession(9, kVol2, "2001:db8::20", 3260, "host11");
        t.addDisk(9, "11:0:0:1", "sdd", 2ull << 30);
        t.swaps.push_back({t.blocks["sdd"].dev, "/dev/sdd"});
    }

    // iscsiadm's records: every one, or with "-T" only those of `target`.
    static std::string Records(const std::string& target = "") {
        const std::string vol1 = "# BEGIN RECORD 2.1.8\nnode.name = " + kVol1 +
                                 "\nnode.tpgt = 1\nnode.startup = automatic\nnode.conn[0].address = 192.0.2.10\n"
                                 "node.conn[0].port = 3260\n# END RECORD\n";
        const std::string vol2 = "# BEGIN RECORD 2.1.8\nnode.name = " + kVol2 +
                                 "\nnode.tpgt = 1\nnode.startup = manual\nnode.conn[0].address = 2001:db8::20\n"
                                 "node.conn[0].port = 3260\n# END RECORD\n";
        return target.empty() ? vol1 + vol2 : target == kVol1 ? vol1 : vol2;
    }
    void ExpectRecords(const std::string& target = "") {
        fakehost::Host::get().expectRun(
            target.empty() ? "/sbin/iscsiadm -m node -o show" : "/sbin/iscsiadm -m node -T " + target + " -o show", 0,
            Records(target));
    }
};

TEST_F(StatusTest, EverySessionItsDisksTheStackAndTheRecords) {
    ExpectRecords();
    const KxVolumeStatus s = KxGetVolumeStatus(nullptr);
    ASSERT_TRUE(s.ok) << s.error.message;
    ASSERT_EQ(s.sessions.size(), 3u);
    EXPECT_EQ(s.sessions[0].sid, 3);
    EXPECT_EQ(s.sessions[0].transport, "tcp");
    EXPECT_EQ(s.sessions[0].state, "LOGGED_IN");
    ASSERT_EQ(s.sessions[0].disks.size(), 1u);
    EXPECT_EQ(s.sessions[0].disks[0].device, "/dev/sdb");
    EXPECT_EQ(s.sessions[0].disks[0].sizeBytes, 1ull << 30);
    EXPECT_EQ(s.sessions[0].disks[0].state, "running");
    EXPECT_THAT(s.sessions[0].disks[0].heldBy, ElementsAre("/dev/dm-0"));
    EXPECT_EQ(s.sessions[2].portal, "[2001:db8::20]:3260");
    EXPECT_TRUE(s.sessions[2].disks[0].swap);

    ASSERT_EQ(s.stacked.size(), 2u) << "bottom up";
    EXPECT_EQ(s.stacked[0].device, "/dev/dm-0");
    EXPECT_EQ(s.stacked[0].kind, "multipath");
    EXPECT_EQ(s.stacked[0].path, "/dev/mapper/mpatha");
    EXPECT_THAT(s.stacked[0].on, ElementsAre("/dev/sdb", "/dev/sdc"));
    EXPECT_THAT(s.stacked[0].heldBy, ElementsAre("/dev/dm-1"));
    EXPECT_EQ(s.stacked[1].kind, "partition-map");
    EXPECT_THAT(s.stacked[1].mounts, ElementsAre("/srv/data"));

    ASSERT_EQ(s.records.size(), 2u);
    EXPECT_EQ(s.records[0].startup, "automatic");
    EXPECT_EQ(s.records[1].portal, "[2001:db8::20]:3260");
}

TEST_F(StatusTest, OneTargetOnly) {
    ExpectRecords(kVol2);  // iscsiadm reads the target's records alone
    const KxVolumeStatus s = KxGetVolumeStatus(kVol2.c_str());
    ASSERT_TRUE(s.ok) << s.error.message;
    EXPECT_TRUE(fakehost::Host::get().allRunsConsumed());
    ASSERT_EQ(s.sessions.size(), 1u);
    EXPECT_EQ(s.sessions[0].target, kVol2);
    EXPECT_TRUE(s.stacked.empty());
    ASSERT_EQ(s.records.size(), 1u);
    EXPECT_EQ(s.records[0].target, kVol2);
}

TEST_F(StatusTest, NoSessionsAndNoRecords) {
    fakehost::Host& h = fakehost::Host::reset();
    h.expectRun("/sbin/iscsiadm -m node -o show", 21, "", "iscsiadm: No records found\n");
    const KxVolumeStatus s = KxGetVolumeStatus("");
    EXPECT_TRUE(s.ok);
    EXPECT_TRUE(s.sessions.empty());
    EXPECT_TRUE(s.records.empty());
}

// The kind of a stacked device comes from what it is and from its device-mapper uuid.
TEST_F(StatusTest, KindsOfStackedDevices) {
    FakeStorage& t = fakehost::Host::get().storage;
    t.addPartition("sdd", "sdd1");
    t.addMap("dm-5", "vg-lv", "LVM-Abc", {"sdd1"});
    t.addMap("dm-6", "crypt", "CRYPT-LUKS2-abc", {"dm-5"});
    t.addMap("dm-7", "odd", "partx-mpath", {"dm-6"});
    ExpectRecords(kVol2);
    const KxVolumeStatus s = KxGetVolumeStatus(kVol2.c_str());
    std::vector<std::string> kinds;
    for (const KxVolumeStacked& d : s.stacked) kinds.push_back(d.device + " " + d.kind);
    EXPECT_THAT(kinds, ElementsAre("/dev/sdd1 partition", "/dev/dm-5 lvm", "/dev/dm-6 dm", "/dev/dm-7 dm"));
}

TEST_F(StatusTest, PortalsOfADevicesPaths) {
    fakehost::Host& h = fakehost::Host::get();
    h.storage.addBlock("vda");
    struct Row {
        const char* device;
        bool ok;
        std::vector<std::string> portals;
    } rows[] = {
        {"/dev/dm-1", true, {"192.0.2.10:3260", "192.0.2.11:3260"}},
        {"dm-0", true, {"192.0.2.10:3260", "192.0.2.11:3260"}},
        {"/dev/sdd", true, {"[2001:db8::20]:3260"}},
        {"/dev/vda", false, {}},
        {"/dev/nosuch", false, {}},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.device);
        const KxDevicePortals p = KxGetDevicePortals(row.device);
        EXPECT_EQ(p.ok, row.ok) << p.error.message;
        EXPECT_EQ(p.portals, row.portals);
    }
    EXPECT_FALSE(KxGetDevicePortals(nullptr).ok);
}

// Each path's state and each volume's verdict: a path carries I/O when its session is logged in,
// its disk runs and its map sends I/O down it; healthy when all do, degraded when some, failed
// when none. A map with no path that queues what is written says so.
TEST_F(StatusTest, EachPathsStateAndEachVolumesVerdict) {
    const std::string kStatus = "/sbin/dmsetup status --target multipath";
    const std::string kTable = "/sbin/dmsetup table --target multipath";
    const auto status = [](const char* a, const char* b) {
        return std::string("mpatha: 0 2097152 multipath 2 0 0 0 1 1 A 0 2 2 8:17 ") + a + " 0 0 1 8:18 " + b +
               " 0 0 1\n";
    };
    struct Row {
        const char* name;
        std::function<void(FakeStorage&)> fault;
        std::string dmStatus;
        std::string dmTable;
        KxVerdict verdict;
        std::vector<bool> active;  // sdb, sdc
        std::string why;
        bool queueing;
    } rows[] = {
        {"both paths up", [](FakeStorage&) {}, status("A", "A"), "", KxVerdictHealthy, {true, true}, "", false},
        {"a session failed, its disk blocked, failed in the map",
         [](FakeStorage& t) {
             t.session(4)->state = "FAILED";
             t.session(4)->luns[0].state = "blocked";
         },
         status("A", "F"),
         "",
         KxVerdictDegraded,
         {true, false},
         "1 of 2 paths carry no I/O: /dev/sdc (session 4 FAILED, disk blocked, failed in map mpatha)",
         false},
        {"the map fails a path whose session is up",
         [](FakeStorage&) {},
         status("F", "A"),
         "",
         KxVerdictDegraded,
         {false, true},
         "1 of 2 paths carry no I/O: /dev/sdb (failed in map mpatha)",
         false},
        {"no path, and the map queues",
         [](FakeStorage& t) {
             for (int sid : {3, 4}) t.session(sid)->state = "FREE";
         },
         status("F", "F"),
         "mpatha: 0 2097152 multipath 1 queue_if_no_path 0 1 1 service-time 0 2 2 8:17 1 1 8:18 1 1\n",
         KxVerdictFailed,
         {false, false},
         "no path carries I/O",
         true},
        // Regression: with the target gone device-mapper still counted both paths active (its
        // checker cannot fail a blocked disk's path), and the map was not said to queue.
        {"the target gone, device-mapper still counting both paths active, the map queues",
         [](FakeStorage& t) {
             for (int sid : {3, 4}) {
                 t.session(sid)->state = "FAILED";
                 t.session(sid)->luns[0].state = "blocked";
             }
         },
         status("A", "A"),
         "mpatha: 0 2097152 multipath 1 queue_if_no_path 0 1 1 service-time 0 2 2 8:17 1 1 8:18 1 1\n",
         KxVerdictFailed,
         {false, false},
         "map mpatha queues what is written until a path returns",
         true},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        SetUp();
        fakehost::Host& h = fakehost::Host::get();
        FakeStorage& t = h.storage;
        // The made-up device numbers of the fixture's disks, as the status line names them.
        t.blocks["sdb"].dev = "8:17";
        t.blocks["sdc"].dev = "8:18";
        row.fault(t);
        h.expectRun(kStatus, 0, row.dmStatus);
        h.expectRun(kTable, 0, row.dmTable);
        plugintest::ExpectNoFirmwareBoot();
        h.expectRun("/sbin/iscsiadm -m node -T " + kVol1 + " -o show", 0, Records(kVol1));
        const KxStatusReport r = KxGetVolumeStatusEx(kVol1.c_str(), {});
        ASSERT_TRUE(r.ok) << r.error.message;
        EXPECT_TRUE(h.allRunsConsumed());
        EXPECT_TRUE(r.sessionsRead && r.recordsRead);
        ASSERT_EQ(r.volumes.size(), 1u);
        const KxVolumeHealth& volume = r.volumes[0];
        EXPECT_EQ(volume.target, kVol1);
        EXPECT_EQ(volume.verdict, row.verdict);
        ASSERT_EQ(volume.paths.size(), 2u);
        for (size_t i = 0; i < 2; ++i) {
            EXPECT_EQ(volume.paths[i].active, row.active[i]) << volume.paths[i].device;
            EXPECT_EQ(volume.paths[i].map, "mpatha");
        }
        EXPECT_EQ(volume.paths[1].portal, "192.0.2.11:3260");
        EXPECT_THAT(volume.why, ::testing::HasSubstr(row.why));
        ASSERT_EQ(volume.maps.size(), 1u);
        EXPECT_EQ(volume.maps[0].path, "/dev/mapper/mpatha");
        EXPECT_EQ(volume.maps[0].activePaths + volume.maps[0].failedPaths, 2);
        EXPECT_EQ(volume.maps[0].queueing, row.queueing);
    }
}

// A plain disk's path is judged by sysfs alone; node.conn[0].startup beside node.startup, and a
// record whose two differ is said; records that cannot be read fail the call but leave the rest.
TEST_F(StatusTest, PlainDisksRecordsAndWhatCouldNotBeRead) {
    fakehost::Host& h = fakehost::Host::get();
    h.storage.session(9)->luns[0].state = "transport-offline";
    h.expectRun("/sbin/iscsiadm -m node -T " + kVol2 + " -o show", 0,
                "# BEGIN RECORD 2.1.8\nnode.name = " + kVol2 +
                    "\nnode.tpgt = 1\nnode.startup = automatic\nnode.conn[0].startup = manual\n"
                    "node.conn[0].address = 2001:db8::20\nnode.conn[0].port = 3260\n# END RECORD\n");
    KxStatusReport r = KxGetVolumeStatusEx(kVol2.c_str(), {});
    ASSERT_TRUE(r.ok) << r.error.message;
    ASSERT_EQ(r.volumes.size(), 1u);
    EXPECT_EQ(r.volumes[0].verdict, KxVerdictFailed);
    EXPECT_EQ(r.volumes[0].why, "no path carries I/O: /dev/sdd (disk transport-offline)");
    ASSERT_EQ(r.records.size(), 1u);
    EXPECT_EQ(r.records[0].connStartup, "manual");
    EXPECT_EQ(r.records[0].iface, "default");
    EXPECT_THAT(r.notes,
                ElementsAre(::testing::HasSubstr("node.startup is automatic but node.conn[0].startup is manual")));

    SetUp();
    fakehost::Host::get().expectRun("/sbin/iscsiadm -m node -T " + kVol2 + " -o show", 13, "",
                                    "iscsiadm: daemon access denied\n");
    r = KxGetVolumeStatusEx(kVol2.c_str(), {});
    EXPECT_FALSE(r.ok);
    EXPECT_TRUE(r.sessionsRead);
    EXPECT_FALSE(r.recordsRead) << "not read: a host shows them as unknown, not as none";
    EXPECT_EQ(r.sessions.size(), 1u);
    EXPECT_EQ(r.volumes.size(), 1u);
}

}  // namespace

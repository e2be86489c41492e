// KxGetVolumeStatus and KxGetDevicePortals against the double's storage tree.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "FakeHost.h"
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

}  // namespace

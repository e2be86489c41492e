// The volumes the host runs from: the firmware's boot targets as `iscsiadm -m fw` prints them, the
// refusal of a logoff, detach and deletion of such a volume (force or not) and bootVolume, which
// goes past it, and the mark a status gives it.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "FakeHost.h"
#include "KxBootVolume.h"
#include "PluginTestSupport.h"
#include "VolumeTargetSupport.h"
#include "fixtures/ReportFixtures.h"
#include "kxiscsi/KxVolume.h"

namespace {

using fakehost::FakeStorage;
using plugintest::kFirmware;
using ::testing::Contains;
using ::testing::HasSubstr;
using volumetest::kIqn;
using volumetest::kRecords;

const char* const kPortal = "192.0.2.10";
// A logoff names the portal as it was given; a detach as the session went through it.
const std::string kLogoff = "/sbin/iscsiadm -m node -T " + kIqn + " -p 192.0.2.10 -u";
const std::string kDetachLogoff = "/sbin/iscsiadm -m node -T " + kIqn + " -p 192.0.2.10:3260 -u";
// The secrets of the firmware's fixtures, which nothing may show.
const std::vector<std::string> kFirmwareSecrets = {"FwS3cret-old", "FwS3cret-new", "FwS3cret-in"};

std::string Shown(const std::vector<kxiscsi::detail::FirmwareTarget>& targets) {
    std::string text;
    for (const auto& target : targets) text += target.target + " " + kxiscsi::detail::PortalText(target.portal) + ";";
    return text;
}

TEST(FirmwareTargets, EachReleasesRecordsGiveTheirTargets) {
    struct Row {
        const char* name;
        std::string text;
        std::string targets;
    } rows[] = {
        {"2.0.873: one target with CHAP", reportfixtures::Read("fw-2.0.873-ibft.txt"), kIqn + " 192.0.2.10:3260;"},
        {"2.1.11: two targets, the second over IPv6", reportfixtures::Read("fw-2.1.11-ibft-two-targets.txt"),
         kIqn + " 192.0.2.11:3260;iqn.2026-12.test:spare [2001:db8::10]:3260;"},
        {"no firmware table: iscsiadm's line alone",
         "iscsiadm: Could not get list of targets from firmware. (err 21)\n", ""},
        {"a block without the target's name",
         "# BEGIN RECORD 2.1.11\nnode.conn[0].address = 192.0.2.10\nnode.conn[0].port = 3260\n# END RECORD\n", ""},
        // Regression: a record cut off before its end is no target to refuse or to trust.
        {"a block that never ends",
         "# BEGIN RECORD 2.1.11\nnode.name = " + kIqn + "\nnode.conn[0].address = 192.0.2.10\n", ""},
        {"a port that is no port",
         "# BEGIN RECORD 2.1.11\nnode.name = " + kIqn +
             "\nnode.conn[0].address = 192.0.2.10\nnode.conn[0].port = 99999\n# END RECORD\n",
         kIqn + " 192.0.2.10;"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        EXPECT_EQ(Shown(kxiscsi::detail::ParseFirmwareTargets(row.text)), row.targets);
    }
}

// Session 3 of the target through 192.0.2.10 with the disk sdb and its partition sdb1.
class BootVolumeTest : public plugintest::DoubleTest {
protected:
    void SetUp() override {
        DoubleTest::SetUp();
        tree().addSession(3, kIqn, "192.0.2.10", 3260, "host5");
        tree().addDisk(3, "5:0:0:1", "sdb");
        tree().addPartition("sdb", "sdb1");
    }
};

// What the host runs from stops a logoff and a detach before anything changes, force or not, and
// the refusal says why; bootVolume goes on, saying what it went past (a file system mounted there
// still is a use, which force goes past). A file system elsewhere, and a firmware that boots
// another target or through another portal, is none of it.
TEST_F(BootVolumeTest, ALogoffAndADetachOfTheHostsOwnVolumeAreRefusedForceOrNot) {
    struct Row {
        const char* name;
        std::function<void(FakeStorage&)> setUp;
        std::string firmware;  // what `-m fw` prints; empty: it exits 21 (no boot target)
        std::string why;       // empty: no boot volume
    };
    const std::vector<Row> rows = {
        {"the root file system on the disk", [](FakeStorage& t) { t.mount("sdb", "/"); }, "",
         "/dev/sdb carries / (the root file system)"},
        {"/boot on its partition", [](FakeStorage& t) { t.mount("sdb1", "/boot"); }, "",
         "/dev/sdb carries /boot (the boot files, on /dev/sdb1)"},
        {"/usr on an LVM volume over a map",
         [](FakeStorage& t) {
             t.addMap("dm-0", "mpatha", "mpath-36001405aaa", {"sdb"});
             t.addMap("dm-1", "vg-usr", "LVM-abcdef", {"dm-0"});
             t.mount("dm-1", "/usr");
         },
         "", "/dev/sdb carries /usr (the system's programs, on /dev/mapper/vg-usr)"},
        {"the lab's stand-in for the root",
         [](FakeStorage& t) {
             t.rootStandIn = "/mnt/vol";
             t.mount("sdb1", "/mnt/vol");
         },
         "", "/dev/sdb carries /mnt/vol (the root file system, on /dev/sdb1)"},
        {"the firmware's boot target, as 2.0.873 prints it", [](FakeStorage&) {},
         reportfixtures::Read("fw-2.0.873-ibft.txt"),
         "session 3 through 192.0.2.10:3260 goes to the firmware's boot target (iBFT)"},
        {"the firmware boots the target through another portal, and another target", [](FakeStorage&) {},
         reportfixtures::Read("fw-2.1.11-ibft-two-targets.txt"), ""},
        {"no firmware boot target, nothing of the system mounted", [](FakeStorage&) {}, "", ""},
    };
    enum Call { kLogoffCall, kDetachCall };
    struct Way {
        const char* name;
        bool force;
        bool bootVolume;
    } ways[] = {{"plain", false, false}, {"force", true, false}, {"boot volume", true, true}};
    for (const Row& row : rows) {
        for (const Call call : {kLogoffCall, kDetachCall}) {
            for (const Way& way : ways) {
                SCOPED_TRACE(std::string(row.name) + ", " + (call == kLogoffCall ? "logoff" : "detach") + ", " +
                             way.name);
                SetUp();
                row.setUp(tree());
                const bool mounted = !row.why.empty() && row.firmware.empty();
                const bool refused = !row.why.empty() && !way.bootVolume;
                // The mounts refuse without a run; the firmware is asked otherwise, and with bootVolume.
                const bool maps = tree().blocks.count("dm-0") != 0;
                // Past the mounts the maps' open counts are asked (force asks them whatever was found).
                if (maps && !(mounted && refused)) {
                    h().expectRun("/sbin/dmsetup info -c --noheadings -o open,name --separator :", 0,
                                  "1:mpatha\n0:vg-usr\n");
                }
                if (!(mounted && refused)) {
                    if (row.firmware.empty()) {
                        plugintest::ExpectNoFirmwareBoot();
                    } else {
                        h().expectRun(kFirmware, 0, row.firmware);
                    }
                }
                if (maps && call == kDetachCall && !refused) {
                    h().expectRun("/sbin/dmsetup status --target multipath", 0, "");
                    h().expectRun("/sbin/dmsetup remove vg-usr", 0).after = [] {
                        fakehost::Host::get().storage.removeBlock("dm-1");
                    };
                    h().expectRun("/sbin/dmsetup remove mpatha", 0).after = [] {
                        fakehost::Host::get().storage.removeBlock("dm-0");
                    };
                }
                if (!refused) {
                    h().expectRun(call == kLogoffCall ? kLogoff : kDetachLogoff, 0).after = [] {
                        fakehost::Host::get().storage.removeSession(3);
                    };
                }
                KxCallRecord record;
                KxVolumeOptions options;
                options.force = way.force;
                options.bootVolume = way.bootVolume;
                options.startup = KxStartupKeep;
                options.record = &record;
                KxISCSILinuxRedhat object;
                std::vector<std::string> notes;
                KxVolumeError error;
                bool ok = false;
                if (call == kLogoffCall) {
                    const KxChangeReport r = KxLogOffTarget(kPortal, kIqn.c_str(), options);
                    ok = r.ok, notes = r.notes, error = r.error;
                } else {
                    const KxDetachReport r = KxDetachVolumeEx(object, kPortal, kIqn.c_str(), options);
                    ok = r.ok, notes = r.notes, error = r.error;
                }
                EXPECT_EQ(ok, !refused) << error.message;
                EXPECT_TRUE(h().allRunsConsumed()) << plugintest::FirstUnexpectedRun();
                plugintest::ExpectSecretsKeptOut(kFirmwareSecrets, {error.message, error.hint});
                if (refused) {
                    const std::string verb = call == kLogoffCall ? "log off " : "detach ";
                    EXPECT_EQ(error.message, "refusing to " + verb + kIqn + ": " + row.why + ": the host runs from it");
                    EXPECT_EQ(record.nextStep, "boot-volume");
                    plugintest::ExpectHostWording(error.hint);
                    EXPECT_TRUE(tree().writes.empty()) << "nothing changed";
                    EXPECT_NE(tree().session(3), nullptr);
                    continue;
                }
                if (!row.why.empty()) {
                    EXPECT_THAT(notes, Contains("boot volume: going on although " + row.why));
                }
                EXPECT_EQ(tree().session(3), nullptr);
            }
        }
    }
}

// The 1.1 detach, which has no way past it, refuses the host's own volume too.
TEST_F(BootVolumeTest, TheOlderDetachRefusesItAlike) {
    tree().mount("sdb", "/");
    KxISCSILinuxRedhat object;
    KxDetachOptions options;
    options.force = true;
    const KxDetachResult r = KxDetachVolume(object, kPortal, kIqn.c_str(), options);
    EXPECT_FALSE(r.ok);
    EXPECT_EQ(r.error.message,
              "refusing to detach " + kIqn + ": /dev/sdb carries / (the root file system): the host runs from it");
    EXPECT_TRUE(h().runs.empty());
    EXPECT_TRUE(tree().writes.empty());
}

// Where the firmware has none of the tables iscsiadm -m fw reads (no iBFT, no offload driver's
// boot table, no device tree), the firmware is not asked: a logoff runs no -m fw.
TEST_F(BootVolumeTest, WithoutTheFirmwaresTablesTheFirmwareIsNotAsked) {
    tree().firmwareTables = false;
    h().expectRun(kLogoff, 0).after = [] { tree().removeSession(3); };
    KxVolumeOptions options;
    options.startup = KxStartupKeep;
    const KxChangeReport r = KxLogOffTarget(kPortal, kIqn.c_str(), options);
    EXPECT_TRUE(r.ok) << r.error.message;
    EXPECT_TRUE(h().allRunsConsumed()) << plugintest::FirstUnexpectedRun();
    EXPECT_TRUE(h().logged("The firmware names no iSCSI boot target (no iBFT, boot table or device tree)."));
}

// The deletion of a record that the firmware boots from is refused (a record needs no session to
// be the boot's), and so is that of a record whose session the host runs from, before the firmware
// is asked; bootVolume deletes the firmware's record, with a note.
TEST_F(BootVolumeTest, TheDeletionOfTheBootsRecordIsRefused) {
    struct Row {
        const char* name;
        bool session;  // session 3 stays, with / on its disk
        std::string firmware;
        bool bootVolume;
        std::string why;  // empty: deleted
    } rows[] = {
        {"the firmware's record, old release", false, reportfixtures::Read("fw-2.0.873-ibft.txt"), false,
         "node record " + kIqn + " at 192.0.2.10:3260 is the firmware's boot target (iBFT)"},
        {"the firmware's record, with bootVolume", false, reportfixtures::Read("fw-2.0.873-ibft.txt"), true, ""},
        {"the firmware boots another portal's record", false, reportfixtures::Read("fw-2.1.11-ibft-two-targets.txt"),
         false, ""},
        {"the record of the root's session", true, "", false, "/dev/sdb carries / (the root file system)"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        SetUp();
        if (row.session) {
            tree().mount("sdb", "/");
        } else {
            tree().removeSession(3);
        }
        h().expectRun(kRecords, 0, plugintest::IfaceRecordText(kIqn, "192.0.2.10", "automatic"));
        if (!row.session) h().expectRun(kFirmware, 0, row.firmware);
        const bool refused = !row.why.empty();
        if (!refused) h().expectRun("/sbin/iscsiadm -m node -o delete -T " + kIqn + " -p 192.0.2.10:3260", 0);
        KxCallRecord record;
        KxVolumeOptions options;
        options.bootVolume = row.bootVolume;
        options.record = &record;
        const KxChangeReport r = KxDeleteNodeRecords(kPortal, kIqn.c_str(), options);
        EXPECT_TRUE(h().allRunsConsumed()) << plugintest::FirstUnexpectedRun();
        EXPECT_EQ(r.ok, !refused) << r.error.message;
        plugintest::ExpectSecretsKeptOut(kFirmwareSecrets, {r.error.message});
        if (refused) {
            EXPECT_EQ(r.error.message, "refusing to delete the node records of " + kIqn + " at 192.0.2.10: " + row.why +
                                           ": the host runs from it");
            EXPECT_EQ(record.nextStep, "boot-volume");
            EXPECT_FALSE(r.changed);
            continue;
        }
        if (row.bootVolume) {
            EXPECT_THAT(r.notes, Contains(HasSubstr("boot volume: going on although node record " + kIqn)));
        }
    }
}

// A status marks each volume the host runs from, with why; the firmware is asked once for all.
TEST_F(BootVolumeTest, AStatusMarksTheVolumesTheHostRunsFrom) {
    const std::string kOther = "iqn.2026-12.test:spare";
    const std::string kData = "iqn.2026-12.test:data";
    tree().mount("sdb1", "/boot");
    tree().addSession(4, kOther, "2001:db8::10", 3260, "host6");
    tree().addDisk(4, "6:0:0:1", "sdc");
    tree().addSession(5, kData, "192.0.2.10", 3260, "host7");
    tree().addDisk(5, "7:0:0:1", "sdd");
    tree().mount("sdd", "/srv/data");
    h().expectRun("/sbin/dmsetup status --target multipath", 0, "");
    h().expectRun(kFirmware, 0, reportfixtures::Read("fw-2.1.11-ibft-two-targets.txt"));
    h().expectRun("/sbin/iscsiadm -m node -o show", 21, "", "iscsiadm: No records found\n");
    const KxStatusReport r = KxGetVolumeStatusEx(nullptr, {});
    ASSERT_TRUE(r.ok) << r.error.message;
    EXPECT_TRUE(h().allRunsConsumed()) << plugintest::FirstUnexpectedRun();
    ASSERT_EQ(r.volumes.size(), 3u);
    struct Expected {
        std::string target;
        bool boot;
        std::string why;
    } expected[] = {
        {kData, false, ""},
        {kOther, true, "session 4 through [2001:db8::10]:3260 goes to the firmware's boot target (iBFT)"},
        {kIqn, true, "/dev/sdb carries /boot (the boot files, on /dev/sdb1)"},
    };
    for (std::size_t i = 0; i < 3; ++i) {
        SCOPED_TRACE(expected[i].target);
        EXPECT_EQ(r.volumes[i].target, expected[i].target);
        EXPECT_EQ(r.volumes[i].boot, expected[i].boot);
        EXPECT_EQ(r.volumes[i].bootWhy, expected[i].why);
    }
    plugintest::ExpectSecretsKeptOut(kFirmwareSecrets);
}

}  // namespace

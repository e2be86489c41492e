// The two inventory workers (disks of a target, target of a device) and the operations built on
// them, against scripted session reports and the double's device tree.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <list>
#include <string>
#include <vector>

#include "FakeHost.h"
#include "PluginTestSupport.h"
#include "fixtures/ReportFixtures.h"
#include "kxiscsi/KxISCSI.h"
#include "kxiscsi/KxISCSIRedHat5.h"

namespace {

const char* const kP3 = "/sbin/iscsiadm -m session -P3";
const char* const kInfo = "/sbin/iscsiadm -m session -i";
const char* const kDevicesTag = "FindPhyDeviceNameFromISCSITargetIQN_RedHat5";
const char* const kTargetTag = "FindISCSITargetPortalAndIQN_RedHat5";
const char* const kMultipathTag = "GetPhysicalDeviceForMultipathDevice";
const char* const kParseTag = "ParseIscsiadmSessionInfoOutput";

const std::string kVol1 = "iqn.2026-12.test:vol1";
const std::string kVol12 = "iqn.2026-12.test:vol12";
const std::string kVol2 = "iqn.2026-12.test:vol2";

using plugintest::Line;

// Every line but the parser's, in order.
std::vector<Line> Lines() {
    return plugintest::LinesBut(kParseTag);
}

size_t Count(const fakehost::Host& h, const std::string& text) {
    return static_cast<size_t>(
        std::count_if(h.log.begin(), h.log.end(), [&](const fakehost::LogRecord& r) { return r.text == text; }));
}

// One target section of a -P3 report as usr/session_info.c prints it, with the lines the walk
// must step over (the Host Number line's State:, the LUN lines). An empty portal prints as
// ":3260,1"; an empty IQN as "Target:  (non-flash)", which the parser reads as "".
std::string Section(const std::string& iqn, const std::string& portal, const std::vector<std::string>& disks) {
    std::string s = "Target: " + iqn + " (non-flash)\n\tCurrent Portal: " + portal +
                    ":3260,1\n\tPersistent Portal: " + portal +
                    ":3260,1\n\t\tSID: 1\n\t\tiSCSI Connection State: LOGGED IN\n" +
                    "\t\t************************\n\t\tAttached SCSI devices:\n\t\t************************\n" +
                    "\t\tHost Number: 2\tState: running\n";
    int lun = 1;
    for (const auto& disk : disks) {
        s += "\t\tscsi2 Channel 00 Id 0 Lun: " + std::to_string(lun++) + "\n\t\t\tAttached scsi disk " + disk +
             "\t\tState: running\n";
    }
    return s;
}

// vol1 on two disks, vol12 (whose name begins with vol1's) on one, vol2 without disks.
const std::string kReport = "iSCSI Transport Class version 2.0-870\nversion 2.1.8\n" +
                            Section(kVol1, "10.0.0.1", {"sdb", "sdc"}) + Section(kVol12, "10.0.0.1", {"sdd"}) +
                            Section(kVol2, "10.0.0.5", {});

// ---- devices of a target ----

TEST(FindPhyDeviceNameFromISCSITargetIQN, SelectsTheRecordsOfExactlyThatTarget) {
    struct Row {
        const char* name;
        std::string report;
        std::string iqn;
        bool expected;
        std::vector<std::string> devices;  // appended behind "/dev/kept"
    } rows[] = {
        {"two disks in report order; vol12 is not vol1", kReport, kVol1, true, {"/dev/sdb", "/dev/sdc"}},
        {"the longer name", kReport, kVol12, true, {"/dev/sdd"}},
        {"other letter case", kReport, "IQN.2026-12.TEST:VOL1", false, {}},
        {"a trailing blank never matches", kReport, kVol1 + " ", false, {}},
        {"a leading part of a name", kReport, "iqn.2026-12.test:vol", false, {}},
        {"a target whose sessions list no disk", kReport, kVol2, false, {}},
        {"a target not in the report", kReport, "iqn.2026-12.test:other", false, {}},
        {"a target in two sections gives the disks of both, duplicates kept",
         Section(kVol1, "10.0.0.1", {"sdb"}) + Section(kVol2, "10.0.0.5", {"sde"}) +
             Section(kVol1, "10.0.0.2", {"sdf", "sdb"}),
         kVol1,
         true,
         {"/dev/sdb", "/dev/sdf", "/dev/sdb"}},
        {"an empty IQN matches only records whose IQN is empty",
         kReport + Section("", "10.0.0.9", {"sdx"}),
         "",
         true,
         {"/dev/sdx"}},
        {"an empty report", "", kVol1, false, {}},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        fakehost::Host& h = fakehost::Host::reset();
        h.expectRun(kP3, 0, row.report);
        std::list<std::string> devices{"/dev/kept"};
        EXPECT_EQ(FindPhyDeviceNameFromISCSITargetIQN_RedHat5(row.iqn, devices), row.expected);
        std::list<std::string> expected{"/dev/kept"};
        expected.insert(expected.end(), row.devices.begin(), row.devices.end());
        EXPECT_EQ(devices, expected);
        EXPECT_TRUE(h.allRunsConsumed());
    }
}

TEST(FindPhyDeviceNameFromISCSITargetIQN, WritesItsLinesWithItsOwnTagAndNoLoggingValue) {
    fakehost::Host& h = fakehost::Host::reset();
    h.expectRun(kP3, 0, kReport);
    std::list<std::string> devices;
    ASSERT_TRUE(FindPhyDeviceNameFromISCSITargetIQN_RedHat5(kVol1, devices));
    EXPECT_EQ(Lines(), (std::vector<Line>{
                           {kDevicesTag, 0, "Input target IQN: [iqn.2026-12.test:vol1]."},
                           {kDevicesTag, 0, "Running [/sbin/iscsiadm -m session -P3]"},
                           {kDevicesTag, 0, "Number of sessions - [3]"},
                           {kDevicesTag, 0, "Device name [/dev/sdb] found for Target IQN [iqn.2026-12.test:vol1]."},
                           {kDevicesTag, 0, "Device name [/dev/sdc] found for Target IQN [iqn.2026-12.test:vol1]."},
                       }));
    for (const auto& r : h.log) EXPECT_FALSE(r.hasLogging);
    // Its own log object and the parser's; no focus, no event context.
    EXPECT_EQ(h.scopes, (std::vector<std::string>{"debug+", "debug+", "debug-", "debug-"}));
}

TEST(FindPhyDeviceNameFromISCSITargetIQN, TakesTheFallbackReportAndLeavesTheListAloneOnFailure) {
    {
        SCOPED_TRACE("-P3 fails, -i answers");
        fakehost::Host& h = fakehost::Host::reset();
        h.expectRun(kP3, 2, "", "iscsiadm: invalid option\n");
        h.expectRun(kInfo, 0, reportfixtures::Read("session-i-2.0-865.txt"));
        std::list<std::string> devices;
        EXPECT_TRUE(FindPhyDeviceNameFromISCSITargetIQN_RedHat5(kVol1, devices));
        EXPECT_EQ(devices, (std::list<std::string>{"/dev/sdb", "/dev/sdc"}));
        EXPECT_TRUE(h.allRunsConsumed());
    }
    {
        SCOPED_TRACE("both fail");
        fakehost::Host& h = fakehost::Host::reset();
        h.expectRun(kP3, 21, "", "iscsiadm: No active sessions.\n");
        h.expectRun(kInfo, 7, "", "iscsiadm: option requires an argument -- 'i'\n");
        std::list<std::string> devices{"/dev/kept"};
        EXPECT_FALSE(FindPhyDeviceNameFromISCSITargetIQN_RedHat5(kVol1, devices));
        EXPECT_EQ(devices, (std::list<std::string>{"/dev/kept"}));
        EXPECT_EQ(Lines().back(), (Line{kDevicesTag, -1,
                                        "Failed to run /sbin/iscsiadm -m session -i: iscsiadm: option requires an "
                                        "argument -- 'i'\n"}));
    }
    {
        SCOPED_TRACE("iscsiadm absent");
        fakehost::Host& h = fakehost::Host::reset();
        h.presentTools.clear();
        std::list<std::string> devices{"/dev/kept"};
        EXPECT_FALSE(FindPhyDeviceNameFromISCSITargetIQN_RedHat5(kVol1, devices));
        EXPECT_EQ(devices, (std::list<std::string>{"/dev/kept"}));
        EXPECT_TRUE(h.runs.empty());
        EXPECT_EQ(Lines(), (std::vector<Line>{{kDevicesTag, 0, "Input target IQN: [iqn.2026-12.test:vol1]."},
                                              {kDevicesTag, -1, "/sbin/iscsiadm not found!!"}}));
    }
}

// ---- target of a device ----

void BuildTree(fakehost::Host& h) {
    h.devices["/dev/sdb"] = {{}, true, ""};
    h.devices["/dev/sdb1"] = {{}, true, "/dev/sdb"};
    h.devices["/dev/dm-0"] = {{"/dev/sdb", "/dev/sdc"}, true, ""};
    h.devices["/dev/dm-1"] = {{"/dev/sdb", "/dev/sdd"}, true, ""};
    // dm-0's kpartx partition, an LVM volume on that, and a volume on a partition of sdb.
    h.devices["/dev/dm-2"] = {{"/dev/dm-0"}, true, ""};
    h.devices["/dev/dm-3"] = {{"/dev/dm-2"}, true, ""};
    h.devices["/dev/dm-4"] = {{"/dev/sdb1"}, true, ""};
    h.devices["/dev/dm-5"] = {{"/dev/sdc", "/dev/sdd"}, true, ""};
}

struct Found {
    bool result;
    std::string portal;
    std::string iqn;
};

Found FindTarget(const std::string& device) {
    Found f;
    f.portal = "stale";
    f.iqn = "stale";
    f.result = FindISCSITargetPortalAndIQN_RedHat5(device, f.portal, f.iqn);
    return f;
}

// "Target Portal [P] also found for device [D]." lines of the log, in order.
std::vector<std::string> AlsoFound(const fakehost::Host& h) {
    std::vector<std::string> portals;
    const std::string also = "] also found for device [";
    for (const auto& r : h.log) {
        const size_t at = r.text.find(also);
        if (r.text.compare(0, 15, "Target Portal [") == 0 && at != std::string::npos) {
            EXPECT_EQ(r.level, 0);
            portals.push_back(r.text.substr(15, at - 15));
        }
    }
    return portals;
}

TEST(FindISCSITargetPortalAndIQN, FindsTheTargetOfADiskAPartitionAndAMultipathDevice) {
    struct Row {
        const char* name;
        std::string report;
        std::string device;
        std::string portal;
        std::string iqn;
        std::vector<std::string> also;  // the other portals logged at level 0
    } rows[] = {
        {"whole disk", kReport, "/dev/sdb", "10.0.0.1", kVol1, {}},
        {"partition: through its whole disk", kReport, "/dev/sdb1", "10.0.0.1", kVol1, {}},
        {"multipath device, two disks of one session", kReport, "/dev/dm-0", "10.0.0.1", kVol1, {}},
        {"multipath device, two sessions of one target under one Target: line",
         reportfixtures::Read("session-P3-2.1.8-plain-and-two-sessions.txt"),
         "/dev/dm-5",
         "127.0.0.1",
         "iqn.2026-01.lab.kxiscsi:multi",
         {}},
        {"the kpartx partition of a map: through the map's paths", kReport, "/dev/dm-2", "10.0.0.1", kVol1, {}},
        {"an LVM volume on that partition", kReport, "/dev/dm-3", "10.0.0.1", kVol1, {}},
        {"an LVM volume on a partition of a disk", kReport, "/dev/dm-4", "10.0.0.1", kVol1, {}},
        // Regression: refused, or accepted only when the second portal began with the first.
        {"one target through two portals: the first path's, the other logged",
         Section(kVol1, "10.0.0.1", {"sdb"}) + Section(kVol1, "10.0.0.2", {"sdc"}),
         "/dev/dm-0",
         "10.0.0.1",
         kVol1,
         {"10.0.0.2"}},
        {"10.0.0.1 then 10.0.0.10",
         Section(kVol1, "10.0.0.1", {"sdb"}) + Section(kVol1, "10.0.0.10", {"sdd"}),
         "/dev/dm-1",
         "10.0.0.1",
         kVol1,
         {"10.0.0.10"}},
        {"10.0.0.10 then 10.0.0.1",
         Section(kVol1, "10.0.0.10", {"sdb"}) + Section(kVol1, "10.0.0.1", {"sdd"}),
         "/dev/dm-1",
         "10.0.0.10",
         kVol1,
         {"10.0.0.1"}},
        {"a later path whose portal line cannot be read: only the first answers",
         Section(kVol1, "10.0.0.1", {"sdb"}) + Section(kVol1, "", {"sdc"}),
         "/dev/dm-0",
         "10.0.0.1",
         kVol1,
         {}},
        {"a later path record without an IQN cannot contradict the first",
         Section(kVol1, "10.0.0.1", {"sdb"}) + Section("", "10.0.0.2", {"sdc"}),
         "/dev/dm-0",
         "10.0.0.1",
         kVol1,
         {"10.0.0.2"}},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        fakehost::Host& h = fakehost::Host::reset();
        BuildTree(h);
        h.expectRun(kP3, 0, row.report);
        const Found f = FindTarget(row.device);
        EXPECT_TRUE(f.result);
        EXPECT_EQ(f.portal, row.portal);
        EXPECT_EQ(f.iqn, row.iqn);
        // Written once, for the first matching record, naming the device the caller gave.
        EXPECT_EQ(Count(h, "Target Portal [" + row.portal + "] found for device [" + row.device + "]."), 1u);
        EXPECT_EQ(Count(h, "Target Volume IQN [" + row.iqn + "] found for device [" + row.device + "]."), 1u);
        EXPECT_EQ(AlsoFound(h), row.also);
        for (const auto& portal : row.also) {
            EXPECT_TRUE(h.logged("Target Portal [" + portal + "] also found for device [" + row.device + "]."));
        }
    }
}

// What each generation really printed for one target through 127.0.0.1 and 127.0.0.2, its
// multipath map over both disks, the map's kpartx partition and an LVM volume on that.
TEST(FindISCSITargetPortalAndIQN, RealTwoPortalLayoutsOfEveryGeneration) {
    const std::string twoportal = "iqn.2026-01.lab.kxiscsi:twoportal";
    struct Row {
        const char* name;
        std::string device;
        std::string portal;
        std::vector<std::string> also;
    } rows[] = {
        {"the disk through the first portal", "/dev/sdb", "127.0.0.1", {}},
        // Regression (2.0.87x): the disk took the first portal of its target's section.
        {"the disk through the second portal", "/dev/sdd", "127.0.0.2", {}},
        {"the map: its first path's portal in report order", "/dev/dm-0", "127.0.0.1", {"127.0.0.2"}},
        // Regression: stacked devices were refused (dm children that no session lists).
        {"the map's partition", "/dev/dm-1", "127.0.0.1", {"127.0.0.2"}},
        {"an LVM volume on the partition", "/dev/dm-2", "127.0.0.1", {"127.0.0.2"}},
    };
    for (const char* generation : {"2.0.873", "2.0.874", "2.1.4", "2.1.8", "2.1.11"}) {
        for (const auto& row : rows) {
            SCOPED_TRACE(std::string(generation) + ": " + row.name);
            fakehost::Host& h = fakehost::Host::reset();
            h.devices["/dev/sdb"] = {};
            h.devices["/dev/sdd"] = {};
            h.devices["/dev/dm-0"] = {{"/dev/sdb", "/dev/sdd"}, true, ""};
            h.devices["/dev/dm-1"] = {{"/dev/dm-0"}, true, ""};
            h.devices["/dev/dm-2"] = {{"/dev/dm-1"}, true, ""};
            h.expectRun(kP3, 0, reportfixtures::Read(std::string("session-P3-") + generation + "-two-portals.txt"));
            const Found f = FindTarget(row.device);
            EXPECT_TRUE(f.result);
            EXPECT_EQ(f.portal, row.portal);
            EXPECT_EQ(f.iqn, twoportal);
            EXPECT_EQ(AlsoFound(h), row.also);
        }
    }
}

TEST(FindISCSITargetPortalAndIQN, LinesOfAMultipathLookupInOrder) {
    fakehost::Host& h = fakehost::Host::reset();
    BuildTree(h);
    h.expectRun(kP3, 0, kReport);
    ASSERT_TRUE(FindTarget("/dev/dm-0").result);
    EXPECT_EQ(Lines(), (std::vector<Line>{
                           {kTargetTag, 0, "Input Device name: [/dev/dm-0]."},
                           {kMultipathTag, 0, "Device Name[/dev/dm-0]"},
                           {kMultipathTag, 0, "Parent KxDevice is [/dev/dm-0]"},
                           {kMultipathTag, 0, "Children Count is [2]"},
                           {kTargetTag, 0, "Physical Device [/dev/sdb]"},
                           {kTargetTag, 0, "Physical Device [/dev/sdc]"},
                           {kTargetTag, 0, "Running [/sbin/iscsiadm -m session -P3]"},
                           {kTargetTag, 0, "Number of sessions - [3]"},
                           {kTargetTag, 0, "Target Portal [10.0.0.1] found for device [/dev/dm-0]."},
                           {kTargetTag, 0, "Target Volume IQN [iqn.2026-12.test:vol1] found for device [/dev/dm-0]."},
                       }));
    for (const auto& r : h.log) {
        // The resolution's lines carry a logging value, 0, as those of a new object would.
        EXPECT_EQ(r.hasLogging, r.tag == kMultipathTag);
        EXPECT_EQ(r.logging, 0);
    }
    // One presence test, after the device tree was asked.
    EXPECT_EQ(h.accessCalls, (std::vector<std::string>{"/sbin/iscsiadm"}));
}

TEST(FindISCSITargetPortalAndIQN, RefusesPathsOfDifferentTargetsComparingWholeValues) {
    auto iqnLineOf = [](const std::string& first, const std::string& second) {
        return "The Device[/dev/dm-1] maybe a multipathing device. [" + first + "] does not match [" + second +
               "]. The Target Volume IQNs for all children should match.";
    };
    struct Row {
        const char* name;
        std::string report;
        std::string line;
    } rows[] = {
        {"two targets at one portal: the IQN found first, then the second",
         Section(kVol1, "10.0.0.1", {"sdb"}) + Section(kVol2, "10.0.0.1", {"sdd"}), iqnLineOf(kVol1, kVol2)},
        // Regression: a prefix comparison took vol1 and vol12 for one target.
        {"vol1 then vol12", Section(kVol1, "10.0.0.1", {"sdb"}) + Section(kVol12, "10.0.0.1", {"sdd"}),
         iqnLineOf(kVol1, kVol12)},
        {"vol12 then vol1", Section(kVol12, "10.0.0.1", {"sdb"}) + Section(kVol1, "10.0.0.1", {"sdd"}),
         iqnLineOf(kVol12, kVol1)},
        {"two targets at two portals: the IQNs are what must agree",
         Section(kVol1, "10.0.0.1", {"sdb"}) + Section(kVol2, "10.0.0.2", {"sdd"}), iqnLineOf(kVol1, kVol2)},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        fakehost::Host& h = fakehost::Host::reset();
        BuildTree(h);
        h.expectRun(kP3, 0, row.report);
        EXPECT_FALSE(FindTarget("/dev/dm-1").result);
        EXPECT_EQ(Lines().back(), (Line{kTargetTag, -1, row.line}));
        for (const auto& r : h.log) EXPECT_EQ(r.text.find("The Target Portals for all children"), std::string::npos);
    }
}

TEST(FindISCSITargetPortalAndIQN, AFirstMatchWithoutAnIQNDoesNotCount) {
    fakehost::Host& h = fakehost::Host::reset();
    BuildTree(h);
    // The second path is of another target: only as a replacement, not as a check, does it pass.
    h.expectRun(kP3, 0, Section("", "10.0.0.1", {"sdb"}) + Section(kVol2, "10.0.0.2", {"sdc"}));
    const Found f = FindTarget("/dev/dm-0");
    EXPECT_TRUE(f.result);
    EXPECT_EQ(f.portal, "10.0.0.2");
    EXPECT_EQ(f.iqn, kVol2);
    EXPECT_EQ(Count(h, "Target Portal [10.0.0.2] found for device [/dev/dm-0]."), 1u);
    EXPECT_EQ(Count(h, "Target Volume IQN [" + kVol2 + "] found for device [/dev/dm-0]."), 1u);
    size_t found = 0;
    for (const auto& r : h.log) found += r.text.find("] found for device [") != std::string::npos;
    EXPECT_EQ(found, 4u);
}

// Never a success with a portal or IQN that is empty, or that iscsiadm cannot take back.
TEST(FindISCSITargetPortalAndIQN, AnAnswerAHostCannotUseIsNoAnswer) {
    struct Row {
        const char* name;
        std::string report;
        std::string device;
        std::string line;
    } rows[] = {
        // Regression: success with an empty IQN.
        {"the only path's record has no IQN", Section("", "10.0.0.1", {"sdb"}), "/dev/sdb",
         "No Target Portal or Target Volume IQN in the session report for device [/dev/sdb]."},
        // Regression: success with an empty portal (the first colon ended the address).
        {"an IPv4-mapped portal, which no -p form names", reportfixtures::Read("session-P3-2.1.8-ipv4-mapped.txt"),
         "/dev/sdb",
         "The Target Portal [::ffff:127.0.0.1] found for device [/dev/sdb] has no form that iscsiadm -p takes: an "
         "IPv6 address holding a \".\" (IPv4-mapped) cannot be named."},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        fakehost::Host& h = fakehost::Host::reset();
        BuildTree(h);
        h.expectRun(kP3, 0, row.report);
        const Found f = FindTarget(row.device);
        EXPECT_FALSE(f.result);
        EXPECT_EQ(f.portal, "");
        EXPECT_EQ(f.iqn, "");
        EXPECT_EQ(Lines().back(), (Line{kTargetTag, -1, row.line}));
    }
}

TEST(FindISCSITargetPortalAndIQN, Failures) {
    {
        SCOPED_TRACE("the tree does not know the device: no presence test, no run");
        fakehost::Host& h = fakehost::Host::reset();
        BuildTree(h);
        EXPECT_FALSE(FindTarget("/dev/sdz").result);
        EXPECT_TRUE(h.accessCalls.empty());
        EXPECT_TRUE(h.runs.empty());
        EXPECT_EQ(Lines().back(),
                  (Line{kTargetTag, -1, "Unable to get the Physical Device for the given Multipath Device[/dev/sdz]"}));
    }
    {
        SCOPED_TRACE("iscsiadm absent: after the tree step");
        fakehost::Host& h = fakehost::Host::reset();
        BuildTree(h);
        h.presentTools.clear();
        EXPECT_FALSE(FindTarget("/dev/sdb").result);
        EXPECT_TRUE(h.runs.empty());
        const auto lines = Lines();
        ASSERT_GE(lines.size(), 2u);
        EXPECT_EQ(lines[lines.size() - 2], (Line{kTargetTag, 0, "Physical Device [/dev/sdb]"}));
        EXPECT_EQ(lines.back(), (Line{kTargetTag, -1, "/sbin/iscsiadm not found!!"}));
    }
    {
        SCOPED_TRACE("no record for any path device: no line of its own");
        fakehost::Host& h = fakehost::Host::reset();
        h.devices["/dev/sdq"] = {{}, true, ""};
        h.expectRun(kP3, 0, kReport);
        const Found f = FindTarget("/dev/sdq");
        EXPECT_FALSE(f.result);
        EXPECT_EQ(f.portal, "");
        EXPECT_EQ(f.iqn, "");
        EXPECT_EQ(Lines().back(), (Line{kTargetTag, 0, "Number of sessions - [3]"}));
    }
    {
        SCOPED_TRACE("both report runs fail");
        fakehost::Host& h = fakehost::Host::reset();
        BuildTree(h);
        h.expectRun(kP3, 21, "", "iscsiadm: No active sessions.\n");
        h.expectRun(kInfo, 7, "", "bad\n");
        EXPECT_FALSE(FindTarget("/dev/sdb").result);
        EXPECT_EQ(Lines().back(), (Line{kTargetTag, -1, "Failed to run /sbin/iscsiadm -m session -i: bad\n"}));
    }
}

// ---- the report against the kernel ----

// A target chooses its own name, and iscsiadm prints it as it is: a name holding line breaks
// adds lines to the report. Where sysfs tells which session a disk is attached through, a record
// it contradicts is dropped; where it cannot, the report stands.
TEST(SessionReportAgainstTheKernel, MadeUpLinesInATargetsNameChooseNoLocalDisk) {
    const std::string evil = "iqn.2026-01.test:evil";
    const std::string good = "iqn.2026-01.test:good";
    // What -P3 prints for a target whose name holds line breaks: the rest of the name, then
    // " (non-flash)", on lines of their own before the target's portal lines.
    auto report = [&](const std::string& madeUp) {
        return "Target: " + evil + madeUp + " (non-flash)\n\tCurrent Portal: 10.0.0.9:3260,1\n" +
               "\tPersistent Portal: 10.0.0.9:3260,1\n\t\tSID: 1\n\t\t\tAttached scsi disk sdb\t\tState: running\n" +
               Section(good, "10.0.0.1", {"sdc"});
    };
    const std::string diskLine = "\n\t\t\tAttached scsi disk sda\t\tState: running";
    const std::string portalLine = "\n\tPersistent Portal: 10.0.0.9:3260,1";
    const std::string otherTarget = "\nTarget: " + good + "\n\tPersistent Portal: 10.0.0.1:3260,1";
    struct Row {
        const char* name;
        std::string madeUp;  // what the name holds after its first line
        bool sysfsAnswers;
        std::string iqn;                   // asked of devices
        std::list<std::string> devices;    // its answer
        std::string targetOfSda;           // the IQN `target /dev/sda` answers, "" for none
        std::vector<std::string> dropped;  // the level -1 lines, in order
    } rows[] = {
        {"a made-up disk line alone comes before any portal line of its section: no record, either way",
         diskLine,
         false,
         evil,
         {"/dev/sdb"},
         "",
         {}},
        {"... and with sysfs answering", diskLine, true, evil, {"/dev/sdb"}, "", {}},
        {"a made-up portal and disk line, sysfs cannot say: the report stands",
         portalLine + diskLine,
         false,
         evil,
         {"/dev/sda", "/dev/sdb"},
         evil,
         {}},
        {"... sysfs answers: the local disk is dropped",
         portalLine + diskLine,
         true,
         evil,
         {"/dev/sdb"},
         "",
         {"Device [/dev/sda] is listed under target [" + evil +
          "], but the kernel attaches it through no iSCSI session: ignored."}},
        // The made-up section also takes the evil target's own disk, which follows it.
        {"a made-up section of another target, sysfs cannot say",
         otherTarget + diskLine,
         false,
         good,
         {"/dev/sda", "/dev/sdb", "/dev/sdc"},
         good,
         {}},
        {"... sysfs answers",
         otherTarget + diskLine,
         true,
         good,
         {"/dev/sdc"},
         "",
         {"Device [/dev/sda] is listed under target [" + good +
              "], but the kernel attaches it through no iSCSI session: ignored.",
          "Device [/dev/sdb] is listed under target [" + good +
              "], but the kernel attaches it through a session of target [" + evil + otherTarget + diskLine +
              "]: ignored."}},
        {"a made-up line naming another target's disk",
         portalLine + "\n\t\t\tAttached scsi disk sdc\t\tState: x",
         true,
         evil,
         {"/dev/sdb"},
         "",
         {"Device [/dev/sdc] is listed under target [" + evil +
          "], but the kernel attaches it through a session of target [" + good + "]: ignored."}},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        const std::string text = report(row.madeUp);
        auto kernel = [&](fakehost::Host& h) {
            h.sysfsAnswers = row.sysfsAnswers;
            // The kernel holds the whole name; the report shows its first line.
            h.kernelTargets["/dev/sdb"] = evil + row.madeUp;
            h.kernelTargets["/dev/sdc"] = good;
            h.devices["/dev/sda"] = {};
        };
        auto droppedLines = [](const fakehost::Host& h) {
            std::vector<std::string> lines;
            for (const auto& r : h.log) {
                if (r.level == -1) lines.push_back(r.text);
            }
            return lines;
        };
        {
            fakehost::Host& h = fakehost::Host::reset();
            kernel(h);
            h.expectRun(kP3, 0, text);
            std::list<std::string> devices;
            EXPECT_EQ(FindPhyDeviceNameFromISCSITargetIQN_RedHat5(row.iqn, devices), !row.devices.empty());
            EXPECT_EQ(devices, row.devices);
            EXPECT_EQ(droppedLines(h), row.dropped);
        }
        {
            fakehost::Host& h = fakehost::Host::reset();
            kernel(h);
            h.expectRun(kP3, 0, text);
            const Found f = FindTarget("/dev/sda");
            EXPECT_EQ(f.result, !row.targetOfSda.empty());
            EXPECT_EQ(f.iqn, row.targetOfSda);
            // Only a record of sda is checked, and dropped with the line above.
            for (const auto& line : droppedLines(h)) EXPECT_NE(line.find("Device [/dev/sda]"), std::string::npos);
        }
    }
}

// ---- through the operations ----

TEST(GetTargetIPAndIQNForDevice, ARefusalLeavesBothBuffersEmpty) {
    struct Row {
        const char* name;
        std::string report;
        std::string device;
        std::string line;  // the worker's last line
    } rows[] = {
        {"paths of two targets", Section(kVol1, "10.0.0.1", {"sdb"}) + Section(kVol12, "10.0.0.1", {"sdd"}),
         "/dev/dm-1",
         "The Device[/dev/dm-1] maybe a multipathing device. [" + kVol1 + "] does not match [" + kVol12 +
             "]. The Target Volume IQNs for all children should match."},
        {"an IPv4-mapped portal", reportfixtures::Read("session-P3-2.0.873-ipv4-mapped.txt"), "/dev/sdb",
         "The Target Portal [::ffff:127.0.0.1] found for device [/dev/sdb] has no form that iscsiadm -p takes: an "
         "IPv6 address holding a \".\" (IPv4-mapped) cannot be named."},
        {"no IQN", Section("", "10.0.0.1", {"sdb"}), "/dev/sdb",
         "No Target Portal or Target Volume IQN in the session report for device [/dev/sdb]."},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        fakehost::Host& h = fakehost::Host::reset();
        BuildTree(h);
        h.expectRun(kP3, 0, row.report);
        char portal[32];
        char iqn[32];
        std::memset(portal, 'X', sizeof portal);
        std::memset(iqn, 'X', sizeof iqn);
        unsigned long portalCapacity = sizeof portal;
        unsigned long iqnCapacity = sizeof iqn;
        KxISCSILinuxRedhat object;
        EXPECT_EQ(object.GetTargetIPAndIQNForDevice(row.device.c_str(), portal, portalCapacity, iqn, iqnCapacity), 0);
        EXPECT_EQ(std::string(portal, sizeof portal), std::string(sizeof portal, '\0'));
        EXPECT_EQ(std::string(iqn, sizeof iqn), std::string(sizeof iqn, '\0'));
        EXPECT_EQ(plugintest::LinesOf(kTargetTag).back(), (Line{kTargetTag, -1, row.line}));
    }
}

TEST(GetPhysicalDevicesForTargetIQN, AppendsTheTargetsDisksThroughTheInterface) {
    struct Row {
        const char* name;
        std::string iqn;
        int expected;
        std::list<std::string> devices;
        std::string report;
    } rows[] = {
        {"two disks", kVol1, 1, {"/dev/kept", "/dev/sdb", "/dev/sdc"}, kReport},
        {"no disk", kVol2, 0, {"/dev/kept"}, kReport},
        {"a target at an IPv4-mapped portal still has its disk",
         "iqn.2026-01.lab.kxiscsi:mapped",
         1,
         {"/dev/kept", "/dev/sdb"},
         reportfixtures::Read("session-P3-2.1.11-ipv4-mapped.txt")},
        {"one target through two portals: both paths, in report order",
         "iqn.2026-01.lab.kxiscsi:twoportal",
         1,
         {"/dev/kept", "/dev/sdb", "/dev/sdd"},
         reportfixtures::Read("session-P3-2.1.4-two-portals.txt")},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        fakehost::Host& h = fakehost::Host::reset();
        h.expectRun(kP3, 0, row.report);
        KxISCSILinuxRedhat object;
        KxISCSI& plugin = object;
        std::list<std::string> devices{"/dev/kept"};
        EXPECT_EQ(plugin.GetPhysicalDevicesForTargetIQN(row.iqn.c_str(), devices), row.expected);
        EXPECT_EQ(devices, row.devices);
        EXPECT_TRUE(h.allRunsConsumed());
    }
}

}  // namespace

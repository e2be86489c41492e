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

TEST(FindISCSITargetPortalAndIQN, FindsTheTargetOfADiskAPartitionAndAMultipathDevice) {
    struct Row {
        const char* name;
        std::string report;
        std::string device;
        std::string portal;
        std::string iqn;
    } rows[] = {
        {"whole disk", kReport, "/dev/sdb", "10.0.0.1", kVol1},
        {"partition: through its whole disk", kReport, "/dev/sdb1", "10.0.0.1", kVol1},
        {"multipath device, two disks of one session", kReport, "/dev/dm-0", "10.0.0.1", kVol1},
        {"multipath device, two sessions of one target under one Target: line",
         reportfixtures::Read("session-P3-2.1.8.txt"), "/dev/dm-0", "10.0.0.1", kVol1},
        {"a later path record without a portal cannot contradict the first",
         Section(kVol1, "10.0.0.1", {"sdb"}) + Section(kVol1, "", {"sdc"}), "/dev/dm-0", "10.0.0.1", kVol1},
        {"a later path record without an IQN cannot contradict the first",
         Section(kVol1, "10.0.0.1", {"sdb"}) + Section("", "10.0.0.1", {"sdc"}), "/dev/dm-0", "10.0.0.1", kVol1},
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
    auto portalLine = [](const std::string& first, const std::string& second) {
        return "The Device[/dev/dm-1] maybe a multipathing device. [" + first + "] does not match [" + second +
               "]. The Target Portals for all children should match.";
    };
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
        // Regression: a prefix comparison took 10.0.0.1 and 10.0.0.10 for one portal.
        {"10.0.0.1 then 10.0.0.10", Section(kVol1, "10.0.0.1", {"sdb"}) + Section(kVol1, "10.0.0.10", {"sdd"}),
         portalLine("10.0.0.1", "10.0.0.10")},
        {"10.0.0.10 then 10.0.0.1", Section(kVol1, "10.0.0.10", {"sdb"}) + Section(kVol1, "10.0.0.1", {"sdd"}),
         portalLine("10.0.0.10", "10.0.0.1")},
        {"the portal is checked before the IQN",
         Section(kVol1, "10.0.0.1", {"sdb"}) + Section(kVol2, "10.0.0.2", {"sdd"}), portalLine("10.0.0.1", "10.0.0.2")},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        fakehost::Host& h = fakehost::Host::reset();
        BuildTree(h);
        h.expectRun(kP3, 0, row.report);
        EXPECT_FALSE(FindTarget("/dev/dm-1").result);
        EXPECT_EQ(Lines().back(), (Line{kTargetTag, -1, row.line}));
    }
}

TEST(FindISCSITargetPortalAndIQN, AFirstMatchWithoutPortalOrIQNDoesNotCount) {
    struct Row {
        const char* name;
        std::string first;
    } rows[] = {
        {"no portal", Section(kVol1, "", {"sdb"})},
        {"no IQN", Section("", "10.0.0.1", {"sdb"})},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        fakehost::Host& h = fakehost::Host::reset();
        BuildTree(h);
        // The second path is under another portal: only as a replacement, not as a check, does it pass.
        h.expectRun(kP3, 0, row.first + Section(kVol2, "10.0.0.2", {"sdc"}));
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

// ---- through the operations ----

TEST(GetTargetIPAndIQNForDevice, CopiesOnlyWhatFitsWithItsTerminatingZero) {
    // The answer: portal "10.0.0.1" (8 characters), IQN "iqn.2026-12.test:vol1" (21 characters).
    struct Row {
        const char* name;
        unsigned long portalCapacity;
        unsigned long iqnCapacity;
        int expected;
        std::string portal;  // what the portal buffer holds afterwards ("" for zero bytes only)
        std::string iqn;
    } rows[] = {
        {"exactly enough room", 9, 22, 1, "10.0.0.1", kVol1},
        {"plenty of room", 64, 64, 1, "10.0.0.1", kVol1},
        {"portal capacity equal to its length", 8, 64, 0, "", ""},
        {"portal fits, IQN does not: the portal stays", 9, 21, 0, "10.0.0.1", ""},
        {"capacity zero", 0, 0, 0, "", ""},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        fakehost::Host& h = fakehost::Host::reset();
        BuildTree(h);
        h.expectRun(kP3, 0, kReport);
        char portal[80];
        char iqn[80];
        std::memset(portal, 'X', sizeof portal);
        std::memset(iqn, 'X', sizeof iqn);
        unsigned long portalCapacity = row.portalCapacity;
        unsigned long iqnCapacity = row.iqnCapacity;
        KxISCSILinuxRedhat object;
        KxISCSI& plugin = object;
        EXPECT_EQ(plugin.GetTargetIPAndIQNForDevice("/dev/dm-0", portal, portalCapacity, iqn, iqnCapacity),
                  row.expected);
        EXPECT_EQ(portalCapacity, row.portalCapacity);
        EXPECT_EQ(iqnCapacity, row.iqnCapacity);
        // Within the capacity: the value and zero bytes after it; beyond it: untouched.
        for (unsigned long i = 0; i < sizeof portal; ++i) {
            const char want = i < row.portal.size() ? row.portal[i] : i < row.portalCapacity ? '\0' : 'X';
            ASSERT_EQ(portal[i], want) << "portal byte " << i;
        }
        for (unsigned long i = 0; i < sizeof iqn; ++i) {
            const char want = i < row.iqn.size() ? row.iqn[i] : i < row.iqnCapacity ? '\0' : 'X';
            ASSERT_EQ(iqn[i], want) << "IQN byte " << i;
        }
    }
}

TEST(GetTargetIPAndIQNForDevice, RefusesPathsOfTwoTargetsWithEmptyBuffers) {
    fakehost::Host& h = fakehost::Host::reset();
    BuildTree(h);
    h.expectRun(kP3, 0, Section(kVol1, "10.0.0.1", {"sdb"}) + Section(kVol12, "10.0.0.1", {"sdd"}));
    char portal[32];
    char iqn[32];
    std::memset(portal, 'X', sizeof portal);
    std::memset(iqn, 'X', sizeof iqn);
    unsigned long portalCapacity = sizeof portal;
    unsigned long iqnCapacity = sizeof iqn;
    KxISCSILinuxRedhat object;
    EXPECT_EQ(object.GetTargetIPAndIQNForDevice("/dev/dm-1", portal, portalCapacity, iqn, iqnCapacity), 0);
    EXPECT_EQ(std::string(portal, sizeof portal), std::string(sizeof portal, '\0'));
    EXPECT_EQ(std::string(iqn, sizeof iqn), std::string(sizeof iqn, '\0'));
    EXPECT_TRUE(h.logged("The Device[/dev/dm-1] maybe a multipathing device. [" + kVol1 + "] does not match [" +
                         kVol12 + "]. The Target Volume IQNs for all children should match."));
}

TEST(GetPhysicalDevicesForTargetIQN, AppendsTheTargetsDisksThroughTheInterface) {
    struct Row {
        const char* name;
        std::string iqn;
        int expected;
        std::list<std::string> devices;
    } rows[] = {
        {"two disks", kVol1, 1, {"/dev/kept", "/dev/sdb", "/dev/sdc"}},
        {"no disk", kVol2, 0, {"/dev/kept"}},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        fakehost::Host& h = fakehost::Host::reset();
        h.expectRun(kP3, 0, kReport);
        KxISCSILinuxRedhat object;
        KxISCSI& plugin = object;
        std::list<std::string> devices{"/dev/kept"};
        EXPECT_EQ(plugin.GetPhysicalDevicesForTargetIQN(row.iqn.c_str(), devices), row.expected);
        EXPECT_EQ(devices, row.devices);
        EXPECT_TRUE(h.allRunsConsumed());
    }
}

}  // namespace

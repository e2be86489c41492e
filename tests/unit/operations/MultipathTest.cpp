// Multipath resolution against the double's device tree.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "FakeHost.h"
#include "PluginTestSupport.h"
#include "kxiscsi/KxISCSI.h"

namespace {

const char* const kTag = "GetPhysicalDeviceForMultipathDevice";

using plugintest::Line;
using plugintest::Lines;

void BuildTree(fakehost::Host& h) {
    h.devices["/dev/dm-0"] = {{"/dev/sdb", "/dev/sdd", "/dev/sdc"}, true, ""};
    h.devices["/dev/sdb"] = {{}, true, ""};
    h.devices["/dev/sdb1"] = {{}, true, "/dev/sdb"};
    // Known to the tree, but without a parent.
    h.devices["/dev/dm-7"] = {{"/dev/sde"}, false, ""};
    // A kpartx partition of dm-0, and a volume over it and over a partition of sdb.
    h.devices["/dev/dm-1"] = {{"/dev/dm-0"}, true, ""};
    h.devices["/dev/dm-2"] = {{"/dev/dm-1", "/dev/sdb1"}, true, ""};
}

TEST(GetPhysicalDeviceForMultipathDevice, ResolvesChildrenElseTheParent) {
    struct Row {
        const char* name;
        std::string device;
        std::vector<std::string> expected;
        std::string parentLine;
        int children;
    } rows[] = {
        {"multipath device: its paths in the tree's order, not itself or its parent",
         "/dev/dm-0",
         {"/dev/sdb", "/dev/sdd", "/dev/sdc"},
         "Parent KxDevice is [/dev/dm-0]",
         3},
        {"whole disk: itself, as its own parent", "/dev/sdb", {"/dev/sdb"}, "Parent KxDevice is [/dev/sdb]", 0},
        {"partition: the whole disk", "/dev/sdb1", {"/dev/sdb"}, "Parent KxDevice is [/dev/sdb]", 0},
        {"a stacked device: the disks at the bottom of its stack, each once",
         "/dev/dm-2",
         {"/dev/sdb", "/dev/sdd", "/dev/sdc"},
         "Parent KxDevice is [/dev/dm-2]",
         3},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        fakehost::Host& h = fakehost::Host::reset();
        BuildTree(h);
        KxISCSILinuxRedhat object;
        unsigned long long logging = 77;
        object.SetLogging(logging);
        std::vector<std::string> devices{"/dev/kept"};
        ASSERT_TRUE(object.GetPhysicalDeviceForMultipathDevice(row.device, devices));
        std::vector<std::string> expected{"/dev/kept"};
        expected.insert(expected.end(), row.expected.begin(), row.expected.end());
        EXPECT_EQ(devices, expected);
        EXPECT_EQ(Lines(), (std::vector<Line>{{kTag, 0, "Device Name[" + row.device + "]"},
                                              {kTag, 0, row.parentLine},
                                              {kTag, 0, "Children Count is [" + std::to_string(row.children) + "]"}}));
        // Every line carries the object's logging value.
        plugintest::ExpectLoggingOnlyOn({kTag}, 77);
        EXPECT_EQ(h.treeCalls, (std::vector<std::string>{"getDevice:" + row.device, "getParentDevice:" + row.device}));
        // An event context of its own, and no focus.
        EXPECT_EQ(h.scopes, (std::vector<std::string>{"log+", "log-"}));
    }
}

TEST(GetPhysicalDeviceForMultipathDevice, RefusesADeviceOrParentTheTreeDoesNotKnow) {
    struct Row {
        const char* name;
        std::string device;
        std::string failure;
    } rows[] = {
        // Neither exists: only the device line, and both lookups were still made.
        {"unknown device", "/dev/sdz", "KxDevice for [/dev/sdz] is NULL"},
        {"no parent, although it has children", "/dev/dm-7", "Parent KxDevice for [/dev/dm-7] is NULL"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        fakehost::Host& h = fakehost::Host::reset();
        BuildTree(h);
        KxISCSILinuxRedhat object;  // no SetLogging: the value of a new object
        std::vector<std::string> devices{"/dev/kept"};
        EXPECT_FALSE(object.GetPhysicalDeviceForMultipathDevice(row.device, devices));
        EXPECT_EQ(devices, (std::vector<std::string>{"/dev/kept"}));
        EXPECT_EQ(Lines(), (std::vector<Line>{{kTag, 0, "Device Name[" + row.device + "]"}, {kTag, -1, row.failure}}));
        plugintest::ExpectLoggingOnlyOn({kTag}, 0);
        EXPECT_EQ(h.treeCalls, (std::vector<std::string>{"getDevice:" + row.device, "getParentDevice:" + row.device}));
    }
}

}  // namespace

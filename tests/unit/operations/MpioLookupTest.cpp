// The MPIO device lookup and the preferred-device operation: runs and pauses for each retry count,
// the target appearing late, the last match winning, the failures that end the lookup, and the
// fall-back to the session inventory with its buffer rules.
#include <gtest/gtest.h>

#include <cstring>
#include <list>
#include <optional>
#include <string>
#include <vector>

#include <kxiscsi/KxISCSI.h>

#include "FakeHost.h"
#include "PluginTestSupport.h"

namespace {

using fakehost::Host;
using plugintest::kLogging;
using plugintest::Line;
using plugintest::Lines;
using plugintest::LinesOf;

const char* const kTag = "KxISCSIUnix::GetDellMPIODeviceForTargetIQN";
const char* const kOpTag = "KxISCSILinux::GetPhysicalDeviceForTargetIQN";
const char* const kParserTag = "KxISCSIUnix::ParseDellMPIOOutput";
const char* const kStatus = "/usr/sbin/ehcmcli status";
const std::string kIqn = "iqn.2026-12.test:vol1";

std::string Block(const std::string& volume, const std::string& iqn, const std::string& device) {
    return "Volume: " + volume + "\n  Target name: " + iqn + "\n  Device to mount: " + device + "\n";
}

const std::string kOtherReport = Block("other", "iqn.2026-12.test:other", "/dev/mapper/mpio-other");
const std::string kTargetReport = kOtherReport + Block("vol1", kIqn, "/dev/mapper/mpio-vol1");

// A session report with two disks of the target.
const char* const kSessionReport =
    "Target: iqn.2026-12.test:vol1 (non-flash)\n"
    "\tCurrent Portal: 192.0.2.10:3260,1\n"
    "\tPersistent Portal: 192.0.2.10:3260,1\n"
    "\t\tAttached scsi disk sdb\t\tState: running\n"
    "\t\tAttached scsi disk sdc\t\tState: running\n";

void ExpectPauses(size_t count) {
    const auto& sleeps = Host::get().sleeps;
    ASSERT_EQ(sleeps.size(), count);
    for (const auto& s : sleeps) {
        EXPECT_EQ(s.duration, 20000);
        EXPECT_EQ(s.file, "KxISCSILinux");
        EXPECT_GT(s.line, 0);
    }
}

using MpioLookupTest = plugintest::ObjectTest;

TEST_F(MpioLookupTest, RunsAndPausesForEachRetryCount) {
    struct Row {
        const char* name;
        std::optional<int> configured;
        size_t runs;
    } rows[] = {
        {"not configured", std::nullopt, 5},     {"configured 1", 1, 1}, {"configured 0 means the default", 0, 5},
        {"configured negative: one run", -3, 1}, {"configured 3", 3, 3},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        Host& h = Host::reset();
        if (row.configured) h.ints["~HostModule"]["nRetryCounter"] = *row.configured;
        for (size_t i = 0; i < row.runs; ++i) h.expectRun(kStatus, 0, kOtherReport);
        std::string device = "kept";
        EXPECT_FALSE(object.GetDellMPIODeviceForTargetIQN(kIqn, device));
        EXPECT_EQ(device, "kept");
        EXPECT_TRUE(h.allRunsConsumed());
        ExpectPauses(row.runs - 1);
        // The tool's presence is tested before every run.
        EXPECT_EQ(h.accessCalls, std::vector<std::string>(row.runs, "/usr/sbin/ehcmcli"));
        std::vector<Line> expected;
        for (size_t i = 0; i < row.runs; ++i) expected.push_back({kTag, 0, "Running [/usr/sbin/ehcmcli status]"});
        expected.push_back({kTag, -1, "MPIO Device for for Target IQN [" + kIqn + "] still not visible"});
        expected.push_back({kTag, -1, "Unable to find the MPIO device for the given Target IQN [" + kIqn + "]"});
        EXPECT_EQ(LinesOf(kTag), expected);
        ASSERT_FALSE(h.configCalls.empty());
        EXPECT_EQ(h.configCalls[0].what, "getRegInt");
        EXPECT_EQ(h.configCalls[0].section, "~HostModule");
        EXPECT_EQ(h.configCalls[0].key, "nRetryCounter");
        // The lookup writes without the logging value; the parser, an instance method, with it.
        plugintest::ExpectLoggingOnlyOn({kParserTag});
        const auto& scopes = h.scopes;
        ASSERT_GE(scopes.size(), 5u);
        EXPECT_EQ(std::vector<std::string>(scopes.begin(), scopes.begin() + 3),
                  (std::vector<std::string>{"focus+", "setFocus:" + h.focusText, "log+"}));
        EXPECT_EQ(std::vector<std::string>(scopes.end() - 2, scopes.end()),
                  (std::vector<std::string>{"log-", "focus-"}));
    }
}

TEST_F(MpioLookupTest, TargetAppearingOnTheThirdRun) {
    Host& h = Host::get();
    h.expectRun(kStatus, 0, kOtherReport);
    h.expectRun(kStatus, 0, kOtherReport);
    h.expectRun(kStatus, 0, kTargetReport);
    std::string device;
    EXPECT_TRUE(object.GetDellMPIODeviceForTargetIQN(kIqn, device));
    EXPECT_EQ(device, "/dev/mapper/mpio-vol1");
    EXPECT_TRUE(h.allRunsConsumed());
    ExpectPauses(2);
    const std::vector<Line> lines = LinesOf(kTag);
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ(lines.back(), (Line{kTag, 0, "MPIO Device [/dev/mapper/mpio-vol1] found for Target IQN [" + kIqn + "]"}));
    EXPECT_EQ(lines.size(), 4u);  // three Running lines and the one found line
}

TEST_F(MpioLookupTest, WholeReportIsReadAndTheLastMatchWins) {
    Host& h = Host::get();
    h.expectRun(kStatus, 0,
                Block("a", kIqn, "/dev/mapper/first") + kOtherReport + Block("b", kIqn, "/dev/mapper/second"));
    std::string device;
    EXPECT_TRUE(object.GetDellMPIODeviceForTargetIQN(kIqn, device));
    EXPECT_EQ(device, "/dev/mapper/second");
    EXPECT_EQ(LinesOf(kTag), (std::vector<Line>{
                                 {kTag, 0, "Running [/usr/sbin/ehcmcli status]"},
                                 {kTag, 0, "MPIO Device [/dev/mapper/first] found for Target IQN [" + kIqn + "]"},
                                 {kTag, 0, "MPIO Device [/dev/mapper/second] found for Target IQN [" + kIqn + "]"},
                             }));
    ExpectPauses(0);
}

TEST_F(MpioLookupTest, OnlyTheExactTargetNameMatches) {
    struct Row {
        const char* name;
        std::string reported;
    } rows[] = {
        {"other letter case", "iqn.2026-12.test:VOL1"},
        {"carriage return at the end", kIqn + "\r"},
        {"longer name", kIqn + "2"},
        {"prefix", "iqn.2026-12.test:vol"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        Host& h = Host::reset();
        h.ints["~HostModule"]["nRetryCounter"] = 1;
        h.expectRun(kStatus, 0, Block("v", row.reported, "/dev/mapper/x"));
        std::string device;
        EXPECT_FALSE(object.GetDellMPIODeviceForTargetIQN(kIqn, device));
        EXPECT_TRUE(device.empty());
    }
}

TEST_F(MpioLookupTest, FailuresEndTheLookupWithoutAPause) {
    struct Row {
        const char* name;
        bool toolPresent;
        int result;
        std::string out;
        std::string err;
        std::vector<Line> lines;  // of the lookup and the parser, after any Running line
    } rows[] = {
        {"tool missing", false, 0, "", "", {{kTag, -1, "/usr/sbin/ehcmcli not found!!"}}},
        {"tool fails, per cent signs literal",
         true,
         1,
         "",
         "ehcmcli: 100% %s %n\n",
         {{kTag, 0, "Running [/usr/sbin/ehcmcli status]"},
          {kTag, -1, "Failed to run /usr/sbin/ehcmcli status: ehcmcli: 100% %s %n\n"}}},
        {"empty report",
         true,
         0,
         "",
         "ignored error text",
         {{kTag, 0, "Running [/usr/sbin/ehcmcli status]"},
          {kParserTag, 0, "Reg Keys not set. Using default values..."},
          {kParserTag, -1, "Invalid parameters."},
          {kTag, -1, "Failed to parse ehcmcli command output."}}},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        Host& h = Host::reset();
        if (!row.toolPresent) h.presentTools.erase("/usr/sbin/ehcmcli");
        // Runs left over: none of them may be used.
        h.expectRun(kStatus, row.result, row.out, row.err);
        h.expectRun(kStatus, 0, kTargetReport);
        std::string device = "kept";
        EXPECT_FALSE(object.GetDellMPIODeviceForTargetIQN(kIqn, device));
        EXPECT_EQ(device, "kept");
        EXPECT_EQ(h.runs.size(), row.toolPresent ? 1u : 0u);
        ExpectPauses(0);
        EXPECT_EQ(Lines(), row.lines);
    }
}

TEST_F(MpioLookupTest, EmptyTargetNameIsRefusedBeforeAnything) {
    Host& h = Host::get();
    std::string device = "kept";
    EXPECT_FALSE(object.GetDellMPIODeviceForTargetIQN("", device));
    EXPECT_EQ(Lines(), (std::vector<Line>{{kTag, -1, "Invalid parameters."}}));
    EXPECT_TRUE(h.runs.empty());
    EXPECT_TRUE(h.accessCalls.empty());
    EXPECT_TRUE(h.configCalls.empty());
}

// The operation copies the device only when the capacity leaves room for the terminating zero.
TEST_F(MpioLookupTest, OperationCopiesTheMpioDeviceWhenItFits) {
    const std::string found = "/dev/mapper/mpio-vol1";
    struct Row {
        const char* name;
        unsigned long capacity;
        int result;
    } rows[] = {
        {"capacity equal to the length", found.size(), 0},
        {"one byte more", found.size() + 1, 1},
        {"plenty", 64, 1},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        Host& h = Host::reset();
        h.osType = 2;  // no gate on this path
        h.expectRun(kStatus, 0, kTargetReport);
        char buffer[64];
        std::memset(buffer, 'x', sizeof buffer);
        unsigned long capacity = row.capacity;
        EXPECT_EQ(object.GetPhysicalDeviceForTargetIQN(kIqn.c_str(), buffer, capacity), row.result);
        EXPECT_EQ(capacity, row.capacity);
        std::string expected(sizeof buffer, 'x');
        if (row.result == 1) expected.replace(0, found.size() + 1, found.c_str(), found.size() + 1);
        EXPECT_EQ(std::string(buffer, sizeof buffer), expected);
        EXPECT_EQ(LinesOf(kOpTag),
                  (std::vector<Line>{{kOpTag, 0, "Successfully got the MPIO Device [" + found + "]"}}));
        plugintest::ExpectLoggingOnlyOn({kOpTag, kParserTag});
        // No inventory: neither iscsiadm nor the OS identity was asked.
        EXPECT_EQ(plugintest::RunCommands(), std::vector<std::string>{kStatus});
        EXPECT_EQ(h.detectCalls, 0);
    }
}

TEST_F(MpioLookupTest, OperationFallsBackToTheFirstDiskOfTheTarget) {
    struct Row {
        const char* name;
        bool supported;
        unsigned long capacity;
        int result;
        std::string buffer;  // "" stands for untouched
    } rows[] = {
        {"first disk fits", true, 16, 1, "/dev/sdb"},
        {"capacity equal to its length", true, 8, 0, ""},
        {"unsupported system: the inventory refuses", false, 16, 0, ""},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        Host& h = Host::reset();
        h.osType = row.supported ? 1 : 2;
        // Five runs without the target (the default count), then the inventory.
        for (int i = 0; i < 5; ++i) h.expectRun(kStatus, 0, kOtherReport);
        h.expectRun("/sbin/iscsiadm -m session -P3", 0, kSessionReport);
        char buffer[16];
        std::memset(buffer, 'x', sizeof buffer);
        unsigned long capacity = row.capacity;
        EXPECT_EQ(object.GetPhysicalDeviceForTargetIQN(kIqn.c_str(), buffer, capacity), row.result);
        EXPECT_EQ(capacity, row.capacity);
        std::string expected(sizeof buffer, 'x');
        if (!row.buffer.empty()) expected.replace(0, row.buffer.size() + 1, row.buffer.c_str(), row.buffer.size() + 1);
        EXPECT_EQ(std::string(buffer, sizeof buffer), expected);
        ExpectPauses(4);
        EXPECT_EQ(h.runs.size(), row.supported ? 6u : 5u);
        EXPECT_EQ(LinesOf(kOpTag),
                  (std::vector<Line>{{kOpTag, 0, "Unable to get the MPIO device. Getting the physical device..."}}));
        if (!row.supported) {
            EXPECT_EQ(LinesOf("KxISCSILinux::GetPhysicalDevicesForTargetIQN"),
                      (std::vector<Line>{{"KxISCSILinux::GetPhysicalDevicesForTargetIQN", -1,
                                          "Currently not supported for this OS."}}));
        }
    }
}

TEST_F(MpioLookupTest, OperationAsksTheInventoryThroughTheVirtualTable) {
    // A host's refinement of the inventory is the one the fall-back asks.
    struct Refined : KxISCSILinuxRedhat {
        int GetPhysicalDevicesForTargetIQN(const char* iqn, std::list<std::string>& devices) override {
            asked.push_back(iqn);
            listWasEmpty = devices.empty();
            devices = {"/dev/sdz", "/dev/sdy"};
            return 0;  // the result is not looked at: only the list counts
        }
        std::vector<std::string> asked;
        bool listWasEmpty = false;
    } refined;
    Host& h = Host::get();
    h.presentTools.erase("/usr/sbin/ehcmcli");
    char buffer[16];
    unsigned long capacity = sizeof buffer;
    EXPECT_EQ(static_cast<KxISCSI&>(refined).GetPhysicalDeviceForTargetIQN("", buffer, capacity), 1);
    EXPECT_STREQ(buffer, "/dev/sdz");
    // An empty IQN passes the operation's null test; the lookup refuses it and the inventory gets it.
    EXPECT_EQ(refined.asked, std::vector<std::string>{""});
    EXPECT_TRUE(refined.listWasEmpty);
    EXPECT_EQ(LinesOf(kTag), (std::vector<Line>{{kTag, -1, "Invalid parameters."}}));
    EXPECT_TRUE(h.sleeps.empty());
}

TEST_F(MpioLookupTest, OperationGivesNothingWhenTheTargetHasNoDisk) {
    Host& h = Host::get();
    h.presentTools.erase("/usr/sbin/ehcmcli");
    h.expectRun("/sbin/iscsiadm -m session -P3", 0, kSessionReport);
    char buffer[16] = "untouched";
    unsigned long capacity = sizeof buffer;
    EXPECT_EQ(object.GetPhysicalDeviceForTargetIQN("iqn.2026-12.test:vol2", buffer, capacity), 0);
    EXPECT_STREQ(buffer, "untouched");
    EXPECT_EQ(LinesOf(kOpTag),
              (std::vector<Line>{{kOpTag, 0, "Unable to get the MPIO device. Getting the physical device..."}}));
    EXPECT_TRUE(h.sleeps.empty());
}

}  // namespace

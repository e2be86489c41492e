// The session report parser (its core and the exported function) and its retrieval.
#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include <kxplatform/EvDebug.h>

#include "FakeHost.h"
#include "KxSessionReportParser.h"
#include "PluginTestSupport.h"
#include "RedHat5Inventory.h"
#include "fixtures/ReportFixtures.h"
#include "kxiscsi/KxISCSIRedHat5.h"

namespace {

using reportfixtures::Read;
using reportfixtures::Show;

const char* const kParseTag = "ParseIscsiadmSessionInfoOutput";

std::vector<std::string> Parse(const std::string& text) {
    std::vector<iSSCSISessionInfo> records;
    EXPECT_TRUE(ParseIscsiadmSessionInfoOutput(text, records));
    return Show(records);
}

// The parser's lines of one level, in order; every parser line must carry its tag and no logging
// value.
std::vector<std::string> ParserLines(const fakehost::Host& h, int level) {
    std::vector<std::string> lines;
    for (const auto& r : h.log) {
        EXPECT_EQ(r.tag, kParseTag);
        EXPECT_FALSE(r.hasLogging);
        EXPECT_FALSE(r.levelLess);
        if (r.level == level) lines.push_back(r.text);
    }
    return lines;
}

TEST(ParseIscsiadmSessionInfoOutput, WorkedExampleGivesTheRecordsAndTheLinesInOrder) {
    fakehost::Host& h = fakehost::Host::reset();
    const std::string text =
        "report header\n"
        "Target: iqn.2020-01.test.san:vol1 (note)\n"
        "    Persistent Portal: 192.0.2.10:860\n"
        "        Attached scsi disk sdb State: running\n"
        "        Attached scsi disk sdc State: running\n"
        "Target: iqn.2020-01.test.san:vol2\n"
        "    Persistent Portal: 192.0.2.11:860\n";

    EXPECT_EQ(Parse(text), (std::vector<std::string>{
                               "/dev/sdb | 192.0.2.10 | iqn.2020-01.test.san:vol1",
                               "/dev/sdc | 192.0.2.10 | iqn.2020-01.test.san:vol1",
                           }));

    std::vector<std::pair<int, std::string>> lines;
    for (const auto& r : h.log) lines.emplace_back(r.level, r.text);
    EXPECT_EQ(lines, (std::vector<std::pair<int, std::string>>{
                         {2, "Input to parse."},
                         {2, "["},
                         {2, text},
                         {2, "]"},
                         {0, "sTargetVolIQN = [iqn.2020-01.test.san:vol1 (note)]."},
                         {0, "sTargetVolIQN after removing invalid characters = [iqn.2020-01.test.san:vol1]."},
                         {0, "sTargetPortal = [192.0.2.10]."},
                         {0, "Valid Device."},
                         {0, "sDeviceName = [sdb]."},
                         {0, "'Fixed' sDeviceName = [/dev/sdb]."},
                         {0, "Valid Device."},
                         {0, "sDeviceName = [sdc]."},
                         {0, "'Fixed' sDeviceName = [/dev/sdc]."},
                         {0, "No new device found in target iqn.2020-01.test.san:vol1."},
                         {0, "sTargetVolIQN = [iqn.2020-01.test.san:vol2]."},
                         {0, "sTargetPortal = [192.0.2.11]."},
                         {0, "No new device found in target iqn.2020-01.test.san:vol2."},
                     }));
    ParserLines(h, 0);  // tag and logging checks
    // A plain process-log object, not an event context.
    EXPECT_EQ(h.scopes, (std::vector<std::string>{"debug+", "debug-"}));
}

TEST(ParseIscsiadmSessionInfoOutput, ReadsReportsShapedLikeRealIscsiadmOutput) {
    struct Row {
        const char* name;
        std::string fixture;
        std::vector<std::string> expected;
        std::string diskless;  // a target whose sessions list no disk, "" when none
    } rows[] = {
        {"2.1.8 -P3: two sessions under one Target: line, a controller-only target, two disks",
         "session-P3-2.1.8.txt",
         {"/dev/sdb | 10.0.0.1 | iqn.2026-12.test:vol1", "/dev/sdc | 10.0.0.1 | iqn.2026-12.test:vol1",
          "/dev/sdd | 10.0.0.1 | iqn.2026-12.test:vol3", "/dev/sde | 10.0.0.1 | iqn.2026-12.test:vol3"},
         "iqn.2026-12.test:vol2"},
        {"2.1.8 -P3 over IPv6: the persistent portal in brackets",
         "session-P3-2.1.8-ipv6.txt",
         {"/dev/sdb | [::1] | iqn.2026-12.test:vol6"},
         ""},
        // A target section takes its first portal for all its disks, so sdc, reached through
        // 10.0.0.2, is listed under 10.0.0.1.
        {"2.0-873 -P3: no (non-flash), a second portal under one Target: line",
         "session-P3-2.0-873.txt",
         {"/dev/sdb | 10.0.0.1 | iqn.2026-12.test:vol1", "/dev/sdc | 10.0.0.1 | iqn.2026-12.test:vol1",
          "/dev/sdd | 10.0.0.1 | iqn.2026-12.test:vol2"},
         ""},
        {"the old -i listing: one TargetName: block per session",
         "session-i-2.0-865.txt",
         {"/dev/sdb | 10.0.0.1 | iqn.2026-12.test:vol1", "/dev/sdc | 10.0.0.1 | iqn.2026-12.test:vol1",
          "/dev/sdd | 10.0.0.1 | iqn.2026-12.test:vol3"},
         "iqn.2026-12.test:vol2"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        fakehost::Host& h = fakehost::Host::reset();
        EXPECT_EQ(Parse(Read(row.fixture)), row.expected);
        if (!row.diskless.empty()) {
            EXPECT_TRUE(h.logged("No new device found in target " + row.diskless + "."));
        }
    }
}

TEST(ParseIscsiadmSessionInfoOutput, EdgeCases) {
    struct Row {
        const char* name;
        std::string text;
        std::vector<std::string> expected;
    } rows[] = {
        {"empty report", "", {}},
        {"no marker of either family", "iscsiadm: No active sessions.\n", {}},
        {"both families: old blocks first, and the last one runs to the end of the text",
         "TargetName: iqn.a\nNetwork Portal: 10.0.0.1:3260\nAttached scsi disk sda\t\tState: running\n"
         "Target: iqn.b (non-flash)\n\tPersistent Portal: 10.0.0.2:3260,1\n\t\t\tAttached scsi disk sdb\t\tState: running\n",
         {"/dev/sda | 10.0.0.1 | iqn.a", "/dev/sdb | 10.0.0.1 | iqn.a", "/dev/sdb | 10.0.0.2 | iqn.b"}},
        {"a target line without a line break ends parsing; earlier records stay",
         "Target: iqn.a\n Persistent Portal: 10.0.0.1:3260,1\n Attached scsi disk sda State: running\n"
         "Target: iqn.b",
         {"/dev/sda | 10.0.0.1 | iqn.a"}},
        {"a blank before the IQN empties it",
         "Target:  iqn.a\n Persistent Portal: 10.0.0.1:3260,1\n Attached scsi disk sda State: running\n",
         {"/dev/sda | 10.0.0.1 | "}},
        {"a carriage return stays in the IQN",
         "Target: iqn.a\r\n Persistent Portal: 10.0.0.1:3260,1\r\n Attached scsi disk sda State: running\r\n",
         {"/dev/sda | 10.0.0.1 | iqn.a\r"}},
        {"an IPv6 portal keeps its brackets and inner colons",
         "Target: iqn.a\n Persistent Portal: [fe80::1]:3260,1\n Attached scsi disk sda State: running\n",
         {"/dev/sda | [fe80::1] | iqn.a"}},
        {"an IPv6 portal with a zone",
         "Target: iqn.a\n Persistent Portal: [fe80::1%eth0]:3260,1\n Attached scsi disk sda State: running\n",
         {"/dev/sda | [fe80::1%eth0] | iqn.a"}},
        {"a [ without ] on its line is cut at its first colon",
         "Target: iqn.a\n Persistent Portal: [fe80::1:3260,1\n Attached scsi disk sda State: running\n",
         {"/dev/sda | [fe80 | iqn.a"}},
        {"a ] on a later line does not close the portal",
         "Target: iqn.a\n Persistent Portal: [fe80::1\n Attached scsi disk sda State: running\n]:3260\n",
         {"/dev/sda | [fe80 | iqn.a"}},
        {"a host-name portal",
         "Target: iqn.a\n Persistent Portal: san.example:3260,1\n Attached scsi disk sda State: x\n",
         {"/dev/sda | san.example | iqn.a"}},
        {"a section without a portal line borrows the next one's, and neither yields a record",
         "Target: iqn.a\n Attached scsi disk sda State: running\n"
         "Target: iqn.b\n Persistent Portal: 10.0.0.2:3260,1\n Attached scsi disk sdb State: running\n"
         "Target: iqn.c\n Persistent Portal: 10.0.0.3:3260,1\n Attached scsi disk sdc State: running\n",
         {"/dev/sdc | 10.0.0.3 | iqn.c"}},
        {"State: on a later line: the name keeps the line break",
         "Target: iqn.a\n Persistent Portal: 10.0.0.1:3260,1\n Attached scsi disk sda\n  State: running\n",
         {"/dev/sda\n | 10.0.0.1 | iqn.a"}},
        {"a disk marker followed directly by State:",
         "Target: iqn.a\n Persistent Portal: 10.0.0.1:3260,1\n Attached scsi disk State: running\n",
         {"/dev/ | 10.0.0.1 | iqn.a"}},
        {"the first State: after a disk may lie in the next section, which then yields nothing",
         "Target: iqn.a\n Persistent Portal: 10.0.0.1:3260,1\n Attached scsi disk sda\n"
         "Target: iqn.b\n Persistent Portal: 10.0.0.2:3260,1\n Attached scsi disk sdb State: running\n",
         {"/dev/sda\nTarget: | 10.0.0.1 | iqn.a"}},
        // Regression: the Host Number line's State: comes before the disk marker and must not end
        // the disk name.
        {"a Host Number line with State: before the disk line",
         "Target: iqn.a (non-flash)\n\tPersistent Portal: 10.0.0.1:3260,1\n\t\tHost Number: 2\tState: running\n"
         "\t\tscsi2 Channel 00 Id 0 Lun: 1\n\t\t\tAttached scsi disk sdb\t\tState: running\n",
         {"/dev/sdb | 10.0.0.1 | iqn.a"}},
        {"a target listed twice contributes both sections, duplicates kept",
         "Target: iqn.a\n Persistent Portal: 10.0.0.1:3260,1\n Attached scsi disk sda State: running\n"
         "Target: iqn.a\n Persistent Portal: 10.0.0.1:3260,1\n Attached scsi disk sda State: running\n",
         {"/dev/sda | 10.0.0.1 | iqn.a", "/dev/sda | 10.0.0.1 | iqn.a"}},
        {"text after the last line break is still searched",
         "Target: iqn.a\n Persistent Portal: 10.0.0.1:3260,1\n Attached scsi disk sda State:",
         {"/dev/sda | 10.0.0.1 | iqn.a"}},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        fakehost::Host::reset();
        EXPECT_EQ(Parse(row.text), row.expected);
    }
}

// Cases where the lines, not only the records, show what the walk did.
TEST(ParseIscsiadmSessionInfoOutput, ProgressLinesOfTheWalk) {
    struct Row {
        const char* name;
        std::string text;
        std::vector<std::string> expected;  // the level-0 lines, in order
    } rows[] = {
        {"the IQN is logged, then logged again once cut",
         "Target:  iqn.a\n Persistent Portal: 10.0.0.1:3260,1\n",
         {"sTargetVolIQN = [ iqn.a].", "sTargetVolIQN after removing invalid characters = [].",
          "sTargetPortal = [10.0.0.1].", "No new device found in target ."}},
        {"a portal without a colon on its line runs to the next colon anywhere",
         "Target: iqn.a\n Persistent Portal: 10.0.0.1\n Attached scsi disk sda State: running\n",
         {"sTargetVolIQN = [iqn.a].", "sTargetPortal = [10.0.0.1\n Attached scsi disk sda State].",
          "No new device found in target iqn.a."}},
        {"no colon after the portal marker ends parsing",
         "Target: iqn.a\n Persistent Portal: 10.0.0.1\n",
         {"sTargetVolIQN = [iqn.a]."}},
        {"a bracketed portal without a port colon after ] ends parsing",
         "Target: iqn.a\n Persistent Portal: [::1]\n",
         {"sTargetVolIQN = [iqn.a]."}},
        // No later disk yields a record once a disk's State: is missing, but target and portal
        // lines are still read, and no "No new device" line follows such a disk.
        {"a disk without State: anywhere after it",
         "Target: iqn.a\n Persistent Portal: 10.0.0.1:3260,1\n Attached scsi disk sda State: running\n"
         "Target: iqn.b\n Persistent Portal: 10.0.0.2:3260,1\n Attached scsi disk sdb\n"
         "Target: iqn.c\n Persistent Portal: 10.0.0.3:3260,1\n Attached scsi disk sdc\n",
         {"sTargetVolIQN = [iqn.a].", "sTargetPortal = [10.0.0.1].", "Valid Device.", "sDeviceName = [sda].",
          "'Fixed' sDeviceName = [/dev/sda].", "No new device found in target iqn.a.", "sTargetVolIQN = [iqn.b].",
          "sTargetPortal = [10.0.0.2].", "Valid Device.", "sTargetVolIQN = [iqn.c].", "sTargetPortal = [10.0.0.3].",
          "Valid Device."}},
        {"the name is cut at a blank, then at a tab",
         "Target: iqn.a\n Persistent Portal: 10.0.0.1:3260,1\n Attached scsi disk sda\tx y State: running\n",
         {"sTargetVolIQN = [iqn.a].", "sTargetPortal = [10.0.0.1].", "Valid Device.", "sDeviceName = [sda].",
          "'Fixed' sDeviceName = [/dev/sda].", "No new device found in target iqn.a."}},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        fakehost::Host& h = fakehost::Host::reset();
        std::vector<iSSCSISessionInfo> records;
        EXPECT_TRUE(ParseIscsiadmSessionInfoOutput(row.text, records));
        EXPECT_EQ(ParserLines(h, 0), row.expected);
    }
}

TEST(ParseIscsiadmSessionInfoOutput, AppendsBehindRecordsAlreadyThere) {
    fakehost::Host::reset();
    std::vector<iSSCSISessionInfo> records{{"/dev/old", "192.0.2.1", "iqn.old"}};
    EXPECT_TRUE(ParseIscsiadmSessionInfoOutput(
        "Target: iqn.a\n Persistent Portal: 10.0.0.1:3260,1\n Attached scsi disk sda State: running\n", records));
    EXPECT_EQ(Show(records),
              (std::vector<std::string>{"/dev/old | 192.0.2.1 | iqn.old", "/dev/sda | 10.0.0.1 | iqn.a"}));
}

TEST(ParseSessionReport, WithoutASinkGivesTheExportedParsersRecordsAndWritesNothing) {
    for (const char* fixture :
         {"session-P3-2.1.8.txt", "session-P3-2.1.8-ipv6.txt", "session-P3-2.0-873.txt", "session-i-2.0-865.txt"}) {
        SCOPED_TRACE(fixture);
        fakehost::Host& h = fakehost::Host::reset();
        const std::string text = Read(fixture);
        std::vector<iSSCSISessionInfo> core{{"/dev/old", "192.0.2.1", "iqn.old"}};
        kxiscsi::detail::ParseSessionReport(text, core);
        EXPECT_TRUE(h.log.empty());
        EXPECT_TRUE(h.scopes.empty());
        std::vector<iSSCSISessionInfo> exported{{"/dev/old", "192.0.2.1", "iqn.old"}};
        ASSERT_TRUE(ParseIscsiadmSessionInfoOutput(text, exported));
        EXPECT_GT(exported.size(), 1u);
        EXPECT_EQ(Show(core), Show(exported));
    }
}

// ---- the retrieval ----

const char* const kTag = "SomeWorker";
const char* const kP3 = "/sbin/iscsiadm -m session -P3";
const char* const kInfo = "/sbin/iscsiadm -m session -i";

using plugintest::Line;

// The retrieval's lines, under the caller's tag; none of them (nor the parser's) carries a
// logging value.
std::vector<Line> WorkerLines() {
    plugintest::ExpectLoggingOnlyOn({});
    return plugintest::LinesOf(kTag);
}

bool Retrieve(std::vector<iSSCSISessionInfo>& records) {
    EvDebug context(nullptr);
    kxiscsi::detail::HostLogSink log(context, kTag);
    return kxiscsi::detail::RetrieveSessionReport(log, records);
}

const std::string kOneDisk =
    "Target: iqn.2026-12.test:vol1 (non-flash)\n\tPersistent Portal: 10.0.0.1:3260,1\n"
    "\t\t\tAttached scsi disk sdb\t\tState: running\n";

TEST(RetrieveSessionReport, ReadsTheP3Report) {
    fakehost::Host& h = fakehost::Host::reset();
    h.expectRun(kP3, 0, Read("session-P3-2.1.8.txt"), "ignored error text");
    std::vector<iSSCSISessionInfo> records;
    ASSERT_TRUE(Retrieve(records));
    EXPECT_EQ(records.size(), 4u);
    EXPECT_TRUE(h.allRunsConsumed());
    EXPECT_EQ(h.runs[0].timeout, 0);
    EXPECT_FALSE(h.runs[0].mergeOutput);
    // The count is of attached disks, not of sessions.
    EXPECT_EQ(WorkerLines(), (std::vector<Line>{{kTag, 0, "Running [/sbin/iscsiadm -m session -P3]"},
                                                {kTag, 0, "Number of sessions - [4]"}}));
}

TEST(RetrieveSessionReport, FallsBackToTheInfoListingAndParsesItsOutputAlone) {
    fakehost::Host& h = fakehost::Host::reset();
    // The error text holds a per cent sign: the failure line is plain text, never a format.
    h.expectRun(kP3, 7, kOneDisk, "iscsiadm: invalid option -- 'P' %s%n\n");
    h.expectRun(kInfo, 0, Read("session-i-2.0-865.txt"));
    std::vector<iSSCSISessionInfo> records;
    ASSERT_TRUE(Retrieve(records));
    EXPECT_TRUE(h.allRunsConsumed());
    EXPECT_EQ(Show(records), (std::vector<std::string>{"/dev/sdb | 10.0.0.1 | iqn.2026-12.test:vol1",
                                                       "/dev/sdc | 10.0.0.1 | iqn.2026-12.test:vol1",
                                                       "/dev/sdd | 10.0.0.1 | iqn.2026-12.test:vol3"}));
    EXPECT_EQ(WorkerLines(),
              (std::vector<Line>{{kTag, 0, "Running [/sbin/iscsiadm -m session -P3]"},
                                 {kTag, -1,
                                  "Failed to run /sbin/iscsiadm -m session -P3: iscsiadm: invalid option -- 'P' "
                                  "%s%n\n ... Trying /sbin/iscsiadm -m session -i"},
                                 {kTag, 0, "Running [/sbin/iscsiadm -m session -i]"},
                                 {kTag, 0, "Number of sessions - [3]"}}));
}

TEST(RetrieveSessionReport, BothRunsFail) {
    fakehost::Host& h = fakehost::Host::reset();
    h.expectRun(kP3, 21, "", "iscsiadm: No active sessions.\n");
    h.expectRun(kInfo, 7, "", "iscsiadm: option requires an argument -- 'i'\n");
    std::vector<iSSCSISessionInfo> records;
    EXPECT_FALSE(Retrieve(records));
    EXPECT_TRUE(h.allRunsConsumed());
    EXPECT_EQ(WorkerLines(),
              (std::vector<Line>{{kTag, 0, "Running [/sbin/iscsiadm -m session -P3]"},
                                 {kTag, -1,
                                  "Failed to run /sbin/iscsiadm -m session -P3: iscsiadm: No active sessions.\n"
                                  " ... Trying /sbin/iscsiadm -m session -i"},
                                 {kTag, 0, "Running [/sbin/iscsiadm -m session -i]"},
                                 {kTag, -1,
                                  "Failed to run /sbin/iscsiadm -m session -i: iscsiadm: option requires an "
                                  "argument -- 'i'\n"}}));
    // The parser never ran.
    for (const auto& r : h.log) EXPECT_NE(r.tag, kParseTag);
}

TEST(RetrieveSessionReport, ToolAbsentRunsNothing) {
    fakehost::Host& h = fakehost::Host::reset();
    h.presentTools.clear();
    std::vector<iSSCSISessionInfo> records;
    EXPECT_FALSE(Retrieve(records));
    EXPECT_TRUE(h.runs.empty());
    EXPECT_EQ(WorkerLines(), (std::vector<Line>{{kTag, -1, "/sbin/iscsiadm not found!!"}}));
}

TEST(RetrieveSessionReport, AnEmptyReportIsZeroRecords) {
    fakehost::Host& h = fakehost::Host::reset();
    h.expectRun(kP3, 0, "");
    std::vector<iSSCSISessionInfo> records;
    EXPECT_TRUE(Retrieve(records));
    EXPECT_TRUE(records.empty());
    EXPECT_TRUE(h.logged("Number of sessions - [0]"));
}

}  // namespace

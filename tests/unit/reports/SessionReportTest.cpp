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

// The generations whose -P3 reports the lab captured (tests/unit/fixtures/CAPTURES.md).
const char* const kGenerations[] = {"2.0.873", "2.0.874", "2.1.4", "2.1.8", "2.1.11"};

TEST(ParseIscsiadmSessionInfoOutput, ReadsRealReportsOfEveryGeneration) {
    const std::string lab = "iqn.2026-01.lab.kxiscsi:";
    struct Row {
        std::string name;
        std::string fixture;
        std::vector<std::string> expected;
    };
    std::vector<Row> rows;
    for (const std::string g : kGenerations) {
        // 2.0.87x print the target's two sessions under one Target: line, 2.1.x in the order of
        // their sysfs names (here with the plain target between). Regression: the second path
        // took the section's first portal.
        const bool oneSection = g.compare(0, 3, "2.0") == 0;
        rows.push_back({g + " two portals: each disk the portal of its own session",
                        "session-P3-" + g + "-two-portals.txt",
                        oneSection ? std::vector<std::string>{"/dev/sdb | 127.0.0.1 | " + lab + "twoportal",
                                                              "/dev/sdd | 127.0.0.2 | " + lab + "twoportal",
                                                              "/dev/sdc | 127.0.0.1 | " + lab + "plain"}
                                   : std::vector<std::string>{"/dev/sdb | 127.0.0.1 | " + lab + "twoportal",
                                                              "/dev/sdc | 127.0.0.1 | " + lab + "plain",
                                                              "/dev/sdd | 127.0.0.2 | " + lab + "twoportal"}});
        // Regression: the first-colon rule gave an empty portal.
        rows.push_back({g + " IPv4-mapped portal, printed bare: kept as printed, port cut at the last colon",
                        "session-P3-" + g + "-ipv4-mapped.txt",
                        {"/dev/sdb | ::ffff:127.0.0.1 | " + lab + "mapped"}});
    }
    rows.push_back({"2.1.8: a second session through the same portal prints an empty line for its portal",
                    "session-P3-2.1.8-plain-and-two-sessions.txt",
                    {"/dev/sdb | 127.0.0.1 | " + lab + "plain", "/dev/sdc | 127.0.0.1 | " + lab + "multi",
                     "/dev/sdd | 127.0.0.1 | " + lab + "multi"}});
    rows.push_back({"2.1.8: four targets, one through the IPv6 loopback in brackets",
                    "session-P3-2.1.8-four-targets-one-ipv6.txt",
                    {"/dev/sdb | 127.0.0.1 | " + lab + "plain", "/dev/sdc | 127.0.0.1 | " + lab + "multi",
                     "/dev/sdd | 127.0.0.1 | " + lab + "multi", "/dev/sde | 127.0.0.1 | " + lab + "chap",
                     "/dev/sdf | [::1] | " + lab + "v6"}});
    // No generation here prints the old -i listing (each fails with exit 7), so it is derived.
    rows.push_back({"the old -i listing: one TargetName: block per session",
                    "session-i-2.0-865.txt",
                    {"/dev/sdb | 10.0.0.1 | iqn.2026-12.test:vol1", "/dev/sdc | 10.0.0.1 | iqn.2026-12.test:vol1",
                     "/dev/sdd | 10.0.0.1 | iqn.2026-12.test:vol3"}});
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        fakehost::Host::reset();
        EXPECT_EQ(Parse(Read(row.fixture)), row.expected);
    }
}

TEST(ParseIscsiadmSessionInfoOutput, EdgeCases) {
    // A section with one good disk, to show that the parse goes on after a broken line.
    const std::string good = "Target: iqn.z\n Persistent Portal: 10.0.0.9:3260,1\n Attached scsi disk sdz State: x\n";
    const std::string goodRecord = "/dev/sdz | 10.0.0.9 | iqn.z";
    auto disk = [](const std::string& line) {
        return "Target: iqn.a\n Persistent Portal: 10.0.0.1:3260,1\n Attached scsi disk " + line + "\n";
    };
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
        {"a target line without a line break yields nothing; earlier records stay",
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
        {"a host name without a dot, which -P3 prints in brackets",
         "Target: iqn.a\n Persistent Portal: [san]:3260,1\n Attached scsi disk sda State: running\n",
         {"/dev/sda | [san] | iqn.a"}},
        // Regression: the first colon ended the address, giving "2001" and "".
        {"a bare IPv6 address of the -i listing is put in brackets",
         "TargetName: iqn.a\nNetwork Portal: 2001:db8:30::40:3260\nAttached scsi disk sda\t\tState: running\n",
         {"/dev/sda | [2001:db8:30::40] | iqn.a"}},
        {"an IPv4-mapped address printed bare is kept as printed",
         "Target: iqn.a\n Persistent Portal: ::ffff:192.0.2.30:3260,1\n Attached scsi disk sda State: running\n",
         {"/dev/sda | ::ffff:192.0.2.30 | iqn.a"}},
        {"a [ without ] on its line gives no address, and costs only its disks",
         "Target: iqn.a\n Persistent Portal: [fe80::1:3260,1\n Attached scsi disk sda State: running\n" + good,
         {goodRecord}},
        {"a ] on a later line does not close the portal",
         "Target: iqn.a\n Persistent Portal: [fe80::1\n Attached scsi disk sda State: running\n]:3260\n" + good,
         {goodRecord}},
        {"a host-name portal",
         "Target: iqn.a\n Persistent Portal: san.example:3260,1\n Attached scsi disk sda State: x\n",
         {"/dev/sda | san.example | iqn.a"}},
        // Regression: it borrowed the next section's portal, and both sections were lost.
        {"a section without a portal line loses only itself",
         "Target: iqn.a\n Attached scsi disk sda State: running\n"
         "Target: iqn.b\n Persistent Portal: 10.0.0.2:3260,1\n Attached scsi disk sdb State: running\n"
         "Target: iqn.c\n Persistent Portal: 10.0.0.3:3260,1\n Attached scsi disk sdc State: running\n",
         {"/dev/sdb | 10.0.0.2 | iqn.b", "/dev/sdc | 10.0.0.3 | iqn.c"}},
        {"a second portal line gives the disks after it its address; an empty line keeps the one before",
         "Target: iqn.a\n\tPersistent Portal: 10.0.0.1:3260,1\n\t\t\tAttached scsi disk sda\t\tState: running\n"
         "\n\t\t\tAttached scsi disk sdb\t\tState: running\n"
         "\tPersistent Portal: 10.0.0.2:3260,1\n\t\t\tAttached scsi disk sdc\t\tState: running\n",
         {"/dev/sda | 10.0.0.1 | iqn.a", "/dev/sdb | 10.0.0.1 | iqn.a", "/dev/sdc | 10.0.0.2 | iqn.a"}},
        {"an unreadable portal line after a good one: its disks have no portal, not the one before",
         "Target: iqn.a\n Persistent Portal: 10.0.0.1:3260,1\n Attached scsi disk sda State: running\n"
         " Persistent Portal: broken\n Attached scsi disk sdb State: running\n"
         " Persistent Portal: 10.0.0.3:3260,1\n Attached scsi disk sdc State: running\n",
         {"/dev/sda | 10.0.0.1 | iqn.a", "/dev/sdc | 10.0.0.3 | iqn.a"}},
        // Regression: "State:" was searched past the line, taking text of later lines and the
        // next section with it.
        {"State: only on a later line: no record, and the parse goes on",
         disk("sda") + "  State: running\n" + good,
         {goodRecord}},
        {"the first State: after a disk in the next section: that section keeps its record",
         disk("sda") + "Target: iqn.b\n Persistent Portal: 10.0.0.2:3260,1\n Attached scsi disk sdb State: running\n",
         {"/dev/sdb | 10.0.0.2 | iqn.b"}},
        {"text after the last line break is still searched",
         "Target: iqn.a\n Persistent Portal: 10.0.0.1:3260,1\n Attached scsi disk sda State:",
         {"/dev/sda | 10.0.0.1 | iqn.a"}},
        // Regression: a name made of any text between the marker and State: became "/dev/" + it.
        {"no name before State:", disk("State: running") + good, {goodRecord}},
        {"a name holding a slash", disk("../sda State: running") + disk("sd/a State: running") + good, {goodRecord}},
        {"the names . and ..", disk(". State: running") + disk(".. State: running") + good, {goodRecord}},
        {"a character no kernel name holds",
         disk("sd$a State: running") + disk("sda\xff State: running") + good,
         {goodRecord}},
        {"31 characters is the longest name",
         disk(std::string(31, 'n') + " State: x") + disk(std::string(32, 'n') + " State: x"),
         {"/dev/" + std::string(31, 'n') + " | 10.0.0.1 | iqn.a"}},
        {"names of the kernel's forms",
         disk("dm-0 State: x") + disk("nvme0n1\tState: x") + disk("cciss_c0d0.1 State: x"),
         {"/dev/dm-0 | 10.0.0.1 | iqn.a", "/dev/nvme0n1 | 10.0.0.1 | iqn.a", "/dev/cciss_c0d0.1 | 10.0.0.1 | iqn.a"}},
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
        // Regression: a "TargetName: " anywhere made the whole -P3 report read as the old listing,
        // which then found no portal and ended the parse with nothing.
        {"the old listing's marker inside a target's name",
         "Target: iqn.a:TargetName: x (non-flash)\n\tPersistent Portal: 10.0.0.1:3260,1\n"
         "\t\t\tAttached scsi disk sda\t\tState: running\n" +
             good,
         {"/dev/sda | 10.0.0.1 | iqn.a:TargetName:", goodRecord}},
        {"markers inside a line are text",
         "Target: iqn.a\n Persistent Portal: 10.0.0.1:3260,1\n SID: 1 Persistent Portal: 10.0.0.7:3260,1\n"
         " Iface Name: Attached scsi disk sdq State: running\n Attached scsi disk sda State: running\n"
         " x Target: iqn.q\n Attached scsi disk sdb State: running\n",
         {"/dev/sda | 10.0.0.1 | iqn.a", "/dev/sdb | 10.0.0.1 | iqn.a"}},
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
        {"a portal line without a port: its disks have no portal",
         "Target: iqn.a\n Persistent Portal: 10.0.0.1\n Attached scsi disk sda State: running\n",
         {"sTargetVolIQN = [iqn.a].", "No portal address in [10.0.0.1].", "No portal for device [sda].",
          "No new device found in target iqn.a."}},
        {"a bracketed portal without a port after ]",
         "Target: iqn.a\n Persistent Portal: [::1]\n",
         {"sTargetVolIQN = [iqn.a].", "No portal address in [[::1]].", "No new device found in target iqn.a."}},
        {"a section without a portal line",
         "Target: iqn.a\n Attached scsi disk sda State: running\n",
         {"sTargetVolIQN = [iqn.a].", "No portal found in target iqn.a."}},
        {"a disk line without State: is passed over, and the sections after it are read",
         "Target: iqn.a\n Persistent Portal: 10.0.0.1:3260,1\n Attached scsi disk sda State: running\n"
         "Target: iqn.b\n Persistent Portal: 10.0.0.2:3260,1\n Attached scsi disk sdb\n"
         "Target: iqn.c\n Persistent Portal: 10.0.0.3:3260,1\n Attached scsi disk sdc\n",
         {"sTargetVolIQN = [iqn.a].", "sTargetPortal = [10.0.0.1].", "Valid Device.", "sDeviceName = [sda].",
          "'Fixed' sDeviceName = [/dev/sda].", "No new device found in target iqn.a.", "sTargetVolIQN = [iqn.b].",
          "sTargetPortal = [10.0.0.2].", "No block device name in disk line [sdb].",
          "No new device found in target iqn.b.", "sTargetVolIQN = [iqn.c].", "sTargetPortal = [10.0.0.3].",
          "No block device name in disk line [sdc].", "No new device found in target iqn.c."}},
        {"the name is cut at a blank, then at a tab",
         "Target: iqn.a\n Persistent Portal: 10.0.0.1:3260,1\n Attached scsi disk sda\tx y State: running\n",
         {"sTargetVolIQN = [iqn.a].", "sTargetPortal = [10.0.0.1].", "Valid Device.", "sDeviceName = [sda].",
          "'Fixed' sDeviceName = [/dev/sda].", "No new device found in target iqn.a."}},
        {"a real two-portal report of 2.0.873: each portal line as it comes",
         Read("session-P3-2.0.873-two-portals.txt"),
         {"sTargetVolIQN = [iqn.2026-01.lab.kxiscsi:twoportal].", "sTargetPortal = [127.0.0.1].", "Valid Device.",
          "sDeviceName = [sdb].", "'Fixed' sDeviceName = [/dev/sdb].", "sTargetPortal = [127.0.0.2].", "Valid Device.",
          "sDeviceName = [sdd].", "'Fixed' sDeviceName = [/dev/sdd].",
          "No new device found in target iqn.2026-01.lab.kxiscsi:twoportal.",
          "sTargetVolIQN = [iqn.2026-01.lab.kxiscsi:plain].", "sTargetPortal = [127.0.0.1].", "Valid Device.",
          "sDeviceName = [sdc].", "'Fixed' sDeviceName = [/dev/sdc].",
          "No new device found in target iqn.2026-01.lab.kxiscsi:plain."}},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        fakehost::Host& h = fakehost::Host::reset();
        std::vector<iSSCSISessionInfo> records;
        EXPECT_TRUE(ParseIscsiadmSessionInfoOutput(row.text, records));
        EXPECT_EQ(ParserLines(h, 0), row.expected);
    }
}

TEST(TargetNameAsReported, TheFirstLineCutBeforeItsFirstBlank) {
    struct Row {
        const char* name;
        std::string target;
        std::string reported;
    } rows[] = {
        {"a plain name", "iqn.2026-01.test:a", "iqn.2026-01.test:a"},
        {"a line break and a made-up line", "iqn.2026-01.test:a\n\t\t\tAttached scsi disk sda\t\tState: running",
         "iqn.2026-01.test:a"},
        {"a blank", "iqn.2026-01.test:a b", "iqn.2026-01.test:a"},
        {"a tab stays, as in the report", "iqn.a\tb", "iqn.a\tb"},
        {"a leading blank", " iqn.a", ""},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        EXPECT_EQ(kxiscsi::detail::TargetNameAsReported(row.target), row.reported);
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
    for (const char* fixture : {"session-P3-2.1.8-four-targets-one-ipv6.txt", "session-P3-2.0.873-two-portals.txt",
                                "session-P3-2.1.11-two-portals.txt", "session-i-2.0-865.txt"}) {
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

// With a target named, only its records are kept (in report order, from every section of it),
// while every record is still read and counted: the disks of one target on a host of thousands.
TEST(ParseSessionReport, OneTargetsRecordsAloneAreKept) {
    for (const char* fixture : {"session-P3-2.1.8-four-targets-one-ipv6.txt", "session-P3-2.0.873-two-portals.txt",
                                "session-i-2.0-865.txt"}) {
        SCOPED_TRACE(fixture);
        fakehost::Host::reset();
        const std::string text = Read(fixture);
        std::vector<iSSCSISessionInfo> all;
        kxiscsi::detail::ParseSessionReport(text, all);
        ASSERT_FALSE(all.empty());
        const std::string target = all.back().sTargetVolIQN;
        std::vector<iSSCSISessionInfo> one{{"/dev/old", "192.0.2.1", "iqn.old"}};
        std::size_t found = 0;
        kxiscsi::detail::ParseSessionReport(text, one, nullptr, &target, &found);
        std::vector<iSSCSISessionInfo> expected{{"/dev/old", "192.0.2.1", "iqn.old"}};
        for (const iSSCSISessionInfo& record : all) {
            if (record.sTargetVolIQN == target) expected.push_back(record);
        }
        EXPECT_EQ(Show(one), Show(expected));
        EXPECT_EQ(found, all.size());
        const std::string none = "iqn.nobody";
        std::vector<iSSCSISessionInfo> nothing;
        kxiscsi::detail::ParseSessionReport(text, nothing, nullptr, &none, &found);
        EXPECT_TRUE(nothing.empty());
        EXPECT_EQ(found, all.size());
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
    h.expectRun(kP3, 0, Read("session-P3-2.1.8-four-targets-one-ipv6.txt"), "ignored error text");
    std::vector<iSSCSISessionInfo> records;
    ASSERT_TRUE(Retrieve(records));
    EXPECT_EQ(records.size(), 5u);
    EXPECT_TRUE(h.allRunsConsumed());
    EXPECT_EQ(h.runs[0].timeout, 0);
    EXPECT_FALSE(h.runs[0].mergeOutput);
    // The count is of attached disks, not of sessions.
    EXPECT_EQ(WorkerLines(), (std::vector<Line>{{kTag, 0, "Running [/sbin/iscsiadm -m session -P3]"},
                                                {kTag, 0, "Number of sessions - [5]"}}));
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

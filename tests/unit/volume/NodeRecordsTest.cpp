// iscsiadm's node records as the volume functions read them: the listing parsed, damaged blocks,
// and the listing's run.
//
// fixtures/node-show-2.1.8.txt is a real `iscsiadm -m node -o show` of open-iscsi 2.1.8 (Debian
// 12), taken in a private mount namespace over three records made with `-o new`: the target
// "multi" through an IPv4 and an IPv6 portal (the first with node.startup automatic), "plain" with
// CHAP set (its password printed masked).
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "FakeHost.h"
#include "KxNodeRecords.h"
#include "KxPortal.h"
#include "fixtures/ReportFixtures.h"
#include "kxiscsi/KxVolume.h"

namespace {

using kxiscsi::detail::NodeRecord;
using kxiscsi::detail::Portal;

TEST(NodeRecords, ReadsARealListing) {
    const std::vector<NodeRecord> records =
        kxiscsi::detail::ParseNodeRecords(reportfixtures::Read("node-show-2.1.8.txt"));
    ASSERT_EQ(records.size(), 3u);
    struct Row {
        std::string target;
        Portal portal;
        std::string printed;  // the portal of the record in a result
        int tpgt;
        std::string startup;
    } rows[] = {
        {"iqn.2026-01.lab.kxiscsi:multi", {"192.0.2.10", 3260}, "192.0.2.10:3260", -1, "automatic"},
        {"iqn.2026-01.lab.kxiscsi:multi", {"2001:db8::11", 3260}, "[2001:db8::11]:3260", -1, "manual"},
        {"iqn.2026-01.lab.kxiscsi:plain", {"192.0.2.10", 3260}, "192.0.2.10:3260", -1, "manual"},
    };
    for (size_t i = 0; i < records.size(); ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(records[i].target, rows[i].target);
        EXPECT_EQ(records[i].portal, rows[i].portal);
        EXPECT_EQ(records[i].tpgt, rows[i].tpgt);
        EXPECT_EQ(records[i].startup, rows[i].startup);
        const KxNodeRecord printed = kxiscsi::detail::ToVolumeRecord(records[i]);
        EXPECT_EQ(printed.target, rows[i].target);
        EXPECT_EQ(printed.portal, rows[i].printed);
        EXPECT_EQ(printed.tpgt, rows[i].tpgt);
        EXPECT_EQ(printed.startup, rows[i].startup);
    }
}

TEST(NodeRecords, DamagedBlocksCostOnlyThemselves) {
    const std::string good =
        "# BEGIN RECORD 2.0-873\nnode.name = iqn.x:a\nnode.tpgt = 1\nnode.startup = onboot\n"
        "node.conn[0].address = 192.0.2.10\nnode.conn[0].port = 3260\n# END RECORD\n";
    struct Row {
        const char* name;
        std::string text;
        size_t records;
    } rows[] = {
        {"empty", "", 0},
        {"text outside any block", "iscsiadm: something\nnode.name = iqn.x:stray\n" + good, 1},
        {"a block without an address",
         "# BEGIN RECORD 2.1.8\nnode.name = iqn.x:b\nnode.conn[0].address = <empty>\n# END RECORD\n" + good, 1},
        {"a block without a name", "# BEGIN RECORD 2.1.8\nnode.conn[0].address = 192.0.2.1\n# END RECORD\n" + good, 1},
        // Regression (found by fuzzing): an address holding a comma made a portal that read back
        // as another.
        {"an address that is no address",
         "# BEGIN RECORD 2.1.8\nnode.name = iqn.x:e\nnode.conn[0].address = 2001:db8::1,node.x = 1\n# END RECORD\n" +
             good,
         1},
        {"a port past 65535 (found by fuzzing)",
         "# BEGIN RECORD 2.1.8\nnode.name = iqn.x:f\nnode.conn[0].address = 2\nnode.conn[0].port = 72160\n# END RECORD\n" +
             good,
         1},
        {"a block that never ends", good + "# BEGIN RECORD 2.1.8\nnode.name = iqn.x:c\n", 1},
        {"CRLF line ends",
         "# BEGIN RECORD 2.1.8\r\nnode.name = iqn.x:d\r\nnode.conn[0].address = 192.0.2.9\r\n"
         "node.conn[0].port = 3260\r\n# END RECORD\r\n",
         1},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        EXPECT_EQ(kxiscsi::detail::ParseNodeRecords(row.text).size(), row.records);
    }
    const std::vector<NodeRecord> one = kxiscsi::detail::ParseNodeRecords(good);
    ASSERT_EQ(one.size(), 1u);
    EXPECT_EQ(one[0].startup, "onboot");
    EXPECT_EQ(one[0].tpgt, 1);
}

TEST(NodeRecords, NoRecordsIsAnAnswerAndAFailureIsExplained) {
    const std::string show = "/sbin/iscsiadm -m node -o show";
    struct Row {
        const char* name;
        int result;
        bool ok;
        int code;
    } rows[] = {
        {"exit 21, none", 21, true, 0},
        {"no iscsid", 20, false, 20},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        fakehost::Host& h = fakehost::Host::reset();
        h.expectRun(show, row.result, "", row.result == 21 ? "iscsiadm: No records found\n" : "iscsiadm: boom\n");
        std::vector<NodeRecord> records{NodeRecord()};
        KxVolumeError error;
        EvDebug log(nullptr);
        kxiscsi::detail::HostLogSink sink(log, "test");
        EXPECT_EQ(kxiscsi::detail::ListNodeRecords(sink, records, error), row.ok);
        EXPECT_TRUE(records.empty());
        EXPECT_EQ(error.code, row.code);
        EXPECT_TRUE(h.allRunsConsumed());
    }
}

}  // namespace

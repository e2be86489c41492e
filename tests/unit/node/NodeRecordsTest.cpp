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
    // Literals only: g++ 12 at -O3 reads the path that undoes a half-made table of std::string
    // members (when making one of them throws) as destroying a string never made
    // (-Wmaybe-uninitialized); a table of literals makes nothing that could throw.
    struct Row {
        const char* target;
        const char* address;
        int port;
        const char* printed;  // the portal of the record in a result
        int tpgt;
        const char* startup;
    } rows[] = {
        {"iqn.2026-01.lab.kxiscsi:multi", "192.0.2.10", 3260, "192.0.2.10:3260", -1, "automatic"},
        {"iqn.2026-01.lab.kxiscsi:multi", "2001:db8::11", 3260, "[2001:db8::11]:3260", -1, "manual"},
        {"iqn.2026-01.lab.kxiscsi:plain", "192.0.2.10", 3260, "192.0.2.10:3260", -1, "manual"},
    };
    for (size_t i = 0; i < records.size(); ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(records[i].target, rows[i].target);
        EXPECT_EQ(records[i].portal, (Portal{rows[i].address, rows[i].port}));
        EXPECT_EQ(records[i].tpgt, rows[i].tpgt);
        EXPECT_EQ(records[i].startup, rows[i].startup);
        EXPECT_EQ(records[i].iface, "default");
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

// Each record names the iface it goes through; a block without one (or with "<empty>") is of the
// default iface, as iscsiadm makes a record without -I.
TEST(NodeRecords, TheIfaceOfEachRecord) {
    const auto block = [](const std::string& ifaceLine) {
        return "# BEGIN RECORD 2.1.8\nnode.name = iqn.x:a\nnode.tpgt = 1\n" + ifaceLine +
               "node.conn[0].address = 192.0.2.10\nnode.conn[0].port = 3260\n# END RECORD\n";
    };
    struct Row {
        const char* name;
        std::string text;
        std::string iface;
    } rows[] = {
        {"named", block("iface.iscsi_ifacename = eth1-a\n"), "eth1-a"},
        {"a hardware iface's name", block("iface.iscsi_ifacename = bnx2i.00:10:18:aa:bb:cc\n"),
         "bnx2i.00:10:18:aa:bb:cc"},
        {"the default one", block("iface.iscsi_ifacename = default\n"), "default"},
        {"no iface line (older releases)", block(""), "default"},
        {"printed empty", block("iface.iscsi_ifacename = <empty>\n"), "default"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        const std::vector<NodeRecord> records = kxiscsi::detail::ParseNodeRecords(row.text);
        ASSERT_EQ(records.size(), 1u);
        EXPECT_EQ(records[0].iface, row.iface);
    }
    // A second block does not inherit the iface of the one before it.
    const std::vector<NodeRecord> two =
        kxiscsi::detail::ParseNodeRecords(block("iface.iscsi_ifacename = eth1-a\n") + block(""));
    ASSERT_EQ(two.size(), 2u);
    EXPECT_EQ(two[1].iface, "default");
}

// What `iscsiadm -m discovery` prints: "ADDRESS:PORT,TPGT TARGET", an address without a dot in
// brackets (idbm_print_node_flat), a record once per iface it was bound to.
TEST(DiscoveredRecords, OneRecordPerTargetAndPortal) {
    const std::string text =
        "192.0.2.10:3260,1 iqn.2026-12.test:vol1\n"
        "[2001:db8::10]:3260,1 iqn.2026-12.test:vol1\n"
        "192.0.2.10:3260,1 iqn.2026-12.test:vol1\n"  // bound to a second iface
        "192.0.2.10:3261,2 iqn.2026-12.test:vol2\r\n"
        "[san]:3260,1 iqn.2026-12.test:vol3\n";
    const std::vector<NodeRecord> records = kxiscsi::detail::ParseDiscoveredRecords(text);
    struct Row {
        std::string target;
        Portal portal;
        int tpgt;
    } rows[] = {
        {"iqn.2026-12.test:vol1", {"192.0.2.10", 3260}, 1},
        {"iqn.2026-12.test:vol1", {"2001:db8::10", 3260}, 1},
        {"iqn.2026-12.test:vol2", {"192.0.2.10", 3261}, 2},
        {"iqn.2026-12.test:vol3", {"san", 3260}, 1},
    };
    ASSERT_EQ(records.size(), sizeof rows / sizeof rows[0]);
    for (size_t i = 0; i < records.size(); ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(records[i].target, rows[i].target);
        EXPECT_EQ(records[i].portal, rows[i].portal);
        EXPECT_EQ(records[i].tpgt, rows[i].tpgt);
        EXPECT_EQ(records[i].iface, "") << "the listing names no iface";
    }
}

TEST(DiscoveredRecords, LinesOfAnyOtherShapeArePassedOver) {
    struct Row {
        const char* name;
        std::string line;
    } rows[] = {
        {"no target", "192.0.2.10:3260,1\n"},
        {"no tpgt", "192.0.2.10:3260 iqn.x:a\n"},
        {"a port that is no number", "192.0.2.10:32a0,1 iqn.x:a\n"},
        {"a port past 65535", "192.0.2.10:65536,1 iqn.x:a\n"},
        {"an address that would read back as another", "192.0.2.10;x:3260,1 iqn.x:a\n"},
        {"a target with a blank in it", "192.0.2.10:3260,1 iqn.x:a b\n"},
        {"a message", "New discovery record for [192.0.2.10,3260] added.\n"},
        {"empty", ""},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        EXPECT_TRUE(kxiscsi::detail::ParseDiscoveredRecords(row.line).empty());
    }
}

// `iscsiadm -m iface` as 2.1.8 prints it here, as 2.0.873 prints it (the same six fields), a
// hardware iface with its addresses, and a short line of an older release.
TEST(IfaceRecords, RealShapesWithEmptyValues) {
    const std::string text =
        "default tcp,<empty>,<empty>,<empty>,<empty>\n"
        "iser iser,<empty>,<empty>,<empty>,<empty>\n"
        "eth1-a tcp,52:54:00:12:34:56,192.0.2.50,eth1,iqn.2026-12.test:host-a\n"
        "bnx2i.00:10:18:aa:bb:cc bnx2i,00:10:18:aa:bb:cc,2001:db8::50,<empty>,<empty>\r\n"
        "old tcp,<empty>,<empty>\n"
        "\n"
        "nameonly\n";
    const std::vector<KxIface> ifaces = kxiscsi::detail::ParseIfaceRecords(text);
    struct Row {
        std::string name, transport, hw, ip, net, initiator;
    } rows[] = {
        {"default", "tcp", "", "", "", ""},
        {"iser", "iser", "", "", "", ""},
        {"eth1-a", "tcp", "52:54:00:12:34:56", "192.0.2.50", "eth1", "iqn.2026-12.test:host-a"},
        {"bnx2i.00:10:18:aa:bb:cc", "bnx2i", "00:10:18:aa:bb:cc", "2001:db8::50", "", ""},
        {"old", "tcp", "", "", "", ""},
    };
    ASSERT_EQ(ifaces.size(), sizeof rows / sizeof rows[0]);
    for (size_t i = 0; i < ifaces.size(); ++i) {
        SCOPED_TRACE(rows[i].name);
        EXPECT_EQ(ifaces[i].name, rows[i].name);
        EXPECT_EQ(ifaces[i].transport, rows[i].transport);
        EXPECT_EQ(ifaces[i].hwAddress, rows[i].hw);
        EXPECT_EQ(ifaces[i].ipAddress, rows[i].ip);
        EXPECT_EQ(ifaces[i].netIfaceName, rows[i].net);
        EXPECT_EQ(ifaces[i].initiatorName, rows[i].initiator);
    }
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
        kxiscsi::detail::Fault error;
        EvDebug log(nullptr);
        kxiscsi::detail::HostLogSink sink(log, "test");
        EXPECT_EQ(kxiscsi::detail::ListNodeRecords(sink, records, error), row.ok);
        EXPECT_TRUE(records.empty());
        EXPECT_EQ(error.code, row.code);
        EXPECT_TRUE(h.allRunsConsumed());
    }
}

}  // namespace

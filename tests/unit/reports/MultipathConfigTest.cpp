// multipathd's configuration and multipath's word on a disk it blacklists, as multipath-tools
// prints them (fixtures/ holds the lab's captures).
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "KxMultipathConfig.h"
#include "fixtures/ReportFixtures.h"

namespace {

using kxiscsi::detail::BlacklistReason;
using kxiscsi::detail::MultipathConfig;
using kxiscsi::detail::ParseMultipathConfig;

TEST(MultipathConfig, TheDefaultsThatDecideAPathsFate) {
    struct Row {
        const char* name;
        std::string text;
        bool read;
        std::string find, fastIoFail, noPathRetry;
        std::vector<std::string> wwids;
    } rows[] = {
        {"0.9's layout: quoted values, tabs, sections after defaults",
         "defaults {\n\tverbosity 2\n\tfind_multipaths \"strict\"\n\tfast_io_fail_tmo 5\n\tno_path_retry \"fail\"\n}\n"
         "blacklist {\n\tdevnode \"!^(sd[a-z]|dasd[a-z]|nvme[0-9])\"\n\twwid \"360000000000000000e00000000010001\"\n"
         "\tdevice {\n\t\tvendor \"SGI\"\n\t\twwid \"not-a-blacklist-entry\"\n\t}\n}\n"
         "devices {\n\tdevice {\n\t\tvendor \"LIO-ORG\"\n\t\tfast_io_fail_tmo 25\n\t}\n}\n",
         true,
         "strict",
         "5",
         "fail",
         {"360000000000000000e00000000010001"}},
        {"bare values, a comment, fast_io_fail_tmo off",
         "# local\ndefaults {\n    find_multipaths yes\n    fast_io_fail_tmo off\n}\n",
         true,
         "yes",
         "off",
         "",
         {}},
        {"a device's setting is not the default's",
         "devices {\n\tdevice {\n\t\tfast_io_fail_tmo 25\n\t}\n}\n",
         false,
         "",
         "",
         "",
         {}},
        {"multipathd's refusal is no configuration", "error -104 receiving packet\n", false, "", "", "", {}},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        const MultipathConfig config = ParseMultipathConfig(row.text);
        EXPECT_EQ(config.read, row.read);
        EXPECT_EQ(config.findMultipaths, row.find);
        EXPECT_EQ(config.fastIoFailTmo, row.fastIoFail);
        EXPECT_EQ(config.noPathRetry, row.noPathRetry);
        EXPECT_EQ(config.wwids, row.wwids);
    }
}

TEST(MultipathConfig, WhatBlacklistsADisk) {
    struct Row {
        const char* name;
        std::string text;
        std::string reason;
    } rows[] = {
        {"a wwid, with time stamps",
         "Dec 18 11:32:45 | sdb: udev property ID_WWN whitelisted\n"
         "Dec 18 11:32:45 | sdb: wwid 360000000000000000e00000000010001 blacklisted\n",
         "wwid 360000000000000000e00000000010001 blacklisted"},
        {"a device node name", "sdb: device node name blacklisted\n", "device node name blacklisted"},
        {"vendor and product", "Dec 18 11:32:45 | sdb: (LIO-ORG:disk1) vendor/product blacklisted\n",
         "(LIO-ORG:disk1) vendor/product blacklisted"},
        {"a missing udev property", "Dec 18 11:32:45 | sdb: blacklisted, udev property missing\n",
         "blacklisted, udev property missing"},
        // A target named "...-blacklisted" was taken for the verdict from its tgt_node_name line.
        {"a value that ends in the word is no verdict",
         "30.041430 | sdb: tgt_node_name = iqn.2026-01.lab.kxiscsi:daytwo-blacklisted\n", ""},
        {"another disk's line", "Dec 18 11:32:45 | sdc: wwid 3600 blacklisted\n", ""},
        {"a name that only begins like it", "Dec 18 11:32:45 | sdbb: wwid 3600 blacklisted\n", ""},
        {"whitelisted only", "Dec 18 11:32:45 | sdb: udev property ID_WWN whitelisted\n", ""},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        EXPECT_EQ(BlacklistReason(row.text, "sdb"), row.reason);
    }
}

// What multipath-tools 0.9.4 printed in the lab (tests/lab/guest/daytwo.sh) for a disk of a
// two-portal target whose WWID the configuration blacklists, and its configuration then.
TEST(MultipathConfig, TheLabsCaptures) {
    const std::string check = reportfixtures::Read("multipath-v3-c-blacklisted-0.9.4.txt");
    EXPECT_EQ(BlacklistReason(check, "sdd"), "wwid 360000000000000000e000000002d0001 blacklisted");
    EXPECT_EQ(BlacklistReason(check, "sde"), "") << "the capture is of sdd alone";
    const MultipathConfig config = ParseMultipathConfig(reportfixtures::Read("multipathd-show-config-0.9.4.txt"));
    EXPECT_TRUE(config.read);
    // The lab's multipath.conf sets find_multipaths yes, which multipathd shows as "on", and
    // no_path_retry fail; fast_io_fail_tmo is multipath-tools' own default, which multipathd
    // writes into each path's recovery_tmo.
    EXPECT_EQ(config.findMultipaths, "on");
    EXPECT_EQ(config.fastIoFailTmo, "5");
    EXPECT_EQ(config.noPathRetry, "fail");
    EXPECT_EQ(config.wwids, std::vector<std::string>({"360000000000000000e000000002d0001"}));
}

}  // namespace

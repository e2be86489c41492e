// kxiscsi's interface commands (tools/kxiscsi/KxCliCommands.cpp): each reaches its operation, and
// prints its result, as text and as JSON; the reasons kxiscsi gives of its own for a failure.
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <functional>
#include <string>
#include <vector>

#include "ProgramFixture.h"

namespace programtest {
namespace {

// Each command reaches its operation with its operands in order, and prints the operation's
// results; a result of 0 is exit status 1 with nothing on stdout. discover, login, logout and
// delete take these operations where the plug-in has no function of 1.2 for them.
TEST_F(KxiscsiProgram, CommandsCallTheirOperation) {
    m_plugin = FAKE_PLUGIN_11;  // today's operations, as a plug-in of 1.1 runs them
    ASSERT_EQ(symlink(m_disk.c_str(), path("disk-link").c_str()), 0);
    struct Row {
        const char* name;
        std::vector<std::string> args;
        Env env;
        std::string call;
        std::string out;
    };
    const std::string odd = "a b'c\"d;$(x)";
    const std::vector<Row> rows = {
        {"discover", {"discover", kPortal}, {}, "RefreshiSCSITargetPortal [" + kPortal + "]\n", ""},
        {"login", {"login", kPortal, kIqn}, {}, "LogOnToiSCSITarget [" + kPortal + "] [" + kIqn + "]\n", ""},
        {"logout", {"logout", kPortal, kIqn}, {}, "LogOffFromiSCSITarget [" + kPortal + "] [" + kIqn + "]\n", ""},
        {"delete through the mangled member name",
         {"delete", kPortal, kIqn},
         {},
         "DeleteiSCSIIQNFromiSCSIAdmDb [" + kPortal + "] [" + kIqn + "]\n",
         ""},
        {"devices, one per line",
         {"devices", kIqn},
         {{"KXFAKE_DEVICES", "/dev/sdb,/dev/sdc"}},
         "GetPhysicalDevicesForTargetIQN [" + kIqn + "]\n",
         "/dev/sdb\n/dev/sdc\n"},
        {"device, buffer of 4096",
         {"device", kIqn},
         {{"KXFAKE_DEVICE", "/dev/dm-0"}},
         "GetPhysicalDeviceForTargetIQN [" + kIqn + "] 4096\n",
         "/dev/dm-0\n"},
        {"target, buffers of 1024",
         {"target", m_disk},
         {{"KXFAKE_PORTAL", "192.0.2.10"}, {"KXFAKE_IQN", kIqn}},
         "GetTargetIPAndIQNForDevice [" + m_disk + "] 1024 1024\n",
         "portal 192.0.2.10\niqn " + kIqn + "\n"},
        {"values with blanks, quotes and shell characters arrive unchanged",
         {"logout", kPortal, odd},
         {},
         "LogOffFromiSCSITarget [" + kPortal + "] [" + odd + "]\n",
         ""},
        {"discover, an IPv6 portal",
         {"discover", "[2001:db8::10]:3260"},
         {},
         "RefreshiSCSITargetPortal [[2001:db8::10]:3260]\n",
         ""},
        {"discover, a host name", {"discover", "san-1.example"}, {}, "RefreshiSCSITargetPortal [san-1.example]\n", ""},
        {"target through a link to the disk",
         {"target", path("disk-link")},
         {},
         "GetTargetIPAndIQNForDevice [" + path("disk-link") + "] 1024 1024\n",
         "portal \niqn \n"},
        {"global options after the command",
         {"discover", kPortal, "-v"},
         {},
         "RefreshiSCSITargetPortal [" + kPortal + "]\n",
         ""},
        {"an operand after -- may start with a dash",
         {"devices", "--", "-p"},
         {},
         "GetPhysicalDevicesForTargetIQN [-p]\n",
         ""},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        Result ok = run(row.args, row.env);
        EXPECT_EQ(ok.status, 0) << ok.err;
        EXPECT_EQ(operationCalls(), row.call);
        EXPECT_EQ(ok.out, row.out);

        Env failing = row.env;
        failing.emplace_back("KXFAKE_RESULT", "0");
        Result failed = run(row.args, failing);
        EXPECT_EQ(failed.status, 1);
        EXPECT_EQ(operationCalls(), row.call);
        EXPECT_EQ(failed.out, "");
        EXPECT_THAT(failed.err, HasSubstr("kxiscsi: "));
    }
}

// A PORTAL is checked by the toolkit's portal rules on every command that takes one, and an IQN
// must not be empty: a usage error naming the operand, before the plug-in is loaded.
TEST_F(KxiscsiProgram, PortalsAndTargetNamesAreCheckedBeforeAnythingRuns) {
    const std::string notPortal = "\" is not ADDRESS, ADDRESS:PORT or [IPV6]:PORT (PORT 1 to 65535)";
    const std::string swapped = "; PORTAL and IQN swapped?\n";
    struct Row {
        const char* name;
        std::vector<std::string> args;
        std::string err;  // what stderr's first line holds
    };
    const std::vector<Row> rows = {
        // Regression: each of these reached the plug-in and ended with its raw log line, exit 1.
        {"login, the operands swapped",
         {"login", kIqn, "192.0.2.10"},
         "kxiscsi: PORTAL \"" + kIqn + notPortal + swapped},
        {"attach, shell characters",
         {"attach", "x;y", kIqn},
         "PORTAL \"x;y" + notPortal + ": an address is a host name"},
        {"detach, port 0", {"detach", "192.0.2.10:0", kIqn}, "PORTAL \"192.0.2.10:0" + notPortal + "\n"},
        {"delete, a port past 65535", {"delete", "192.0.2.10:99999", kIqn}, "PORTAL \"192.0.2.10:99999" + notPortal},
        {"rescan, a blank", {"rescan", "x y", kIqn}, "PORTAL \"x y" + notPortal},
        {"login, the operands swapped, a target name without a colon",
         {"login", "iqn.2001-05.com.example", "192.0.2.10"},
         "kxiscsi: PORTAL \"iqn.2001-05.com.example\" is a target's name, not a portal" + swapped},
        {"logout, an EUI name for a portal", {"logout", "eui.02004567A425678D", kIqn}, swapped},
        {"attach, an NAA name for a portal", {"attach", "naa.52004567BA64678D", kIqn}, swapped},
        {"a portal of 70,000 letters",
         {"login", std::string(70000, 'a'), kIqn},
         "... (70000 characters)\" is not ADDRESS, ADDRESS:PORT or [IPV6]:PORT (PORT 1 to 65535): its address is "
         "longer than a host name can be (253 characters)\n"},
        {"an option after --",
         {"login", "--", "-l", kIqn},
         "PORTAL \"-l" + notPortal + ": it begins with \"-\", as an option does"},
        {"a second port, taken for IPv6",
         {"attach", "192.0.2.10:3260:1", kIqn},
         "192.0.2.10:3260:1 holds colons but is no IPv6 address (one with a port is written [IPV6]:PORT)"},
        {"no IPv4 address", {"detach", "300.1.1.1", kIqn}, "300.1.1.1 is no IPv4 address"},
        {"a portal group tag", {"login", kPortal + ",1", kIqn}, "a portal group tag (,TPGT) is a node record's"},
        {"an IPv4-mapped address", {"login", "[::ffff:192.0.2.10]:3260", kIqn}, "holds colons but is no IPv6 address"},
        {"a control character, spelled out", {"login", "192.0.2.10\x1b[2J", kIqn}, "PORTAL \"192.0.2.10\\x1b[2J\""},
        {"an empty IQN", {"login", kPortal, ""}, "kxiscsi: IQN is empty: a target's name is needed\n"},
        {"an empty IQN of devices", {"devices", ""}, "IQN is empty"},
        {"an empty IQN of status", {"status", ""}, "IQN is empty"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        Result r = run(row.args);
        EXPECT_EQ(r.status, 2) << r.err;
        EXPECT_THAT(r.err.substr(0, r.err.find('\n') + 1), HasSubstr(row.err));
        EXPECT_LT(r.err.size(), 1000u) << "an operand is not echoed whole";
        EXPECT_EQ(r.err.find('\x1b'), std::string::npos);
        EXPECT_FALSE(pluginLoaded()) << "a usage error must stop before the plug-in";
    }
    // What names a host passes, as the plug-in takes it.
    for (const std::string& portal :
         {std::string("192.0.2.10"), std::string("192.0.2.10:3260"), std::string("[2001:db8::10]:3260"),
          std::string("2001:db8::10"), std::string("fe80::1%eth0"), std::string("san-1.example:860"),
          std::string("under_score")}) {
        SCOPED_TRACE(portal);
        Result r = run({"login", portal, kIqn});
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(operationCalls(), "KxLogOnTarget [" + portal + "] [" + kIqn + "]\n");
    }
}

TEST_F(KxiscsiProgram, OnlyResultOneIsSuccess) {
    m_plugin = FAKE_PLUGIN_11;  // today's operations, as a plug-in of 1.1 runs them
    struct Row {
        const char* name;
        Env env;
        int status;
    };
    const std::vector<Row> rows = {
        {"result 2 is not success", {{"KXFAKE_RESULT", "2"}}, 1},
        {"result -1 is not success", {{"KXFAKE_RESULT", "-1"}}, 1},
        {"an exception from the plug-in is a failed run with a report", {{"KXFAKE_THROW", "1"}}, 1},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        Result result = run({"login", kPortal, kIqn}, row.env);
        EXPECT_EQ(result.status, row.status);
        EXPECT_THAT(result.err, HasSubstr("kxiscsi: "));
    }
    EXPECT_THAT(run({"login", kPortal, kIqn}, {{"KXFAKE_THROW", "1"}}).err,
                HasSubstr("fake exception from the plug-in"));
}

// With no iSCSI session on the host, the failing inventory says so, not only its report runs
// (the fake plug-in just fails; kxiscsi asks the kernel's sysfs). `devices` and `device` of a
// target without a session say that it is not logged on, and how to log on.
TEST_F(KxiscsiProgram, NoSessionsIsSaidWhereSysfsShowsNone) {
    const std::string none = "kxiscsi: no iSCSI sessions on this host\n";
    const std::string logOn = "kxiscsi: next step: log on to it first: `kxiscsi login PORTAL " + kIqn +
                              "`, or `kxiscsi attach PORTAL " + kIqn + "`, which also waits for its disks\n";
    const std::string notOnHost = "kxiscsi: target " + kIqn + " is not logged on: no iSCSI sessions on this host\n";
    const std::string notOn = "kxiscsi: target " + kIqn + " is not logged on: it has no session on this host\n";
    const std::string session3 = "class/iscsi_session/session3/";
    struct Row {
        const char* name;
        std::vector<std::string> sysfs;  // entries made in the test's /sys
        std::string targetName;          // written as session3's targetname, where it is given
        std::vector<std::string> args;
        std::string error;  // the last lines on stderr
        bool pluginLines;   // the plug-in's failure lines are shown: kxiscsi has no reason of its own
    } rows[] = {
        // Regression: the report's fallback run put iscsiadm's usage text before the kernel's answer.
        {"devices, no session", {"class/iscsi_session/"}, "", {"devices", kIqn}, notOnHost + logOn, false},
        {"target, no session", {"class/iscsi_session/"}, "", {"target", m_disk}, none, false},
        {"no iSCSI transport loaded: no session either",
         {"class/block/"},
         "",
         {"devices", kIqn},
         notOnHost + logOn,
         false},
        // Regression: "no iSCSI sessions on this host" where the host had other targets' sessions.
        {"devices, a session of another target",
         {session3},
         "iqn.2001-05.com.example:other",
         {"devices", kIqn},
         notOn + logOn,
         false},
        // Regression: a target with a record and no session was advised to be discovered.
        {"device, a session of another target",
         {session3},
         "iqn.2001-05.com.example:other",
         {"device", kIqn},
         notOn + logOn,
         false},
        {"device, no session", {"class/iscsi_session/"}, "", {"device", kIqn}, notOnHost + logOn, false},
        {"devices, a session of the target: its own reason stands",
         {session3},
         kIqn,
         {"devices", kIqn},
         "kxiscsi: no device found for target " + kIqn + "\n",
         true},
        {"target, a session",
         {session3},
         "",
         {"target", m_disk},
         "kxiscsi: no iSCSI target found for device " + m_disk + "\n",
         true},
        {"no sysfs to ask", {}, "", {"devices", kIqn}, "kxiscsi: no device found for target " + kIqn + "\n", true},
        {"device, no sysfs to ask",
         {},
         "",
         {"device", kIqn},
         "kxiscsi: no device found for target " + kIqn + "\n",
         true},
    };
    // A fresh /sys for kxiscsi holding `entries`.
    auto sysfs = [this](const std::vector<std::string>& entries) {
        m_sysfs = path("sys");
        std::string command = "rm -rf '" + m_sysfs + "' && mkdir '" + m_sysfs + "'";
        for (const std::string& entry : entries) command += " && mkdir -p '" + m_sysfs + "/" + entry + "'";
        return std::system(command.c_str()) == 0;
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        ASSERT_TRUE(sysfs(row.sysfs));
        if (!row.targetName.empty()) writeFile(m_sysfs + "/" + session3 + "targetname", row.targetName + "\n");
        Result r = run(row.args, {{"KXFAKE_RESULT", "0"}, {"KXFAKE_DEVICE", ""}});
        if (r.status == kNoNamespace) GTEST_SKIP() << "no private mount namespace here (needs root)";
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.out, "");
        ASSERT_GE(r.err.size(), row.error.size());
        EXPECT_EQ(r.err.substr(r.err.size() - row.error.size()), row.error);
        if (row.pluginLines)
            EXPECT_THAT(r.err, HasSubstr("fake failure line"));
        else
            EXPECT_EQ(r.err, row.error) << "the kernel's answer is the whole reason";
    }
    ASSERT_TRUE(sysfs({"class/iscsi_session/"}));
    Result json = run({"--json", "devices", kIqn}, {{"KXFAKE_RESULT", "0"}});
    const nlohmann::json error = nlohmann::json::parse(json.out)["error"];
    EXPECT_EQ(error, nlohmann::json(
                         {{"message", "target " + kIqn + " is not logged on: no iSCSI sessions on this host"},
                          {"hint", "log on to it first: `kxiscsi login PORTAL " + kIqn +
                                       "`, or `kxiscsi attach PORTAL " + kIqn + "`, which also waits for its disks"},
                          {"hint_id", "target-not-logged-on"}}));
    Result target = run({"--json", "target", m_disk}, {{"KXFAKE_RESULT", "0"}});
    EXPECT_EQ(nlohmann::json::parse(target.out)["error"],
              nlohmann::json({{"message", "no iSCSI sessions on this host"}}));
}

// --json prints exactly one object, whatever the outcome (those of 1.2's functions: NodeJsonShapes).
TEST_F(KxiscsiProgram, JsonShapes) {
    m_plugin = FAKE_PLUGIN_11;  // today's operations, as a plug-in of 1.1 runs them
    struct Row {
        const char* name;
        std::vector<std::string> args;
        Env env;
        int status;
        nlohmann::json expected;  // without "error", which every failure carries (an object with "message")
    };
    using nlohmann::json;
    const std::vector<Row> rows = {
        {"plain operation", {"discover", kPortal}, {}, 0, {{"ok", true}, {"command", "discover"}}},
        {"devices",
         {"devices", kIqn},
         {{"KXFAKE_DEVICES", "/dev/sdb,/dev/sdc"}},
         0,
         {{"ok", true}, {"command", "devices"}, {"devices", {"/dev/sdb", "/dev/sdc"}}}},
        {"devices, none", {"devices", kIqn}, {}, 0, {{"ok", true}, {"command", "devices"}, {"devices", json::array()}}},
        {"device",
         {"device", kIqn},
         {{"KXFAKE_DEVICE", "/dev/dm-1"}},
         0,
         {{"ok", true}, {"command", "device"}, {"device", "/dev/dm-1"}}},
        {"target",
         {"target", m_disk},
         {{"KXFAKE_PORTAL", "192.0.2.10"}, {"KXFAKE_IQN", kIqn}},
         0,
         {{"ok", true},
          {"command", "target"},
          {"portal", "192.0.2.10"},
          {"iqn", kIqn},
          {"portals", {"192.0.2.10:3260", "192.0.2.11:3260"}}}},
        {"--json after the command",
         {"device", kIqn},
         {{"KXFAKE_DEVICE", "/dev/sdb"}},
         0,
         {{"ok", true}, {"command", "device"}, {"device", "/dev/sdb"}}},
        {"failed operation", {"target", m_disk}, {{"KXFAKE_RESULT", "0"}}, 1, {{"ok", false}, {"command", "target"}}},
        {"unsupported system",
         {"login", kPortal, kIqn},
         {{"KXFAKE_REFUSE", "1"}},
         3,
         {{"ok", false}, {"command", "login"}}},
        {"usage error", {"login", kPortal}, {}, 2, {{"ok", false}, {"command", "login"}}},
        {"usage error before any command", {"--bogus"}, {}, 2, {{"ok", false}, {"command", nullptr}}},
        // Regression: a device name that is not UTF-8 made the JSON writer throw.
        {"a name that is not UTF-8",
         {"device", kIqn},
         {{"KXFAKE_DEVICE", "/dev/sd\xff"}},
         0,
         {{"ok", true}, {"command", "device"}, {"device", "/dev/sd\xef\xbf\xbd"}}},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        std::vector<std::string> args = row.args;
        if (std::string(row.name) == "--json after the command")
            args.push_back("--json");
        else
            args.insert(args.begin(), "--json");
        Result result = run(args, row.env);
        EXPECT_EQ(result.status, row.status) << result.err;
        ASSERT_FALSE(result.out.empty());
        EXPECT_EQ(result.out.find('\n'), result.out.size() - 1) << "one object, on one line";
        json object = json::parse(result.out, nullptr, false);
        ASSERT_FALSE(object.is_discarded()) << result.out;
        if (row.status != 0) {
            ASSERT_TRUE(object.contains("error")) << result.out;
            EXPECT_TRUE(object["error"].is_object());
            EXPECT_TRUE(object["error"]["message"].is_string());
            object.erase("error");
        }
        EXPECT_EQ(object, row.expected);
    }
}

// Regression: a caller who is not root read only the plug-in's "Permission denied" of a lock file
// or iscsiadm's "daemon access denied". Where a change of state fails so, kxiscsi says what to do.
TEST_F(KxiscsiProgram, ACallerWhoIsNotRootIsToldToBeRoot) {
    if (geteuid() != 0) GTEST_SKIP() << "needs root to run kxiscsi as another user";
    // The other user writes the calls file here; a sticky directory keeps the configuration trusted.
    ASSERT_EQ(chmod(m_dir.c_str(), 01777), 0);
    const std::string needsRoot = "kxiscsi must run as root to change the initiator's state";
    const std::string denied = "Failed to run /sbin/iscsiadm -m node -T " + kIqn + " -p " + kPortal +
                               " -l: iscsiadm: initiator reported error (13 - daemon access denied)\nexited 13";
    struct Row {
        const char* name;
        std::vector<std::string> args;
        Env env;
        bool asOtherUser;
        bool told;
    };
    const std::vector<Row> rows = {
        {"discover, refused", {"discover", kPortal}, {{"KXFAKE_RESULT", "0"}}, true, true},
        {"logout, refused", {"logout", kPortal, kIqn}, {{"KXFAKE_RESULT", "0"}}, true, true},
        {"attach, refused", {"attach", kPortal, kIqn}, {{"KXFAKE_RESULT", "0"}}, true, true},
        {"rescan, refused", {"rescan", kPortal, kIqn}, {{"KXFAKE_RESULT", "0"}}, true, true},
        // Regression: a rescan of a target without a session blamed root.
        {"rescan of a target without a session is no matter of root",
         {"rescan", kPortal, kIqn},
         {{"KXFAKE_RESULT", "0"}, {"KXFAKE_NEXT_STEP", "rescan-no-session"}},
         true,
         false},
        {"a discovery refused by the host lock",
         {"discover", kPortal},
         {{"KXFAKE_RESULT", "0"}, {"KXFAKE_NEXT_STEP", "host-lock"}},
         true,
         true},
        {"iscsiadm's node database refused",
         {"delete", kPortal, kIqn},
         {{"KXFAKE_RESULT", "0"}, {"KXFAKE_NEXT_STEP", "iscsiadm-6"}},
         true,
         true},
        {"a check changes nothing: it needs no root",
         {"logout", kPortal, kIqn, "--check"},
         {{"KXFAKE_RESULT", "0"}},
         true,
         false},
        {"login that iscsid refuses",
         {"login", kPortal, kIqn},
         {{"KXFAKE_RESULT", "0"}, {"KXFAKE_FAILURE", denied}},
         true,
         true},
        {"a report changes nothing: its failure is its own", {"devices", kIqn}, {{"KXFAKE_RESULT", "0"}}, true, false},
        {"a change that works", {"discover", kPortal}, {}, true, false},
        {"root refused by iscsid is told the tool's reason only",
         {"login", kPortal, kIqn},
         {{"KXFAKE_RESULT", "0"}, {"KXFAKE_FAILURE", denied}},
         false,
         false},
    };
    const std::function<bool()> otherUser = [] { return setgid(65534) == 0 && setuid(65534) == 0; };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        Result r = finish(
            start(row.args, row.env, "", KXISCSI_BIN, true, row.asOtherUser ? otherUser : std::function<bool()>()));
        ASSERT_NE(r.status, 77) << "cannot become uid 65534";
        if (row.told) {
            EXPECT_EQ(r.status, 1) << r.err;
            EXPECT_THAT(r.err, HasSubstr(": " + needsRoot + "\n"));
        } else {
            EXPECT_THAT(r.err, Not(HasSubstr(needsRoot)));
        }
    }
}

}  // namespace
}  // namespace programtest

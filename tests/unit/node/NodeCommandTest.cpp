// The four iscsiadm node commands and the command pattern: exact lines, the lines and levels of
// the log, a missing tool, failures, the logon rule, and hostile values staying one argument.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include <kxiscsi/KxISCSI.h>
#include <kxiscsi/KxISCSIRedHat5.h>

#include "FakeHost.h"
#include "PluginTestSupport.h"

namespace {

using fakehost::Host;
using plugintest::ExpectArgv;
using plugintest::ExpectLoggingOnlyOn;
using plugintest::FramedScopes;
using plugintest::Line;
using plugintest::Lines;
using plugintest::RunCommands;

// One node command as the host reaches it: through the operation, which hands over to the worker.
struct Command {
    const char* name;
    const char* workerTag;
    std::function<int(KxISCSILinuxRedhat&, const char* portal, const char* iqn)> call;
    // The argument vector that iscsiadm must receive.
    std::function<std::vector<std::string>(const std::string& portal, const std::string& iqn)> argv;
};

std::vector<Command> Commands() {
    return {
        {"discovery", "RefreshISCSISystemBus_RedHat5",
         [](KxISCSILinuxRedhat& o, const char* p, const char*) { return o.RefreshiSCSITargetPortal(p); },
         [](const std::string& p, const std::string&) {
             return std::vector<std::string>{"/sbin/iscsiadm", "-m", "discovery", "-t", "sendtargets", "-p", p};
         }},
        {"logon", "LogOnToISCSITarget_RedHat5",
         [](KxISCSILinuxRedhat& o, const char* p, const char* t) { return o.LogOnToiSCSITarget(p, t); },
         [](const std::string& p, const std::string& t) {
             return std::vector<std::string>{"/sbin/iscsiadm", "-m", "node", "-T", t, "-p", p, "-l"};
         }},
        {"logoff", "LogOffFromISCSITarget_RedHat5",
         [](KxISCSILinuxRedhat& o, const char* p, const char* t) { return o.LogOffFromiSCSITarget(p, t); },
         [](const std::string& p, const std::string& t) {
             return std::vector<std::string>{"/sbin/iscsiadm", "-m", "node", "-T", t, "-p", p, "-u"};
         }},
        {"delete", "DeleteiSCSIIQNFromiSCSIAdmDb_RedHat5",
         [](KxISCSILinuxRedhat& o, const char* p, const char* t) { return o.DeleteiSCSIIQNFromiSCSIAdmDb(p, t); },
         [](const std::string& p, const std::string& t) {
             return std::vector<std::string>{"/sbin/iscsiadm", "-m", "node", "-o", "delete", "-T", t, "-p", p};
         }},
    };
}

const char* const kPortal = "192.0.2.10:3260";
const char* const kIqn = "iqn.2026-12.test:vol1";

using NodeCommandTest = plugintest::ObjectTest;

TEST_F(NodeCommandTest, ExactCommandLinesAnnouncedAndRun) {
    const char* const expected[] = {
        "/sbin/iscsiadm -m discovery -t sendtargets -p 192.0.2.10:3260",
        "/sbin/iscsiadm -m node -T iqn.2026-12.test:vol1 -p 192.0.2.10:3260 -l",
        "/sbin/iscsiadm -m node -T iqn.2026-12.test:vol1 -p 192.0.2.10:3260 -u",
        "/sbin/iscsiadm -m node -o delete -T iqn.2026-12.test:vol1 -p 192.0.2.10:3260",
    };
    const auto commands = Commands();
    for (size_t i = 0; i < commands.size(); ++i) {
        SCOPED_TRACE(commands[i].name);
        Host& h = Host::reset();
        // The standard output is never read: a success with alarming text is still a success.
        h.expectRun(expected[i], 0, "iscsiadm: initiator reported error (24 - failed)", "");
        EXPECT_EQ(commands[i].call(object, kPortal, kIqn), 1);
        EXPECT_EQ(RunCommands(), std::vector<std::string>{expected[i]});
        plugintest::ExpectRunnerArguments();
        EXPECT_EQ(Lines(),
                  (std::vector<Line>{{commands[i].workerTag, 0, std::string("Running [") + expected[i] + "]"}}));
        ExpectLoggingOnlyOn({});
        EXPECT_EQ(h.accessCalls, std::vector<std::string>{"/sbin/iscsiadm"});
        EXPECT_EQ(h.scopes, FramedScopes(FramedScopes()));
    }
}

TEST_F(NodeCommandTest, MissingToolRunsNothing) {
    for (const auto& command : Commands()) {
        SCOPED_TRACE(command.name);
        Host& h = Host::reset();
        h.presentTools.erase("/sbin/iscsiadm");
        EXPECT_EQ(command.call(object, kPortal, kIqn), 0);
        EXPECT_EQ(Lines(), (std::vector<Line>{{command.workerTag, -1, "/sbin/iscsiadm not found!!"}}));
        EXPECT_TRUE(h.runs.empty());
    }
}

TEST_F(NodeCommandTest, FailedRunLogsTheCommandAndTheErrorTextLiterally) {
    struct Row {
        const char* name;
        std::string err;
        std::string shown;
    };
    const Row rows[] = {
        {"a per cent sign in the error text is data, never a format directive", "iscsiadm: 100% %s %n %d failed\n",
         "iscsiadm: 100% %s %n %d failed\n"},
        // Regression: the line ended at the NUL byte, and the rest of the text was lost.
        {"a NUL byte is shown, and the text after it kept", std::string("iscsiadm: bad\0 rest of it\n", 26),
         "iscsiadm: bad\\0 rest of it\n"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        for (const auto& command : Commands()) {
            if (std::string(command.name) == "logon") continue;  // the logon has a rule of its own, below
            SCOPED_TRACE(command.name);
            Host& h = Host::reset();
            std::string line;
            for (const auto& word : command.argv(kPortal, kIqn)) line += (line.empty() ? "" : " ") + word;
            h.expectRun(line, 21, "", row.err);
            EXPECT_EQ(command.call(object, kPortal, kIqn), 0);
            EXPECT_EQ(Lines(),
                      (std::vector<Line>{{command.workerTag, 0, "Running [" + line + "]"},
                                         {command.workerTag, -1, "Failed to run " + line + ": " + row.shown}}));
        }
    }
}

TEST_F(NodeCommandTest, WorkersRepeatTheNullCheck) {
    struct Row {
        const char* name;
        const char* tag;
        std::function<int()> call;
    } rows[] = {
        {"discovery", "RefreshISCSISystemBus_RedHat5", [] { return RefreshISCSISystemBus_RedHat5(nullptr); }},
        {"logon portal", "LogOnToISCSITarget_RedHat5", [] { return LogOnToISCSITarget_RedHat5(nullptr, kIqn); }},
        {"logon IQN", "LogOnToISCSITarget_RedHat5", [] { return LogOnToISCSITarget_RedHat5(kPortal, nullptr); }},
        {"logoff", "LogOffFromISCSITarget_RedHat5", [] { return LogOffFromISCSITarget_RedHat5(kPortal, nullptr); }},
        {"delete", "DeleteiSCSIIQNFromiSCSIAdmDb_RedHat5",
         [] { return DeleteiSCSIIQNFromiSCSIAdmDb_RedHat5(nullptr, kIqn); }},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        Host& h = Host::reset();
        EXPECT_EQ(row.call(), 0);
        EXPECT_EQ(Lines(), (std::vector<Line>{{row.tag, -1, "Invalid parameters."}}));
        ExpectLoggingOnlyOn({});
        EXPECT_TRUE(h.accessCalls.empty());
        EXPECT_TRUE(h.runs.empty());
        EXPECT_EQ(h.scopes, FramedScopes());
    }
}

TEST_F(NodeCommandTest, LogonRuleAcceptsAnExistingSessionOnlyFromTheErrorText) {
    const std::string logon = "/sbin/iscsiadm -m node -T iqn.2026-12.test:vol1 -p 192.0.2.10:3260 -l";
    const std::string tag = "LogOnToISCSITarget_RedHat5";
    struct Row {
        const char* name;
        std::string out;
        std::string err;
        bool alreadyLoggedOn;
        std::string shown = "";  // how the lines show err, when not as it is
    } rows[] = {
        {"old open-iscsi", "", "iscsiadm: initiator reported error (15 - already exists)\n", true},
        {"current open-iscsi", "", "iscsiadm: initiator reported error (15 - session exists)\n", true},
        {"iscsiadm's own check (2.1.8, as seen in the lab)", "",
         "iscsiadm: default: 1 session requested, but 1 already present.\n"
         "iscsiadm: Could not log into all portals\n",
         true},
        {"already exists later in the text", "", "iscsiadm: initiator reported error (8 - x)\nnode already exists\n",
         true},
        {"phrases only in the standard output", "iscsiadm: initiator reported error (15 - already exists)",
         "iscsiadm: Could not log into all portals\n", false},
        {"already exists before the initiator phrase", "",
         "already exists\niscsiadm: initiator reported error (24 - iSCSI login failed)\n", false},
        {"only the initiator phrase (wrong password, 2.1.8)", "",
         "iscsiadm: Could not login to [iface: default, target: iqn.2026-12.test:vol1, portal: 127.0.0.1,3260].\n"
         "iscsiadm: initiator reported error (24 - iSCSI login failed due to authorization failure)\n"
         "iscsiadm: Could not log into all portals\n",
         false},
        {"only already exists", "", "already exists\n", false},
        {"other letter case", "", "iscsiadm: Initiator Reported Error (15 - Already Exists)\n", false},
        {"per cent signs stay literal", "", "100% %s %n failed\n", false},
        {"no error text at all", "", "", false},
        // Regression: both lines ended at the NUL byte.
        {"a NUL byte is shown, and the text after it kept", "", std::string("iscsiadm: x\0y\n", 14), false,
         "iscsiadm: x\\0y\n"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        Host& h = Host::reset();
        h.expectRun(logon, 15, row.out, row.err);
        EXPECT_EQ(object.LogOnToiSCSITarget(kPortal, kIqn), row.alreadyLoggedOn ? 1 : 0);
        const std::string shown = row.shown.empty() ? row.err : row.shown;
        std::vector<Line> expected = {{tag, 0, "Running [" + logon + "]"},
                                      {tag, -1, "Error returned by command is: " + shown + "."}};
        if (row.alreadyLoggedOn) {
            expected.push_back({tag, 0, "Already logged on to this target."});
        } else {
            expected.push_back({tag, -1, "Failed to run " + logon + ": " + shown});
        }
        EXPECT_EQ(Lines(), expected);
        EXPECT_TRUE(h.allRunsConsumed());
    }
}

TEST_F(NodeCommandTest, AnyValueReachesIscsiadmAsExactlyOneArgument) {
    // Each value would, if a shell acted on it, change the words or print INJECTED.
    const std::string rows[] = {
        "a b",
        "it's",
        "say \"hi\"",
        "x;echo INJECTED",
        "$(echo INJECTED)",
        "`echo INJECTED`",
        "line1\nline2",
        "tab\there",
        "back\\slash",
        "* ?",
        "a|b&c>d<e",
        "'",
        "",
        "[fe80::1]:3260",
        "-p",
    };
    for (const auto& value : rows) {
        SCOPED_TRACE("value: [" + value + "]");
        for (const auto& command : Commands()) {
            SCOPED_TRACE(command.name);
            Host& h = Host::reset();
            command.call(object, value.c_str(), value.c_str());
            ASSERT_EQ(h.runs.size(), 1u);
            ExpectArgv(h.runs[0].command, command.argv(value, value));
        }
    }
}

TEST_F(NodeCommandTest, EmptyPortalIsOneEmptyArgument) {
    // Not a null: accepted, and quoted so that iscsiadm sees an empty value rather than no value.
    Host& h = Host::get();
    h.expectRun("/sbin/iscsiadm -m discovery -t sendtargets -p ''", 0);
    EXPECT_EQ(object.RefreshiSCSITargetPortal(""), 1);
    EXPECT_TRUE(h.allRunsConsumed());
}

}  // namespace

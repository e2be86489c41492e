// The CHAP logon: the four runs and their order, the shortened password lines, every step failing
// and what it leaves, the values refused before anything runs, the logon rule, values arriving as
// one argument, and the password kept out of every line.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include <kxiscsi/KxISCSI.h>
#include <kxiscsi/KxISCSIRedHat5.h>

#include "FakeHost.h"
#include "PluginTestSupport.h"

namespace {

using fakehost::Host;
using plugintest::ExpectArgv;
using plugintest::FramedScopes;
using plugintest::Line;
using plugintest::Lines;
using plugintest::RunCommands;

const char* const kTag = "LogOnToISCSITargetUsingChap_RedHat5";
const char* const kPortal = "192.0.2.10:3260";
const char* const kIqn = "iqn.2026-12.test:vol1";
const char* const kUser = "initiator-user";
// A password that needs quoting, so that both its plain and its quoted form can be looked for.
const std::string kPassword = "S3ntinel pa\"ss'wd";
const std::string kQuotedPassword = "'S3ntinel pa\"ss'\\''wd'";
const std::string kPasswordMark = "S3ntinel";

const std::string kBase = "/sbin/iscsiadm -m node -T iqn.2026-12.test:vol1 -p 192.0.2.10:3260";
const std::string kStep1 = kBase + " --op=update --name=node.session.auth.authmethod --value=CHAP";
const std::string kStep2 = kBase + " --op=update --name=node.session.auth.username --value=initiator-user";
const std::string kStep3Shown = kBase + " --op=update --name=node.session.auth.password";
const std::string kStep3 = kStep3Shown + " --value=" + kQuotedPassword;
const std::string kStep4 = kBase + " -l";

// An error text that echoes the password back in both forms, as a tool might.
const std::string kEchoingError = "iscsiadm: cannot use " + kPassword + " (" + kQuotedPassword + ")\n";
const std::string kMaskedError = "iscsiadm: cannot use ******** (********)\n";

// What each failing step leaves in the node record, said at -1 after its failure line.
const std::string kLeftAfterUser =
    "CHAP: the authentication method was set, the user name was not, nor the password; the node record now asks "
    "for CHAP.";
const std::string kLeftAfterPassword =
    "CHAP: the authentication method and the user name were set, the password was not; the node record now asks "
    "for CHAP.";
const std::string kLeftAfterLogon =
    "CHAP: the authentication method, the user name and the password were set; the logon failed, and the node "
    "record keeps them.";

// No log line shows any part of the password's distinctive text, and only the password step's
// own command carries it.
void ExpectPasswordKeptOut() {
    for (const auto& r : Host::get().log) {
        EXPECT_EQ(r.text.find(kPasswordMark), std::string::npos) << r.tag << ": " << r.text;
    }
    for (const auto& r : Host::get().runs) {
        if (r.command != kStep3) {
            EXPECT_EQ(r.command.find(kPasswordMark), std::string::npos) << r.command;
        }
    }
}

class ChapLogonTest : public plugintest::ObjectTest {
protected:
    int LogOn() {
        return static_cast<KxISCSI&>(object).LogOnToiSCSITargetUsingCHAP(kPortal, kIqn, kUser, kPassword.c_str());
    }
};

TEST_F(ChapLogonTest, FourRunsInOrderWithThePasswordStepShortened) {
    Host& h = Host::get();
    for (const auto& command : {kStep1, kStep2, kStep3, kStep4}) h.expectRun(command, 0);
    EXPECT_EQ(LogOn(), 1);
    EXPECT_EQ(RunCommands(), (std::vector<std::string>{kStep1, kStep2, kStep3, kStep4}));
    plugintest::ExpectRunnerArguments();
    EXPECT_EQ(Lines(), (std::vector<Line>{{kTag, 0, "Running [" + kStep1 + "]"},
                                          {kTag, 0, "Running [" + kStep2 + "]"},
                                          {kTag, 0, "Running [" + kStep3Shown + "]"},
                                          {kTag, 0, "Running [" + kStep4 + "]"}}));
    plugintest::ExpectLoggingOnlyOn({});
    EXPECT_EQ(h.scopes, FramedScopes(FramedScopes()));
    ExpectPasswordKeptOut();
}

TEST_F(ChapLogonTest, FirstFailingStepEndsTheCallWithItsOwnLine) {
    const std::vector<std::string> steps = {kStep1, kStep2, kStep3, kStep4};
    const std::vector<std::string> shown = {kStep1, kStep2, kStep3Shown, kStep4};
    struct Row {
        const char* name;
        size_t failing;  // index of the step that fails
        std::string err;
        int result;
        std::vector<Line> last;  // the lines after the Running lines
    } rows[] = {
        {"method update fails: nothing ran before it",
         0,
         kEchoingError,
         0,
         {{kTag, -1, "Failed to run " + kStep1 + ": " + kMaskedError}}},
        {"user name update fails",
         1,
         kEchoingError,
         0,
         {{kTag, -1, "Failed to run " + kStep2 + ": " + kMaskedError}, {kTag, -1, kLeftAfterUser}}},
        {"password update fails, and its error echoes the password",
         2,
         kEchoingError,
         0,
         {{kTag, -1, "Failed to run " + kStep3Shown + ": " + kMaskedError}, {kTag, -1, kLeftAfterPassword}}},
        {"password update fails with per cent signs",
         2,
         "100% %s %n\n",
         0,
         {{kTag, -1, "Failed to run " + kStep3Shown + ": 100% %s %n\n"}, {kTag, -1, kLeftAfterPassword}}},
        {"logon fails, and its error echoes the password",
         3,
         kEchoingError,
         0,
         {{kTag, -1, "Error returned by command is: " + kMaskedError + "."},
          {kTag, -1, "Failed to run " + kStep4 + ": " + kMaskedError},
          {kTag, -1, kLeftAfterLogon}}},
        {"logon fails: wrong password (2.1.8)",
         3,
         "iscsiadm: initiator reported error (24 - iSCSI login failed due to authorization failure)\n",
         0,
         {{kTag, -1,
           "Error returned by command is: iscsiadm: initiator reported error (24 - iSCSI login failed due to "
           "authorization failure)\n."},
          {kTag, -1,
           "Failed to run " + kStep4 +
               ": iscsiadm: initiator reported error (24 - iSCSI login failed due to authorization failure)\n"},
          {kTag, -1, kLeftAfterLogon}}},
        {"already logged on, old text",
         3,
         "iscsiadm: initiator reported error (15 - already exists)\n",
         1,
         {{kTag, -1, "Error returned by command is: iscsiadm: initiator reported error (15 - already exists)\n."},
          {kTag, 0, "Already logged on to this target."}}},
        {"already logged on, current text",
         3,
         "iscsiadm: initiator reported error (15 - session exists)\n",
         1,
         {{kTag, -1, "Error returned by command is: iscsiadm: initiator reported error (15 - session exists)\n."},
          {kTag, 0, "Already logged on to this target."}}},
        {"already logged on, iscsiadm's own check",
         3,
         "iscsiadm: default: 1 session requested, but 1 already present.\n",
         1,
         {{kTag, -1, "Error returned by command is: iscsiadm: default: 1 session requested, but 1 already present.\n."},
          {kTag, 0, "Already logged on to this target."}}},
        {"phrases in the wrong order",
         3,
         "already exists; initiator reported error\n",
         0,
         {{kTag, -1, "Error returned by command is: already exists; initiator reported error\n."},
          {kTag, -1, "Failed to run " + kStep4 + ": already exists; initiator reported error\n"},
          {kTag, -1, kLeftAfterLogon}}},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        Host& h = Host::reset();
        for (size_t i = 0; i < row.failing; ++i) h.expectRun(steps[i], 0);
        h.expectRun(steps[row.failing], 24, "", row.err);
        EXPECT_EQ(LogOn(), row.result);
        // Nothing after the failing step runs, and nothing before it is undone.
        EXPECT_EQ(RunCommands(), std::vector<std::string>(steps.begin(), steps.begin() + row.failing + 1));
        std::vector<Line> expected;
        for (size_t i = 0; i <= row.failing; ++i) expected.push_back({kTag, 0, "Running [" + shown[i] + "]"});
        expected.insert(expected.end(), row.last.begin(), row.last.end());
        EXPECT_EQ(Lines(), expected);
        ExpectPasswordKeptOut();
    }
}

TEST_F(ChapLogonTest, PhrasesOnlyInTheStandardOutputAreAFailure) {
    Host& h = Host::get();
    for (const auto& command : {kStep1, kStep2, kStep3}) h.expectRun(command, 0);
    h.expectRun(kStep4, 15, "iscsiadm: initiator reported error (15 - already exists)", "");
    EXPECT_EQ(LogOn(), 0);
    EXPECT_TRUE(h.logged("Failed to run " + kStep4 + ": "));
}

TEST_F(ChapLogonTest, EmptyPasswordMasksNothing) {
    // Regression: masking the quoted form of an empty password hid every '' of the error text.
    Host& h = Host::get();
    const std::string step3 = kStep3Shown + " --value=''";
    for (const auto& command : {kStep1, kStep2}) h.expectRun(command, 0);
    h.expectRun(step3, 1, "", "iscsiadm: value '' rejected\n");
    EXPECT_EQ(LogOnToISCSITargetUsingCHAP_RedHat5(kPortal, kIqn, kUser, ""), 0);
    EXPECT_TRUE(h.allRunsConsumed());
    const std::vector<Line> lines = Lines();
    ASSERT_GE(lines.size(), 2u);
    EXPECT_EQ(lines[lines.size() - 2],
              (Line{kTag, -1, "Failed to run " + kStep3Shown + ": iscsiadm: value '' rejected\n"}));
}

TEST_F(ChapLogonTest, RefusalsRunNothingAndShowNoPassword) {
    struct Row {
        const char* name;
        int osType;
        bool toolPresent;
        Line line;
    } rows[] = {
        {"unsupported system",
         2,
         true,
         {"KxISCSILinux::LogOnToiSCSITargetUsingCHAP", -1, "Currently not supported for this OS."}},
        {"iscsiadm missing", 1, false, {kTag, -1, "/sbin/iscsiadm not found!!"}},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        Host& h = Host::reset();
        h.osType = row.osType;
        if (!row.toolPresent) h.presentTools.clear();
        EXPECT_EQ(LogOn(), 0);
        EXPECT_EQ(Lines(), std::vector<Line>{row.line});
        EXPECT_TRUE(h.runs.empty());
        ExpectPasswordKeptOut();
    }
}

TEST_F(ChapLogonTest, WorkerRepeatsTheNullCheck) {
    const char* const p = kPassword.c_str();
    struct Row {
        const char* name;
        const char* portal;
        const char* iqn;
        const char* user;
        const char* password;
    } rows[] = {
        {"portal", nullptr, kIqn, kUser, p},
        {"IQN", kPortal, nullptr, kUser, p},
        {"user", kPortal, kIqn, nullptr, p},
        {"password", kPortal, kIqn, kUser, nullptr},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        Host& h = Host::reset();
        EXPECT_EQ(LogOnToISCSITargetUsingCHAP_RedHat5(row.portal, row.iqn, row.user, row.password), 0);
        EXPECT_EQ(Lines(), (std::vector<Line>{{kTag, -1, "Invalid parameters."}}));
        EXPECT_TRUE(h.accessCalls.empty());
        EXPECT_TRUE(h.runs.empty());
        EXPECT_EQ(h.scopes, FramedScopes());
    }
}

TEST_F(ChapLogonTest, EveryValueIsOneArgumentEvenWhenEmptyOrQuoted) {
    struct Row {
        const char* name;
        std::string portal;
        std::string iqn;
        std::string user;
        std::string password;
    } rows[] = {
        {"blanks and quotes", "192.0.2.10", "iqn.2026-12.test:vol 1", "John O'Brien \"jr\"", "pa ss\"wo'rd"},
        {"shell characters", "x;echo INJECTED", "$(echo INJECTED)", "`echo INJECTED`", "a|b&c>d;$(echo INJECTED)"},
        {"empty user and password", "192.0.2.10", kIqn, "", ""},
        {"255 bytes, the most iscsiadm keeps", "192.0.2.10", kIqn, std::string(255, 'u'), std::string(255, 'p')},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        Host& h = Host::reset();
        h.unscriptedResult = 0;
        EXPECT_EQ(LogOnToISCSITargetUsingCHAP_RedHat5(row.portal.c_str(), row.iqn.c_str(), row.user.c_str(),
                                                      row.password.c_str()),
                  1);
        const std::vector<std::string> base = {"/sbin/iscsiadm", "-m", "node", "-T", row.iqn, "-p", row.portal};
        auto with = [&](std::vector<std::string> tail) {
            std::vector<std::string> argv = base;
            argv.insert(argv.end(), tail.begin(), tail.end());
            return argv;
        };
        const std::vector<std::vector<std::string>> expected = {
            with({"--op=update", "--name=node.session.auth.authmethod", "--value=CHAP"}),
            with({"--op=update", "--name=node.session.auth.username", "--value=" + row.user}),
            with({"--op=update", "--name=node.session.auth.password", "--value=" + row.password}),
            with({"-l"}),
        };
        ASSERT_EQ(h.runs.size(), expected.size());
        for (size_t i = 0; i < expected.size(); ++i) ExpectArgv(h.runs[i].command, expected[i]);
    }
}

// Regression: a user name too long for one argument failed at step 2 (E2BIG) after step 1 had
// set the record to CHAP; iscsiadm cut a longer value without a word; a line break wrote extra
// lines into the node record. Each is refused before the first update, and no value is shown.
TEST_F(ChapLogonTest, ValuesThatWouldBreakAStepAreRefusedBeforeTheFirst) {
    const std::string tooLongForAnArgument(32 * 4096, 'x');
    struct Row {
        const char* name;
        std::string portal;
        std::string iqn;
        std::string user;
        std::string password;
        std::string line;
    } rows[] = {
        {"a user name past 255 bytes", kPortal, kIqn, std::string(256, 'u'), kPassword,
         "The CHAP user name is 256 bytes long; iscsiadm keeps 255 bytes at most and would cut it. No command was "
         "run."},
        {"a password past 255 bytes", kPortal, kIqn, kUser, "S3ntinel" + std::string(300, 'p'),
         "The CHAP password is 308 bytes long; iscsiadm keeps 255 bytes at most and would cut it. No command was "
         "run."},
        {"a line feed in the user name", kPortal, kIqn, "two\nlines", kPassword,
         "The CHAP user name holds a line break (CR or LF), which would write extra lines into the node record. No "
         "command was run."},
        {"a carriage return in the password", kPortal, kIqn, kUser, "S3ntinel\rnode.startup = automatic",
         "The CHAP password holds a line break (CR or LF), which would write extra lines into the node record. No "
         "command was run."},
        {"an IQN too long for one argument", kPortal, tooLongForAnArgument, kUser, kPassword,
         "The target IQN is 131072 bytes long, more than one argument of a command may hold (131071 bytes). No "
         "command was run."},
        {"a portal too long for one argument", tooLongForAnArgument, kIqn, kUser, kPassword,
         "The portal is 131072 bytes long, more than one argument of a command may hold (131071 bytes). No command "
         "was run."},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        Host& h = Host::reset();
        EXPECT_EQ(LogOnToISCSITargetUsingCHAP_RedHat5(row.portal.c_str(), row.iqn.c_str(), row.user.c_str(),
                                                      row.password.c_str()),
                  0);
        EXPECT_EQ(Lines(), (std::vector<Line>{{kTag, -1, row.line}}));
        EXPECT_TRUE(h.runs.empty());
        EXPECT_TRUE(h.lockCalls.empty()) << "nothing to lock for";
        ExpectPasswordKeptOut();
    }
}

}  // namespace

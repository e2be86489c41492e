// The node steps of the 1.2 functions: every step's command lines with and without an iface, and
// with check only its actions and the read-only runs; discovery CHAP and mutual CHAP, what a
// failed step leaves, secrets kept out of every line; answers that are no change (a session
// there, nothing to log off or delete); the values refused before the first run; the options
// read by their size.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstddef>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "FakeHost.h"
#include "KxNodeSteps.h"
#include "PluginTestSupport.h"
#include "VolumeTargetSupport.h"
#include "kxiscsi/KxVolume.h"
#include "kxplatform/KxHostLock.h"

namespace {

using kxiscsi::detail::NodeRecord;
using kxiscsi::detail::NodeSteps;
using ::testing::HasSubstr;
using ::testing::Not;
using volumetest::kIqn;

const std::string kPortal = "192.0.2.10:3260";
// Passwords that need quoting, so that both their plain and their quoted forms are looked for.
const char* const kPassword = "S3cret pw'1";
const char* const kPasswordIn = "Mutu4l pw'2";
const char* const kDiscoveryPassword = "D1scov pw'3";
const std::vector<std::string> kMarks = {"S3cret", "Mutu4l", "D1scov"};

NodeRecord Record(const std::string& iface) {
    return NodeRecord{kIqn, {"192.0.2.10", 3260}, -1, "manual", iface};
}

KxVolumeOptions Chap(bool mutual) {
    KxVolumeOptions options;
    options.chapUser = "lab user";
    options.chapPassword = kPassword;
    if (mutual) {
        options.chapUserIn = "target user";
        options.chapPasswordIn = kPasswordIn;
    }
    return options;
}

// A table's step on the record through `iface`: a logon (which, with `already`, counts only where
// its session was there before), a logoff, a deletion.
using Step = std::function<bool(NodeSteps&, kxiscsi::detail::Fault&)>;
Step LogOnStep(const std::string& iface, bool already = false) {
    return [iface, already](NodeSteps& s, kxiscsi::detail::Fault& e) {
        bool there = false;
        return s.LogOn(Record(iface), there, e) && (!already || there);
    };
}
Step LogOffStep(const std::string& iface) {
    return [iface](NodeSteps& s, kxiscsi::detail::Fault& e) { return s.LogOff(Record(iface), e); };
}
Step DeleteStep(const std::string& iface) {
    return [iface](NodeSteps& s, kxiscsi::detail::Fault& e) { return s.Delete(Record(iface), e); };
}

class NodeStepsTest : public plugintest::DoubleTest {
protected:
    // Every text of an error, for the secret check.
    static std::vector<std::string> Texts(const kxiscsi::detail::Fault& error,
                                          const std::vector<std::string>& actions) {
        std::vector<std::string> texts = actions;
        texts.insert(texts.end(), {error.message, error.hint, error.meaning});
        return texts;
    }

    EvDebug debug{nullptr};
    kxiscsi::detail::HostLogSink sink{debug, "NodeStepsTest"};
};

// One step, its command lines as a real run makes them, the read-only ones a check still runs,
// and its actions, all for the iface `I` (empty: none named).
struct StepRow {
    const char* name;
    std::function<bool(NodeSteps&, const std::string& iface, kxiscsi::detail::Fault&)> step;
    std::function<std::vector<std::string>(const std::string& I)> commands;
    std::function<std::vector<std::string>(const std::string& I)> checkCommands;
    std::function<std::vector<std::string>(const std::string& iface)> actions;
};

std::string Node(const std::string& I, const std::string& option = "") {
    return "/sbin/iscsiadm -m node " + option + (option.empty() ? "" : " ") + "-T " + kIqn + " -p " + kPortal + I;
}

std::string On(const std::string& iface) {
    return kIqn + " at " + kPortal + (iface.empty() ? "" : " (iface " + iface + ")");
}

std::vector<StepRow> StepRows() {
    const auto none = [](const std::string&) { return std::vector<std::string>{}; };
    const std::string chap = " --op=update --name=node.session.auth.";
    const std::string discoverydb = "/sbin/iscsiadm -m discoverydb -t sendtargets -p " + kPortal;
    const std::string dchap = " -o update -n discovery.sendtargets.auth.";
    const auto discovered = [](const std::string& iface) {
        return "discover " + kPortal + (iface.empty() ? "" : " through iface " + iface);
    };
    const std::string made = "make the discovery record of " + kPortal;
    return {
        {"logon",
         [](NodeSteps& s, const std::string& i, kxiscsi::detail::Fault& e) {
             bool already = true;
             const bool ok = s.LogOn(Record(i), already, e);
             EXPECT_FALSE(already);
             return ok;
         },
         [](const std::string& I) { return std::vector<std::string>{Node(I) + " -l"}; }, none,
         [](const std::string& i) { return std::vector<std::string>{"log on to " + On(i)}; }},
        {"logoff", [](NodeSteps& s, const std::string& i, kxiscsi::detail::Fault& e) { return s.LogOff(Record(i), e); },
         [](const std::string& I) { return std::vector<std::string>{Node(I) + " -u"}; }, none,
         [](const std::string& i) { return std::vector<std::string>{"log off " + On(i)}; }},
        {"delete", [](NodeSteps& s, const std::string& i, kxiscsi::detail::Fault& e) { return s.Delete(Record(i), e); },
         [](const std::string& I) { return std::vector<std::string>{Node(I, "-o delete")}; }, none,
         [](const std::string& i) { return std::vector<std::string>{"delete node record " + On(i)}; }},
        // node.conn[0].startup with node.startup, in one update (the boot's login matches both).
        {"node.startup",
         [](NodeSteps& s, const std::string& i, kxiscsi::detail::Fault& e) {
             return s.SetStartup(Record(i), "automatic", e);
         },
         [](const std::string& I) {
             return std::vector<std::string>{
                 Node(I) +
                 " --op=update --name=node.startup --value=automatic --name='node.conn[0].startup' "
                 "--value=automatic"};
         },
         none, [](const std::string& i) { return std::vector<std::string>{"set node.startup automatic on " + On(i)}; }},
        // What the record holds is read (-S: its passwords too), then every setting that differs is
        // written in one update; a record that holds nothing differs in all.
        {"CHAP and mutual CHAP",
         [](NodeSteps& s, const std::string& i, kxiscsi::detail::Fault& e) {
             return s.SetChap(Record(i), Chap(true), e);
         },
         [chap](const std::string& I) {
             return std::vector<std::string>{
                 Node(I) + " -o show -S",
                 Node(I) + chap +
                     "authmethod --value=CHAP --name=node.session.auth.username --value='lab user' "
                     "--name=node.session.auth.password --value='S3cret pw'\\''1' "
                     "--name=node.session.auth.username_in --value='target user' "
                     "--name=node.session.auth.password_in --value='Mutu4l pw'\\''2'"};
         },
         [](const std::string& I) { return std::vector<std::string>{Node(I) + " -o show -S"}; },
         [](const std::string& i) {
             return std::vector<std::string>{"set CHAP on " + On(i), "set mutual CHAP on " + On(i)};
         }},
        // Through the portal's discovery record, made first where there is none; -o new leaves
        // the records there as they are.
        {"discovery of new records",
         [](NodeSteps& s, const std::string& i, kxiscsi::detail::Fault& e) {
             std::vector<NodeRecord> found;
             return s.Discover(kPortal, i, nullptr, nullptr, found, e);
         },
         [discoverydb](const std::string& I) {
             return std::vector<std::string>{discoverydb + " -o show", discoverydb + " -o new",
                                             discoverydb + I + " --discover -o new"};
         },
         [discoverydb](const std::string& I) {
             return std::vector<std::string>{discoverydb + " -o show",
                                             discoverydb + I + " --discover -o nonpersistent"};
         },
         [discovered, made](const std::string& i) {
             return std::vector<std::string>{made, discovered(i)};
         }},
        {"discovery with discovery CHAP",
         [](NodeSteps& s, const std::string& i, kxiscsi::detail::Fault& e) {
             std::vector<NodeRecord> found;
             return s.Discover(kPortal, i, "disc user", kDiscoveryPassword, found, e);
         },
         [discoverydb, dchap](const std::string& I) {
             return std::vector<std::string>{
                 discoverydb + " -o show -S", discoverydb + " -o new",
                 discoverydb + dchap +
                     "authmethod -v CHAP -n discovery.sendtargets.auth.username -v 'disc user' -n "
                     "discovery.sendtargets.auth.password -v 'D1scov pw'\\''3'",
                 discoverydb + I + " --discover -o new"};
         },
         [discoverydb](const std::string& I) {
             return std::vector<std::string>{discoverydb + " -o show -S",
                                             discoverydb + I + " --discover -o nonpersistent"};
         },
         [discovered, made](const std::string& i) {
             return std::vector<std::string>{made, "set discovery CHAP on " + kPortal, discovered(i)};
         }},
    };
}

// With check a step runs only what changes nothing and writes the same actions as a real run.
TEST_F(NodeStepsTest, CommandLinesAndActionsWithAndWithoutAnIfaceAndWithCheck) {
    for (const StepRow& row : StepRows()) {
        for (const std::string iface : {"", "eth1-a"}) {
            for (const bool check : {false, true}) {
                SCOPED_TRACE(std::string(row.name) + (iface.empty() ? "" : ", iface ") + iface +
                             (check ? ", check" : ""));
                SetUp();
                h().unscriptedResult = 0;
                const std::string I = iface.empty() ? "" : " -I " + iface;
                kxiscsi::detail::Fault error;
                {
                    NodeSteps steps(sink, check);
                    ASSERT_TRUE(row.step(steps, iface, error)) << error.message;
                    EXPECT_EQ(steps.actions(), row.actions(iface));
                    EXPECT_TRUE(steps.changed());
                    plugintest::ExpectSecretsKeptOut(kMarks, Texts(error, steps.actions()));
                }
                EXPECT_EQ(plugintest::RunCommands(), check ? row.checkCommands(I) : row.commands(I));
                for (const fakehost::Run& run : h().runs) {
                    SCOPED_TRACE(run.command);
                    EXPECT_EQ(run.underLock, !check);
                }
                if (check) {
                    EXPECT_TRUE(h().lockCalls.empty());
                } else {
                    EXPECT_EQ(h().lockCalls, (std::vector<std::string>{"tryTake", "release"}))
                        << "taken once, held until the steps go";
                }
            }
        }
    }
}

// The password steps are announced without their value, and each value reaches iscsiadm as one
// argument.
TEST_F(NodeStepsTest, PasswordStepsAreShownWithoutTheirValue) {
    h().unscriptedResult = 0;
    kxiscsi::detail::Fault error;
    NodeSteps steps(sink, false);
    ASSERT_TRUE(steps.SetChap(Record(""), Chap(true), error));
    std::vector<NodeRecord> found;
    ASSERT_TRUE(steps.Discover(kPortal, "", "disc user", kDiscoveryPassword, found, error));
    const std::string update = Node("") + " --op=update --name=node.session.auth.";
    const std::string shown = update +
                              "authmethod --value=CHAP --name=node.session.auth.username --value='lab user' "
                              "--name=node.session.auth.password --name=node.session.auth.username_in "
                              "--value='target user' --name=node.session.auth.password_in";
    const std::string dshown =
        "/sbin/iscsiadm -m discoverydb -t sendtargets -p " + kPortal +
        " -o update -n discovery.sendtargets.auth.authmethod -v CHAP -n "
        "discovery.sendtargets.auth.username -v 'disc user' -n discovery.sendtargets.auth.password";
    for (const std::string& line : {shown, dshown}) EXPECT_TRUE(h().logged("Running [" + line + "]")) << line;
    ASSERT_EQ(h().runs.size(), 6u);
    plugintest::ExpectArgv(
        h().runs[1].command,
        {"/sbin/iscsiadm", "-m", "node", "-T", kIqn, "-p", kPortal, "--op=update",
         "--name=node.session.auth.authmethod", "--value=CHAP", "--name=node.session.auth.username", "--value=lab user",
         "--name=node.session.auth.password", std::string("--value=") + kPassword,
         "--name=node.session.auth.username_in", "--value=target user", "--name=node.session.auth.password_in",
         std::string("--value=") + kPasswordIn});
    plugintest::ExpectArgv(h().runs[4].command, {"/sbin/iscsiadm",
                                                 "-m",
                                                 "discoverydb",
                                                 "-t",
                                                 "sendtargets",
                                                 "-p",
                                                 kPortal,
                                                 "-o",
                                                 "update",
                                                 "-n",
                                                 "discovery.sendtargets.auth.authmethod",
                                                 "-v",
                                                 "CHAP",
                                                 "-n",
                                                 "discovery.sendtargets.auth.username",
                                                 "-v",
                                                 "disc user",
                                                 "-n",
                                                 "discovery.sendtargets.auth.password",
                                                 "-v",
                                                 kDiscoveryPassword});
    plugintest::ExpectSecretsKeptOut(kMarks);
}

// What a record holds already is not written again: a repeated CHAP step, a repeated discovery
// CHAP, a startup that both settings hold, change nothing. A logon with CHAP alone clears what a
// record holds of mutual CHAP; a rotated password is the one setting written.
TEST_F(NodeStepsTest, OnlyWhatDiffersIsWritten) {
    const std::string chap = Node("") + " --op=update --name=node.session.auth.";
    const std::string discoverydb = "/sbin/iscsiadm -m discoverydb -t sendtargets -p " + kPortal;
    const auto held = [](const std::string& password, const std::string& userIn, const std::string& passwordIn) {
        return "# BEGIN RECORD 2.1.8\nnode.name = " + kIqn +
               "\nnode.session.auth.authmethod = CHAP\nnode.session.auth.username = lab user\n"
               "node.session.auth.password = " +
               password + "\nnode.session.auth.username_in = " + userIn +
               "\nnode.session.auth.password_in = " + passwordIn + "\n# END RECORD\n";
    };
    struct Row {
        const char* name;
        std::string listing;
        bool mutual;
        std::vector<std::string> update;  // empty: none
        std::vector<std::string> actions;
    } rows[] = {
        {"as given already", held(kPassword, "<empty>", "<empty>"), false, {}, {}},
        {"mutual CHAP as given already", held(kPassword, "target user", kPasswordIn), true, {}, {}},
        {"a rotated password",
         held("old pw", "<empty>", "<empty>"),
         false,
         {chap + "password --value='S3cret pw'\\''1'"},
         {"set CHAP on " + On("")}},
        {"one-way CHAP clears the target's account",
         held(kPassword, "tgt", "Mutu4l old"),
         false,
         {chap + "username_in --value='' --name=node.session.auth.password_in --value=''"},
         {"clear mutual CHAP on " + On("")}},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        SetUp();
        h().expectRun(Node("") + " -o show -S", 0, row.listing);
        for (const std::string& command : row.update) h().expectRun(command, 0);
        kxiscsi::detail::Fault error;
        NodeSteps steps(sink, false);
        EXPECT_TRUE(steps.SetChap(Record(""), Chap(row.mutual), error)) << error.message;
        EXPECT_TRUE(h().allRunsConsumed()) << plugintest::FirstUnexpectedRun();
        EXPECT_EQ(steps.actions(), row.actions);
        plugintest::ExpectSecretsKeptOut({"old pw", "Mutu4l old"});
    }

    SetUp();
    h().expectRun(discoverydb + " -o show -S", 0,
                  "# BEGIN RECORD 2.1.8\ndiscovery.sendtargets.auth.authmethod = CHAP\n"
                  "discovery.sendtargets.auth.username = disc user\ndiscovery.sendtargets.auth.password = " +
                      std::string(kDiscoveryPassword) + "\n# END RECORD\n");
    h().expectRun(discoverydb + " --discover -o new", 0, "192.0.2.10:3260,1 " + kIqn + "\n");
    kxiscsi::detail::Fault error;
    NodeSteps steps(sink, false);
    std::vector<NodeRecord> found;
    EXPECT_TRUE(steps.Discover(kPortal, "", "disc user", kDiscoveryPassword, found, error)) << error.message;
    EXPECT_TRUE(h().allRunsConsumed()) << plugintest::FirstUnexpectedRun();
    EXPECT_EQ(steps.actions(), std::vector<std::string>{"discover " + kPortal}) << "the discovery record stays";

    SetUp();
    NodeRecord both = Record("");
    both.startup = both.connStartup = "automatic";
    NodeSteps startup(sink, false);
    EXPECT_TRUE(startup.SetStartup(both, "automatic", error));
    both.connStartup = "manual";
    h().expectRun(Node("") +
                      " --op=update --name=node.startup --value=automatic --name='node.conn[0].startup' "
                      "--value=automatic",
                  0);
    EXPECT_TRUE(startup.SetStartup(both, "automatic", error)) << "node.conn[0].startup differs: both are set";
    EXPECT_TRUE(h().allRunsConsumed());
}

// An update that fails ends the step: iscsiadm checked every setting before it wrote, so the
// record holds what it held, and only what a step made before (a discovery record it made anew,
// the credentials a failed discovery keeps) is said. iscsiadm's error text is masked wherever it
// echoes a password.
TEST_F(NodeStepsTest, AFailedStepSaysWhatItLeft) {
    const std::string echo = std::string("iscsiadm: cannot use ") + kPassword + " " + kPasswordIn + " " +
                             kDiscoveryPassword + " ('S3cret pw'\\''1')\n";
    struct Row {
        const char* name;
        bool discovery;
        size_t failing;    // the index of the run that fails
        std::string left;  // empty: the record holds what it held
    } rows[] = {
        {"the node record's update", false, 1, ""},
        {"the discovery record", true, 1, ""},
        {"discovery CHAP", true, 2,
         "The discovery record of the portal was made, with the defaults; its CHAP settings were not set."},
        {"the discovery itself", true, 3, "the discovery failed, and the discovery record keeps them"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        SetUp();
        kxiscsi::detail::Fault error;
        std::vector<std::string> actions;
        bool ok = true;
        {
            NodeSteps steps(sink, false);
            KxVolumeOptions options = Chap(true);
            options.discoveryChapUser = "disc user";
            options.discoveryChapPassword = kDiscoveryPassword;
            ASSERT_TRUE(steps.CheckValues(options, kPortal.c_str(), kIqn.c_str(), error));
            // Every run before the failing one succeeds; the failing one echoes the passwords.
            const std::vector<std::string> commands =
                row.discovery ? StepRows()[6].commands("") : StepRows()[4].commands("");
            for (size_t i = 0; i < row.failing; ++i) h().expectRun(commands[i], 0);
            h().expectRun(commands[row.failing], 24, "", echo);
            std::vector<NodeRecord> found;
            ok = row.discovery ? steps.Discover(kPortal, "", "disc user", kDiscoveryPassword, found, error)
                               : steps.SetChap(Record(""), options, error);
            actions = steps.actions();
        }
        EXPECT_FALSE(ok);
        EXPECT_TRUE(h().allRunsConsumed()) << "nothing runs after the failing step";
        EXPECT_EQ(error.code, 24);
        if (row.left.empty()) {
            EXPECT_THAT(error.message, Not(HasSubstr("; ")));
        } else {
            EXPECT_THAT(error.message, HasSubstr(row.left));
            EXPECT_EQ(plugintest::LinesOf("NodeStepsTest").back().level, -1);
            EXPECT_THAT(plugintest::LinesOf("NodeStepsTest").back().text, HasSubstr(row.left));
        }
        const std::string masked = "iscsiadm: cannot use ******** ******** ******** (********)";
        EXPECT_TRUE(std::any_of(h().log.begin(), h().log.end(), [&](const fakehost::LogRecord& r) {
            return r.text.find(masked) != std::string::npos;
        })) << "the error text is logged, masked";
        plugintest::ExpectSecretsKeptOut(kMarks, Texts(error, actions));
    }
}

// A target that fails the initiator's check under mutual CHAP ends the logon with exit 19, which
// the table puts down to the target alone: the hint then names the target's mutual CHAP account.
TEST_F(NodeStepsTest, AMutualChapLogonRefusedByTheInitiatorNamesTheTargetsAccount) {
    const std::string refused =
        "iscsiadm: initiator reported error (19 - encountered non-retryable iSCSI login "
        "failure)\n";
    for (const bool mutual : {true, false}) {
        SCOPED_TRACE(mutual ? "mutual CHAP" : "CHAP only");
        SetUp();
        kxiscsi::detail::Fault error;
        bool already = false;
        bool ok = true;
        {
            NodeSteps steps(sink, false);
            // The CHAP row's read and update; without mutual CHAP the update clears the target's account.
            h().unscriptedResult = 0;
            h().expectRun(Node("") + " -l", 19, "", refused);
            ASSERT_TRUE(steps.SetChap(Record(""), Chap(mutual), error)) << error.message;
            ok = steps.LogOn(Record(""), already, error);
        }
        EXPECT_FALSE(ok);
        EXPECT_EQ(error.code, 19);
        if (mutual) {
            EXPECT_THAT(error.hint, HasSubstr("the target's user name and password for mutual CHAP"));
        } else {
            EXPECT_THAT(error.hint, Not(HasSubstr("mutual CHAP")));
        }
    }
}

// Answers that change nothing: a session there already (exit 15, or the text of an older
// release), nothing to log off or to delete (exit 21). None is an action.
TEST_F(NodeStepsTest, AnswersThatAreNoChange) {
    struct Row {
        const char* name;
        std::string command;
        int result;
        std::string err;
        Step step;
        std::string line;
    } rows[] = {
        {"logon, exit 15", Node("") + " -l", 15, "iscsiadm: default: 1 session requested, but 1 already present.\n",
         LogOnStep("", true), "Already logged on to [" + kIqn + "] through [" + kPortal + "]."},
        {"logon, an older release's text", Node(" -I eth1-a") + " -l", 255,
         "iscsiadm: initiator reported error (15 - already exists)\n", LogOnStep("eth1-a", true),
         "Already logged on to [" + kIqn + "] through [" + kPortal + "] (iface eth1-a)."},
        {"logoff of no session", Node("") + " -u", 21, "iscsiadm: No matching sessions found\n", LogOffStep(""),
         "No session of [" + kIqn + "] through [" + kPortal + "] to log off."},
        {"deletion of no record", Node("", "-o delete"), 21, "iscsiadm: No records found\n", DeleteStep(""),
         "No node record of [" + kIqn + "] at [" + kPortal + "] to delete."},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        SetUp();
        h().expectRun(row.command, row.result, "", row.err);
        kxiscsi::detail::Fault error;
        NodeSteps steps(sink, false);
        EXPECT_TRUE(row.step(steps, error)) << error.message;
        EXPECT_TRUE(h().allRunsConsumed());
        EXPECT_FALSE(steps.changed());
        EXPECT_TRUE(steps.actions().empty());
        EXPECT_TRUE(h().logged(row.line));
    }
}

TEST_F(NodeStepsTest, FailuresAreExplained) {
    struct Row {
        const char* name;
        std::string command;
        int result;
        std::string err;
        Step step;
        std::string message;
        std::string hint;
        bool discovery = false;  // the portal's discovery record is read first (and is there)
    } rows[] = {
        {"logon without a record", Node("") + " -l", 21, "iscsiadm: No records found\n", LogOnStep(""),
         "no node record of target " + kIqn + " at portal " + kPortal + ": discover the portal first",
         "discover the portal first"},
        {"logon refused", Node(" -I eth1-a") + " -l", 24,
         "iscsiadm: initiator reported error (24 - iSCSI login failed due to authorization failure)\n",
         LogOnStep("eth1-a"), "logon to target " + kIqn + " through portal " + kPortal + " (iface eth1-a) failed",
         "CHAP user name"},
        {"deletion of a record a session uses", Node("", "-o delete"), 15,
         "iscsiadm: This command will remove the record [iface: default, target: " + kIqn +
             ", portal: 192.0.2.10,3260], but a session is using it. Logout session then rerun command to remove "
             "record.\n",
         DeleteStep(""), "deleting the node record of target " + kIqn + " at portal " + kPortal + " failed",
         "log it off first"},
        {"discovery times out",
         "/sbin/iscsiadm -m discoverydb -t sendtargets -p " + kPortal + " -I eth1-a --discover -o new", 8,
         "iscsiadm: connection login retries (reopen_max) 5 exceeded\n",
         [](NodeSteps& s, kxiscsi::detail::Fault& e) {
             std::vector<NodeRecord> found;
             return s.Discover(kPortal, "eth1-a", nullptr, nullptr, found, e);
         },
         "discovery on portal " + kPortal + " through iface eth1-a failed", "network path", true},
        // Regression: a portal that asks for CHAP at discovery was answered with the logon's account.
        {"discovery refused for want of CHAP",
         "/sbin/iscsiadm -m discoverydb -t sendtargets -p " + kPortal + " --discover -o new", 24,
         "iscsiadm: Login failed to authenticate with target\niscsiadm: Could not perform SendTargets discovery: "
         "iSCSI login failed due to authorization failure\n",
         [](NodeSteps& s, kxiscsi::detail::Fault& e) {
             std::vector<NodeRecord> found;
             return s.Discover(kPortal, "", nullptr, nullptr, found, e);
         },
         "discovery on portal " + kPortal + " failed", "asks for CHAP at discovery", true},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        SetUp();
        if (row.discovery) {
            h().expectRun("/sbin/iscsiadm -m discoverydb -t sendtargets -p " + kPortal + " -o show", 0,
                          "# BEGIN RECORD 2.1.8\ndiscovery.startup = manual\n# END RECORD\n");
        }
        h().expectRun(row.command, row.result, "", row.err);
        kxiscsi::detail::Fault error;
        NodeSteps steps(sink, false);
        EXPECT_FALSE(row.step(steps, error));
        EXPECT_TRUE(h().allRunsConsumed());
        EXPECT_EQ(error.message, row.message);
        EXPECT_EQ(error.code, row.result);
        EXPECT_THAT(error.hint, HasSubstr(row.hint));
        EXPECT_TRUE(steps.actions().empty());
        EXPECT_TRUE(h().logged("Failed to run " + row.command + ": " + row.err));
    }
}

// A portal without a discovery record answers its -o show with ISCSI_ERR_IDBM and "not found":
// that is none, and the record is made; the same status for a lock that timed out is a failure.
TEST_F(NodeStepsTest, ADiscoveryRecordNotFoundIsNone) {
    const std::string discoverydb = "/sbin/iscsiadm -m discoverydb -t sendtargets -p " + kPortal;
    struct Row {
        const char* name;
        std::string err;
        bool made;
    } rows[] = {
        {"none yet", "iscsiadm: Discovery record [192.0.2.10,3260] not found.\n", true},
        {"the lock", "iscsiadm: Timeout on acquiring lock on DB: /run/lock/iscsi/lock.write, errno: 11\n", false},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        SetUp();
        h().expectRun(discoverydb + " -o show", 6, "", row.err);
        if (row.made) {
            h().expectRun(discoverydb + " -o new", 0, "New discovery record for [192.0.2.10,3260] added.\n");
            h().expectRun(discoverydb + " --discover -o new", 0, "192.0.2.10:3260,1 " + kIqn + "\n");
        }
        kxiscsi::detail::Fault error;
        NodeSteps steps(sink, false);
        std::vector<NodeRecord> found;
        EXPECT_EQ(steps.Discover(kPortal, "", nullptr, nullptr, found, error), row.made) << error.message;
        EXPECT_TRUE(h().allRunsConsumed()) << plugintest::FirstUnexpectedRun();
        if (!row.made) {
            EXPECT_EQ(error.code, 6);
        }
    }
}

// The host lock refused: the step runs nothing and says why it did not.
TEST_F(NodeStepsTest, NoLockNoRun) {
    h().lockAnswers = {KxHostLock::Failed};
    kxiscsi::detail::Fault error;
    NodeSteps steps(sink, false);
    EXPECT_FALSE(steps.LogOff(Record("eth1-a"), error));
    EXPECT_TRUE(h().runs.empty());
    EXPECT_EQ(error.message, "logoff from target " + kIqn + " through portal " + kPortal +
                                 " (iface eth1-a) was not run: the host lock could not be had");
    EXPECT_TRUE(steps.actions().empty());
}

// Each change holds a lock that covers what it changes: a discovery the whole node database's,
// every other step its target's. One call that goes from one target to another, or to a
// discovery, gives the narrower lock up before it takes the next (no holder of a target's lock
// may wait for another); a discovery's lock narrowed to one target covers that target's steps.
TEST_F(NodeStepsTest, EachStepHoldsTheLockOfWhatItChanges) {
    const std::string other = "iqn.2026-12.test:other";
    const std::string discoverydb = "/sbin/iscsiadm -m discoverydb -t sendtargets -p " + kPortal;
    const std::string node = "/sbin/iscsiadm -m node -T " + kIqn + " -p " + kPortal;
    h().expectRun(node + " -I eth1-a -u", 0);
    h().expectRun("/sbin/iscsiadm -m node -T " + other + " -p " + kPortal + " -I eth1-a -u", 0);
    h().expectRun(discoverydb + " -o show", 0, "# BEGIN RECORD 2.1.8\ndiscovery.startup = manual\n# END RECORD\n");
    h().expectRun(discoverydb + " --discover -o new", 0, "192.0.2.10:3260,1 " + kIqn + "\n");
    h().expectRun(node + " -I eth1-a -l", 0);
    kxiscsi::detail::Fault error;
    NodeRecord elsewhere = Record("eth1-a");
    elsewhere.target = other;
    std::vector<NodeRecord> found;
    {
        NodeSteps steps(sink, false);
        ASSERT_TRUE(steps.LogOff(Record("eth1-a"), error)) << error.message;
        ASSERT_TRUE(steps.LogOff(elsewhere, error)) << error.message;
        ASSERT_TRUE(steps.Discover(kPortal, "", nullptr, nullptr, found, error)) << error.message;
        steps.NarrowLock(kIqn);
        bool already = false;
        ASSERT_TRUE(steps.LogOn(Record("eth1-a"), already, error)) << error.message;
    }
    EXPECT_TRUE(h().allRunsConsumed()) << plugintest::FirstUnexpectedRun();
    std::vector<std::string> scopes;
    for (const fakehost::Run& run : h().runs) scopes.push_back(run.lockScope);
    EXPECT_EQ(scopes, (std::vector<std::string>{kIqn, other, "*", "*", kIqn}));
    EXPECT_EQ(h().lockCalls,
              (std::vector<std::string>{"tryTake", "release", "tryTake", "release", "tryTake", "narrowTo", "release"}));
    EXPECT_EQ(h().lockScopes, (std::vector<std::string>{kIqn, other, "*", kIqn}));
    const std::vector<plugintest::Line> lines = plugintest::Lines();
    const auto said = [&](const std::string& text) {
        return std::any_of(lines.begin(), lines.end(), [&](const plugintest::Line& l) { return l.text == text; });
    };
    EXPECT_TRUE(
        said("Giving up the lock of target [" + kIqn + "]: the next step changes the records of [" + other + "]."));
    EXPECT_TRUE(said("Giving up the lock of target [" + other + "]: the next step changes the whole node database."));

    // A discovery's lock that cannot be narrowed stays the whole database's for the rest.
    SetUp();
    h().lockNarrowRefused = true;
    h().expectRun(discoverydb + " -o show", 0, "# BEGIN RECORD 2.1.8\ndiscovery.startup = manual\n# END RECORD\n");
    h().expectRun(discoverydb + " --discover -o new", 0, "192.0.2.10:3260,1 " + kIqn + "\n");
    h().expectRun(node + " -I eth1-a -l", 0);
    {
        NodeSteps steps(sink, false);
        ASSERT_TRUE(steps.Discover(kPortal, "", nullptr, nullptr, found, error)) << error.message;
        steps.NarrowLock(kIqn);
        bool already = false;
        ASSERT_TRUE(steps.LogOn(Record("eth1-a"), already, error)) << error.message;
    }
    ASSERT_EQ(h().runs.size(), 3u);
    EXPECT_EQ(h().runs.back().lockScope, "*");
    EXPECT_EQ(h().lockCalls, (std::vector<std::string>{"tryTake", "narrowTo", "release"}));
}

// What discovery reports, with the iface it went through; a check's nonpersistent ask reports
// the same, and a check with discovery CHAP that the target refuses says the record was not given it.
TEST_F(NodeStepsTest, DiscoveryReportsWhatThePortalOffers) {
    const std::string out = "192.0.2.10:3260,1 " + kIqn + "\n[2001:db8::10]:3260,1 " + kIqn + "\n";
    const std::string discoverydb = "/sbin/iscsiadm -m discoverydb -t sendtargets -p " + kPortal;
    h().expectRun(discoverydb + " -o show", 0, "# BEGIN RECORD 2.1.8\ndiscovery.startup = manual\n# END RECORD\n");
    h().expectRun(discoverydb + " -I eth1-a --discover -o new", 0, out);
    kxiscsi::detail::Fault error;
    std::vector<NodeRecord> found;
    {
        NodeSteps steps(sink, false);
        ASSERT_TRUE(steps.Discover(kPortal, "eth1-a", nullptr, nullptr, found, error));
    }
    ASSERT_EQ(found.size(), 2u);
    EXPECT_EQ(found[1].portal.address, "2001:db8::10");
    EXPECT_EQ(found[1].tpgt, 1);
    EXPECT_EQ(found[1].iface, "eth1-a");

    SetUp();
    h().expectRun(discoverydb + " -o show -S", 0, "# BEGIN RECORD 2.1.8\ndiscovery.startup = manual\n# END RECORD\n");
    h().expectRun(discoverydb + " --discover -o nonpersistent", 24, "",
                  "iscsiadm: Login failed to authenticate with target\n");
    NodeSteps check(sink, true);
    EXPECT_FALSE(check.Discover(kPortal, "", "disc user", kDiscoveryPassword, found, error));
    EXPECT_THAT(error.message, HasSubstr("with check the discovery record was not given the CHAP credentials"));
    EXPECT_EQ(check.actions(), (std::vector<std::string>{"set discovery CHAP on " + kPortal}));
}

// Every value is checked before anything runs; a refusal names the value, never shows it.
TEST_F(NodeStepsTest, ValuesThatWouldBreakAStepAreRefusedFirst) {
    const std::string tooLong(32 * 4096, 'x');
    const std::string longPassword = "S3cret" + std::string(250, 'p');
    const std::string breakIn = std::string("D1scov\nnode.startup = automatic");
    const std::string longIface(65, 'i');
    struct Row {
        const char* name;
        std::function<void(KxVolumeOptions&)> set;
        std::string portal;
        std::string message;
    };
    const Row rows[] = {
        {"a CHAP password past 255 bytes",
         [&](KxVolumeOptions& o) { o = Chap(false), o.chapPassword = longPassword.c_str(); }, kPortal,
         "The CHAP password is 256 bytes long; iscsiadm keeps 255 bytes at most and would cut it."},
        {"a mutual CHAP user name with a line feed",
         [&](KxVolumeOptions& o) { o = Chap(true), o.chapUserIn = "two\nlines"; }, kPortal,
         "The mutual CHAP user name holds a line break (CR or LF), which would write extra lines into the node "
         "record."},
        {"a discovery CHAP password with a line feed",
         [&](KxVolumeOptions& o) { o.discoveryChapUser = "u", o.discoveryChapPassword = breakIn.c_str(); }, kPortal,
         "The discovery CHAP password holds a line break (CR or LF), which would write extra lines into the "
         "discovery record."},
        {"a portal too long for one argument", [](KxVolumeOptions&) {}, tooLong,
         "The portal is 131072 bytes long, more than one argument of a command may hold (131071 bytes)."},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        SetUp();
        KxVolumeOptions options;
        row.set(options);
        kxiscsi::detail::Fault error;
        NodeSteps steps(sink, false);
        EXPECT_FALSE(steps.CheckValues(options, row.portal.c_str(), kIqn.c_str(), error));
        EXPECT_EQ(error.message, row.message);
        EXPECT_EQ(plugintest::Lines().back().text, row.message + " No command was run.");
        EXPECT_TRUE(h().runs.empty());
        EXPECT_TRUE(h().lockCalls.empty());
        plugintest::ExpectSecretsKeptOut(kMarks, Texts(error, {}));
    }
    struct IfaceRow {
        const char* name;
        std::vector<const char*> ifaces;
        std::string message;
    } ifaceRows[] = {
        {"empty", {"eth1-a", ""}, "The iface name number 2 is empty."},
        {"past 64 bytes",
         {longIface.c_str()},
         "The iface name number 1 is 65 bytes long; iscsiadm takes 64 bytes at most."},
        {"a path",
         {"../../etc/passwd"},
         "The iface name number 1 holds a line break or a slash, or is . or ..; no "
         "iface record has such a name."},
        {"a line break",
         {"eth1\nx"},
         "The iface name number 1 holds a line break or a slash, or is . or ..; no iface "
         "record has such a name."},
    };
    for (IfaceRow& row : ifaceRows) {
        SCOPED_TRACE(row.name);
        SetUp();
        row.ifaces.push_back(nullptr);
        KxVolumeOptions options;
        options.ifaces = row.ifaces.data();
        kxiscsi::detail::Fault error;
        NodeSteps steps(sink, false);
        EXPECT_FALSE(steps.CheckValues(options, kPortal.c_str(), kIqn.c_str(), error));
        EXPECT_EQ(error.message, row.message);
        EXPECT_TRUE(h().runs.empty());
    }
    // At the bounds everything passes.
    SetUp();
    const std::string most(255, 'p');
    KxVolumeOptions options = Chap(true);
    options.chapPassword = most.c_str();
    const std::string name64(64, 'i');
    const char* const bounded[] = {name64.c_str(), "bnx2i.00:10:18:aa:bb:cc", nullptr};
    options.ifaces = bounded;
    kxiscsi::detail::Fault error;
    NodeSteps steps(sink, false);
    EXPECT_TRUE(steps.CheckValues(options, kPortal.c_str(), kIqn.c_str(), error)) << error.message;
}

}  // namespace

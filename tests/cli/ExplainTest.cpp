// What kxiscsi makes of a failed run (tools/kxiscsi/KxCliExplain.cpp): a repeated logon is a
// note, iscsiadm's exit status is explained, the plug-in's failure lines wait for the outcome, its
// hints become kxiscsi's own advice, and --json's "error" says what stderr says.
#include <dlfcn.h>
#include <unistd.h>

#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include "kxiscsi/KxVolume.h"
#include "kxtk/KxNextSteps.h"

#include "ProgramFixture.h"

namespace programtest {
namespace {

// A run, its exit status, and whether the plug-in's failure lines reach stderr.
struct FailureLinesRow {
    const char* name;
    std::vector<std::string> args;
    Env env;
    int status;
    bool shown;
};

// The plug-in's failure lines of a run wait for its outcome: by default stderr shows them only
// when the run fails and kxiscsi has no reason of its own to give; -v shows them always.
TEST_F(KxiscsiProgram, ThePluginsFailureLinesWaitForTheOutcome) {
    m_plugin = FAKE_PLUGIN_11;  // today's operations, as a plug-in of 1.1 runs them
    writeFile(path("password"), "S3ntinel-pw\n", 0600);
    const std::vector<std::string> chap = {
        "login", kPortal, kIqn, "--chap-user", "admin", "--chap-password-file", path("password")};
    std::vector<std::string> chapVerbose = chap;
    chapVerbose.insert(chapVerbose.begin(), "-v");
    const std::string probe = "Unable to parse the input or end of input string. Volume string not found!";
    const Env failing = {{"KXFAKE_RESULT", "0"}};
    using Row = FailureLinesRow;
    const std::vector<Row> rows = {
        {"regression: a device found after the MPIO tool's report printed the report's probe lines",
         {"device", kIqn},
         {{"KXFAKE_DEVICE", "/dev/sdb"}, {"KXFAKE_FAILURE", probe}},
         0,
         false},
        {"a logon", {"login", kPortal, kIqn}, {}, 0, false},
        {"-v shows them on success", {"-v", "device", kIqn}, {{"KXFAKE_FAILURE", probe}}, 0, true},
        {"a failure with no reason of kxiscsi's: they are the reason",
         {"discover", kPortal},
         {{"KXFAKE_RESULT", "0"}, {"KXFAKE_FAILURE", probe}},
         1,
         true},
        {"an exception: they tell what led to it", {"login", kPortal, kIqn}, {{"KXFAKE_THROW", "1"}}, 1, true},
        // Nothing but the plug-in's own lines tells what an older plug-in's steps left.
        {"a CHAP logon that failed between its updates: the plug-in's lines say what it left",
         chap,
         {{"KXFAKE_RUNS", ChapSteps("exit 24", "S3ntinel-pw")}},
         1,
         true},
        {"the same with -v", chapVerbose, {{"KXFAKE_RUNS", ChapSteps("exit 24", "S3ntinel-pw")}}, 1, true},
        {"a volume failure with iscsiadm's exit status explained", {"attach", kPortal, kIqn}, failing, 1, false},
        {"a refused detach names what holds the disks",
         {"detach", kPortal, kIqn},
         {{"KXFAKE_RESULT", "0"}, {"KXFAKE_CODE", "0"}},
         1,
         false},
        {"a volume failure without either",
         {"attach", kPortal, kIqn},
         {{"KXFAKE_RESULT", "0"}, {"KXFAKE_CODE", "0"}},
         1,
         true},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        const Result r = expectFailureLines(row.args, row.env, row.status, row.shown);
        for (const auto& [name, value] : row.env) {
            if (name != "KXFAKE_FAILURE") continue;
            EXPECT_EQ(r.err.find(value) != std::string::npos, row.shown);
        }
        if (row.shown && row.status != 0) {
            EXPECT_LT(r.err.find("fake failure line"), r.err.find("kxiscsi: ")) << "as they came, before kxiscsi's";
        }
    }
}

// The 1.2 functions explain their failures themselves: their failure lines are held back as the
// operations' are, and shown only where no exit status explains the failure and kxiscsi has no
// reason of its own.
TEST_F(KxiscsiProgram, FailureLinesOfThe12Functions) {
    const Env explained = {{"KXFAKE_RESULT", "0"}};
    const Env unexplained = {{"KXFAKE_RESULT", "0"}, {"KXFAKE_CODE", "0"}};
    using Row = FailureLinesRow;
    const std::vector<Row> rows = {
        {"a discovery that works", {"discover", kPortal}, {{"KXFAKE_FAILURE", "probe line"}}, 0, false},
        {"a check that works", {"attach", kPortal, kIqn, "--check"}, {}, 0, false},
        {"a logon with iscsiadm's exit status explained", {"login", kPortal, kIqn}, explained, 1, false},
        {"a logon that fails otherwise", {"login", kPortal, kIqn}, unexplained, 1, true},
        {"a rescan that fails otherwise", {"rescan", kPortal, kIqn}, unexplained, 1, true},
        {"the iface list that fails otherwise", {"ifaces"}, unexplained, 1, true},
        {"a refused detach names what holds the disks", {"detach", kPortal, kIqn}, unexplained, 1, false},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        expectFailureLines(row.args, row.env, row.status, row.shown);
    }
}

// A CHAP logon refused for its credentials (iscsiadm's status 24 at the logon, after the three
// updates) says so in kxiscsi's three lines and nothing more: the plug-in's record says the CHAP
// step was made; -v adds the plug-in's lines. An older plug-in keeps no record, so its steps
// follow: nothing but its own lines says what they left.
TEST_F(KxiscsiProgram, AWrongChapPasswordIsThreeLines) {
    writeFile(path("password"), "S3ntinel-pw\n", 0600);
    const std::vector<std::string> login = {
        "login", kPortal, kIqn, "--chap-user", "admin", "--chap-password-file", path("password")};
    const Result recorded = run(login, {{"KXFAKE_RUNS", ChapSteps("exit 0", "S3ntinel-pw")},
                                        {"KXFAKE_KINDS", "chap,+,+,logon"},
                                        {"KXFAKE_RESULT", "0"},
                                        {"KXFAKE_CHANGED", "0"}});
    EXPECT_EQ(recorded.status, 1);
    EXPECT_EQ(recorded.err,
              "kxiscsi: fake volume failure\n"
              "kxiscsi: iscsiadm exit status 24 (FAKE_NAME_24): fake meaning\n"
              "kxiscsi: next step: fake next step\n");

    m_plugin = FAKE_PLUGIN_11;  // today's operations, as a plug-in of 1.1 runs them
    if (geteuid() != 0) GTEST_SKIP() << "needs root to put a helper in place of /sbin/iscsiadm";
    const std::function<bool()> asIscsiadm = helperAsIscsiadm();
    const std::string runs = Step("exit 0", "--op=update --name=node.session.auth.authmethod --value=CHAP") + "\n" +
                             Step("exit 0", "--op=update --name=node.session.auth.username --value=admin") + "\n" +
                             Step("exit 0", "--op=update --name=node.session.auth.password --value=S3ntinel-pw") +
                             "\n/sbin/iscsiadm exit 24 -- -m node -T " + kIqn + " -p " + kPortal + " -l";
    const std::vector<std::string> chap = {
        "login", kPortal, kIqn, "--chap-user", "admin", "--chap-password-file", path("password")};
    Result r = finish(start(chap, {{"KXFAKE_RUNS", runs}}, "", KXISCSI_BIN, true, asIscsiadm));
    if (r.status == 77) GTEST_SKIP() << "no private mount namespace here";
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err.rfind("kxiscsi: logon to target " + kIqn + " through portal " + kPortal +
                              " failed\n"
                              "kxiscsi: iscsiadm exit status 24 (FAKE_NAME_24): fake meaning\n"
                              "kxiscsi: next step: fake next step\n"
                              "kxiscsi: step ",
                          0),
              0u)
        << r.err;
    EXPECT_THAT(r.err, HasSubstr(" -l: exited 24\n"));

    std::vector<std::string> verbose = chap;
    verbose.insert(verbose.begin(), "-v");
    r = finish(start(verbose, {{"KXFAKE_RUNS", runs}}, "", KXISCSI_BIN, true, asIscsiadm));
    EXPECT_EQ(r.status, 1);
    EXPECT_THAT(r.err, AllOf(HasSubstr("-1 FakePlugin Failed to run /sbin/iscsiadm"), HasSubstr("fake failure line"),
                             HasSubstr("kxiscsi: iscsiadm exit status 24")));
    EXPECT_THAT(r.err, Not(HasSubstr("S3ntinel")));
}

// With --json, "error" carries the reason that stderr's text gives: every line of kxiscsi's after
// the message is in "reason" (the next step in "hint"), and the plug-in's failure lines that
// stderr shows, where they are the reason, are in "log"; nothing is in the object that stderr
// does not say.
TEST_F(KxiscsiProgram, TheJsonErrorSaysWhatStderrSays) {
    m_plugin = FAKE_PLUGIN_11;  // today's operations, as a plug-in of 1.1 runs them
    writeFile(path("password"), "S3ntinel-pw\n", 0600);
    const std::vector<std::string> chap = {
        "login", kPortal, kIqn, "--chap-user", "admin", "--chap-password-file", path("password")};
    const std::string tail = " -- -m node -T " + kIqn + " -p " + kPortal + " -l";
    struct Row {
        const char* name;
        std::vector<std::string> args;
        Env env;
        bool asRoot;  // with the helper as /sbin/iscsiadm
        std::vector<std::string> reason;
        bool log;  // "log" holds the plug-in's lines
    };
    const std::vector<Row> rows = {
        {"regression: only the message, while stderr said more",
         {"discover", kPortal},
         {{"KXFAKE_RESULT", "0"}, {"KXFAKE_FAILURE", "/sbin/iscsiadm not found!!"}},
         false,
         {},
         true},
        {"what an older plug-in's CHAP logon left is in its own lines",
         chap,
         {{"KXFAKE_RUNS", ChapSteps("exit 24", "S3ntinel-pw")}},
         false,
         {},
         true},
        {"a volume failure explained",
         {"attach", kPortal, kIqn},
         {{"KXFAKE_RESULT", "0"}},
         false,
         {"iscsiadm exit status 24 (FAKE_NAME_24): fake meaning"},
         false},
        {"a volume failure not explained",
         {"attach", kPortal, kIqn},
         {{"KXFAKE_RESULT", "0"}, {"KXFAKE_CODE", "0"}},
         false,
         {},
         true},
        {"an exception", {"login", kPortal, kIqn}, {{"KXFAKE_THROW", "1"}}, false, {}, true},
        {"iscsiadm's exit status explained",
         {"login", kPortal, kIqn},
         {{"KXFAKE_RUNS", "/sbin/iscsiadm exit 24" + tail}},
         true,
         {"iscsiadm exit status 24 (FAKE_NAME_24): fake meaning"},
         false},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        if (row.asRoot && geteuid() != 0) continue;
        const std::vector<std::string> args = WithJson(row.args);
        Result r =
            row.asRoot ? finish(start(args, row.env, "", KXISCSI_BIN, true, helperAsIscsiadm())) : run(args, row.env);
        if (r.status == 77) continue;  // no private mount namespace here
        EXPECT_EQ(r.status, 1) << r.err;
        const nlohmann::json object = nlohmann::json::parse(r.out, nullptr, false);
        ASSERT_TRUE(object.contains("error")) << r.out;
        const nlohmann::json& error = object["error"];
        EXPECT_EQ(error.value("reason", std::vector<std::string>{}), row.reason) << r.out;
        const std::vector<std::string> log = error.value("log", std::vector<std::string>{});
        EXPECT_EQ(!log.empty(), row.log) << r.out;

        // Each line of stderr is in the object, and each part of the object is on stderr.
        std::istringstream lines(r.err);
        std::string line;
        std::vector<std::string> said;  // kxiscsi's lines after the message, but the next step
        std::vector<std::string> records;
        while (std::getline(lines, line)) {
            if (line.rfind("kxiscsi: ", 0) == 0) {
                const std::string text = line.substr(9);
                if (text.rfind("next step: ", 0) == 0)
                    EXPECT_EQ(error.value("hint", ""), text.substr(11));
                else if (text != error["message"] && text.rfind("step ", 0) != 0)
                    said.push_back(text);
            } else if (line.find(" -1 ") != std::string::npos) {
                records.push_back(line);
            }
        }
        EXPECT_EQ(said, row.reason);
        ASSERT_EQ(records.size(), log.size()) << r.err;
        for (std::size_t i = 0; i < log.size(); ++i) {
            const std::string first = log[i].substr(0, log[i].find('\n'));
            EXPECT_EQ(records[i].substr(records[i].size() - first.size()), first);
        }
    }
}

// The plug-in names its next step by a row of the table of next steps and words it for any host;
// kxiscsi shows the row's words for it, which name its commands and flags, and --json also the
// row's id and the Ansible modules' words where they differ. A plug-in older than 1.3 names no
// row: its hint is shown as it gives it.
TEST_F(KxiscsiProgram, NextStepsAreKxiscsisWordsForTheRowThePluginNames) {
    struct Row {
        const char* name;
        std::vector<std::string> args;
        std::string id;
        std::string blanks;  // KXFAKE_NEXT_STEP_ARGS
        std::string advice;
        std::string module;  // empty: the same as advice
    };
    const std::vector<Row> rows = {
        {"attach: the disks were late",
         {"attach", kPortal, kIqn},
         "attach-disks-late",
         kIqn,
         "the sessions stay logged on: `kxiscsi status " + kIqn +
             "` shows them, `kxiscsi detach` takes them away; a longer --wait may do",
         "the sessions stay logged on: `kxiscsi status " + kIqn +
             "` shows them, `kxiscsi detach` takes them away; a longer wait may do"},
        {"detach: refused",
         {"detach", kPortal, kIqn},
         "detach-unmount",
         "/mnt/vol",
         "unmount it first (umount /mnt/vol); --force goes on regardless (and may lose data)",
         "unmount it first (umount /mnt/vol); force goes on regardless (and may lose data)"},
        {"detach: another session of the target",
         {"detach", kPortal, kIqn},
         "detach-other-session",
         "",
         "detach the target through all its portals (--all-portals); --force goes on regardless (and may lose "
         "data)",
         "detach the target through all its portals (all_portals); force goes on regardless (and may lose data)"},
        {"detach: a map still held",
         {"detach", kPortal, kIqn},
         "detach-map-held",
         "",
         "something still holds it: `kxiscsi status` shows its holders and mounts",
         ""},
        {"an operation that ran no tool",
         {"attach", kPortal, kIqn},
         "operation-log",
         "",
         "the log lines of the operation say why (-v shows more)",
         ""},
        {"rescan: the maps were late",
         {"rescan", kPortal, kIqn},
         "rescan-late",
         "",
         "the sessions stay as they are; a longer --wait may do, and a later rescan finds what has come by then",
         "the sessions stay as they are; a longer wait may do, and a later rescan finds what has come by then"},
        {"a login refused for its CHAP account",
         {"login", kPortal, kIqn},
         "iscsiadm-24",
         "",
         "check the CHAP user name and password (--chap-user, --chap-password-file) against the target's account "
         "for this initiator",
         "check the CHAP user name and password (chap_user, chap_password) against the target's account for this "
         "initiator"},
        {"a refused discovery is told the discovery account's options",
         {"discover", kPortal},
         "discovery-auth-needed",
         "",
         "check the discovery CHAP user name and password (--discovery-chap-user, --discovery-chap-password-file) "
         "against the portal's discovery account for this initiator",
         "check the discovery CHAP user name and password (discovery_chap_user, discovery_chap_password) against "
         "the portal's discovery account for this initiator"},
        {"a blank filled",
         {"attach", kPortal, kIqn},
         "portal-offers",
         "iqn.x, iqn.y",
         "check the target name; the portal offers iqn.x, iqn.y",
         ""},
        {"an id this kxiscsi does not know: the plug-in's hint",
         {"attach", kPortal, kIqn},
         "no-such-step",
         "",
         "fake next step",
         ""},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        const Env env = {{"KXFAKE_RESULT", "0"},
                         {"KXFAKE_CODE", "0"},
                         {"KXFAKE_NEXT_STEP", row.id},
                         {"KXFAKE_NEXT_STEP_ARGS", row.blanks}};
        const Result failed = run(row.args, env);
        EXPECT_EQ(failed.status, 1);
        EXPECT_THAT(failed.err, HasSubstr("kxiscsi: next step: " + row.advice + "\n"));
        const nlohmann::json error = nlohmann::json::parse(run(WithJson(row.args), env).out)["error"];
        EXPECT_EQ(error["hint"], row.advice);
        const bool known = row.id != "no-such-step";
        EXPECT_EQ(error.value("hint_id", ""), known ? row.id : "");
        EXPECT_EQ(error.value("module_hint", ""), row.module);
    }

    // A plug-in of 1.2 keeps no record: its hint, worded for any host, is the next step.
    m_plugin = FAKE_PLUGIN_12;
    const std::string hint = "the sessions stay logged on: the target's status shows them, a detach takes them away";
    const Env env = {{"KXFAKE_RESULT", "0"}, {"KXFAKE_HINT", hint}, {"KXFAKE_NEXT_STEP", "attach-disks-late"}};
    EXPECT_THAT(run({"attach", kPortal, kIqn}, env).err, HasSubstr("kxiscsi: next step: " + hint + "\n"));
    const nlohmann::json error = nlohmann::json::parse(run({"--json", "attach", kPortal, kIqn}, env).out)["error"];
    EXPECT_EQ(error["hint"], hint);
    EXPECT_FALSE(error.contains("hint_id"));
    EXPECT_FALSE(error.contains("module_hint"));
    EXPECT_THAT(readFile(m_calls), HasSubstr(" size=80")) << "a plug-in of 1.2 is handed the options it knows";
}

// The table's words for any host are the plug-in's own hints: each row of iscsiadm's exit statuses
// holds what the plug-in's table says for that status, the special cases included.
TEST_F(KxiscsiProgram, TheTableOfNextStepsHoldsThePluginsHints) {
    void* plugin = dlopen(REAL_PLUGIN, RTLD_NOW | RTLD_LOCAL);
    ASSERT_NE(plugin, nullptr) << dlerror();
    auto explain = reinterpret_cast<KxExplainIscsiadmExitFn>(dlsym(plugin, KXVOLUME_EXPLAIN_SYMBOL));
    ASSERT_NE(explain, nullptr);
    for (int code = 1; code <= 33; ++code) {
        SCOPED_TRACE(code);
        const kxtk::NextStep* row = kxtk::findNextStep("iscsiadm-" + std::to_string(code));
        ASSERT_NE(row, nullptr);
        EXPECT_EQ(explain(code, "").hint, row->neutral);
    }
    struct Row {
        int code;
        std::string errorText;
        std::string id;
        std::vector<std::string> args;
    };
    const std::vector<Row> rows = {
        {-1, "", "iscsiadm-not-run", {}},
        {143, "", "iscsiadm-signal", {}},
        {143, "/sbin/iscsiadm timed out after 60 s\n", "iscsiadm-timeout", {"60"}},
        {99, "", "iscsiadm-unknown", {}},
        {6,
         "iscsiadm: Timeout on acquiring lock on DB: /run/lock/iscsi/lock.write: 17",
         "iscsiadm-6-lock",
         {"/run/lock/iscsi/lock.write"}},
        {6,
         "iscsiadm: Could not lock discovery DB: /run/lock/iscsi/lock: Permission denied",
         "iscsiadm-6-discovery-lock",
         {"/run/lock/iscsi/lock"}},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.id);
        const kxtk::NextStep* step = kxtk::findNextStep(row.id);
        ASSERT_NE(step, nullptr);
        EXPECT_EQ(explain(row.code, row.errorText.c_str()).hint, kxtk::fillBlanks(step->neutral, row.args));
    }
    dlclose(plugin);
}

// A logon of a target that is logged on already succeeds, and says so in one note: the logon
// rule's failure line, with iscsiadm's text and a stray "." on a line of its own, stays for
// hosts and for a log file, but is no error line of kxiscsi's.
TEST_F(KxiscsiProgram, ARepeatedLogonIsANote) {
    m_plugin = FAKE_PLUGIN_11;  // today's operations, as a plug-in of 1.1 runs them
    const std::string note =
        "kxiscsi: note: already logged on (iscsiadm: default: 1 session requested, but 1 already present)\n";
    Result again = run({"login", kPortal, kIqn}, {{"KXFAKE_ALREADY", "1"}});
    EXPECT_EQ(again.status, 0);
    EXPECT_THAT(again.err, HasSubstr(note));
    EXPECT_THAT(again.err, Not(HasSubstr("Error returned by command is")));
    EXPECT_THAT(again.err, Not(HasSubstr("\n    .\n")));
    EXPECT_EQ(again.err, note) << "a success holds the plug-in's other failure lines back";

    const std::string log = path("log");
    Result logged = run({"--log-file", log, "login", kPortal, kIqn}, {{"KXFAKE_ALREADY", "1"}});
    EXPECT_EQ(logged.status, 0);
    EXPECT_EQ(logged.err, note);
    EXPECT_THAT(readFile(log),
                HasSubstr("-1 LogOnToISCSITarget_RedHat5 Error returned by command is: iscsiadm: default"));

    Result json = run({"--json", "login", kPortal, kIqn}, {{"KXFAKE_ALREADY", "1"}});
    EXPECT_EQ(nlohmann::json::parse(json.out, nullptr, false)["notes"],
              nlohmann::json({"already logged on (iscsiadm: default: 1 session requested, but 1 already present)"}));

    // A logon that fails keeps its lines as they were.
    Result failed = run({"login", kPortal, kIqn}, {{"KXFAKE_ALREADY", "1"}, {"KXFAKE_RESULT", "0"}});
    EXPECT_EQ(failed.status, 1);
    EXPECT_THAT(failed.err, HasSubstr("Error returned by command is: iscsiadm: default"));
    EXPECT_THAT(failed.err, Not(HasSubstr("note:")));
}

// The failed run of iscsiadm, as the host's record of runs keeps it, is explained by the
// plug-in's table, with what iscsiadm wrote (its failure line's text). kxiscsi runs with the
// helper as /sbin/iscsiadm, in a mount namespace of its own.
TEST_F(KxiscsiProgram, FailedRunsOfIscsiadmAreExplained) {
    m_plugin = FAKE_PLUGIN_11;  // today's operations, as a plug-in of 1.1 runs them
    if (geteuid() != 0) GTEST_SKIP() << "needs root to put a helper in place of /sbin/iscsiadm";
    const std::function<bool()> asIscsiadm = helperAsIscsiadm();
    const std::string tail = " -- -m node -T " + kIqn + " -p " + kPortal + " -l";
    const std::string lock = "iscsiadm: Timeout on acquiring lock on DB: /run/lock/iscsi/lock.write: 17";
    struct Row {
        const char* name;
        Env env;
        std::string explained;  // empty: no explanation
        std::string asked;      // the call of the plug-in's table
    };
    const std::vector<Row> rows = {
        {"an exit status",
         {{"KXFAKE_RUNS", "/sbin/iscsiadm exit 24" + tail}},
         "kxiscsi: iscsiadm exit status 24 (FAKE_NAME_24): fake meaning\nkxiscsi: next step: fake next step\n",
         "KxExplainIscsiadmExit [24] [/sbin/iscsiadm exited 24]\n"},
        {"a signal",
         {{"KXFAKE_RUNS", "/sbin/iscsiadm signal 15" + tail}},
         "kxiscsi: iscsiadm exit status 143 (FAKE_NAME_143)",
         "KxExplainIscsiadmExit [143] [/sbin/iscsiadm killed by SIGTERM]\n"},
        {"what iscsiadm wrote reaches the table (the lock file it names)",
         {{"KXFAKE_RUNS", "/sbin/iscsiadm say-err '" + lock + "' exit 6" + tail}},
         "kxiscsi: iscsiadm exit status 6 (FAKE_NAME_6)",
         "KxExplainIscsiadmExit [6] [" + lock + "\n/sbin/iscsiadm exited 6]\n"},
        {"another tool", {{"KXFAKE_RUNS", std::string(KXHOST_HELPER) + " exit 3" + tail}}, "", ""},
        {"regression: the status is the run's, never read from a failure line's text",
         {{"KXFAKE_RESULT", "0"}, {"KXFAKE_FAILURE", "Failed to run /sbin/iscsiadm" + tail + ": exited 24"}},
         "",
         ""},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        Result r = finish(start({"login", kPortal, kIqn}, row.env, "", KXISCSI_BIN, true, asIscsiadm));
        if (r.status == 77) GTEST_SKIP() << "no private mount namespace here";
        EXPECT_EQ(r.status, 1) << r.err;
        const std::string calls = readFile(m_calls);
        if (row.explained.empty()) {
            EXPECT_THAT(r.err, Not(HasSubstr("exit status")));
            EXPECT_THAT(calls, Not(HasSubstr("KxExplainIscsiadmExit")));
            EXPECT_THAT(r.err, HasSubstr("Failed to run ")) << "the plug-in's failure lines are the reason";
        } else {
            EXPECT_THAT(r.err, HasSubstr("kxiscsi: logon to target " + kIqn + " through portal " + kPortal +
                                         " failed\n" + row.explained));
            EXPECT_THAT(calls, HasSubstr(row.asked));
            EXPECT_EQ(r.err.rfind("kxiscsi: logon", 0), 0u) << "the explained status is the reason, the plug-in's "
                                                               "failure lines are held back:\n"
                                                            << r.err;
        }
    }
}

}  // namespace
}  // namespace programtest

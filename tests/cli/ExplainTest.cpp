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
        {"a CHAP logon that failed between its updates: what it left says why",
         chap,
         {{"KXFAKE_RUNS", ChapSteps("exit 24", "S3ntinel-pw")}},
         1,
         false},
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
// updates) says so in kxiscsi's three lines and nothing more; -v adds the plug-in's lines.
TEST_F(KxiscsiProgram, AWrongChapPasswordIsThreeLines) {
    m_plugin = FAKE_PLUGIN_11;  // today's operations, as a plug-in of 1.1 runs them
    if (geteuid() != 0) GTEST_SKIP() << "needs root to put a helper in place of /sbin/iscsiadm";
    const std::function<bool()> asIscsiadm = helperAsIscsiadm();
    writeFile(path("password"), "S3ntinel-pw\n", 0600);
    const std::string runs = Step("exit 0", "--op=update --name=node.session.auth.authmethod --value=CHAP") + "\n" +
                             Step("exit 0", "--op=update --name=node.session.auth.username --value=admin") + "\n" +
                             Step("exit 0", "--op=update --name=node.session.auth.password --value=S3ntinel-pw") +
                             "\n/sbin/iscsiadm exit 24 -- -m node -T " + kIqn + " -p " + kPortal + " -l";
    const std::vector<std::string> chap = {
        "login", kPortal, kIqn, "--chap-user", "admin", "--chap-password-file", path("password")};
    Result r = finish(start(chap, {{"KXFAKE_RUNS", runs}}, "", KXISCSI_BIN, true, asIscsiadm));
    if (r.status == 77) GTEST_SKIP() << "no private mount namespace here";
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "kxiscsi: logon to target " + kIqn + " through portal " + kPortal +
                         " failed\n"
                         "kxiscsi: iscsiadm exit status 24 (FAKE_NAME_24): fake meaning\n"
                         "kxiscsi: next step: fake next step\n");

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
        {"what a CHAP logon left",
         chap,
         {{"KXFAKE_RUNS", ChapSteps("exit 24", "S3ntinel-pw")}},
         false,
         {"CHAP: the authentication method was set, the user name and the password were not set; the node record "
          "now asks for CHAP"},
         false},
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

// The plug-in words its next steps for any host; kxiscsi names its own commands and flags in
// their place (the plug-in's words are the ones its unit tests pin).
TEST_F(KxiscsiProgram, VolumeAdviceNamesKxiscsisOwnCommandsAndFlags) {
    struct Row {
        const char* name;
        std::vector<std::string> args;
        std::string hint;  // as the plug-in gives it
        std::string advice;
    };
    const std::vector<Row> rows = {
        {"attach: the disks were late",
         {"attach", kPortal, kIqn},
         "the sessions stay logged on: the target's status shows them, a detach takes them away; a longer wait may "
         "do",
         "the sessions stay logged on: `kxiscsi status " + kIqn +
             "` shows them, `kxiscsi detach` takes them away; a longer --wait may do"},
        {"detach: refused",
         {"detach", kPortal, kIqn},
         "unmount it first (umount /mnt/vol); detaching with force goes on regardless (and may lose data)",
         "unmount it first (umount /mnt/vol); --force goes on regardless (and may lose data)"},
        {"detach: another session of the target",
         {"detach", kPortal, kIqn},
         "detach the target through all its portals; detaching with force goes on regardless (and may lose data)",
         "detach the target through all its portals (--all-portals); --force goes on regardless (and may lose "
         "data)"},
        {"detach: a map still held",
         {"detach", kPortal, kIqn},
         "something still holds it: the volume status shows its holders and mounts",
         "something still holds it: `kxiscsi status` shows its holders and mounts"},
        {"detach: something left",
         {"detach", kPortal, kIqn},
         "the volume status shows what holds it",
         "`kxiscsi status` shows what holds it"},
        {"an operation that ran no tool",
         {"attach", kPortal, kIqn},
         "the log lines of the operation say why",
         "the log lines of the operation say why (-v shows more)"},
        {"rescan: the maps were late",
         {"rescan", kPortal, kIqn},
         "the sessions were rescanned; a longer wait may do",
         "the sessions were rescanned; a longer --wait may do"},
        {"logout: the session is in use",
         {"logout", kPortal, kIqn},
         "a detach takes them away",
         "`kxiscsi detach` takes them away"},
        {"advice of no command is as the plug-in gives it",
         {"attach", kPortal, kIqn},
         "check the target name; the portal offers iqn.x",
         "check the target name; the portal offers iqn.x"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        const Result failed = run(row.args, {{"KXFAKE_RESULT", "0"}, {"KXFAKE_CODE", "0"}, {"KXFAKE_HINT", row.hint}});
        EXPECT_EQ(failed.status, 1);
        EXPECT_THAT(failed.err, HasSubstr("kxiscsi: next step: " + row.advice + "\n"));
        const Result shown =
            run(WithJson(row.args), {{"KXFAKE_RESULT", "0"}, {"KXFAKE_CODE", "0"}, {"KXFAKE_HINT", row.hint}});
        EXPECT_EQ(nlohmann::json::parse(shown.out)["error"]["hint"], row.advice);
    }
}

// iscsiadm's exit statuses whose next step a kxiscsi command or flag takes get kxiscsi's advice,
// by the status's code and name; the plug-in's hint (worded for any host) is left out.
TEST_F(KxiscsiProgram, IscsiadmStatusAdviceNamesKxiscsisOwnCommandsAndFlags) {
    struct Row {
        std::string code;
        std::string name;
        std::string advice;
        std::string hint = "plug-in hint";  // the plug-in's own
    };
    const std::vector<Row> rows = {
        {"1", "ISCSI_ERR", "run the command again with -v to see iscsiadm's own messages"},
        {"2", "ISCSI_ERR_SESS_NOT_FOUND",
         "the target has no session through this portal; `kxiscsi status` lists the sessions"},
        {"15", "ISCSI_ERR_SESS_EXISTS",
         "the target is logged on through this portal already; nothing to do (`kxiscsi status` shows the session)"},
        {"17", "ISCSI_ERR_ISNS_UNAVAILABLE",
         "this iscsiadm has no iSNS; use sendtargets discovery (kxiscsi discover PORTAL)"},
        {"21", "ISCSI_ERR_NO_OBJS_FOUND",
         "no node record or session matches: discover the portal first (kxiscsi discover PORTAL), or check the "
         "target name and the portal"},
        {"22", "ISCSI_ERR_SYSFS_LOOKUP",
         "the session went away while iscsiadm read it, or /sys is not mounted; `kxiscsi status` shows what is "
         "there"},
        {"24", "ISCSI_ERR_LOGIN_AUTH_FAILED",
         "check the CHAP user name and password (--chap-user, --chap-password-file) against the target's account "
         "for this initiator"},
        {"28", "ISCSI_ERR_BUSY",
         "something still uses the session or its devices; `kxiscsi status` shows mounts and holders"},
        {"31", "ISCSI_ERR_CHILD_TERMINATED",
         "a process that iscsiadm started died; try again, with -v to see its messages"},
        {"4", "ISCSI_ERR_TRANS", "plug-in hint"},
        {"24", "FAKE_NAME_24", "plug-in hint"},
        {"24", "ISCSI_ERR_BUSY", "plug-in hint"},  // pins advice keyed on the code alone
        // A refused discovery is told the discovery account's options, not the logon's.
        {"24", "ISCSI_ERR_LOGIN_AUTH_FAILED",
         "check the discovery CHAP user name and password (--discovery-chap-user, --discovery-chap-password-file) "
         "against the portal's discovery account for this initiator",
         "the portal asks for CHAP at discovery: give the discovery CHAP user name and password"},
        {"99", "", "run the command again with -v to see iscsiadm's own messages"},
    };
    // kxiscsi's table names each status as the plug-in's own table does.
    void* plugin = dlopen(REAL_PLUGIN, RTLD_NOW | RTLD_LOCAL);
    ASSERT_NE(plugin, nullptr) << dlerror();
    auto explain = reinterpret_cast<KxExplainIscsiadmExitFn>(dlsym(plugin, KXVOLUME_EXPLAIN_SYMBOL));
    ASSERT_NE(explain, nullptr);
    for (const Row& row : rows) {
        if (row.advice == "plug-in hint" || row.name.empty()) continue;
        SCOPED_TRACE(row.name);
        EXPECT_EQ(explain(std::stoi(row.code), "").name, row.name);
    }
    // An exit status beyond the table has no name: kxiscsi knows its hint by the plug-in's words.
    const std::string unknownHint = "iscsiadm's own messages in the operation's log lines say more";
    EXPECT_EQ(explain(99, "").hint, unknownHint);
    dlclose(plugin);
    for (const Row& row : rows) {
        SCOPED_TRACE(row.code + " " + row.name);
        const std::string hint = row.code == "99" ? unknownHint : row.hint;
        const Env env = {
            {"KXFAKE_RESULT", "0"}, {"KXFAKE_CODE", row.code}, {"KXFAKE_NAME", row.name}, {"KXFAKE_HINT", hint}};
        const Result failed = run({"attach", kPortal, kIqn}, env);
        EXPECT_EQ(failed.status, 1);
        EXPECT_THAT(failed.err, HasSubstr("kxiscsi: next step: " + row.advice + "\n"));
        const Result shown = run({"--json", "attach", kPortal, kIqn}, env);
        EXPECT_EQ(nlohmann::json::parse(shown.out)["error"]["hint"], row.advice);
    }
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

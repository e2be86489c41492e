// Stop signals and the steps that ran (tools/kxiscsi/KxCliSignals.cpp, KxCliSteps.cpp): the
// running step may finish, a second signal ends every phase at once, and kxiscsi tells which steps
// ran and what they left.
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <string>
#include <vector>

#include "ProgramFixture.h"

namespace programtest {
namespace {

// SIGINT, SIGTERM, SIGHUP: no step starts after the first, the running one may finish (30 s), a
// second stops it at once; kxiscsi says which steps ran and what that leaves, and exits
// 128 + signal. Regression: the tool was cut at an arbitrary point (it shared kxiscsi's process
// group, and died of SIGPIPE once kxiscsi was gone).
TEST_F(KxiscsiProgram, StopSignalsLetTheRunningStepFinishAndTellWhatRan) {
    const std::string started = path("started");
    const std::string done = path("done");
    const std::string marks = "mark " + started + " sleep SLEEP mark " + done;
    auto withSleep = [&](const char* ms) {
        std::string m = marks;
        return m.replace(m.find("SLEEP"), 5, ms);
    };
    const std::string helper = KXHOST_HELPER;
    const std::string passwordStep = Step("exit 0", "--op=update --name=node.session.auth.password");
    writeFile(path("password"), "S3ntinel-pw\n", 0600);
    const std::vector<std::string> chap = {
        "login", kPortal, kIqn, "--chap-user", "admin", "--chap-password-file", path("password")};
    struct Row {
        const char* name;
        std::vector<std::string> args;
        std::string runs;
        std::string kinds;  // KXFAKE_KINDS: the step of each run in the plug-in's record
        std::vector<int> signals;
        bool toTheJob;  // to kxiscsi's whole process group, as a terminal's Ctrl-C goes
        int status;
        bool finished;  // the running step reached its end
        std::vector<std::string> told;
    };
    const std::vector<Row> rows = {
        {"SIGTERM to the whole job: the running update finishes, no later step starts",
         chap,
         ChapSteps(withSleep("1000"), "S3ntinel-pw"),
         "chap,+,+,logon",
         {SIGTERM},
         true,
         128 + SIGTERM,
         true,
         {"kxiscsi: stopped by SIGTERM\n",
          "kxiscsi: step " + Step(withSleep("1000"), "--op=update --name=node.session.auth.username --value=admin") +
              ": exited 0\n",
          "kxiscsi: step " + passwordStep + ": not started: cannot run " + helper + ": the host is stopping\n",
          "kxiscsi: CHAP: the authentication method was set, the user name was set, the password was not set; the "
          "node record now asks for CHAP.\n"}},
        // 20 s: a single signal would let it finish, within the 30 s it gets.
        {"a second SIGINT stops the running step at once",
         chap,
         ChapSteps(withSleep("20000"), "S3ntinel-pw"),
         "chap,+,+,logon",
         {SIGINT, SIGINT},
         false,
         128 + SIGINT,
         false,
         {"kxiscsi: stopped by SIGINT\n", ": killed by SIGTERM, stopped because the host is stopping\n",
          "kxiscsi: CHAP: the authentication method was set, the user name may have been set, the password was not "
          "set; the node record now asks for CHAP.\n"}},
        {"SIGHUP during a logon that finishes",
         {"login", kPortal, kIqn},
         Step(withSleep("1000"), "-l"),
         "logon",
         {SIGHUP},
         false,
         128 + SIGHUP,
         true,
         {"kxiscsi: stopped by SIGHUP\n", "kxiscsi: the logon was made\n"}},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        std::remove(started.c_str());
        std::remove(done.c_str());
        const pid_t pid = start(row.args, {{"KXFAKE_RUNS", row.runs}, {"KXFAKE_KINDS", row.kinds}});
        ASSERT_GT(pid, 0);
        for (int i = 0; i < 3000 && access(started.c_str(), F_OK) != 0; ++i) usleep(20000);
        ASSERT_EQ(access(started.c_str(), F_OK), 0) << readFile(path("stderr"));
        for (size_t i = 0; i < row.signals.size(); ++i) {
            // Two standard signals sent at once may arrive as one: the first is handled first.
            if (i > 0) usleep(500000);
            kill(row.toTheJob ? -pid : pid, row.signals[i]);
        }
        Result result = finish(pid);
        EXPECT_EQ(result.status, row.status) << result.err;
        EXPECT_EQ(access(done.c_str(), F_OK) == 0, row.finished);
        for (const std::string& line : row.told) EXPECT_THAT(result.err, HasSubstr(line));
        EXPECT_THAT(result.err, Not(HasSubstr("fake failure line"))) << "what ran and what it left says why";
        EXPECT_THAT(result.err, Not(HasSubstr("S3ntinel")));
    }

    // --json tells the same in the object.
    std::remove(started.c_str());
    const pid_t pid = start({"--json", "login", kPortal, kIqn},
                            {{"KXFAKE_RUNS", Step(withSleep("500"), "-l")}, {"KXFAKE_KINDS", "logon"}});
    for (int i = 0; i < 3000 && access(started.c_str(), F_OK) != 0; ++i) usleep(20000);
    kill(pid, SIGTERM);
    Result result = finish(pid);
    EXPECT_EQ(result.status, 128 + SIGTERM);
    nlohmann::json object = nlohmann::json::parse(result.out, nullptr, false);
    ASSERT_FALSE(object.is_discarded()) << result.out;
    EXPECT_EQ(object["signal"], "SIGTERM");
    EXPECT_EQ(object["ok"], true) << "the logon itself worked";
    EXPECT_EQ(object["steps"], nlohmann::json::array({Step(withSleep("500"), "-l") + ": exited 0"}));
    EXPECT_EQ(object["state"], nlohmann::json::array({"the logon was made"}));
}

// A second signal ends kxiscsi at once in every phase, also one that never looks at the stop (a
// walk of a large sysfs, here the fake plug-in working without a tool); the first one lets it
// finish. Regression: two SIGTERMs during `target`'s walk of sysfs did not stop it.
TEST_F(KxiscsiProgram, ASecondSignalEndsEveryPhaseAtOnce) {
    const std::string helper = KXHOST_HELPER;
    struct Row {
        const char* name;
        std::vector<std::string> args;
        std::string slowMs;  // the phase that never looks at the stop
        std::string runs;    // the tools that the operation runs after it
        std::vector<int> signals;
        int status;
        bool walkDone;  // the slow phase reached its end
        std::vector<std::string> told;
    };
    const std::vector<Row> rows = {
        {"two SIGTERMs during target's walk",
         {"target", m_disk},
         "600000",
         "",
         {SIGTERM, SIGTERM},
         128 + SIGTERM,
         false,
         {"kxiscsi: stopped by SIGTERM\n", "kxiscsi: target did not end: a second signal stopped it at once\n",
          "kxiscsi: nothing was changed\n"}},
        {"SIGINT, then SIGHUP: the first signal's status",
         {"devices", kIqn},
         "600000",
         "",
         {SIGINT, SIGHUP},
         128 + SIGINT,
         false,
         {"kxiscsi: stopped by SIGINT\n"}},
        {"a single signal lets the walk finish, and no tool starts after it",
         {"login", kPortal, kIqn},
         "1500",
         Step("exit 0", "-l"),
         {SIGTERM},
         128 + SIGTERM,
         true,
         {"kxiscsi: stopped by SIGTERM\n", ": not started: cannot run " + helper + ": the host is stopping\n"}},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        const pid_t pid = start(row.args, {{"KXFAKE_SLOW_MS", row.slowMs}, {"KXFAKE_RUNS", row.runs}});
        ASSERT_GT(pid, 0);
        // The operation's line is written before its slow phase begins.
        for (int i = 0; i < 3000 && operationCalls().empty(); ++i) usleep(20000);
        ASSERT_NE(operationCalls(), "") << readFile(path("stderr"));
        for (size_t i = 0; i < row.signals.size(); ++i) {
            // Two standard signals sent at once may arrive as one: the first is handled first.
            if (i > 0) usleep(500000);
            kill(pid, row.signals[i]);
        }
        Result result = finish(pid);
        EXPECT_EQ(result.status, row.status) << result.err;
        EXPECT_EQ(operationCalls().find("slow phase done") != std::string::npos, row.walkDone) << operationCalls();
        for (const std::string& line : row.told) EXPECT_THAT(result.err, HasSubstr(line));
    }

    // --json: the object tells it too.
    const pid_t pid = start({"--json", "target", m_disk}, {{"KXFAKE_SLOW_MS", "600000"}});
    for (int i = 0; i < 3000 && operationCalls().empty(); ++i) usleep(20000);
    kill(pid, SIGTERM);
    usleep(500000);
    kill(pid, SIGTERM);
    Result result = finish(pid);
    EXPECT_EQ(result.status, 128 + SIGTERM);
    nlohmann::json object = nlohmann::json::parse(result.out, nullptr, false);
    ASSERT_FALSE(object.is_discarded()) << result.out;
    EXPECT_EQ(object["ok"], false);
    EXPECT_EQ(object["signal"], "SIGTERM");
    EXPECT_EQ(object["error"]["message"], "target did not end: a second signal stopped it at once");
}

// A CHAP logon that fails after its first update says what the node record now holds: the
// plug-in's record of the CHAP step says what it left, and that is the reason (the plug-in's
// lines wait). An older plug-in keeps no record: kxiscsi lists the steps that ran, and the
// plug-in's own lines, which say what they left, are the reason.
TEST_F(KxiscsiProgram, AFailedChapLogonTellsWhatTheNodeRecordHolds) {
    writeFile(path("password"), "S3ntinel-pw\n", 0600);
    const std::vector<std::string> login = {
        "login", kPortal, kIqn, "--chap-user", "admin", "--chap-password-file", path("password")};
    Result result = run(login, {{"KXFAKE_RUNS", ChapSteps("exit 24", "S3ntinel-pw")},
                                {"KXFAKE_KINDS", "chap,+,+,logon"},
                                {"KXFAKE_CODE", "0"},
                                {"KXFAKE_CHANGED", "0"}});
    EXPECT_EQ(result.status, 1);
    EXPECT_EQ(result.err,
              "kxiscsi: fake volume failure\n"
              "kxiscsi: next step: fake next step\n"
              "kxiscsi: CHAP: the authentication method was set, the user name was not set, the password was not "
              "set; the node record now asks for CHAP.\n");

    m_plugin = FAKE_PLUGIN_11;  // today's operations, as a plug-in of 1.1 runs them
    result = run(login, {{"KXFAKE_RUNS", ChapSteps("exit 24", "S3ntinel-pw")}});
    EXPECT_EQ(result.status, 1);
    const std::string methodStep = Step("exit 0", "--op=update --name=node.session.auth.authmethod --value=CHAP");
    const std::string userStep = Step("exit 24", "--op=update --name=node.session.auth.username --value=admin");
    EXPECT_THAT(result.err, HasSubstr("kxiscsi: logon to target " + kIqn + " through portal " + kPortal +
                                      " failed\n"
                                      "kxiscsi: step " +
                                      methodStep +
                                      ": exited 0\n"
                                      "kxiscsi: step " +
                                      userStep + ": exited 24\n"));
    EXPECT_THAT(result.err, HasSubstr("fake failure line")) << "the plug-in's lines say what the steps left";
    EXPECT_THAT(result.err, Not(HasSubstr("kxiscsi: CHAP: "))) << "what they left is not read from their commands";
    EXPECT_THAT(result.err, Not(HasSubstr("S3ntinel")));
    // A plain failure of another command lists no steps.
    result = run({"logout", kPortal, kIqn}, {{"KXFAKE_RUNS", Step("exit 21", "-u")}});
    EXPECT_EQ(result.status, 1);
    EXPECT_THAT(result.err, Not(HasSubstr("kxiscsi: step ")));
}

// The runs of the 1.2 functions tell the same: a stop says which steps ran and what they left,
// the steps of node.startup, of a rescan and of mutual CHAP among them, and a --check's
// discovery, which writes no record, left nothing. Through the newest plug-in.
TEST_F(KxiscsiProgram, StoppedRunsOf12FunctionsTellWhatTheyLeft) {
    const std::string started = path("started");
    const std::string finishing = "mark " + started + " sleep 1000";
    const std::string helper = KXHOST_HELPER;
    writeFile(path("password"), "S3ntinel-pw\n", 0600);
    const std::vector<std::string> mutual = {"login",
                                             kPortal,
                                             kIqn,
                                             "--chap-user",
                                             "admin",
                                             "--chap-password-file",
                                             path("password"),
                                             "--chap-user-in",
                                             "tgt",
                                             "--chap-password-in-file",
                                             path("password")};
    const std::string update = "--op=update --name=node.session.auth.";
    struct Row {
        const char* name;
        std::vector<std::string> args;
        std::string runs;
        std::string kinds;  // KXFAKE_KINDS: the step of each run in the plug-in's record
        std::vector<std::string> told;
    };
    const std::vector<Row> rows = {
        {"attach, during the update of node.startup",
         {"attach", kPortal, kIqn},
         Step("exit 0", "-l") + "\n" + Step(finishing, "-o update -n node.startup -v automatic") + "\n" +
             Step("exit 0", "-o update -n node.startup -v automatic"),
         "logon,startup,startup",
         {"kxiscsi: stopped by SIGTERM\n", "kxiscsi: the logon was made\n",
          "kxiscsi: the update of node.startup was made\n", ": not started: cannot run " + helper}},
        {"rescan, during its rescan",
         {"rescan", kPortal, kIqn},
         helper + " " + finishing + " -- -m session -r 3 --rescan",
         "rescan",
         {"kxiscsi: stopped by SIGTERM\n", "kxiscsi: the rescan was made\n"}},
        {"a discovery with CHAP, during the update of its discovery record",
         {"discover", kPortal, "--discovery-chap-user", "d", "--discovery-chap-password-file", path("password")},
         helper + " " + finishing + " -- -m discoverydb -t sendtargets -p " + kPortal + " -o new\n" + helper +
             " exit 0 -- -m discoverydb -t sendtargets -p " + kPortal +
             " -o update -n discovery.sendtargets.auth.authmethod -v CHAP",
         "discoverydb,discovery_chap",
         {"kxiscsi: stopped by SIGTERM\n", "kxiscsi: the update of the discovery record was made\n",
          ": not started: cannot run " + helper}},
        {"a check's discovery writes no record",
         {"discover", kPortal, "--check"},
         helper + " " + finishing + " -- -m discovery -t sendtargets -p " + kPortal + " -o nonpersistent",
         "discover",
         {"kxiscsi: stopped by SIGTERM\n", "kxiscsi: nothing was changed\n"}},
        {"a mutual CHAP logon, after the target's user name",
         mutual,
         Step("exit 0", update + "authmethod --value=CHAP") + "\n" + Step("exit 0", update + "username --value=admin") +
             "\n" + Step("exit 0", update + "password") + "\n" + Step(finishing, update + "username_in --value=tgt") +
             "\n" + Step("exit 0", update + "password_in") + "\n" + Step("exit 0", "-l"),
         "chap,+,+,mutual,+,logon",
         {"kxiscsi: stopped by SIGTERM\n", "kxiscsi: the update of the node record's CHAP setting was made\n",
          "kxiscsi: mutual CHAP: the target's user name was set, the target's password was not set.\n"}},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        std::remove(started.c_str());
        const pid_t pid = start(row.args, {{"KXFAKE_RUNS", row.runs}, {"KXFAKE_KINDS", row.kinds}});
        ASSERT_GT(pid, 0);
        for (int i = 0; i < 3000 && access(started.c_str(), F_OK) != 0; ++i) usleep(20000);
        ASSERT_EQ(access(started.c_str(), F_OK), 0) << readFile(path("stderr"));
        kill(pid, SIGTERM);
        Result result = finish(pid);
        EXPECT_EQ(result.status, 128 + SIGTERM) << result.err;
        for (const std::string& line : row.told) EXPECT_THAT(result.err, HasSubstr(line));
        EXPECT_THAT(result.err, Not(HasSubstr("S3ntinel")));
    }

    // A mutual CHAP logon whose update of the target's user name failed: the record says the step
    // failed at its first update and left nothing, so kxiscsi adds no steps and no leavings.
    std::string runs = Step("exit 0", update + "authmethod --value=CHAP") + "\n" +
                       Step("exit 0", update + "username --value=admin") + "\n" + Step("exit 0", update + "password") +
                       "\n" + Step("exit 24", update + "username_in --value=tgt") + "\n" + Step("exit 0", "-l");
    Result failed = run(mutual, {{"KXFAKE_RUNS", runs}, {"KXFAKE_KINDS", "chap,+,+,mutual,+,logon"}});
    EXPECT_EQ(failed.status, 1);
    EXPECT_THAT(failed.err, HasSubstr("kxiscsi: fake volume failure\n"));
    EXPECT_THAT(failed.err, Not(HasSubstr("kxiscsi: step ")));
    EXPECT_THAT(failed.err, Not(HasSubstr("CHAP: "))) << "the mutual step failed at its first update: it left nothing";
    EXPECT_THAT(failed.err, Not(HasSubstr("S3ntinel")));
}

}  // namespace
}  // namespace programtest

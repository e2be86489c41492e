// What the tests of kxiscsi as a program share: each test runs the real binary against the fake
// plug-in (FakePlugin.cpp) and looks at its exit status, stdout, stderr, log file and the calls the
// plug-in received. The tests are split as the program is (tools/kxiscsi/KxCli*.cpp); all of them
// use this fixture, so their names stay KxiscsiProgram.*.
#pragma once

#include <sys/types.h>

#include <functional>
#include <string>
#include <utility>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

namespace programtest {

using ::testing::AllOf;
using ::testing::HasSubstr;
using ::testing::Not;
using Env = std::vector<std::pair<std::string, std::string>>;

inline const std::string kPortal = "192.0.2.10:3260";
inline const std::string kIqn = "iqn.2001-05.com.example:disk1";

struct Result {
    int status = -1;
    std::string out;
    std::string err;
};

std::string readFile(const std::string& path);
void writeFile(const std::string& path, const std::string& text, mode_t mode = 0644);

// The steps of a CHAP logon and a plain logon, as the fake plug-in runs them through the host's
// runner: the helper does ACTIONS and ignores the rest, which makes it look like iscsiadm's line.
std::string Step(const std::string& actions, const std::string& tail);
std::string ChapSteps(const std::string& userActions, const std::string& password);

// A command line, its environment, and the exit status and JSON object it is to give.
struct JsonRow {
    const char* name;
    std::vector<std::string> args;
    Env env;
    int status;
    nlohmann::json expected;
};

// `args` with --json before them.
std::vector<std::string> WithJson(std::vector<std::string> args);

class KxiscsiProgram : public ::testing::Test {
protected:
    void SetUp() override;
    void TearDown() override;

    std::string path(const std::string& name) const { return m_dir + "/" + name; }

    // Runs `program` with `args`; the fake plug-in m_plugin unless the args name another. The
    // environment is ours without any KXFAKE_ or KXISCSI_ variable, plus `env`.
    Result run(std::vector<std::string> args, const Env& env = {}, const std::string& input = "",
               const std::string& program = KXISCSI_BIN, bool withPlugin = true) {
        return finish(start(std::move(args), env, input, program, withPlugin));
    }
    // `discover` with the configuration file FILE, named by --config or by $KXISCSI_CONFIG.
    Result discoverWithConfig(const std::string& file, bool viaEnvironment) {
        std::vector<std::string> args{"discover", kPortal};
        Env env;
        if (viaEnvironment)
            env.emplace_back("KXISCSI_CONFIG", file);
        else
            args.insert(args.begin(), {"--config", file});
        return run(args, env);
    }

    // Runs `args` and checks all the run shows: its exit status, the operation calls the plug-in
    // received, stdout and stderr.
    void expectOutcome(const std::vector<std::string>& args, const Env& env, const std::string& input, int status,
                       const std::string& calls, const std::string& out, const std::string& err);
    // Runs `args` with --json and checks its exit status and that stdout is `expected`, one object
    // on one line.
    void expectJson(const std::vector<std::string>& args, const Env& env, int status, const nlohmann::json& expected);
    // Runs `args` and checks its exit status and whether the plug-in's failure lines ("fake failure
    // line") reach stderr; the result, for what else a test looks at.
    Result expectFailureLines(const std::vector<std::string>& args, const Env& env, int status, bool shown);

    // The same, without waiting: kxiscsi runs as the leader of a process group of its own, as a
    // shell's job does, so a test can signal the group as a terminal would. `prelude` runs in the
    // child first (a mount namespace of its own, say); when it returns false the child exits 77.
    pid_t start(std::vector<std::string> args, const Env& env = {}, const std::string& input = "",
                const std::string& program = KXISCSI_BIN, bool withPlugin = true,
                const std::function<bool()>& prelude = {});

    // Waits for a run that start() began (generously bounded: a hung kxiscsi is killed, and the
    // status then tells it) and collects its outcome.
    Result finish(pid_t pid);

    // The operation calls the plug-in received, without the GetInstance line.
    std::string operationCalls() const;
    bool pluginLoaded() const;

    // A prelude for start(): kxiscsi runs with the host tests' helper as /sbin/iscsiadm, in a mount
    // namespace of its own (root only).
    std::function<bool()> helperAsIscsiadm();

    // The exit status of a child that could not put m_sysfs in place of /sys.
    static constexpr int kNoNamespace = 125;

    // The fake plug-in of run() and start(): by default the newest; a test of the paths an older
    // plug-in takes sets FAKE_PLUGIN_11 first.
    std::string m_plugin = FAKE_PLUGIN;
    std::string m_dir;
    std::string m_calls;
    std::string m_sysfs;  // when set, kxiscsi runs with this directory as /sys
    std::string m_disk;   // a block device
};

}  // namespace programtest

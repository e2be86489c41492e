// kxiscsi as a program: each test runs the real binary against the fake plug-in (FakePlugin.cpp)
// and looks at its exit status, stdout, stderr, log file and the calls the plug-in received.
#include <dlfcn.h>
#include <fcntl.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <map>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "kxiscsi/KxVolume.h"

extern char** environ;

namespace {

using ::testing::AllOf;
using ::testing::HasSubstr;
using ::testing::Not;
using Env = std::vector<std::pair<std::string, std::string>>;

const std::string kPortal = "192.0.2.10:3260";
const std::string kIqn = "iqn.2001-05.com.example:disk1";

struct Result {
    int status = -1;
    std::string out;
    std::string err;
};

std::string readFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

void writeFile(const std::string& path, const std::string& text, mode_t mode = 0644) {
    std::ofstream(path, std::ios::binary) << text;
    chmod(path.c_str(), mode);
}

class KxiscsiProgram : public ::testing::Test {
protected:
    void SetUp() override {
        char pattern[] = "/tmp/kxiscsi-cli-XXXXXX";
        ASSERT_NE(mkdtemp(pattern), nullptr);
        m_dir = pattern;
        m_calls = m_dir + "/calls";
        writeFile(path("empty.conf"), "");
        // A disk for `target`, which takes block devices only: a node of our own where we may
        // make one (its path holds "/dev/", as the plug-in wants), else one of the host's.
        const std::string disk = path("dev/sdb");
        if (mkdir(path("dev").c_str(), 0755) == 0 && mknod(disk.c_str(), S_IFBLK | 0600, makedev(8, 16)) == 0) {
            m_disk = disk;
        } else {
            for (const char* known : {"/dev/sda", "/dev/vda", "/dev/nvme0n1", "/dev/loop0"}) {
                struct stat st {};
                if (m_disk.empty() && stat(known, &st) == 0 && S_ISBLK(st.st_mode)) m_disk = known;
            }
        }
        ASSERT_FALSE(m_disk.empty()) << "no block device to run `target` on";
    }
    void TearDown() override {
        std::string command = "rm -rf '" + m_dir + "'";
        EXPECT_EQ(std::system(command.c_str()), 0);
    }

    std::string path(const std::string& name) const { return m_dir + "/" + name; }

    // Runs `program` with `args`; the fake plug-in unless the args name another. The
    // environment is ours without any KXFAKE_ or KXISCSI_ variable, plus `env`.
    Result run(std::vector<std::string> args, const Env& env = {}, const std::string& input = "",
               const std::string& program = KXISCSI_BIN, bool withPlugin = true) {
        return finish(start(std::move(args), env, input, program, withPlugin));
    }

    // The same, without waiting: kxiscsi runs as the leader of a process group of its own, as a
    // shell's job does, so a test can signal the group as a terminal would. `prelude` runs in the
    // child first (a mount namespace of its own, say); when it returns false the child exits 77.
    pid_t start(std::vector<std::string> args, const Env& env = {}, const std::string& input = "",
                const std::string& program = KXISCSI_BIN, bool withPlugin = true,
                const std::function<bool()>& prelude = {}) {
        std::remove(m_calls.c_str());
        std::vector<std::string> argv{program};
        if (withPlugin) argv.insert(argv.end(), {"--plugin", FAKE_PLUGIN});
        argv.insert(argv.end(), args.begin(), args.end());

        std::map<std::string, std::string> variables;
        for (char** e = environ; *e != nullptr; ++e) {
            std::string entry = *e;
            std::size_t equals = entry.find('=');
            if (entry.rfind("KXFAKE_", 0) != 0 && entry.rfind("KXISCSI_", 0) != 0 && equals != std::string::npos)
                variables[entry.substr(0, equals)] = entry.substr(equals + 1);
        }
        variables["KXFAKE_CALLS"] = m_calls;
        // Keeps the machine's own /etc/kxiscsi/kxiscsi.conf out of the tests.
        variables["KXISCSI_CONFIG"] = path("empty.conf");
        for (const auto& [name, value] : env) variables[name] = value;
        std::vector<std::string> envp;
        for (const auto& [name, value] : variables) envp.push_back(name + "=" + value);

        writeFile(path("stdin"), input);
        std::vector<char*> cargv, cenvp;
        for (std::string& a : argv) cargv.push_back(a.data());
        for (std::string& e : envp) cenvp.push_back(e.data());
        cargv.push_back(nullptr);
        cenvp.push_back(nullptr);
        std::string in = path("stdin"), out = path("stdout"), err = path("stderr");
        pid_t pid = fork();
        if (pid == 0) {
            setpgid(0, 0);
            // A sysfs of the test's own, in a mount namespace of the child's own.
            if (!m_sysfs.empty() &&
                (unshare(CLONE_NEWNS) != 0 || mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
                 mount(m_sysfs.c_str(), "/sys", nullptr, MS_BIND, nullptr) != 0))
                _exit(kNoNamespace);
            int fdIn = open(in.c_str(), O_RDONLY);
            int fdOut = open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
            int fdErr = open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
            if (fdIn < 0 || fdOut < 0 || fdErr < 0) _exit(126);
            dup2(fdIn, 0);
            dup2(fdOut, 1);
            dup2(fdErr, 2);
            if (prelude && !prelude()) _exit(77);
            execve(cargv[0], cargv.data(), cenvp.data());
            _exit(127);
        }
        return pid;
    }

    // Waits for a run that start() began (generously bounded: a hung kxiscsi is killed, and the
    // status then tells it) and collects its outcome.
    Result finish(pid_t pid) {
        Result result;
        int status = 0;
        bool ended = false;
        for (int i = 0; pid > 0 && i < 6000 && !ended; ++i) {
            ended = waitpid(pid, &status, WNOHANG) == pid;
            if (!ended) usleep(20000);
        }
        if (pid > 0 && !ended) {
            kill(pid, SIGKILL);
            waitpid(pid, &status, 0);
            ADD_FAILURE() << "kxiscsi did not end";
        }
        if (pid > 0) result.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
        result.out = readFile(path("stdout"));
        result.err = readFile(path("stderr"));
        return result;
    }

    // The operation calls the plug-in received, without the GetInstance line.
    std::string operationCalls() const {
        std::istringstream lines(readFile(m_calls));
        std::string line, calls;
        while (std::getline(lines, line))
            if (line.rfind("GetInstance", 0) != 0) calls += line + "\n";
        return calls;
    }
    bool pluginLoaded() const { return readFile(m_calls).rfind("GetInstance", 0) == 0; }

    // A prelude for start(): kxiscsi runs with the host tests' helper as /sbin/iscsiadm, in a mount
    // namespace of its own (root only).
    std::function<bool()> helperAsIscsiadm() {
        const std::string sbin = path("sbin");
        mkdir(sbin.c_str(), 0755);
        symlink(KXHOST_HELPER, (sbin + "/iscsiadm").c_str());
        return [sbin] {
            return unshare(CLONE_NEWNS) == 0 && mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0 &&
                   mount(sbin.c_str(), "/sbin", nullptr, MS_BIND, nullptr) == 0;
        };
    }

    // The exit status of a child that could not put m_sysfs in place of /sys.
    static constexpr int kNoNamespace = 125;

    std::string m_dir;
    std::string m_calls;
    std::string m_sysfs;  // when set, kxiscsi runs with this directory as /sys
    std::string m_disk;   // a block device
};

// Each command reaches its operation with its operands in order, and prints the operation's
// results; a result of 0 is exit status 1 with nothing on stdout.
TEST_F(KxiscsiProgram, CommandsCallTheirOperation) {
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
         {"logout", odd, odd + "2"},
         {},
         "LogOffFromiSCSITarget [" + odd + "] [" + odd + "2]\n",
         ""},
        {"an empty operand is passed as empty",
         {"logout", kPortal, ""},
         {},
         "LogOffFromiSCSITarget [" + kPortal + "] []\n",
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
         {"discover", "--", "-p"},
         {},
         "RefreshiSCSITargetPortal [-p]\n",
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

TEST_F(KxiscsiProgram, OnlyResultOneIsSuccess) {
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

// Bad command lines and unusable plug-ins: status 2 before the plug-in is loaded, status 3 with
// the reason on stderr; no operation runs in either case.
TEST_F(KxiscsiProgram, UsageErrorsAndUnusablePlugins) {
    writeFile(path("password"), "secret\n");
    writeFile(path("not-a-library.so"), "this is text\n");
    struct Row {
        const char* name;
        std::vector<std::string> args;
        Env env;
        int status;
        std::string err;
        bool withPlugin = true;
    };
    const std::string pw = path("password");
    const std::vector<Row> rows = {
        {"no command", {}, {}, 2, "no command given"},
        {"unknown command", {"frobnicate"}, {}, 2, "frobnicate"},
        {"missing operand", {"login", kPortal}, {}, 2, "IQN"},
        {"extra operand", {"discover", kPortal, "extra"}, {}, 2, "extra"},
        {"unknown option", {"--colour", "discover", kPortal}, {}, 2, "--colour"},
        // Regression: --verbose=0x10 was taken for 16 times -v.
        {"a hexadecimal count of -v",
         {"--verbose=0x10", "discover", kPortal},
         {},
         2,
         "kxiscsi: --verbose: \"0x10\" is not a number of -v in plain decimal digits\n"},
        {"a negative count of -v", {"--verbose=-1", "discover", kPortal}, {}, 2, "\"-1\" is not a number of -v"},
        {"no password option on the command line",
         {"login", kPortal, kIqn, "--chap-user", "u", "--chap-password", "secret"},
         {},
         2,
         "--chap-password"},
        {"--config of a missing file", {"--config", path("missing.conf"), "discover", kPortal}, {}, 2, "missing.conf"},
        {"chap user without a password source", {"login", kPortal, kIqn, "--chap-user", "u"}, {}, 2, "--chap-user"},
        {"password file without chap user", {"login", kPortal, kIqn, "--chap-password-file", pw}, {}, 2, "--chap-user"},
        {"password stdin without chap user", {"login", kPortal, kIqn, "--chap-password-stdin"}, {}, 2, "--chap-user"},
        {"both password sources",
         {"login", kPortal, kIqn, "--chap-user", "u", "--chap-password-file", pw, "--chap-password-stdin"},
         {},
         2,
         "exactly one"},
        {"missing password file",
         {"login", kPortal, kIqn, "--chap-user", "u", "--chap-password-file", path("nope")},
         {},
         2,
         "nope"},
        {"chap options belong to login", {"logout", kPortal, kIqn, "--chap-user", "u"}, {}, 2, "--chap-user"},
        // Regression: these reached iscsiadm ("discovery on portal  failed") or, for `target`, were
        // answered "no iSCSI sessions on this host".
        {"discover, an empty portal",
         {"discover", ""},
         {},
         2,
         "PORTAL \"\" is not ADDRESS, ADDRESS:PORT or [IPV6]:PORT"},
        {"discover, text with blanks", {"discover", "not a portal"}, {}, 2, "PORTAL \"not a portal\" is not"},
        {"discover, a port above 65535", {"discover", "192.0.2.10:65536"}, {}, 2, "PORTAL \"192.0.2.10:65536\" is not"},
        {"discover, port 0", {"discover", "192.0.2.10:0"}, {}, 2, "PORTAL \"192.0.2.10:0\" is not"},
        {"discover, an unclosed bracket", {"discover", "[2001:db8::10:3260"}, {}, 2, "is not ADDRESS"},
        {"discover, a portal group tag", {"discover", kPortal + ",1"}, {}, 2, "is not ADDRESS"},
        {"target, a regular file", {"target", "/etc/passwd"}, {}, 2, "DEVICE /etc/passwd is not a block device"},
        {"target, a directory", {"target", path("dev")}, {}, 2, "DEVICE " + path("dev") + " is not a block device"},
        {"target, a bare name",
         {"target", "kxiscsi-no-such-disk"},
         {},
         2,
         "DEVICE kxiscsi-no-such-disk does not exist"},
        {"target, no such file", {"target", "/dev/nonexistent"}, {}, 2, "DEVICE /dev/nonexistent does not exist"},
        {"log file that cannot be created",
         {"--log-file", path("no-dir/log"), "discover", kPortal},
         {},
         2,
         "no-dir/log"},
        {"plug-in path that does not exist",
         {"--plugin", path("missing.so"), "discover", kPortal},
         {},
         3,
         "cannot open shared object file",
         false},
        {"plug-in that is not a library",
         {"--plugin", path("not-a-library.so"), "discover", kPortal},
         {},
         3,
         "not-a-library.so",
         false},
        {"library without GetInstance",
         {"--plugin", PLATFORM_LIB, "discover", kPortal},
         {},
         3,
         "does not export GetInstance",
         false},
        {"GetInstance refuses the system",
         {"discover", kPortal},
         {{"KXFAKE_REFUSE", "1"}},
         3,
         "kxiscsi: this system is not supported (Red Hat family Linux 5 or later required)\n"},
        {"plug-in without the delete member",
         {"--plugin", FAKE_PLUGIN_WITHOUT_DELETE, "delete", kPortal, kIqn},
         {},
         3,
         "DeleteiSCSIIQNFromiSCSIAdmDb",
         false},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        Result result = run(row.args, row.env, "", KXISCSI_BIN, row.withPlugin);
        EXPECT_EQ(result.status, row.status);
        EXPECT_THAT(result.err, HasSubstr(row.err));
        EXPECT_EQ(result.out, "");
        EXPECT_EQ(operationCalls(), "");
        if (row.status == 2) {
            EXPECT_FALSE(pluginLoaded()) << "a usage error must stop before the plug-in";
        }
    }
}

// With no iSCSI session on the host, the failing inventory says so, not only its report runs
// (the fake plug-in just fails; kxiscsi asks the kernel's sysfs).
TEST_F(KxiscsiProgram, NoSessionsIsSaidWhereSysfsShowsNone) {
    const std::string none = "kxiscsi: no iSCSI sessions on this host\n";
    struct Row {
        const char* name;
        std::vector<std::string> sysfs;  // entries made in the test's /sys
        std::vector<std::string> args;
        std::string error;  // the last line on stderr
        bool pluginLines;   // the plug-in's failure lines are shown: kxiscsi has no reason of its own
    } rows[] = {
        // Regression: the report's fallback run put iscsiadm's usage text before the kernel's answer.
        {"devices, no session", {"class/iscsi_session/"}, {"devices", kIqn}, none, false},
        {"target, no session", {"class/iscsi_session/"}, {"target", m_disk}, none, false},
        {"no iSCSI transport loaded: no session either", {"class/block/"}, {"devices", kIqn}, none, false},
        {"devices, a session of another target",
         {"class/iscsi_session/session3/"},
         {"devices", kIqn},
         "kxiscsi: no device found for target " + kIqn + "\n",
         true},
        {"target, a session",
         {"class/iscsi_session/session3/"},
         {"target", m_disk},
         "kxiscsi: no iSCSI target found for device " + m_disk + "\n",
         true},
        {"no sysfs to ask", {}, {"devices", kIqn}, "kxiscsi: no device found for target " + kIqn + "\n", true},
        {"device is another command",
         {"class/iscsi_session/"},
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
    EXPECT_EQ(error, nlohmann::json({{"message", "no iSCSI sessions on this host"}}));
}

// --json prints exactly one object, whatever the outcome.
TEST_F(KxiscsiProgram, JsonShapes) {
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

// The CHAP password comes from the first line of a file or of stdin; it reaches the plug-in
// exactly and shows up nowhere else, whether the logon works or fails, at any verbosity.
TEST_F(KxiscsiProgram, ChapPassword) {
    struct Row {
        const char* name;
        std::string text;
        std::string password;  // empty: refused, status 2
    };
    const std::vector<Row> rows = {
        {"newline", "S3cret-pw\n", "S3cret-pw"},
        {"CRLF", "S3cret-pw\r\n", "S3cret-pw"},
        {"no line end", "S3cret-pw", "S3cret-pw"},
        {"only the first line", "S3cret-pw\nsecond line\n", "S3cret-pw"},
        {"blanks and quotes kept", " pa ss\"'w;$(d)\n", " pa ss\"'w;$(d)"},
        {"empty first line", "\nS3cret-pw\n", ""},
        {"NUL byte", std::string("S3cr\0et-pw\n", 11), ""},
        {"longer than 1023 bytes", std::string(1024, 'S') + "\n", ""},
        {"1023 bytes", std::string(1023, 'S') + "\n", std::string(1023, 'S')},
    };
    const std::string log = path("log");
    for (const Row& row : rows) {
        for (bool fromStdin : {false, true}) {
            for (const char* result : {"1", "0"}) {
                SCOPED_TRACE(std::string(row.name) + (fromStdin ? ", stdin" : ", file") + ", result " + result);
                writeFile(path("password"), row.text, 0600);
                std::remove(log.c_str());
                std::vector<std::string> args{"-vv",   "--log-file", log,           "login",
                                              kPortal, kIqn,         "--chap-user", "user one"};
                if (fromStdin)
                    args.push_back("--chap-password-stdin");
                else
                    args.insert(args.end(), {"--chap-password-file", path("password")});
                Result r = run(args, {{"KXFAKE_RESULT", result}}, fromStdin ? row.text : "");
                if (row.password.empty()) {
                    EXPECT_EQ(r.status, 2);
                    EXPECT_EQ(operationCalls(), "");
                } else {
                    EXPECT_EQ(r.status, std::string(result) == "1" ? 0 : 1) << r.err;
                    EXPECT_EQ(operationCalls(), "LogOnToiSCSITargetUsingCHAP [" + kPortal + "] [" + kIqn +
                                                    "] [user one] [" + row.password + "]\n");
                }
                const std::string sentinel = row.text.substr(0, 6);
                EXPECT_THAT(r.out, Not(HasSubstr(sentinel)));
                EXPECT_THAT(r.err, Not(HasSubstr(sentinel)));
                EXPECT_THAT(readFile(log), Not(HasSubstr(sentinel)));
            }
        }
    }
}

// Levels -1, 0 and 2 of the plug-in's own log lines (kxiscsi and the plug-in share one log). By
// default stderr holds the failure lines back unless the run fails; the log file keeps every line
// the threshold lets through, as the record.
TEST_F(KxiscsiProgram, LogThresholdAndLogFile) {
    struct Row {
        const char* name;
        std::vector<std::string> options;
        Env env;
        std::vector<std::string> shown;   // on stderr, and in the log file
        std::vector<std::string> filed;   // only in the log file
        std::vector<std::string> hidden;  // nowhere
    };
    const Env failing = {{"KXFAKE_RESULT", "0"}};
    const std::vector<Row> rows = {
        {"default, a success: stderr stays quiet",
         {},
         {},
         {},
         {"fake failure line"},
         {"fake progress line", "fake parser text"}},
        {"default, a failure: failure lines only",
         {},
         failing,
         {"fake failure line"},
         {},
         {"fake progress line", "fake parser text"}},
        {"-v adds progress", {"-v"}, {}, {"fake failure line", "fake progress line"}, {}, {"fake parser text"}},
        {"-vv adds parser text", {"-vv"}, {}, {"fake failure line", "fake progress line", "fake parser text"}, {}, {}},
        {"-v -v is -vv", {"-v", "-v"}, {}, {"fake parser text"}, {}, {}},
        {"--verbose", {"--verbose"}, {}, {"fake progress line"}, {}, {"fake parser text"}},
    };
    const std::string log = path("log");
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        std::vector<std::string> args = row.options;
        args.insert(args.end(), {"discover", kPortal});
        Result onStderr = run(args, row.env);
        std::remove(log.c_str());
        args.insert(args.begin(), {"--log-file", log});
        Result toFile = run(args, row.env);
        std::string logText = readFile(log);
        for (const std::string& line : row.shown) {
            EXPECT_THAT(onStderr.err, HasSubstr(line));
            EXPECT_THAT(logText, HasSubstr(line));
            EXPECT_THAT(toFile.err, Not(HasSubstr(line)));
        }
        for (const std::string& line : row.filed) {
            EXPECT_THAT(onStderr.err, Not(HasSubstr(line)));
            EXPECT_THAT(logText, HasSubstr(line));
        }
        for (const std::string& line : row.hidden) {
            EXPECT_THAT(onStderr.err, Not(HasSubstr(line)));
            EXPECT_THAT(logText, Not(HasSubstr(line)));
        }
        struct stat st {};
        ASSERT_EQ(stat(log.c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 0777, 0600u);
    }
}

// The runner's host-wide timeout comes from [kxiscsi] command_timeout of the configuration file:
// 180 s unless it says otherwise, "off" (or 0) for none; anything else is refused.
TEST_F(KxiscsiProgram, CommandTimeoutFromConfiguration) {
    struct Row {
        const char* name;
        std::string config;  // empty: no file
        bool viaEnvironment;
        int status;
        std::string instanceLine;  // empty: the plug-in must not be loaded
        std::string err;
    };
    const std::vector<Row> rows = {
        {"no configuration: the built-in bound", "", false, 0, "GetInstance timeout=180", ""},
        {"--config", "[kxiscsi]\ncommand_timeout = 7\n", false, 0, "GetInstance timeout=7", ""},
        {"$KXISCSI_CONFIG", "[kxiscsi]\ncommand_timeout = 9\n", true, 0, "GetInstance timeout=9", ""},
        {"off", "[kxiscsi]\ncommand_timeout = off\n", false, 0, "GetInstance timeout=0", ""},
        {"zero is off too", "[kxiscsi]\ncommand_timeout = 0\n", false, 0, "GetInstance timeout=0", ""},
        {"another section", "[other]\ncommand_timeout = 7\n", false, 0, "GetInstance timeout=180", ""},
        // Regression: a value that was no number left the run without its bound, silently.
        {"a negative number is refused", "[kxiscsi]\ncommand_timeout = -3\n", false, 2, "",
         "[kxiscsi] command_timeout = \"-3\" is neither a number of seconds nor off"},
        {"not a number is refused", "[kxiscsi]\ncommand_timeout = soon\n", false, 2, "",
         "[kxiscsi] command_timeout = \"soon\" is neither a number of seconds nor off"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        std::vector<std::string> args{"discover", kPortal};
        Env env;
        if (!row.config.empty()) {
            writeFile(path("kxiscsi.conf"), row.config);
            if (row.viaEnvironment)
                env.emplace_back("KXISCSI_CONFIG", path("kxiscsi.conf"));
            else
                args.insert(args.begin(), {"--config", path("kxiscsi.conf")});
        }
        Result result = run(args, env);
        EXPECT_EQ(result.status, row.status) << result.err;
        EXPECT_EQ(readFile(m_calls).substr(0, readFile(m_calls).find('\n')), row.instanceLine);
        EXPECT_THAT(result.err, HasSubstr(row.err));
    }
}

// The runner's bound on a tool's output comes from [kxiscsi] max_output_mib: 512 MiB unless the
// file says otherwise, "off" for none; anything but a whole number of MiB above 0 is refused.
TEST_F(KxiscsiProgram, OutputBoundFromConfiguration) {
    struct Row {
        const char* name;
        std::string value;  // empty: no such key
        int status;
        std::string bound;  // what the plug-in found set; empty: it must not be loaded
    };
    const std::vector<Row> rows = {
        {"no key: the built-in bound", "", 0, "512"},
        {"a number of MiB", "64", 0, "64"},
        {"off", "off", 0, "0"},
        {"0 is refused, not taken for off", "0", 2, ""},
        {"a negative number is refused", "-1", 2, ""},
        {"hexadecimal is refused", "0x10", 2, ""},
        {"a unit is refused", "64M", 2, ""},
        {"not a number is refused", "lots", 2, ""},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        writeFile(path("kxiscsi.conf"),
                  row.value.empty() ? "[kxiscsi]\n" : "[kxiscsi]\nmax_output_mib = " + row.value + "\n");
        Result result = run({"--config", path("kxiscsi.conf"), "discover", kPortal});
        EXPECT_EQ(result.status, row.status) << result.err;
        if (row.bound.empty()) {
            EXPECT_THAT(result.err, HasSubstr("kxiscsi: refusing to run: " + path("kxiscsi.conf") +
                                              ": [kxiscsi] max_output_mib = \"" + row.value +
                                              "\" is neither a whole number of MiB above 0 nor off\n"));
            EXPECT_FALSE(pluginLoaded());
        } else {
            EXPECT_THAT(readFile(m_calls), HasSubstr("GetInstance max_output_mib=" + row.bound + "\n"));
        }
    }
    // A tool that prints past the bound fails its step.
    writeFile(path("kxiscsi.conf"), "[kxiscsi]\nmax_output_mib = 1\n");
    const std::string helper = KXHOST_HELPER;
    Result result = run({"--config", path("kxiscsi.conf"), "discover", kPortal},
                        {{"KXFAKE_RUNS", helper + " out 256\n" + helper + " exit 0"}});
    EXPECT_EQ(result.status, 1);
    EXPECT_EQ(operationCalls(), "RefreshiSCSITargetPortal [" + kPortal + "]\nrun 143\n");
}

// Regression: /dev/zero as the configuration was read until memory ran out, a FIFO blocked for
// good, and a file that could not be parsed gave "no values are used" while the run went on
// without the settings it meant. kxiscsi refuses to run, naming the file and the line.
TEST_F(KxiscsiProgram, ConfigurationThatGivesNoValuesIsRefused) {
    ASSERT_EQ(mkfifo(path("fifo").c_str(), 0600), 0);
    ASSERT_EQ(mkdir(path("conf.d").c_str(), 0755), 0);
    writeFile(path("bad.conf"), "[kxiscsi]\ncommand_timeout = 7\nthis is not ini\n");
    writeFile(path("long.conf"), "[kxiscsi]\nkey = " + std::string(300, 'x') + "\n");
    writeFile(path("nul.conf"), std::string("[kxiscsi]\nkey = a\0b\n", 20));
    writeFile(path("big.conf"), std::string((1 << 20) + 1, ';'));
    struct Row {
        const char* name;
        std::string file;
        bool viaEnvironment;
        std::string why;
    };
    const std::vector<Row> rows = {
        {"--config /dev/zero", "/dev/zero", false, "Configuration file /dev/zero is not a regular file"},
        {"$KXISCSI_CONFIG=/dev/zero", "/dev/zero", true, "Configuration file /dev/zero is not a regular file"},
        {"a FIFO", path("fifo"), false, "Configuration file " + path("fifo") + " is not a regular file"},
        {"a directory named by the environment", path("conf.d"), true,
         "Configuration file " + path("conf.d") + " is not a regular file"},
        {"a line that is no INI", path("bad.conf"), false,
         "Configuration file " + path("bad.conf") + ": line 3 is not a section, a key = value or a comment"},
        {"a line past the store's limit", path("long.conf"), true,
         "Configuration file " + path("long.conf") + ": line 2 is longer than 198 characters"},
        {"a NUL byte", path("nul.conf"), false, "Configuration file " + path("nul.conf") + ": line 2 holds a NUL byte"},
        {"more than 1 MiB", path("big.conf"), false,
         "Configuration file " + path("big.conf") + " is larger than 1 MiB"},
        {"a missing file named by the environment", path("missing.conf"), true,
         "the configuration file " + path("missing.conf") + " does not exist"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        std::vector<std::string> args{"discover", kPortal};
        Env env;
        if (row.viaEnvironment)
            env.emplace_back("KXISCSI_CONFIG", row.file);
        else
            args.insert(args.begin(), {"--config", row.file});
        Result result = run(args, env);
        EXPECT_EQ(result.status, 2);
        EXPECT_THAT(result.err, HasSubstr("kxiscsi: refusing to run: " + row.why + "\n"));
        EXPECT_FALSE(pluginLoaded());
    }
}

// A configuration file that another user could write or replace is refused (exit 2) before
// anything runs, wherever its name comes from: its command_timeout = off would leave every tool
// run unbounded.
TEST_F(KxiscsiProgram, ConfigurationThatAnotherUserCouldWriteIsRefused) {
    if (geteuid() != 0) GTEST_SKIP() << "needs root to give files to another user";
    const std::string text = "[kxiscsi]\ncommand_timeout = off\n";
    writeFile(path("world.conf"), text, 0666);
    writeFile(path("group.conf"), text, 0620);
    writeFile(path("theirs.conf"), text, 0644);
    ASSERT_EQ(chown(path("theirs.conf").c_str(), 65534, 65534), 0);
    ASSERT_EQ(mkdir(path("open").c_str(), 0777), 0);
    ASSERT_EQ(chmod(path("open").c_str(), 0777), 0);
    writeFile(path("open/kxiscsi.conf"), text, 0644);
    writeFile(path("mine.conf"), text, 0600);
    struct Row {
        const char* name;
        std::string file;
        bool viaEnvironment;
        std::string why;  // empty: used
    };
    const std::vector<Row> rows = {
        {"mode 0666", path("world.conf"), false, path("world.conf") + " can be written by other users"},
        {"mode 0666 named by the environment", path("world.conf"), true,
         path("world.conf") + " can be written by other users"},
        {"mode 0620", path("group.conf"), false, path("group.conf") + " can be written by other users"},
        {"another user's file", path("theirs.conf"), true,
         path("theirs.conf") + " belongs to uid 65534, neither root nor the caller"},
        {"in a directory anyone may write", path("open/kxiscsi.conf"), false,
         "the directory " + path("open") + " can be written by other users"},
        {"the caller's own file of mode 0600 is used", path("mine.conf"), false, ""},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        std::vector<std::string> args{"discover", kPortal};
        Env env;
        if (row.viaEnvironment)
            env.emplace_back("KXISCSI_CONFIG", row.file);
        else
            args.insert(args.begin(), {"--config", row.file});
        Result result = run(args, env);
        if (row.why.empty()) {
            EXPECT_EQ(result.status, 0) << result.err;
            EXPECT_THAT(readFile(m_calls), HasSubstr("GetInstance timeout=0"));
            continue;
        }
        EXPECT_EQ(result.status, 2);
        EXPECT_THAT(result.err, HasSubstr("kxiscsi: refusing to run: Configuration file " + row.file +
                                          " is not used: " + row.why + "\n"));
        EXPECT_FALSE(pluginLoaded());
    }
}

// What another local user could point kxiscsi's log at is refused (exit 2) before anything runs.
TEST_F(KxiscsiProgram, LogFileThatAnotherUserCouldPointAtIsRefused) {
    if (geteuid() != 0) GTEST_SKIP() << "needs root to give files to another user";
    const uid_t stranger = 4321;
    ASSERT_EQ(mkdir(path("target").c_str(), 0755), 0);
    ASSERT_EQ(symlink(path("target").c_str(), path("dir-link").c_str()), 0);
    ASSERT_EQ(lchown(path("dir-link").c_str(), stranger, stranger), 0);
    writeFile(path("theirs.log"), "theirs\n", 0600);
    ASSERT_EQ(chown(path("theirs.log").c_str(), stranger, stranger), 0);
    ASSERT_EQ(mkfifo(path("fifo").c_str(), 0600), 0);
    ASSERT_EQ(mkdir(path("open").c_str(), 0777), 0);
    ASSERT_EQ(chmod(path("open").c_str(), 0777), 0);
    struct Row {
        const char* name;
        std::string file;
        std::string why;
    };
    const std::vector<Row> rows = {
        {"through a link another user owns", path("dir-link/kxiscsi"),
         "the symbolic link " + path("dir-link") + " belongs to uid 4321"},
        {"another user's file", path("theirs.log"), path("theirs.log") + " belongs to uid 4321, not to the caller"},
        {"a FIFO, which blocked for good", path("fifo"), path("fifo") + " is not a regular file"},
        {"/dev/full, which lost every record", "/dev/full", "/dev/full is not a regular file"},
        {"through a directory others may write", path("open/log"),
         "the directory " + path("open") + " can be written by other users"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        Result result = run({"--log-file", row.file, "discover", kPortal});
        EXPECT_EQ(result.status, 2);
        EXPECT_THAT(result.err, HasSubstr("kxiscsi: cannot open the log file " + row.file + ": " + row.why));
        EXPECT_FALSE(pluginLoaded());
    }
    EXPECT_EQ(readFile(path("theirs.log")), "theirs\n");
    EXPECT_NE(access(path("target/kxiscsi").c_str(), F_OK), 0);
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

// Regression: on a full file system every record was lost with exit status 0. The loss is told
// once on stderr, and the run fails although the operation worked.
TEST_F(KxiscsiProgram, ALogThatCannotBeWrittenFailsTheRun) {
    if (geteuid() != 0) GTEST_SKIP() << "needs root to mount a small file system";
    const std::string full = path("full");
    ASSERT_EQ(mkdir(full.c_str(), 0700), 0);
    auto fullFileSystem = [full] {
        if (unshare(CLONE_NEWNS) != 0 || mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
            mount("tmpfs", full.c_str(), "tmpfs", 0, "size=16k,mode=0700") != 0)
            return false;
        const int filler = open((full + "/filler").c_str(), O_WRONLY | O_CREAT, 0600);
        const std::string block(4096, 'f');
        while (write(filler, block.data(), block.size()) > 0) {}
        close(filler);
        return true;
    };
    Result result = finish(
        start({"-v", "--log-file", full + "/log", "discover", kPortal}, {}, "", KXISCSI_BIN, true, fullFileSystem));
    if (result.status == 77) GTEST_SKIP() << "cannot mount a tmpfs in a mount namespace here";
    EXPECT_EQ(result.status, 1);
    EXPECT_EQ(operationCalls(), "RefreshiSCSITargetPortal [" + kPortal + "]\n");
    const std::string told =
        "Cannot write the log file " + full + "/log: No space left on device; its later records are lost";
    EXPECT_THAT(result.err, HasSubstr(told));
    EXPECT_EQ(result.err.find(told), result.err.rfind(told)) << "told more than once:\n" << result.err;
}

// The steps of a CHAP logon and a plain logon, as the fake plug-in runs them through the host's
// runner: the helper does ACTIONS and ignores the rest, which makes it look like iscsiadm's line.
std::string Step(const std::string& actions, const std::string& tail) {
    return std::string(KXHOST_HELPER) + " " + actions + " -- -m node -T " + kIqn + " -p " + kPortal + " " + tail;
}
std::string ChapSteps(const std::string& userActions, const std::string& password) {
    return Step("exit 0", "--op=update --name=node.session.auth.authmethod --value=CHAP") + "\n" +
           Step(userActions, "--op=update --name=node.session.auth.username --value=admin") + "\n" +
           Step("exit 0", "--op=update --name=node.session.auth.password --value=" + password) + "\n" +
           Step("exit 0", "-l");
}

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
         {SIGTERM},
         true,
         128 + SIGTERM,
         true,
         {"kxiscsi: stopped by SIGTERM\n",
          "kxiscsi: step " + Step(withSleep("1000"), "--op=update --name=node.session.auth.username --value=admin") +
              ": exited 0\n",
          "kxiscsi: step " + passwordStep + ": not started: cannot run " + helper + ": the host is stopping\n",
          "kxiscsi: CHAP: the authentication method and the user name were set, the password was not set; the node "
          "record now asks for CHAP\n"}},
        // 20 s: a single signal would let it finish, within the 30 s it gets.
        {"a second SIGINT stops the running step at once",
         chap,
         ChapSteps(withSleep("20000"), "S3ntinel-pw"),
         {SIGINT, SIGINT},
         false,
         128 + SIGINT,
         false,
         {"kxiscsi: stopped by SIGINT\n", ": killed by SIGTERM, stopped because the host is stopping\n",
          "kxiscsi: CHAP: the authentication method was set, the user name may have been set, the password was not "
          "set; the node record now asks for CHAP\n"}},
        {"SIGHUP during a logon that finishes",
         {"login", kPortal, kIqn},
         Step(withSleep("1000"), "-l"),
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
        const pid_t pid = start(row.args, {{"KXFAKE_RUNS", row.runs}});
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
    const pid_t pid = start({"--json", "login", kPortal, kIqn}, {{"KXFAKE_RUNS", Step(withSleep("500"), "-l")}});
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

// A CHAP logon that fails after its first update says, besides the plug-in's line, which steps
// ran and what the node record now holds.
TEST_F(KxiscsiProgram, AFailedChapLogonTellsWhatTheNodeRecordHolds) {
    writeFile(path("password"), "S3ntinel-pw\n", 0600);
    Result result = run({"login", kPortal, kIqn, "--chap-user", "admin", "--chap-password-file", path("password")},
                        {{"KXFAKE_RUNS", ChapSteps("exit 24", "S3ntinel-pw")}});
    EXPECT_EQ(result.status, 1);
    const std::string methodStep = Step("exit 0", "--op=update --name=node.session.auth.authmethod --value=CHAP");
    const std::string userStep = Step("exit 24", "--op=update --name=node.session.auth.username --value=admin");
    // Only kxiscsi's lines: what the node record holds is the reason, the plug-in's lines wait.
    EXPECT_EQ(result.err, "kxiscsi: logon to target " + kIqn + " through portal " + kPortal +
                              " failed\n"
                              "kxiscsi: step " +
                              methodStep +
                              ": exited 0\n"
                              "kxiscsi: step " +
                              userStep +
                              ": exited 24\n"
                              "kxiscsi: CHAP: the authentication method was set, the user name and the password were "
                              "not set; the node record now asks for CHAP\n");
    EXPECT_THAT(result.err, Not(HasSubstr("S3ntinel")));
    // A plain failure of another command lists no steps.
    result = run({"logout", kPortal, kIqn}, {{"KXFAKE_RUNS", Step("exit 21", "-u")}});
    EXPECT_EQ(result.status, 1);
    EXPECT_THAT(result.err, Not(HasSubstr("kxiscsi: step ")));
}

// The plug-in's failure lines of a run wait for its outcome: by default stderr shows them only
// when the run fails and kxiscsi has no reason of its own to give; -v shows them always.
TEST_F(KxiscsiProgram, ThePluginsFailureLinesWaitForTheOutcome) {
    writeFile(path("password"), "S3ntinel-pw\n", 0600);
    const std::vector<std::string> chap = {
        "login", kPortal, kIqn, "--chap-user", "admin", "--chap-password-file", path("password")};
    std::vector<std::string> chapVerbose = chap;
    chapVerbose.insert(chapVerbose.begin(), "-v");
    const std::string probe = "Unable to parse the input or end of input string. Volume string not found!";
    const Env failing = {{"KXFAKE_RESULT", "0"}};
    struct Row {
        const char* name;
        std::vector<std::string> args;
        Env env;
        int status;
        bool shown;
    };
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
        Result r = run(row.args, row.env);
        EXPECT_EQ(r.status, row.status) << r.err;
        EXPECT_EQ(r.err.find("fake failure line") != std::string::npos, row.shown) << r.err;
        for (const auto& [name, value] : row.env) {
            if (name != "KXFAKE_FAILURE") continue;
            EXPECT_EQ(r.err.find(value) != std::string::npos, row.shown);
        }
        if (row.shown && row.status != 0) {
            EXPECT_LT(r.err.find("fake failure line"), r.err.find("kxiscsi: ")) << "as they came, before kxiscsi's";
        }
    }
}

// A CHAP logon refused for its credentials (iscsiadm's status 24 at the logon, after the three
// updates) says so in kxiscsi's three lines and nothing more; -v adds the plug-in's lines.
TEST_F(KxiscsiProgram, AWrongChapPasswordIsThreeLines) {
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
        std::vector<std::string> args = row.args;
        args.insert(args.begin(), "--json");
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

// Without --plugin, the plug-in installed beside the program is used: <bin>/../lib, found
// through the program's real location (a symbolic link to it elsewhere does not matter).
TEST_F(KxiscsiProgram, FindsThePluginBesideTheProgram) {
    ASSERT_EQ(mkdir(path("bin").c_str(), 0755), 0);
    ASSERT_EQ(mkdir(path("lib").c_str(), 0755), 0);
    ASSERT_EQ(mkdir(path("elsewhere").c_str(), 0755), 0);
    // An install tree in miniature: the program finds libKxPlatform and the plug-in in ../lib.
    std::string copy = "cp '" KXISCSI_BIN "' '" + path("bin/kxiscsi") + "' && cp '" FAKE_PLUGIN "' '" +
                       path("lib/libKxISCSI.so.1") + "' && cp '" PLATFORM_LIB "' '" + path("lib/libKxPlatform.so.1") +
                       "'";
    ASSERT_EQ(std::system(copy.c_str()), 0);
    ASSERT_EQ(symlink(path("bin/kxiscsi").c_str(), path("elsewhere/kxiscsi").c_str()), 0);
    for (const std::string& program : {path("bin/kxiscsi"), path("elsewhere/kxiscsi")}) {
        SCOPED_TRACE(program);
        Result result = run({"discover", kPortal}, {}, "", program, false);
        EXPECT_EQ(result.status, 0) << result.err;
        EXPECT_EQ(operationCalls(), "RefreshiSCSITargetPortal [" + kPortal + "]\n");
    }
}

TEST_F(KxiscsiProgram, HelpExplainsCommandsExitStatusConfigurationAndPassword) {
    struct Row {
        const char* name;
        std::vector<std::string> args;
        std::vector<std::string> mentions;
        std::vector<std::string> absent;
    };
    // The exit status and the configuration are told once, in the main help.
    const std::vector<std::string> mainOnly = {"Exit status", "128+N", "command_timeout"};
    const std::string seeMain =
        "Run 'kxiscsi --help' for the global options, the configuration, the log and the\nexit status.\n";
    const std::vector<Row> rows = {
        {"main help",
         {"--help"},
         {"discover",       "login",
          "logout",         "delete",
          "devices",        "device",
          "target",         "Exit status",
          "  3 ",           "/etc/kxiscsi/kxiscsi.conf",
          "KXISCSI_CONFIG", "command_timeout",
          "SECONDS|off",    "default 180",
          "max_output_mib", "MIB|off",
          "default 512",    "never taken from the",
          "--plugin",       "--log-file",
          "0600",           "128+N",
          "SIGTERM 143",    "a second signal",
          "--version",      "kxiscsi COMMAND --help"},
         {}},
        {"login help",
         {"login", "--help"},
         {"PORTAL", "IQN", "--chap-user", "--chap-password-file", "--chap-password-stdin", "CRLF",
          "never taken from the", seeMain},
         mainOnly},
        {"devices help", {"devices", "--help"}, {"IQN", "one per line", seeMain}, mainOnly},
        {"device help", {"device", "--help"}, {"IQN", "ehcmcli", "nRetryCounter", seeMain}, mainOnly},
        {"target help", {"target", "--help"}, {"DEVICE", "portal ADDRESS", "iqn IQN", seeMain}, mainOnly},
        {"discover help", {"discover", "--help"}, {"PORTAL", "sendtargets", seeMain}, mainOnly},
        {"delete help", {"delete", "--help"}, {"node record", seeMain}, mainOnly},
        {"attach help", {"attach", "--help"}, {seeMain}, mainOnly},
        {"version", {"--version"}, {"kxiscsi " KXISCSI_VERSION "\n"}, {"Usage"}},
        {"version after other options", {"-v", "--version"}, {"kxiscsi " KXISCSI_VERSION "\n"}, {}},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        Result result = run(row.args);
        EXPECT_EQ(result.status, 0);
        for (const std::string& text : row.mentions) EXPECT_THAT(result.out, HasSubstr(text));
        for (const std::string& text : row.absent) EXPECT_THAT(result.out, Not(HasSubstr(text)));
        EXPECT_FALSE(pluginLoaded());
    }
    Result version = run({"--json", "--version"});
    EXPECT_EQ(version.status, 0);
    EXPECT_EQ(nlohmann::json::parse(version.out, nullptr, false),
              nlohmann::json({{"ok", true}, {"command", nullptr}, {"version", KXISCSI_VERSION}}));
}

// Regression: a bare kxiscsi poured the whole help onto stderr, and every usage error pointed at
// the main help rather than at the command's own.
TEST_F(KxiscsiProgram, UsageErrorsPointAtTheHelpThatAnswersThem) {
    Result bare = run({}, {}, "", KXISCSI_BIN, false);
    EXPECT_EQ(bare.status, 2);
    EXPECT_EQ(bare.out, "");
    EXPECT_THAT(bare.err, AllOf(HasSubstr("Usage: kxiscsi [OPTIONS] COMMAND"), HasSubstr("discover, login"),
                                HasSubstr("Run 'kxiscsi --help'")));
    EXPECT_LE(std::count(bare.err.begin(), bare.err.end(), '\n'), 5) << bare.err;
    struct Row {
        const char* name;
        std::vector<std::string> args;
        std::string hint;
    };
    const std::string general = "Run 'kxiscsi --help' for usage, 'kxiscsi COMMAND --help' for a command's.\n";
    const std::vector<Row> rows = {
        {"a missing operand", {"login", kPortal}, "Run 'kxiscsi login --help' for its usage.\n"},
        {"an extra operand", {"discover", kPortal, "extra"}, "Run 'kxiscsi discover --help' for its usage.\n"},
        {"an option of another command",
         {"detach", kPortal, kIqn, "--chap-user", "u"},
         "Run 'kxiscsi detach --help' for its usage.\n"},
        {"a portal that is none", {"discover", "not a portal"}, "Run 'kxiscsi discover --help' for its usage.\n"},
        {"a device that is none", {"target", "/etc/passwd"}, "Run 'kxiscsi target --help' for its usage.\n"},
        {"a CHAP user without a password",
         {"login", kPortal, kIqn, "--chap-user", "u"},
         "Run 'kxiscsi login --help' for its usage.\n"},
        {"an unknown command", {"frobnicate"}, general},
        {"no command", {"-v"}, general},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        Result result = run(row.args);
        EXPECT_EQ(result.status, 2);
        ASSERT_GE(result.err.size(), row.hint.size()) << result.err;
        EXPECT_EQ(result.err.substr(result.err.size() - row.hint.size()), row.hint) << result.err;
    }
}

// ---- the volume commands ----

// Each volume command reaches its function with its operands and options, and shows its result:
// the devices, or what was removed, or the state, on stdout; a failure's reason, iscsiadm's exit
// status explained and the next step on stderr.
TEST_F(KxiscsiProgram, VolumeCommandsCallTheirFunction) {
    writeFile(path("password"), "pw-from-file\n", 0600);
    struct Row {
        const char* name;
        std::vector<std::string> args;
        std::string call;
        std::string out;
        std::string failedOut;  // stdout of the same command when it fails
    };
    const std::string statusOut =
        "Sessions:\n"
        "  3  iqn.2001-05.com.example:disk1  192.0.2.10:3260  tcp  LOGGED_IN\n"
        "      /dev/sdb  5:0:0:1  16.0 MiB  running  held by /dev/dm-0\n"
        "Stacked on them:\n"
        "  /dev/mapper/mpatha  multipath /dev/dm-0  on /dev/sdb  mounted on /mnt/vol\n"
        "Node records:\n"
        "  iqn.2001-05.com.example:disk1  192.0.2.10:3260,1  startup manual\n";
    const std::vector<Row> rows = {
        {"attach",
         {"attach", kPortal, kIqn},
         "KxAttachVolume [" + kPortal + "] [" + kIqn + "] all=0 wait=30\n",
         "/dev/mapper/mpatha\n",
         ""},
        {"attach through every portal, with a bound",
         {"attach", kPortal, kIqn, "--all-portals", "--wait", "5"},
         "KxAttachVolume [" + kPortal + "] [" + kIqn + "] all=1 wait=5\n",
         "/dev/mapper/mpatha\n",
         ""},
        {"attach with CHAP",
         {"attach", kPortal, kIqn, "--chap-user", "user one", "--chap-password-file", path("password")},
         "KxAttachVolume [" + kPortal + "] [" + kIqn + "] chap [user one] [pw-from-file] all=0 wait=30\n",
         "/dev/mapper/mpatha\n",
         ""},
        {"detach",
         {"detach", kPortal, kIqn},
         "KxDetachVolume [" + kPortal + "] [" + kIqn + "] all=0 delete=0 force=0 wait=30\n",
         "removed /dev/mapper/mpatha\nremoved /dev/sdb\nremoved session 3\n",
         ""},
        // Regression: CLI11 read a leading 0 as octal, and 010 waited 8 s.
        {"a wait with leading zeros is decimal",
         {"attach", kPortal, kIqn, "--wait", "010"},
         "KxAttachVolume [" + kPortal + "] [" + kIqn + "] all=0 wait=10\n",
         "/dev/mapper/mpatha\n",
         ""},
        {"detach with every option",
         {"detach", kPortal, kIqn, "--all-portals", "--delete", "--force", "--wait", "0"},
         "KxDetachVolume [" + kPortal + "] [" + kIqn + "] all=1 delete=1 force=1 wait=0\n",
         "removed /dev/mapper/mpatha\nremoved /dev/sdb\nremoved session 3\n",
         ""},
        {"status", {"status"}, "KxGetVolumeStatus []\n", statusOut, statusOut},
        {"status of one target", {"status", kIqn}, "KxGetVolumeStatus [" + kIqn + "]\n", statusOut, statusOut},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        Result ok = run(row.args);
        EXPECT_EQ(ok.status, 0) << ok.err;
        EXPECT_EQ(operationCalls(), row.call);
        EXPECT_EQ(ok.out, row.out);
        EXPECT_THAT(ok.err, Not(HasSubstr("kxiscsi: ")));

        Result failed = run(row.args, {{"KXFAKE_RESULT", "0"}});
        EXPECT_EQ(failed.status, 1);
        EXPECT_EQ(failed.out, row.failedOut);
        EXPECT_THAT(failed.err, HasSubstr("kxiscsi: fake volume failure\n"
                                          "kxiscsi: iscsiadm exit status 24 (FAKE_NAME_24): fake meaning\n"
                                          "kxiscsi: next step: fake next step\n"));
        EXPECT_THAT(run(row.args, {{"KXFAKE_RESULT", "0"}, {"KXFAKE_CODE", "0"}}).err,
                    AllOf(HasSubstr("kxiscsi: fake volume failure\nkxiscsi: next step: fake next step\n"),
                          Not(HasSubstr("exit status"))))
            << "a failure that is not iscsiadm's has no exit status to explain";
    }
    Result noted = run({"detach", kPortal, kIqn}, {{"KXFAKE_NOTE", "not attached: " + kIqn + " has no session"}});
    EXPECT_EQ(noted.status, 0);
    EXPECT_THAT(noted.err, HasSubstr("kxiscsi: note: not attached: " + kIqn + " has no session\n"));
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
        std::vector<std::string> json = {"--json"};
        json.insert(json.end(), row.args.begin(), row.args.end());
        const Result shown = run(json, {{"KXFAKE_RESULT", "0"}, {"KXFAKE_CODE", "0"}, {"KXFAKE_HINT", row.hint}});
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
        const std::string hint = row.code == "99" ? unknownHint : "plug-in hint";
        const Env env = {
            {"KXFAKE_RESULT", "0"}, {"KXFAKE_CODE", row.code}, {"KXFAKE_NAME", row.name}, {"KXFAKE_HINT", hint}};
        const Result failed = run({"attach", kPortal, kIqn}, env);
        EXPECT_EQ(failed.status, 1);
        EXPECT_THAT(failed.err, HasSubstr("kxiscsi: next step: " + row.advice + "\n"));
        const Result shown = run({"--json", "attach", kPortal, kIqn}, env);
        EXPECT_EQ(nlohmann::json::parse(shown.out)["error"]["hint"], row.advice);
    }
}

TEST_F(KxiscsiProgram, VolumeJsonShapes) {
    using nlohmann::json;
    const json session = {{"sid", 3},
                          {"target", kIqn},
                          {"portal", "192.0.2.10:3260"},
                          {"transport", "tcp"},
                          {"state", "LOGGED_IN"},
                          {"disks",
                           {{{"device", "/dev/sdb"},
                             {"hctl", "5:0:0:1"},
                             {"lun", 1},
                             {"size_bytes", 16 << 20},
                             {"state", "running"},
                             {"held_by", {"/dev/dm-0"}},
                             {"mounts", json::array()},
                             {"swap", false}}}}};
    const json map = {{"device", "/dev/dm-0"},        {"kind", "multipath"}, {"name", "mpatha"},
                      {"path", "/dev/mapper/mpatha"}, {"on", {"/dev/sdb"}},  {"held_by", json::array()},
                      {"mounts", {"/mnt/vol"}},       {"swap", false}};
    struct Row {
        const char* name;
        std::vector<std::string> args;
        Env env;
        int status;
        json expected;
    };
    const std::vector<Row> rows = {
        {"attach",
         {"attach", kPortal, kIqn},
         {{"KXFAKE_NOTE", "already attached"}},
         0,
         {{"ok", true},
          {"command", "attach"},
          {"devices", {"/dev/mapper/mpatha"}},
          {"sessions", {session}},
          {"maps", {map}},
          {"notes", {"already attached"}}}},
        {"attach that fails, with what it found",
         {"attach", kPortal, kIqn},
         {{"KXFAKE_RESULT", "0"}},
         1,
         {{"ok", false},
          {"command", "attach"},
          {"devices", json::array()},
          {"sessions", {session}},
          {"maps", json::array()},
          {"error",
           {{"message", "fake volume failure"},
            {"code", 24},
            {"name", "FAKE_NAME_24"},
            {"meaning", "fake meaning"},
            {"reason", {"iscsiadm exit status 24 (FAKE_NAME_24): fake meaning"}},
            {"hint", "fake next step"}}}}},
        {"detach",
         {"detach", kPortal, kIqn},
         {},
         0,
         {{"ok", true},
          {"command", "detach"},
          {"removed", {"/dev/mapper/mpatha", "/dev/sdb", "session 3"}},
          {"uses", json::array()},
          {"left", json::array()}}},
        {"detach refused",
         {"detach", kPortal, kIqn},
         {{"KXFAKE_RESULT", "0"}, {"KXFAKE_CODE", "0"}},
         1,
         {{"ok", false},
          {"command", "detach"},
          {"removed", json::array()},
          {"uses", {{{"device", "/dev/mapper/mpatha"}, {"use", "mounted"}, {"by", "/mnt/vol"}}}},
          {"left", json::array()},
          {"error", {{"message", "fake volume failure"}, {"hint", "fake next step"}}}}},
        {"status",
         {"status"},
         {},
         0,
         {{"ok", true},
          {"command", "status"},
          {"sessions", {session}},
          {"stacked", {map}},
          {"records", {{{"target", kIqn}, {"portal", "192.0.2.10:3260"}, {"tpgt", 1}, {"startup", "manual"}}}}}},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        std::vector<std::string> args = row.args;
        args.insert(args.begin(), "--json");
        Result result = run(args, row.env);
        EXPECT_EQ(result.status, row.status) << result.err;
        EXPECT_EQ(result.out.find('\n'), result.out.size() - 1) << "one object, on one line";
        EXPECT_EQ(json::parse(result.out, nullptr, false), row.expected) << result.out;
    }
    // Regression: "lun" held the whole SCSI address; it is in "hctl" now, and "lun" has the LUN.
    const struct {
        const char* hctl;
        json lun;
    } addresses[] = {
        {"5:0:0:1", 1},
        {"2:0:0:16384", 16384},
        {"7:0:3:18446744073709551615", 18446744073709551615ull},
        {"7:0:3:18446744073709551616", nullptr},
        {"7:0:3:", nullptr},
        {"7:0:3:1x", nullptr},
    };
    for (const auto& address : addresses) {
        SCOPED_TRACE(address.hctl);
        const json disk = json::parse(run({"--json", "status"}, {{"KXFAKE_HCTL", address.hctl}}).out, nullptr,
                                      false)["sessions"][0]["disks"][0];
        EXPECT_EQ(disk["hctl"], address.hctl);
        EXPECT_EQ(disk["lun"], address.lun);
    }
}

// A logon of a target that is logged on already succeeds, and says so in one note: the logon
// rule's failure line, with iscsiadm's text and a stray "." on a line of its own, stays for
// hosts and for a log file, but is no error line of kxiscsi's.
TEST_F(KxiscsiProgram, ARepeatedLogonIsANote) {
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

TEST_F(KxiscsiProgram, VolumeUsageErrorsAndAnOlderPlugin) {
    struct Row {
        const char* name;
        std::vector<std::string> args;
        int status;
        std::string err;
        bool withPlugin = true;
    };
    const std::vector<Row> rows = {
        {"a wait past an hour", {"attach", kPortal, kIqn, "--wait", "3601"}, 2, "--wait"},
        {"a wait that is no number", {"attach", kPortal, kIqn, "--wait", "soon"}, 2, "--wait"},
        // Regression: CLI11 read hexadecimal, octal and blanks, so 0x10 waited 16 s and ' 5' 5 s.
        {"a hexadecimal wait",
         {"attach", kPortal, kIqn, "--wait", "0x10"},
         2,
         "kxiscsi: --wait: \"0x10\" is not a number of seconds in plain decimal digits\n"},
        {"a hexadecimal wait after =", {"detach", kPortal, kIqn, "--wait=0x10"}, 2, "\"0x10\" is not a number"},
        {"a wait with a blank before it", {"attach", kPortal, kIqn, "--wait", " 5"}, 2, "\" 5\" is not a number"},
        {"a wait with a blank after it", {"attach", kPortal, kIqn, "--wait", "5 "}, 2, "\"5 \" is not a number"},
        {"a wait with a sign", {"attach", kPortal, kIqn, "--wait", "+5"}, 2, "\"+5\" is not a number"},
        {"a negative wait", {"detach", kPortal, kIqn, "--wait", "-1"}, 2, "--wait"},
        {"a wait in exponent form", {"attach", kPortal, kIqn, "--wait", "1e1"}, 2, "\"1e1\" is not a number"},
        {"an empty wait", {"attach", kPortal, kIqn, "--wait", ""}, 2, "\"\" is not a number"},
        {"a wait past any number",
         {"attach", kPortal, kIqn, "--wait", "99999999999"},
         2,
         "kxiscsi: --wait: \"99999999999\" is too large for a number of seconds\n"},
        {"a wait past an hour after leading zeros", {"attach", kPortal, kIqn, "--wait", "0003601"}, 2, "--wait"},
        {"CHAP belongs to attach, not detach", {"detach", kPortal, kIqn, "--chap-user", "u"}, 2, "--chap-user"},
        {"--delete belongs to detach", {"attach", kPortal, kIqn, "--delete"}, 2, "--delete"},
        {"attach with a CHAP user and no password source",
         {"attach", kPortal, kIqn, "--chap-user", "u"},
         2,
         "--chap-user needs exactly one"},
        {"detach without its target", {"detach", kPortal}, 2, "IQN"},
        {"status of two targets", {"status", kIqn, kIqn}, 2, kIqn},
        {"an older plug-in",
         {"--plugin", FAKE_PLUGIN_WITHOUT_DELETE, "attach", kPortal, kIqn},
         3,
         "has no KxAttachVolume",
         false},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        Result result = run(row.args, {}, "", KXISCSI_BIN, row.withPlugin);
        EXPECT_EQ(result.status, row.status);
        EXPECT_THAT(result.err, HasSubstr(row.err));
        EXPECT_EQ(operationCalls(), "");
    }
    // An older plug-in still answers `target`, without "portals".
    Result target = run({"--plugin", FAKE_PLUGIN_WITHOUT_DELETE, "--json", "target", m_disk},
                        {{"KXFAKE_PORTAL", "192.0.2.10"}, {"KXFAKE_IQN", kIqn}}, "", KXISCSI_BIN, false);
    EXPECT_EQ(target.status, 0);
    EXPECT_FALSE(nlohmann::json::parse(target.out, nullptr, false).contains("portals"));
}

TEST_F(KxiscsiProgram, HelpOfTheVolumeCommands) {
    struct Row {
        const char* name;
        std::vector<std::string> args;
        std::vector<std::string> mentions;
    };
    const std::vector<Row> rows = {
        {"main help", {"--help"}, {"attach", "detach", "status", "explained"}},
        {"attach help",
         {"attach", "--help"},
         {"PORTAL", "IQN", "--chap-user", "--chap-password-stdin", "--all-portals", "--wait", "/dev/mapper/NAME",
          "new records only", "rescanned"}},
        {"detach help",
         {"detach", "--help"},
         {"--all-portals", "--delete", "--force", "--wait", "refuses", "O_EXCL", "not attached"}},
        {"status help", {"status", "--help"}, {"IQN", "node.startup", "--json"}},
        {"target help", {"target", "--help"}, {"\"portals\""}},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        Result result = run(row.args);
        EXPECT_EQ(result.status, 0);
        for (const std::string& text : row.mentions) EXPECT_THAT(result.out, HasSubstr(text));
    }
}

}  // namespace

/*
 * Runs the program under test as a child process whose input, output and plug-in call log are
 * plain files in a scratch directory made for each test. SetUp makes that directory and picks a
 * block device, start() builds the arguments and environment and forks, and finish() waits, then
 * reads the files back into a Result. The expect helpers chain those two through run() and compare
 * the outcome. Since the file names are the same for each run, a test must finish one run and look
 * at its calls before it starts the next.
 */
#include "ProgramFixture.h"

#include <fcntl.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <sstream>

extern char** environ;

namespace programtest {

// A file that cannot be opened reads as an empty string, so a run that logged no calls looks the
// same as one with an empty log.
std::string readFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

void writeFile(const std::string& path, const std::string& text, mode_t mode) {
    // The temporary stream is closed at the end of this statement, so the text is on file before
    // chmod sets the exact mode, whatever the umask.
    std::ofstream(path, std::ios::binary) << text;
    chmod(path.c_str(), mode);
}

std::string Step(const std::string& actions, const std::string& tail) {
    return std::string(KXHOST_HELPER) + " " + actions + " -- -m node -T " + kIqn + " -p " + kPortal + " " + tail;
}
// One step per line, in the order they are to run; only the user name step does `userActions`, so
// a test can make the logon fail or linger after the authentication method was set.
std::string ChapSteps(const std::string& userActions, const std::string& password) {
    return Step("exit 0", "--op=update --name=node.session.auth.authmethod --value=CHAP") + "\n" +
           Step(userActions, "--op=update --name=node.session.auth.username --value=admin") + "\n" +
           Step("exit 0", "--op=update --name=node.session.auth.password --value=" + password) + "\n" +
           Step("exit 0", "-l");
}

std::vector<std::string> WithJson(std::vector<std::string> args) {
    args.insert(args.begin(), "--json");
    return args;
}

void KxiscsiProgram::SetUp() {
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
            // The empty() test keeps the first device found, so the order of the list is the order
            // of preference.
            if (m_disk.empty() && stat(known, &st) == 0 && S_ISBLK(st.st_mode)) m_disk = known;
        }
    }
    ASSERT_FALSE(m_disk.empty()) << "no block device to run `target` on";
}

void KxiscsiProgram::TearDown() {
    std::string command = "rm -rf '" + m_dir + "'";
    EXPECT_EQ(std::system(command.c_str()), 0);
}

pid_t KxiscsiProgram::start(std::vector<std::string> args, const Env& env, const std::string& input,
                            const std::string& program, bool withPlugin, const std::function<bool()>& prelude) {
    // start() clears the log so that operationCalls() and pluginLoaded() tell of this run only.
    std::remove(m_calls.c_str());
    std::vector<std::string> argv{program};
    if (withPlugin) argv.insert(argv.end(), {"--plugin", m_plugin});
    argv.insert(argv.end(), args.begin(), args.end());

    std::map<std::string, std::string> variables;
    for (char** e = environ; *e != nullptr; ++e) {
        std::string entry = *e;
        std::size_t equals = entry.find('=');
        // Splits at the first '=', so a value may hold more of them: "A=b=c" gives the name "A"
        // and the value "b=c".
        if (entry.rfind("KXFAKE_", 0) != 0 && entry.rfind("KXISCSI_", 0) != 0 && equals != std::string::npos)
            variables[entry.substr(0, equals)] = entry.substr(equals + 1);
    }
    variables["KXFAKE_CALLS"] = m_calls;
    // Keeps the machine's own /etc/kxiscsi/kxiscsi.conf out of the tests.
    variables["KXISCSI_CONFIG"] = path("empty.conf");
    // Applied last, so a test can override the defaults above, as discoverWithConfig() does with
    // KXISCSI_CONFIG.
    for (const auto& [name, value] : env) variables[name] = value;
    std::vector<std::string> envp;
    for (const auto& [name, value] : variables) envp.push_back(name + "=" + value);

    writeFile(path("stdin"), input);
    // These hold pointers into the strings of `argv` and `envp`, which must not change from here
    // until execve().
    std::vector<char*> cargv, cenvp;
    for (std::string& a : argv) cargv.push_back(a.data());
    for (std::string& e : envp) cenvp.push_back(e.data());
    cargv.push_back(nullptr);
    cenvp.push_back(nullptr);
    std::string in = path("stdin"), out = path("stdout"), err = path("stderr");
    pid_t pid = fork();
    if (pid == 0) {
        // The child leads its own group, so a test can signal -pid without hitting the test runner
        // itself.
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
        // Runs after the redirection, so anything it prints lands in the captured files. The
        // child's own exit statuses keep the failures apart: 126 for the files, 77 for the
        // prelude, 127 for execve().
        if (prelude && !prelude()) _exit(77);
        execve(cargv[0], cargv.data(), cenvp.data());
        _exit(127);
    }
    return pid;
}

// A failed fork gives a pid of -1: nothing is waited for and the status stays -1. The guard
// matters, as waitpid(-1) would reap any child.
Result KxiscsiProgram::finish(pid_t pid) {
    Result result;
    int status = 0;
    bool ended = false;
    // 6000 polls of 20 ms make about 120 s before the child counts as hung.
    for (int i = 0; pid > 0 && i < 6000 && !ended; ++i) {
        ended = waitpid(pid, &status, WNOHANG) == pid;
        if (!ended) usleep(20000);
    }
    if (pid > 0 && !ended) {
        kill(pid, SIGKILL);
        waitpid(pid, &status, 0);
        ADD_FAILURE() << "kxiscsi did not end";
    }
    // Follows the shell's convention for a death by signal: SIGKILL, 9, gives 137.
    if (pid > 0) result.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    result.out = readFile(path("stdout"));
    result.err = readFile(path("stderr"));
    return result;
}

void KxiscsiProgram::expectOutcome(const std::vector<std::string>& args, const Env& env, const std::string& input,
                                   int status, const std::string& calls, const std::string& out,
                                   const std::string& err) {
    const Result r = run(args, env, input);
    EXPECT_EQ(r.status, status) << r.err;
    EXPECT_EQ(operationCalls(), calls);
    EXPECT_EQ(r.out, out);
    EXPECT_EQ(r.err, err);
}

void KxiscsiProgram::expectJson(const std::vector<std::string>& args, const Env& env, int status,
                                const nlohmann::json& expected) {
    const Result r = run(WithJson(args), env);
    EXPECT_EQ(r.status, status) << r.err;
    EXPECT_EQ(r.out.find('\n'), r.out.size() - 1) << "one object, on one line";
    // With exceptions off, text that is not JSON parses to a discarded value, which fails the
    // comparison and prints the output instead of throwing.
    EXPECT_EQ(nlohmann::json::parse(r.out, nullptr, false), expected) << r.out;
}

Result KxiscsiProgram::expectFailureLines(const std::vector<std::string>& args, const Env& env, int status,
                                          bool shown) {
    Result r = run(args, env);
    EXPECT_EQ(r.status, status) << r.err;
    EXPECT_EQ(r.err.find("fake failure line") != std::string::npos, shown) << r.err;
    return r;
}

// Can be called while the program still runs, as the signal tests do to learn that an operation
// has begun.
std::string KxiscsiProgram::operationCalls() const {
    std::istringstream lines(readFile(m_calls));
    std::string line, calls;
    while (std::getline(lines, line))
        if (line.rfind("GetInstance", 0) != 0) calls += line + "\n";
    return calls;
}

bool KxiscsiProgram::pluginLoaded() const {
    // Holds only when GetInstance is the very first thing in the log.
    return readFile(m_calls).rfind("GetInstance", 0) == 0;
}

std::function<bool()> KxiscsiProgram::helperAsIscsiadm() {
    const std::string sbin = path("sbin");
    mkdir(sbin.c_str(), 0755);
    symlink(KXHOST_HELPER, (sbin + "/iscsiadm").c_str());
    // The directory and link are made in the parent, while this part runs in the forked child;
    // `sbin` is captured by value, so it outlives the call. Making the mounts private first keeps
    // the bind over /sbin from spreading to the host, and the bind hides everything else in /sbin
    // from the child.
    return [sbin] {
        return unshare(CLONE_NEWNS) == 0 && mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0 &&
               mount(sbin.c_str(), "/sbin", nullptr, MS_BIND, nullptr) == 0;
    };
}

}  // namespace programtest

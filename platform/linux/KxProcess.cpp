// The command runner: an argument vector instead of a shell, a process group of its own, output
// into memory that no write can fail on, and an end that is always accounted for.
#include "kxplatform/KxProcess.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "KxChildWatch.h"
#include "KxHostState.h"
#include "KxOutputCapture.h"
#include "KxPlatformCore.h"
#include "KxRunHistory.h"
#include "kxplatform/KxCommandLine.h"

extern char** environ;

namespace {

using kxplatform::errnoText;
using kxplatform::SteadyClock;

std::atomic<int> g_defaultTimeout{KxProcess::kBuiltInTimeoutSeconds};
std::atomic<int> g_maxOutputMiB{KxProcess::kBuiltInMaxOutputMiB};

// The child's descriptors of the host lock and of a target's lock held with it: the first ones
// after stdin, stdout and stderr.
constexpr int kLockDescriptor = 3;
constexpr int kTargetLockDescriptor = 4;

class SpawnFileActions {
public:
    SpawnFileActions() { m_ok = posix_spawn_file_actions_init(&m_actions) == 0; }
    ~SpawnFileActions() {
        if (m_ok) posix_spawn_file_actions_destroy(&m_actions);
    }
    SpawnFileActions(const SpawnFileActions&) = delete;
    SpawnFileActions& operator=(const SpawnFileActions&) = delete;
    bool ok() const { return m_ok; }
    posix_spawn_file_actions_t* get() { return &m_actions; }

private:
    posix_spawn_file_actions_t m_actions;
    bool m_ok;
};

class SpawnAttr {
public:
    SpawnAttr() { m_ok = posix_spawnattr_init(&m_attr) == 0; }
    ~SpawnAttr() {
        if (m_ok) posix_spawnattr_destroy(&m_attr);
    }
    SpawnAttr(const SpawnAttr&) = delete;
    SpawnAttr& operator=(const SpawnAttr&) = delete;
    bool ok() const { return m_ok; }
    posix_spawnattr_t* get() { return &m_attr; }

private:
    posix_spawnattr_t m_attr;
    bool m_ok;
};

// Ends the child's group and reaps the child when we leave early (std::bad_alloc), so no process
// or zombie outlives the call.
struct ChildGuard {
    pid_t pid = -1;
    ~ChildGuard() {
        if (pid <= 0) return;
        ::kill(-pid, SIGKILL);
        ::kill(pid, SIGKILL);
        while (::waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {}
    }
};

// The caller's environment with LC_ALL=C, so tools print the texts our parsers expect.
std::vector<std::string> childEnvironment() {
    std::vector<std::string> env;
    for (char** e = environ; e != nullptr && *e != nullptr; ++e) {
        if (std::strncmp(*e, "LC_ALL=", 7) != 0) env.emplace_back(*e);
    }
    env.emplace_back("LC_ALL=C");
    return env;
}

std::vector<char*> pointers(std::vector<std::string>& strings) {
    std::vector<char*> p;
    p.reserve(strings.size() + 1);
    for (std::string& s : strings) p.push_back(s.data());
    p.push_back(nullptr);
    return p;
}

void appendLine(std::string* err, const std::string& line) {
    if (err == nullptr) return;
    if (!err->empty() && err->back() != '\n') err->push_back('\n');
    err->append(line);
}

bool exists(const char* path) {
    struct stat st {};
    return ::stat(path, &st) == 0;
}

// Where this host's iscsiadm keeps its node-database lock: /run/lock/iscsi from open-iscsi 2.1
// on, /var/lock/iscsi before (RHEL 5 to 7). The one that holds a lock.write now is the one meant.
std::string iscsiadmLockFile() {
    const char* const dirs[] = {"/run/lock/iscsi", "/var/lock/iscsi"};
    for (const char* dir : dirs) {
        if (exists((std::string(dir) + "/lock.write").c_str())) return std::string(dir) + "/lock.write";
    }
    for (const char* dir : dirs) {
        if (exists(dir)) return std::string(dir) + "/lock.write";
    }
    return std::string(exists("/run") ? dirs[0] : dirs[1]) + "/lock.write";
}

std::string baseName(const std::string& path) {
    const size_t slash = path.rfind('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

// What a run that could not start leaves: its reason in `err` and in the record.
int notStarted(KxRunRecord& record, std::string* err, const std::string& why) {
    if (err) *err = why;
    record.ending = KxRunRecord::NotStarted;
    record.how = "not started: " + why;
    record.result = -1;
    return -1;
}

int run(const char* commandLine, std::string* out, std::string* err, int timeoutSeconds, bool mergeOutput,
        KxRunRecord& record, std::vector<std::string>& args, KxCapturedOutput* kept = nullptr) {
    if (out) out->clear();
    if (kept) kept->clear();
    if (err) err->clear();
    if (commandLine == nullptr) {
        record.command = "(null)";
        return notStarted(record, err, "cannot run a null command line");
    }
    std::string splitError;
    if (!kxplatform::splitCommandLine(commandLine, args, &splitError)) {
        args.clear();
        record.command = "(a command line that cannot be split)";
        return notStarted(record, err, "cannot split the command line: " + splitError);
    }
    if (args.empty()) return notStarted(record, err, "cannot run an empty command line");
    const std::string program = args[0];
    record.program = program;
    auto refuse = [&](const std::string& why) { return notStarted(record, err, "cannot run " + program + ": " + why); };
    if (program[0] != '/') return refuse("the program path is not absolute");
    // Counted before the look at the stop: a host that sees no run under way once it is stopping
    // knows that none will start.
    const kxplatform::RunUnderWay underWay;
    if (kxplatform::hostStopping()) return refuse("the host is stopping");

    // Merged, both of the child's streams go into the capture of stdout.
    kxplatform::OutputCapture outCapture(out, kept);
    kxplatform::OutputCapture errCapture(mergeOutput ? nullptr : err);
    int error = 0;
    if (!outCapture.open(error) || (!mergeOutput && !errCapture.open(error))) return refuse(errnoText(error));
    const int childOut = outCapture.childEnd();
    const int childErr = mergeOutput ? childOut : errCapture.childEnd();
    const int lock = kxplatform::heldLockDescriptor();
    const int targetLock = lock >= 0 ? kxplatform::heldTargetLockDescriptor() : -1;

    SpawnFileActions actions;
    SpawnAttr attr;
    if (!actions.ok() || !attr.ok()) return refuse("out of memory");
    posix_spawn_file_actions_t* fa = actions.get();
    int rc = posix_spawn_file_actions_addopen(fa, 0, "/dev/null", O_RDONLY, 0);
    if (rc == 0) rc = posix_spawn_file_actions_adddup2(fa, childOut, 1);
    if (rc == 0) rc = posix_spawn_file_actions_adddup2(fa, childErr, 2);
    // The locks' descriptors are kept above kTargetLockDescriptor (KxHostLock.cpp), so these
    // dup2s always make descriptors that survive the exec.
    if (rc == 0 && lock >= 0) rc = posix_spawn_file_actions_adddup2(fa, lock, kLockDescriptor);
    if (rc == 0 && targetLock >= 0) rc = posix_spawn_file_actions_adddup2(fa, targetLock, kTargetLockDescriptor);
#if defined(__GLIBC__) && (__GLIBC__ > 2 || (__GLIBC__ == 2 && __GLIBC_MINOR__ >= 34))
    // Descriptors that other threads of the host opened without O_CLOEXEC stay ours too.
    const int firstClosed = targetLock >= 0 ? kTargetLockDescriptor + 1 : lock >= 0 ? kLockDescriptor + 1 : 3;
    if (rc == 0) rc = posix_spawn_file_actions_addclosefrom_np(fa, firstClosed);
#endif
    // The child starts with default signal handling and nothing blocked, whatever the host set
    // up for itself, in a process group of its own: a timeout ends the tool's own children too,
    // and a terminal's Ctrl-C reaches the host alone, which decides what happens to the tool.
    sigset_t none, all;
    sigemptyset(&none);
    sigfillset(&all);
    if (rc == 0) rc = posix_spawnattr_setsigmask(attr.get(), &none);
    if (rc == 0) rc = posix_spawnattr_setsigdefault(attr.get(), &all);
    if (rc == 0) rc = posix_spawnattr_setpgroup(attr.get(), 0);
    if (rc == 0) {
        rc = posix_spawnattr_setflags(attr.get(),
                                      POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETPGROUP);
    }
    if (rc != 0) return refuse(errnoText(rc));

    std::vector<std::string> env = childEnvironment();
    std::vector<char*> argvPointers = pointers(args);
    std::vector<char*> envPointers = pointers(env);

    ChildGuard child;
    rc = posix_spawn(&child.pid, program.c_str(), fa, attr.get(), argvPointers.data(), envPointers.data());
    if (rc != 0) {
        child.pid = -1;
        return refuse(errnoText(rc));
    }

    if (timeoutSeconds == 0) timeoutSeconds = g_defaultTimeout.load(std::memory_order_relaxed);
    const int maxOutputMiB = g_maxOutputMiB.load(std::memory_order_relaxed);
    kxplatform::OutputBound bound;
    if (maxOutputMiB > 0) {
        bound.limit = static_cast<unsigned long long>(maxOutputMiB) << 20;
        bound.written = [&] { return outCapture.written() + errCapture.written(); };
    }
    kxplatform::ChildEnd end = kxplatform::WaitForChild(child.pid, timeoutSeconds, bound);
    child.pid = -1;
    if (end.waitError != 0) {
        // Nothing left to reap (a host that ignores SIGCHLD reaps its children by itself).
        appendLine(err, "cannot wait for " + program + ": " + errnoText(end.waitError));
        record.ending = KxRunRecord::Unknown;
        record.how = "not known: cannot wait for it: " + errnoText(end.waitError);
        return -1;
    }

    // Only a program that a signal of this run ended can have left a lock behind: one that
    // exited, even after our SIGTERM, ran its own clean-up.
    const bool endedHere = end.stop != KxRunRecord::NoStop;
    // A program that exited before its flood was noticed is held to the bound too: its text is
    // never read into memory.
    if (bound.limit > 0 && end.stop == KxRunRecord::NoStop && bound.written() > bound.limit) {
        end.stop = KxRunRecord::TooMuchOutput;
    }
    int readError = 0;
    bool outRead = true, errRead = true;
    if (end.stop == KxRunRecord::TooMuchOutput) {
        outCapture.discard();
        errCapture.discard();
    } else {
        outRead = outCapture.finish(readError);
        errRead = errCapture.finish(readError);
    }

    int result = -1;
    if (WIFEXITED(end.status)) {
        result = WEXITSTATUS(end.status);
        record.ending = KxRunRecord::Exited;
        record.code = result;
        record.how = "exited " + std::to_string(result);
    } else if (WIFSIGNALED(end.status)) {
        result = 128 + WTERMSIG(end.status);
        record.ending = KxRunRecord::Killed;
        record.code = WTERMSIG(end.status);
        record.how = "killed by " + kxplatform::signalName(record.code);
    }
    record.stop = end.stop;
    if (end.stop == KxRunRecord::TimedOut) {
        appendLine(err, program + " timed out after " + std::to_string(timeoutSeconds) + " s");
        record.how += ", after it timed out after " + std::to_string(timeoutSeconds) + " s";
    } else if (end.stop == KxRunRecord::HostStopping) {
        appendLine(err, program + " was stopped because the host is stopping");
        record.how += ", stopped because the host is stopping";
    } else if (end.stop == KxRunRecord::TooMuchOutput) {
        const std::string most = std::to_string(maxOutputMiB) + " MiB";
        appendLine(err, program + " printed more than " + most + ": stopped");
        record.how += ", stopped after it printed more than " + most;
    }
    // A child that catches SIGTERM and exits 0 still did not finish its work.
    if (end.stop != KxRunRecord::NoStop && result == 0) result = 128 + SIGTERM;
    if (result != 0) appendLine(err, program + " " + record.how.substr(0, record.how.find(',')));
    if (endedHere && record.ending == KxRunRecord::Killed && baseName(program) == "iscsiadm") {
        appendLine(err, "iscsiadm may have left its node-database lock " + iscsiadmLockFile() +
                            "; it is safe to remove only while no iscsiadm runs");
    }
    if (!outRead || !errRead) {
        appendLine(err, "cannot read the output of " + program + ": " + errnoText(readError));
        if (result == 0) result = -1;
    }
    record.result = result;
    return result;
}

}  // namespace

int KxProcess::system(const char* commandLine, std::string* out, std::string* err, int timeoutSeconds,
                      bool mergeOutput) {
    const std::optional<KxRunLabel> label = kxplatform::TakeRunLabel();
    KxRunRecord record;
    record.thread = thisThread();
    std::vector<std::string> args;
    const int result = run(commandLine, out, err, timeoutSeconds, mergeOutput, record, args);
    kxplatform::LabelRecord(record, label, args, err);
    kxplatform::RecordRun(std::move(record));
    return result;
}

int KxProcess::systemCaptured(const char* commandLine, KxCapturedOutput& out, std::string* err, int timeoutSeconds) {
    const std::optional<KxRunLabel> label = kxplatform::TakeRunLabel();
    KxRunRecord record;
    record.thread = thisThread();
    std::vector<std::string> args;
    const int result = run(commandLine, nullptr, err, timeoutSeconds, false, record, args, &out);
    kxplatform::LabelRecord(record, label, args, err);
    kxplatform::RecordRun(std::move(record));
    return result;
}

void kxplatform::setRunnerFeatures(RunnerFeatures features) {
    setExitWatchWithPidfd(features.pidfd);
    setCaptureInMemfd(features.memfd);
}

unsigned long long KxProcess::thisThread() {
    return static_cast<unsigned long long>(::syscall(SYS_gettid));
}

void KxProcess::setDefaultTimeout(int seconds) {
    g_defaultTimeout.store(seconds > 0 ? seconds : 0, std::memory_order_relaxed);
}

int KxProcess::defaultTimeout() {
    return g_defaultTimeout.load(std::memory_order_relaxed);
}

void KxProcess::setMaxOutputMiB(int mib) {
    g_maxOutputMiB.store(mib > 0 ? mib : 0, std::memory_order_relaxed);
}

int KxProcess::maxOutputMiB() {
    return g_maxOutputMiB.load(std::memory_order_relaxed);
}

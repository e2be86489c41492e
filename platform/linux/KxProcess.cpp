// The command runner: an argument vector instead of a shell, both output streams read together.
#include "kxplatform/KxProcess.h"

#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <climits>
#include <csignal>
#include <cstring>
#include <string>
#include <vector>

#include "KxOutputCapture.h"
#include "KxPlatformCore.h"
#include "kxplatform/KxCommandLine.h"

extern char** environ;

namespace {

using kxplatform::errnoText;

std::atomic<int> g_defaultTimeout{0};

// After SIGTERM, and again after SIGKILL, the child gets this long before we stop waiting.
constexpr std::chrono::seconds kGrace{2};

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

// Kills and reaps the child when we leave early (std::bad_alloc while collecting its output), so
// no process or zombie outlives the call.
struct ChildGuard {
    pid_t pid = -1;
    ~ChildGuard() {
        if (pid <= 0) return;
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

}  // namespace

int KxProcess::system(const char* commandLine, std::string* out, std::string* err, int timeoutSeconds,
                      bool mergeOutput) {
    if (out) out->clear();
    if (err) err->clear();
    auto refuse = [err](const std::string& why) {
        if (err) *err = why;
        return -1;
    };

    if (commandLine == nullptr) return refuse("cannot run a null command line");
    std::vector<std::string> args;
    std::string splitError;
    if (!kxplatform::splitCommandLine(commandLine, args, &splitError)) {
        return refuse("cannot split the command line: " + splitError);
    }
    if (args.empty()) return refuse("cannot run an empty command line");
    const std::string program = args[0];
    if (program[0] != '/') return refuse("cannot run " + program + ": the program path is not absolute");

    // Merged, both of the child's streams go into the pipe of stdout, and errCapture stays unopened.
    kxplatform::OutputCapture outCapture(out);
    kxplatform::OutputCapture errCapture(mergeOutput ? nullptr : err);
    int error = 0;
    if (!outCapture.open(error) || (!mergeOutput && !errCapture.open(error))) {
        return refuse("cannot run " + program + ": " + errnoText(error));
    }
    const int childOut = outCapture.childEnd();
    const int childErr = mergeOutput ? childOut : errCapture.childEnd();

    SpawnFileActions actions;
    SpawnAttr attr;
    if (!actions.ok() || !attr.ok()) return refuse("cannot run " + program + ": out of memory");
    posix_spawn_file_actions_t* fa = actions.get();
    int rc = posix_spawn_file_actions_addopen(fa, 0, "/dev/null", O_RDONLY, 0);
    if (rc == 0) rc = posix_spawn_file_actions_adddup2(fa, childOut, 1);
    if (rc == 0) rc = posix_spawn_file_actions_adddup2(fa, childErr, 2);
#if defined(__GLIBC__) && (__GLIBC__ > 2 || (__GLIBC__ == 2 && __GLIBC_MINOR__ >= 34))
    // Descriptors that other threads of the host opened without O_CLOEXEC stay ours too.
    if (rc == 0) rc = posix_spawn_file_actions_addclosefrom_np(fa, 3);
#endif
    // The child starts with default signal handling and nothing blocked, whatever the host set
    // up for itself (an ignored SIGPIPE, for one, would otherwise survive the exec).
    sigset_t none, all;
    sigemptyset(&none);
    sigfillset(&all);
    if (rc == 0) rc = posix_spawnattr_setsigmask(attr.get(), &none);
    if (rc == 0) rc = posix_spawnattr_setsigdefault(attr.get(), &all);
    if (rc == 0) rc = posix_spawnattr_setflags(attr.get(), POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
    if (rc != 0) return refuse("cannot run " + program + ": " + errnoText(rc));

    std::vector<std::string> env = childEnvironment();
    std::vector<char*> argvPointers = pointers(args);
    std::vector<char*> envPointers = pointers(env);

    ChildGuard child;
    rc = posix_spawn(&child.pid, program.c_str(), fa, attr.get(), argvPointers.data(), envPointers.data());
    if (rc != 0) {
        child.pid = -1;
        return refuse("cannot run " + program + ": " + errnoText(rc));
    }
    outCapture.closeChildEnd();
    errCapture.closeChildEnd();

    if (timeoutSeconds == 0) timeoutSeconds = g_defaultTimeout.load(std::memory_order_relaxed);
    using Clock = std::chrono::steady_clock;
    const bool timed = timeoutSeconds > 0;
    Clock::time_point deadline = timed ? Clock::now() + std::chrono::seconds(timeoutSeconds) : Clock::time_point::max();
    enum { Running, TermSent, KillSent } phase = Running;

    kxplatform::OutputCapture* streams[2] = {&outCapture, &errCapture};
    for (;;) {
        pollfd pfd[2];
        kxplatform::OutputCapture* which[2];
        nfds_t count = 0;
        for (kxplatform::OutputCapture* stream : streams) {
            if (stream->readEnd() < 0) continue;
            pfd[count] = pollfd{stream->readEnd(), POLLIN, 0};
            which[count++] = stream;
        }
        if (count == 0) break;

        int waitMs = -1;
        if (timed) {
            const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()).count();
            if (left <= 0) {
                // Checked before every poll, so a child that never stops writing still times out.
                if (phase == Running) {
                    ::kill(child.pid, SIGTERM);
                    phase = TermSent;
                } else if (phase == TermSent) {
                    ::kill(child.pid, SIGKILL);
                    phase = KillSent;
                } else {
                    break;  // a process the child left behind holds the pipes; we stop reading
                }
                deadline = Clock::now() + kGrace;
                continue;
            }
            waitMs = static_cast<int>(std::min<long long>(left, INT_MAX));
        }

        const int ready = ::poll(pfd, count, waitMs);
        if (ready < 0) {
            if (errno == EINTR) continue;
            const int e = errno;
            outCapture.finish();
            return refuse("cannot read the output of " + program + ": " + errnoText(e));
        }
        for (nfds_t k = 0; k < count; ++k) {
            // A pipe whose writers are gone and that holds nothing more says POLLHUP alone.
            if (pfd[k].revents & POLLIN) {
                which[k]->readReady();
            } else if (pfd[k].revents != 0) {
                which[k]->stop();
            }
        }
    }
    outCapture.stop();
    errCapture.stop();
    outCapture.finish();
    errCapture.finish();

    int status = 0;
    pid_t waited;
    do {
        waited = ::waitpid(child.pid, &status, 0);
    } while (waited < 0 && errno == EINTR);
    if (waited < 0) {
        const int e = errno;
        child.pid = -1;  // nothing left to reap (a host that ignores SIGCHLD reaps automatically)
        appendLine(err, "cannot wait for " + program + ": " + errnoText(e));
        return -1;
    }
    child.pid = -1;

    int result = -1;
    if (WIFEXITED(status)) {
        result = WEXITSTATUS(status);
    } else if (WIFSIGNALED(status)) {
        result = 128 + WTERMSIG(status);
    }
    if (phase != Running) {
        // A child that catches SIGTERM and exits 0 still did not finish its work.
        if (result == 0) result = 128 + SIGTERM;
        appendLine(err, program + " timed out after " + std::to_string(timeoutSeconds) + " s");
    }
    return result;
}

void KxProcess::setDefaultTimeout(int seconds) {
    g_defaultTimeout.store(seconds > 0 ? seconds : 0, std::memory_order_relaxed);
}

int KxProcess::defaultTimeout() {
    return g_defaultTimeout.load(std::memory_order_relaxed);
}

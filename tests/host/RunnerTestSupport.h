// What the runner's tests share: the helper program, a run with its outcome, the two sets of
// kernel features the runner is tested with, and waiting (bounded, generously) for what another
// process does.
#pragma once

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <functional>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "KxPlatformCore.h"
#include "kxplatform/KxProcess.h"

namespace runnertest {

const std::string kHelper = KXHOST_HELPER;

// The quoting the plug-in applies to a value it puts into a command line.
inline std::string quote(const std::string& value) {
    const bool plain = !value.empty() && value.find_first_not_of(
                                             "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz"
                                             "0123456789@%+=:,./_-") == std::string::npos;
    if (plain) return value;
    std::string q = "'";
    for (char c : value) q += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return q + "'";
}

inline std::vector<std::string> splitNul(const std::string& text) {
    std::vector<std::string> parts;
    size_t start = 0;
    for (size_t nul; (nul = text.find('\0', start)) != std::string::npos; start = nul + 1) {
        parts.push_back(text.substr(start, nul - start));
    }
    return parts;
}

struct Outcome {
    int rc;
    std::string out, err;
};

inline Outcome run(const std::string& line, int timeout = 0, bool merge = false) {
    Outcome r{0, "stale out", "stale err"};
    r.rc = KxProcess::system(line.c_str(), &r.out, &r.err, timeout, merge);
    return r;
}

// What the helper's "out N" and "both N" write: N MiB of a pattern that tells every offset.
inline const std::string& pieceMiB(size_t mib) {
    static std::string pattern;
    static size_t made = 0;
    if (made != mib) {
        std::string piece(64 * 1024, '\0');
        for (size_t i = 0; i < piece.size(); ++i) piece[i] = static_cast<char>('!' + i % 251 % 90);
        pattern.clear();
        for (size_t i = 0; i < mib * 16; ++i) pattern += piece;
        made = mib;
    }
    return pattern;
}

inline std::string readWhole(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

inline bool exists(const std::string& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0;
}

// Waits until `done` holds, asking every 20 ms, at most `bound`; returns whether it held. The
// bound only keeps a broken build from hanging the suite: it is never what a test judges.
inline bool waitFor(const std::function<bool()>& done, std::chrono::seconds bound = std::chrono::seconds(60)) {
    const auto giveUp = std::chrono::steady_clock::now() + bound;
    while (!done()) {
        if (std::chrono::steady_clock::now() >= giveUp) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return true;
}

// True when process `pid` no longer runs: gone, or a zombie nobody reaped yet.
inline bool ended(pid_t pid) {
    const std::string stat = readWhole("/proc/" + std::to_string(pid) + "/stat");
    const size_t paren = stat.rfind(')');
    if (stat.empty() || paren == std::string::npos || paren + 2 >= stat.size()) return true;
    const char state = stat[paren + 2];
    return state == 'Z' || state == 'X';
}

// The pid that the helper's "mark FILE" or "child FILE MS" wrote, once it is there; 0 if never.
inline pid_t markedPid(const std::string& path) {
    if (!waitFor([&] { return exists(path); })) return 0;
    return static_cast<pid_t>(std::stol(readWhole(path)));
}

// Runs `body` in a child process and returns its exit status (or 128 + signal): for what may
// not happen in the test process itself (the host's stop has no way back).
inline int inChild(const std::function<int()>& body, std::chrono::seconds bound = std::chrono::seconds(120)) {
    const pid_t pid = ::fork();
    if (pid == 0) ::_exit(body());
    if (pid < 0) return -1;
    int status = 0;
    if (!waitFor([&] { return ::waitpid(pid, &status, WNOHANG) == pid; }, bound)) {
        ::kill(pid, SIGKILL);
        ::waitpid(pid, &status, 0);
        ADD_FAILURE() << "the child process did not end";
    }
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

// The runner with its kernel features on (memfd, pidfd) or off (a temporary file, waitpid).
class Runner : public ::testing::TestWithParam<kxplatform::RunnerFeatures> {
protected:
    void SetUp() override { kxplatform::setRunnerFeatures(GetParam()); }
    void TearDown() override { kxplatform::setRunnerFeatures({}); }
};

inline std::string FeaturesName(const ::testing::TestParamInfo<kxplatform::RunnerFeatures>& info) {
    return info.param.memfd ? "MemfdAndPidfd" : "TemporaryFileAndWaitpid";
}

#define KX_INSTANTIATE_RUNNER_TESTS(fixture)                                                                 \
    INSTANTIATE_TEST_SUITE_P(                                                                                \
        Kernel, fixture,                                                                                     \
        ::testing::Values(kxplatform::RunnerFeatures{true, true}, kxplatform::RunnerFeatures{false, false}), \
        ::runnertest::FeaturesName)

}  // namespace runnertest

// Times whole commands side by side: each command runs RUNS times, the commands taking turns run by
// run, all pinned to one CPU (this program and everything it starts), so that a slow spell of the
// machine falls on all of them alike. Per command it prints the median, fastest and slowest wall
// time and the peak resident set (ru_maxrss of the command and what it waited for):
//
//   kxbench_sidebyside [--cpu N] [--runs N] [--warmup N] -- NAME PROGRAM [ARG...] -- NAME PROGRAM ...
//   NAME runs=15 median_ms=7.104 min_ms=6.8 max_ms=9.3 median_maxrss_kib=3712 max_maxrss_kib=3740
//
// PROGRAM is an absolute path; stdin, stdout and stderr are /dev/null. Exit status 1 when a run
// fails (a command that does not exit with 0 is not measured as if it had worked), 2 on bad usage.
#include <fcntl.h>
#include <sched.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>
#include <vector>

extern char** environ;

namespace {

struct Command {
    std::string name;
    std::vector<std::string> args;
    std::vector<double> ms;
    std::vector<long> maxrssKib;
};

double Now() {
    timespec t{};
    clock_gettime(CLOCK_MONOTONIC, &t);
    return static_cast<double>(t.tv_sec) * 1e3 + static_cast<double>(t.tv_nsec) / 1e6;
}

// One run: true when it exited with status 0; its wall time and peak RSS.
bool RunOnce(Command& c, double& ms, long& maxrssKib) {
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    for (int fd = 0; fd < 3; ++fd) {
        posix_spawn_file_actions_addopen(&fa, fd, "/dev/null", fd == 0 ? O_RDONLY : O_WRONLY, 0);
    }
    std::vector<char*> argv;
    for (std::string& a : c.args) argv.push_back(a.data());
    argv.push_back(nullptr);
    const double start = Now();
    pid_t pid;
    const int rc = posix_spawn(&pid, argv[0], &fa, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&fa);
    if (rc != 0) {
        std::fprintf(stderr, "kxbench_sidebyside: cannot run %s: %s\n", argv[0], std::strerror(rc));
        return false;
    }
    int status = 0;
    rusage usage{};
    while (wait4(pid, &status, 0, &usage) < 0) {
        if (errno != EINTR) return false;
    }
    ms = Now() - start;
    maxrssKib = usage.ru_maxrss;
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
        std::fprintf(stderr, "kxbench_sidebyside: %s failed (status %d)\n", c.name.c_str(), status);
        return false;
    }
    return true;
}

template <class T>
T Median(std::vector<T> v) {
    std::sort(v.begin(), v.end());
    const size_t n = v.size();
    return n % 2 == 1 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

int Usage() {
    std::fprintf(stderr,
                 "usage: kxbench_sidebyside [--cpu N] [--runs N] [--warmup N] -- NAME PROGRAM [ARG...] "
                 "[-- NAME PROGRAM [ARG...]]...\n");
    return 2;
}

}  // namespace

int main(int argc, char** argv) {
    int cpu = -1;
    int runs = 15;
    int warmup = 2;
    int i = 1;
    for (; i < argc && std::strcmp(argv[i], "--") != 0; ++i) {
        const std::string option = argv[i];
        if (i + 1 >= argc) return Usage();
        const int value = std::atoi(argv[++i]);
        if (option == "--cpu") {
            cpu = value;
        } else if (option == "--runs" && value > 0) {
            runs = value;
        } else if (option == "--warmup" && value >= 0) {
            warmup = value;
        } else {
            return Usage();
        }
    }
    std::vector<Command> commands;
    for (; i < argc; ++i) {
        if (std::strcmp(argv[i], "--") == 0) {
            commands.emplace_back();
        } else if (commands.back().name.empty()) {
            commands.back().name = argv[i];
        } else {
            commands.back().args.push_back(argv[i]);
        }
    }
    if (commands.empty()) return Usage();
    for (const Command& c : commands) {
        if (c.args.empty() || c.args[0][0] != '/') return Usage();
    }

    if (cpu >= 0) {
        cpu_set_t set;
        CPU_ZERO(&set);
        CPU_SET(cpu, &set);
        if (sched_setaffinity(0, sizeof set, &set) != 0) {
            std::fprintf(stderr, "kxbench_sidebyside: cannot pin to CPU %d: %s\n", cpu, std::strerror(errno));
            return 1;
        }
    }

    for (int run = 0; run < warmup + runs; ++run) {
        for (Command& c : commands) {
            double ms = 0;
            long kib = 0;
            if (!RunOnce(c, ms, kib)) return 1;
            if (run < warmup) continue;
            c.ms.push_back(ms);
            c.maxrssKib.push_back(kib);
        }
    }
    for (const Command& c : commands) {
        std::printf("%s runs=%d median_ms=%.3f min_ms=%.3f max_ms=%.3f median_maxrss_kib=%ld max_maxrss_kib=%ld\n",
                    c.name.c_str(), runs, Median(c.ms), *std::min_element(c.ms.begin(), c.ms.end()),
                    *std::max_element(c.ms.begin(), c.ms.end()), Median(c.maxrssKib),
                    *std::max_element(c.maxrssKib.begin(), c.maxrssKib.end()));
    }
    return 0;
}

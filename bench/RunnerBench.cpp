// Our runner, KxProcess::system, against the least any runner must do:
//   true     /bin/true through the runner vs a bare posix_spawn + waitpid of it (no pipes);
//   flood/N/P  a child writing N MB on each of stdout and stderr in pieces of P bytes (64 KiB, and
//            4 KiB as a tool's stdio writes) vs a bare posix_spawn that reads both pipes with poll
//            and waits.
// The two are run alternately in the same iterations; vs_bare is runner time / bare time.
#include <benchmark/benchmark.h>

#include <spawn.h>

#include <chrono>
#include <string>
#include <vector>

#include <kxplatform/KxProcess.h>

#include "BareCapture.h"

extern char** environ;

namespace {

using Clock = std::chrono::steady_clock;

double Seconds(Clock::time_point a, Clock::time_point b) {
    return std::chrono::duration<double>(b - a).count();
}

bool BareSpawn(const char* path) {
    char* argv[] = {const_cast<char*>(path), nullptr};
    pid_t pid;
    if (posix_spawn(&pid, path, nullptr, nullptr, argv, environ) != 0) return false;
    return barecapture::WaitFor(pid) == 0;
}

void BM_Runner_true(benchmark::State& state) {
    std::string out;
    std::string err;
    double runner = 0;
    double bare = 0;
    for (auto _ : state) {
        const auto t0 = Clock::now();
        const int rc = KxProcess::system("/bin/true", &out, &err, 0, false);
        const auto t1 = Clock::now();
        const bool ok = BareSpawn("/bin/true");
        const auto t2 = Clock::now();
        if (rc != 0 || !ok) {
            state.SkipWithError("/bin/true failed");
            return;
        }
        runner += Seconds(t0, t1);
        bare += Seconds(t1, t2);
        state.SetIterationTime(Seconds(t0, t1));
    }
    state.counters["vs_bare"] = runner / bare;
    state.counters["bare_us"] = bare * 1e6 / static_cast<double>(state.iterations());
}

void BM_Runner_flood(benchmark::State& state) {
    const size_t bytes = static_cast<size_t>(state.range(0)) * 1000 * 1000;
    const std::string n = std::to_string(bytes);
    const std::string piece = std::to_string(state.range(1));
    const std::string line = std::string(KXBENCH_FLOOD) + " " + n + " " + n + " " + piece;
    std::vector<std::string> args = {KXBENCH_FLOOD, n, n, piece};
    std::string out;
    std::string err;
    std::string bareOut;
    std::string bareErr;
    double runner = 0;
    double bare = 0;
    for (auto _ : state) {
        const auto t0 = Clock::now();
        const int rc = KxProcess::system(line.c_str(), &out, &err, 0, false);
        const auto t1 = Clock::now();
        const bool ok = barecapture::Run(args, bareOut, bareErr);
        const auto t2 = Clock::now();
        if (rc != 0 || !ok || out.size() != bytes || err.size() != bytes || bareOut.size() != bytes ||
            bareErr.size() != bytes) {
            state.SkipWithError("the flood child's output did not arrive whole");
            return;
        }
        runner += Seconds(t0, t1);
        bare += Seconds(t1, t2);
        state.SetIterationTime(Seconds(t0, t1));
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(2 * bytes));
    state.counters["vs_bare"] = runner / bare;
    state.counters["bare_ms"] = bare * 1e3 / static_cast<double>(state.iterations());
}

}  // namespace

BENCHMARK(BM_Runner_true)->UseManualTime()->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_Runner_flood)
    ->Args({1, 65536})
    ->Args({8, 65536})
    ->Args({1, 4096})
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);

BENCHMARK_MAIN();

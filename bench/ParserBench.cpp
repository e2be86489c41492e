// Throughput of the two report parsers beside their floor (Floors.h), on ordinary reports of 10,
// 1,000 and 100,000 targets and on the hostile shapes, and what a parse holds on the heap.
//
// Counters of every row:
//   MB             size of the text
//   ms_per_MB      parser time per megabyte: flat across sizes when the parse is linear
//   vs_floor       parser time / floor time, both measured in the same iterations
//   records        records returned (the floor counts the same number, or the row fails)
//   peak_vs_input  heap bytes at the peak of one parse / (text + bytes the records keep)
//
// The parsers' cores run without a line sink, as under a host whose log threshold drops their
// level-0 and level-2 lines: no line is composed.
#include <benchmark/benchmark.h>

#include <chrono>
#include <string>
#include <utility>
#include <vector>

#include "CountingAlloc.h"
#include "Floors.h"
#include "KxMpioReportParser.h"
#include "KxSessionReportParser.h"
#include "ReportGen.h"

namespace {

using Clock = std::chrono::steady_clock;
using Generator = std::string (*)(size_t);

// The library calls a benchmark function several times while it settles the iteration count, and
// runs the rows one after another: keeping the last text saves regenerating up to 125 MB per call
// without holding every row's text at once.
const std::string& Text(Generator make, size_t n) {
    static std::pair<Generator, size_t> key{nullptr, 0};
    static std::string text;
    if (key != std::make_pair(make, n)) {
        text.clear();
        text.shrink_to_fit();
        text = make(n);
        key = {make, n};
    }
    return text;
}

std::string OneDiskEach(size_t n) {
    return reportgen::SessionReport(n, 1);
}

// What one parse reports back: its record count, when the timed part began and ended, and the
// heap bytes live while its records still were (compared with a count taken before it).
struct Run {
    size_t records = 0;
    Clock::time_point start;
    Clock::time_point end;
    long long liveWithRecords = 0;
};

// Runs `parse` and `floor` alternately over the same text and fills in the counters. `parse`
// returns a Run; its records die before it returns, outside the timed part.
template <class Parse>
void Measure(benchmark::State& state, const std::string& text, Parse parse, size_t (*floor)(std::string_view)) {
    // One parse with the heap counted: what it needed at its peak, and what its records keep.
    countingalloc::Start();
    const Run counted = parse();
    countingalloc::Stop();
    const double peak = static_cast<double>(countingalloc::Peak());
    const double kept = static_cast<double>(counted.liveWithRecords);

    if (floor(text) != counted.records) {
        state.SkipWithError("the floor counts a different number of records than the parser returns");
        return;
    }

    double parserSeconds = 0;
    double floorSeconds = 0;
    for (auto _ : state) {
        const Run run = parse();
        const double p = std::chrono::duration<double>(run.end - run.start).count();
        const auto f0 = Clock::now();
        benchmark::DoNotOptimize(floor(text));
        const auto f1 = Clock::now();
        parserSeconds += p;
        floorSeconds += std::chrono::duration<double>(f1 - f0).count();
        state.SetIterationTime(p);
    }
    const double mb = static_cast<double>(text.size()) / 1e6;
    const double iterations = static_cast<double>(state.iterations());
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(text.size()));
    state.counters["MB"] = mb;
    state.counters["ms_per_MB"] = parserSeconds * 1e3 / iterations / mb;
    state.counters["vs_floor"] = parserSeconds / floorSeconds;
    state.counters["records"] = static_cast<double>(counted.records);
    state.counters["peak_vs_input"] = peak / (static_cast<double>(text.size()) + kept);
    state.counters["peak_MB"] = peak / 1e6;
    state.counters["kept_MB"] = kept / 1e6;
}

void BM_SessionReport(benchmark::State& state, Generator make) {
    const std::string& text = Text(make, static_cast<size_t>(state.range(0)));
    Measure(
        state, text,
        [&text] {
            Run run;
            std::vector<iSSCSISessionInfo> records;
            run.start = Clock::now();
            kxiscsi::detail::ParseSessionReport(text, records);
            run.end = Clock::now();
            run.liveWithRecords = countingalloc::Live();
            run.records = records.size();
            benchmark::DoNotOptimize(records.data());
            return run;
        },
        floors::SessionReportRecords);
}

void BM_MpioReport(benchmark::State& state, Generator make) {
    const std::string& text = Text(make, static_cast<size_t>(state.range(0)));
    Measure(
        state, text,
        [&text] {
            Run run;
            std::vector<DellMPIOSessionInfo> records;
            run.start = Clock::now();
            kxiscsi::detail::ParseMpioReport(text, kxiscsi::detail::MpioMarkers{}, records);
            run.end = Clock::now();
            run.liveWithRecords = countingalloc::Live();
            run.records = records.size();
            benchmark::DoNotOptimize(records.data());
            return run;
        },
        floors::MpioRecords);
}

void Sizes(benchmark::internal::Benchmark* b) {
    b->Arg(10)->Arg(1000)->Arg(100000)->UseManualTime()->Unit(benchmark::kMillisecond);
}

}  // namespace

BENCHMARK_CAPTURE(BM_SessionReport, targets, OneDiskEach)->Apply(Sizes);
BENCHMARK_CAPTURE(BM_SessionReport, old_format_sessions, reportgen::SessionReportOld)->Apply(Sizes);
BENCHMARK_CAPTURE(BM_SessionReport, hostile_targets_without_disks, reportgen::SessionTargetsWithoutDisks)->Apply(Sizes);
BENCHMARK_CAPTURE(BM_SessionReport, hostile_disk_without_state, reportgen::SessionDiskWithoutState)->Apply(Sizes);
BENCHMARK_CAPTURE(BM_SessionReport, hostile_markers_inside_lines, reportgen::SessionMarkersInsideLines)->Apply(Sizes);
BENCHMARK_CAPTURE(BM_MpioReport, volumes, reportgen::MpioReport)->Apply(Sizes);
BENCHMARK_CAPTURE(BM_MpioReport, hostile_volumes_before_one_target, reportgen::MpioVolumesBeforeOneTarget)
    ->Apply(Sizes);
BENCHMARK_CAPTURE(BM_MpioReport, hostile_volumes_without_target, reportgen::MpioVolumesWithoutTarget)->Apply(Sizes);

BENCHMARK_MAIN();

#include "KxRunHistory.h"

#include "KxPlatformCore.h"
#include "kxtk/KxText.h"

#include <deque>
#include <mutex>
#include <utility>
#include <vector>

namespace kxplatform {

namespace {

std::mutex g_mutex;
std::deque<KxRunRecord> g_runs;         // guarded by g_mutex
unsigned long long g_lastSequence = 0;  // guarded by g_mutex

thread_local std::optional<KxRunLabel> t_label;

}  // namespace

std::optional<KxRunLabel> TakeRunLabel() {
    std::optional<KxRunLabel> label = std::move(t_label);
    t_label.reset();
    return label;
}

void LabelRecord(KxRunRecord& record, const std::optional<KxRunLabel>& label, const std::vector<std::string>& words,
                 const std::string* err) {
    const std::vector<std::string_view> none;
    const std::vector<std::string_view>& secrets = label ? label->secrets : none;
    if (label && !label->shown.empty()) {
        record.command = kxtk::masked(label->shown, secrets);
    } else if (!words.empty()) {
        record.command = kxtk::masked(shownCommand(words), secrets);
    }
    if (record.result != 0 && err != nullptr) {
        record.errorText = kxtk::masked(*err, secrets);
        if (record.errorText.size() > KxRunRecord::kErrorTextKept) record.errorText.resize(KxRunRecord::kErrorTextKept);
    }
}

void RecordRun(KxRunRecord record) {
    std::lock_guard<std::mutex> lock(g_mutex);
    record.sequence = ++g_lastSequence;
    // A long-lived host makes runs without end; only the latest tell anyone anything.
    if (g_runs.size() == KxProcess::kRunsKept) g_runs.pop_front();
    g_runs.push_back(std::move(record));
}

}  // namespace kxplatform

std::vector<KxRunRecord> KxProcess::runs(unsigned long long after) {
    std::lock_guard<std::mutex> lock(kxplatform::g_mutex);
    std::vector<KxRunRecord> found;
    for (const KxRunRecord& record : kxplatform::g_runs) {
        if (record.sequence > after) found.push_back(record);
    }
    return found;
}

unsigned long long KxProcess::runMark() {
    std::lock_guard<std::mutex> lock(kxplatform::g_mutex);
    return kxplatform::g_lastSequence;
}

std::optional<KxRunRecord> KxProcess::failedRun(unsigned long long mark, const char* program, bool first) {
    const unsigned long long thread = thisThread();
    std::lock_guard<std::mutex> lock(kxplatform::g_mutex);
    std::optional<KxRunRecord> found;
    for (const KxRunRecord& record : kxplatform::g_runs) {
        if (record.sequence <= mark || record.thread != thread || record.result == 0) continue;
        if (program != nullptr && record.program != program) continue;
        found = record;
        if (first) break;
    }
    return found;
}

void KxProcess::labelNextRun(KxRunLabel label) {
    kxplatform::t_label = std::move(label);
}

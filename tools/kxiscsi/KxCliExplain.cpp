// What kxiscsi makes of the plug-in's log lines while an operation runs: a logon that found its
// target logged on already is a note, not a failure; the failed tool run of an operation, as the
// host's record of runs keeps it, is explained with the plug-in's table; and the failure lines
// reach stderr by default only where they are all there is to say why a run failed.
#include <dlfcn.h>

#include <cstring>
#include <optional>
#include <string>
#include <string_view>

#include "KxCli.h"
#include "kxiscsi/KxVolume.h"
#include "kxplatform/KxProcess.h"
#include "kxtk/KxText.h"

namespace kxcli {
namespace {

const char* const kErrorReturned = "Error returned by command is: ";
const char* const kFailedToRun = "Failed to run ";

// A line without the blanks around it and the full stop that iscsiadm ends some lines with.
std::string trimmed(std::string_view text) {
    return std::string(kxtk::trimBack(kxtk::trimFront(text, " \t\n"), " \t\n."));
}

// The line of a kept-back logon line's tool text that says the session is there (else its first).
std::string firstAlreadyLine(const std::string& message) {
    const std::string text = message.substr(std::strlen(kErrorReturned));
    std::size_t start = 0;
    std::string first;
    while (start < text.size()) {
        std::size_t end = text.find('\n', start);
        if (end == std::string::npos) end = text.size();
        const std::string line = trimmed(text.substr(start, end - start));
        if (first.empty()) first = line;
        if (line.find("already") != std::string::npos) return line;
        start = end + 1;
    }
    return first;
}

// iscsiadm's own words in a kept-back logon line: the line that says the session is there, without
// the "iscsiadm: " that each of its lines starts with.
std::string toolWords(const std::string& message) {
    std::string words = firstAlreadyLine(message);
    if (kxtk::startsWith(words, "iscsiadm: ")) words.erase(0, 10);
    return words;
}

}  // namespace

OperationWatch::~OperationWatch() {
    release();
}

bool OperationWatch::seen(const EvDebugRecord& record) {
    if (record.level != -1) return forward(record);
    if (kxtk::startsWith(record.message, kErrorReturned)) {
        m_kept.push_back(record);
        return false;
    }
    // Another failure line: the logon failed after all, and its first line goes out first.
    release();
    if (kxtk::startsWith(record.message, kFailedToRun)) m_failures.push_back(record.message);
    return forward(record);
}

void OperationWatch::finish(bool succeeded, std::vector<std::string>& notes) {
    if (succeeded) {
        for (const EvDebugRecord& record : m_kept) {
            notes.push_back("already logged on (iscsiadm: " + toolWords(record.message) + ")");
            if (m_logToFile && forward(record)) write(record);
        }
        m_kept.clear();
    }
    release();
}

void OperationWatch::release() {
    for (const EvDebugRecord& record : m_kept)
        if (forward(record)) write(record);
    m_kept.clear();
}

FailureLines::FailureLines(const Invocation& inv) : m_hold(inv.verbosity == 0 && inv.logFile.empty()) {}

FailureLines::~FailureLines() {
    for (const EvDebugRecord& record : m_held) write(record);
}

bool FailureLines::seen(const EvDebugRecord& record) {
    if (record.level != -1) return true;
    m_messages.push_back(record.message);
    if (!m_hold) return true;
    m_held.push_back(record);
    return false;
}

void FailureLines::settle(Outcome& outcome) {
    m_hold = false;
    if (speaksForItself(outcome)) {
        m_held.clear();
        return;
    }
    for (const EvDebugRecord& record : m_held) write(record);
    m_held.clear();
    outcome.log = m_messages;
}

bool speaksForItself(const Outcome& outcome) {
    return outcome.status != kExitFailed || outcome.ownReason || outcome.detail.code != 0 || outcome.signal != 0 ||
           !outcome.state.empty();
}

void explainFailure(const LoadedPlugin& plugin, unsigned long long mark, bool first,
                    const std::vector<std::string>& failures, KxIscsiadmError& detail) {
    // Only iscsiadm's statuses are in the table.
    const std::optional<KxRunRecord> run = KxProcess::failedRun(mark, "/sbin/iscsiadm", first);
    if (!run) return;
    auto explain = reinterpret_cast<KxExplainIscsiadmExitFn>(dlsym(plugin.handle(), KXVOLUME_EXPLAIN_SYMBOL));
    if (explain == nullptr) return;
    // The plug-in's failure line of that run: "Failed to run " + its command line + ": " + what
    // the tool wrote (where iscsiadm names the lock file it could not take).
    const std::string line = std::string(kFailedToRun) + run->command + ": ";
    std::string errorText;
    for (const std::string& failure : failures) {
        if (!kxtk::startsWith(failure, line)) continue;
        errorText = failure.substr(line.size());
        if (first) break;
    }
    detail = explain(run->result, errorText.c_str());
}

}  // namespace kxcli

// What kxiscsi makes of the plug-in's log lines while an operation runs: a logon that found its
// target logged on already is a note, not a failure; a tool's exit status in a failure line is
// explained with the plug-in's table.
#include <dlfcn.h>

#include <cstdlib>
#include <cstring>
#include <string>

#include "KxCli.h"
#include "kxiscsi/KxVolume.h"
#include "kxplatform/KxProcess.h"

namespace kxcli {
namespace {

const char* const kErrorReturned = "Error returned by command is: ";
const char* const kFailedToRun = "Failed to run ";

bool startsWith(const std::string& text, const char* prefix) {
    return text.compare(0, std::strlen(prefix), prefix) == 0;
}

std::string trimmed(const std::string& text) {
    const std::size_t start = text.find_first_not_of(" \t\n");
    if (start == std::string::npos) return {};
    const std::size_t end = text.find_last_not_of(" \t\n.");
    return end == std::string::npos || end < start ? std::string() : text.substr(start, end - start + 1);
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
    if (words.compare(0, 10, "iscsiadm: ") == 0) words.erase(0, 10);
    return words;
}

// "exited N" or "killed by SIGNAME" at the end of a runner's error text: the runner's result.
bool runnerResult(const std::string& line, int& result) {
    const std::string text = trimmed(line);
    const std::size_t exited = text.rfind("exited ");
    if (exited != std::string::npos) {
        const std::string digits = text.substr(exited + 7);
        if (!digits.empty() && digits.size() < 6 && digits.find_first_not_of("0123456789") == std::string::npos) {
            result = std::atoi(digits.c_str());
            return true;
        }
    }
    static const struct {
        const char* name;
        int number;
    } signals[] = {{"SIGHUP", 1},   {"SIGINT", 2},   {"SIGQUIT", 3},  {"SIGABRT", 6}, {"SIGKILL", 9},
                   {"SIGSEGV", 11}, {"SIGPIPE", 13}, {"SIGALRM", 14}, {"SIGTERM", 15}};
    const std::size_t killed = text.rfind("killed by ");
    if (killed == std::string::npos) return false;
    const std::string name = text.substr(killed + 10);
    for (const auto& signal : signals) {
        if (name == signal.name) {
            result = 128 + signal.number;
            return true;
        }
    }
    return false;
}

}  // namespace

OperationWatch::~OperationWatch() {
    release();
}

bool OperationWatch::seen(const EvDebugRecord& record) {
    if (record.level != -1) return true;
    if (startsWith(record.message, kErrorReturned)) {
        m_kept.push_back(record);
        return false;
    }
    // Another failure line: the logon failed after all, and its first line goes out first.
    release();
    if (startsWith(record.message, kFailedToRun)) m_failures.push_back(record.message);
    return true;
}

void OperationWatch::finish(bool succeeded, std::vector<std::string>& notes) {
    if (succeeded) {
        for (const EvDebugRecord& record : m_kept) {
            notes.push_back("already logged on (iscsiadm: " + toolWords(record.message) + ")");
            if (m_logToFile) EvDebugWatch::write(record);
        }
        m_kept.clear();
    }
    release();
}

void OperationWatch::release() {
    for (const EvDebugRecord& record : m_kept) EvDebugWatch::write(record);
    m_kept.clear();
}

void explainFailure(const LoadedPlugin& plugin, unsigned long long since, bool first,
                    const std::vector<std::string>& failures, ErrorDetail& detail) {
    // Only iscsiadm's statuses are in the table.
    const char* const iscsiadm = "/sbin/iscsiadm";
    std::vector<std::string> lines;
    for (const std::string& line : failures) {
        if (startsWith(line, "Failed to run /sbin/iscsiadm ")) lines.push_back(line);
    }
    std::vector<KxRunRecord> runs;
    const unsigned long long thread = KxProcess::thisThread();
    for (const KxRunRecord& run : KxProcess::runs(since)) {
        if (run.thread == thread && run.result != 0 && startsWith(run.command, iscsiadm)) runs.push_back(run);
    }
    const std::string line = lines.empty() ? std::string() : first ? lines.front() : lines.back();
    int result = 0;
    // The runner's record has the status; where it has none (a plug-in that ran its tools some
    // other way), the status the runner appended to the failure line ("... exited 24") does.
    if (!runs.empty()) {
        result = first ? runs.front().result : runs.back().result;
    } else if (line.empty() || !runnerResult(line, result)) {
        return;
    }
    auto explain = reinterpret_cast<KxExplainIscsiadmExitFn>(dlsym(plugin.handle(), KXVOLUME_EXPLAIN_SYMBOL));
    if (explain == nullptr) return;
    const std::size_t colon = line.find(": ");
    const std::string errorText = colon == std::string::npos ? std::string() : line.substr(colon + 2);
    const KxIscsiadmError why = explain(result, errorText.c_str());
    detail.code = why.code;
    detail.name = why.name;
    detail.meaning = why.meaning;
    detail.hint = why.hint;
}

}  // namespace kxcli

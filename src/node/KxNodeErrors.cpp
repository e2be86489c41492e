#include "KxNodeErrors.h"

#include <cstring>
#include <optional>

#include "KxToolPaths.h"
#include "kxtk/KxNextSteps.h"

namespace kxiscsi {
namespace detail {

void SetNext(Fault& error, Next next) {
    const kxtk::NextStep* row = next.id != nullptr ? kxtk::findNextStep(next.id) : nullptr;
    error.hint = row != nullptr ? kxtk::fillBlanks(row->neutral, next.args) : std::string();
    error.nextStep = row != nullptr ? row->id : "";
    error.nextStepArgs = row != nullptr ? std::move(next.args) : std::vector<std::string>();
}

Fault Failure(std::string message, Next next) {
    Fault error;
    error.message = std::move(message);
    SetNext(error, std::move(next));
    return error;
}

Fault ToolMissing(const char* path) {
    const char* id = nullptr;
    if (std::strcmp(path, kIscsiadm) == 0) {
        id = "tool-missing-iscsiadm";
    } else if (std::strcmp(path, kDmsetup) == 0) {
        id = "tool-missing-dmsetup";
    } else if (std::strcmp(path, kMultipath) == 0) {
        id = "tool-missing-multipath";
    }
    return Failure(std::string(path) + " not found", {id});
}

Fault IscsiadmFailure(std::string message, int result, const std::string& err) {
    const KxIscsiadmError why = KxExplainIscsiadmExit(result, err.c_str());
    Fault error;
    error.message = std::move(message);
    error.code = why.code;
    error.name = why.name;
    error.meaning = why.meaning;
    SetNext(error, IscsiadmNext(result, err));
    return error;
}

Fault ToolFailure(std::string message, int result, const std::string& err, Next next) {
    Fault error;
    error.message = std::move(message);
    const std::string line = FirstLine(err);
    if (!line.empty()) error.message += ": " + line;
    error.code = result;
    SetNext(error, std::move(next));
    return error;
}

Fault OperationFailure(std::string message, unsigned long long mark) {
    const std::optional<KxRunRecord> run = KxProcess::failedRun(mark);
    if (!run) return Failure(std::move(message), {"operation-log"});
    if (run->program == kIscsiadm) return IscsiadmFailure(std::move(message), run->result, run->errorText);
    return ToolFailure(std::move(message), run->result, run->errorText, {});
}

std::string FirstLine(const std::string& text) {
    size_t start = text.find_first_not_of(" \t\n");
    if (start == std::string::npos) return {};
    size_t end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    return text.substr(start, end - start);
}

}  // namespace detail
}  // namespace kxiscsi

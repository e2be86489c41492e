#include "KxNodeErrors.h"

#include <cstring>
#include <optional>

#include "KxToolPaths.h"

namespace kxiscsi {
namespace detail {

KxVolumeError Failure(std::string message, std::string hint) {
    KxVolumeError error;
    error.message = std::move(message);
    error.hint = std::move(hint);
    return error;
}

KxVolumeError ToolMissing(const char* path) {
    std::string hint;
    if (std::strcmp(path, kIscsiadm) == 0) {
        hint = "install open-iscsi's iscsiadm (package iscsi-initiator-utils)";
    } else if (std::strcmp(path, kDmsetup) == 0) {
        hint = "install dmsetup (package device-mapper)";
    } else if (std::strcmp(path, kMultipath) == 0) {
        hint = "install multipath (package device-mapper-multipath)";
    }
    return Failure(std::string(path) + " not found", hint);
}

KxVolumeError IscsiadmFailure(std::string message, int result, const std::string& err) {
    const KxIscsiadmError why = KxExplainIscsiadmExit(result, err.c_str());
    KxVolumeError error;
    error.message = std::move(message);
    error.code = why.code;
    error.name = why.name;
    error.meaning = why.meaning;
    error.hint = why.hint;
    return error;
}

KxVolumeError ToolFailure(std::string message, int result, const std::string& err, std::string hint) {
    KxVolumeError error;
    error.message = std::move(message);
    const std::string line = FirstLine(err);
    if (!line.empty()) error.message += ": " + line;
    error.code = result;
    error.hint = std::move(hint);
    return error;
}

KxVolumeError OperationFailure(std::string message, unsigned long long mark) {
    const std::optional<KxRunRecord> run = KxProcess::failedRun(mark);
    if (!run) return Failure(std::move(message), "the log lines of the operation say why");
    // The record keeps no error text (it may echo a secret), so the hint is the code's own.
    if (run->program == kIscsiadm) return IscsiadmFailure(std::move(message), run->result, "");
    return ToolFailure(std::move(message), run->result, "", "");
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

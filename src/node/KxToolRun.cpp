#include "KxToolRun.h"

#include <unistd.h>

#include <kxplatform/KxProcess.h>

namespace kxiscsi {
namespace detail {

bool ToolPresent(LineSink& log, const char* toolPath) {
    if (access(toolPath, F_OK) == 0) {
        return true;
    }
    log.Log(-1, "%s not found!!", toolPath);
    return false;
}

int RunTool(LineSink& log, const std::string& command, std::string& out, std::string& err) {
    return RunTool(log, command, command, out, err);
}

int RunTool(LineSink& log, const std::string& command, const std::string& shown, std::string& out, std::string& err,
            const std::vector<std::string_view>& secrets) {
    return RunTool(log, command, shown, out, err, secrets, 0);
}

int RunTool(LineSink& log, const std::string& command, const std::string& shown, std::string& out, std::string& err,
            const std::vector<std::string_view>& secrets, int timeoutSeconds) {
    log.Log(0, "Running [%s]", shown.c_str());
    KxProcess::labelNextRun({shown, secrets});
    return KxProcess::system(command.c_str(), &out, &err, timeoutSeconds, false);
}

int RunTool(LineSink& log, const std::string& command, KxCapturedOutput& out, std::string& err) {
    log.Log(0, "Running [%s]", command.c_str());
    KxProcess::labelNextRun({command, {}});
    return KxProcess::systemCaptured(command.c_str(), out, &err, 0);
}

std::string ShownToolText(std::string_view text) {
    std::string shown;
    shown.reserve(text.size());
    for (const char c : text) {
        if (c == '\0') {
            shown += "\\0";
        } else {
            shown += c;
        }
    }
    return shown;
}

void LogRunFailure(LineSink& log, const std::string& shown, const std::string& err, std::string_view suffix) {
    if (!log.enabled(-1)) {
        return;
    }
    std::string line = "Failed to run " + shown + ": " + ShownToolText(err);
    line += suffix;
    log.line(-1, line);
}

}  // namespace detail
}  // namespace kxiscsi

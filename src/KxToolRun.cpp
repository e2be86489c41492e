#include "KxToolRun.h"

#include <unistd.h>

#include <kxplatform/KxProcess.h>

namespace kxiscsi {
namespace detail {

bool ToolPresent(EvDebug& log, const char* tag, const char* toolPath) {
    if (access(toolPath, F_OK) == 0) {
        return true;
    }
    log.DebugLvl(tag, -1, "%s not found!!", toolPath);
    return false;
}

int RunTool(EvDebug& log, const char* tag, const std::string& command, const std::string& shown,
            std::string& out, std::string& err) {
    log.DebugLvl(tag, 0, "Running [%s]", shown.c_str());
    return KxProcess::system(command.c_str(), &out, &err, 0, false);
}

void LogRunFailure(EvDebug& log, const char* tag, const std::string& shown, const std::string& err,
                   const char* suffix) {
    const std::string line = "Failed to run " + shown + ": " + err + suffix;
    log.DebugLvl(tag, -1, "%s", line.c_str());
}

}  // namespace detail
}  // namespace kxiscsi

// How the plug-in runs a tool: one routine for every iscsiadm and ehcmcli run, so that the
// presence test, the "Running [...]" line, the runner call and the failure line read the same
// everywhere.
#pragma once

#include <string>

#include <kxplatform/EvDebug.h>

namespace kxiscsi {
namespace detail {

// The presence test of a tool (access F_OK: existence only). Logs "<path> not found!!" at -1
// through `log` with `tag` when it is absent.
bool ToolPresent(EvDebug& log, const char* tag, const char* toolPath);

// Logs "Running [<shown>]" at 0, then runs `command` through KxProcess::system (timeout 0: the
// host's default, no merged output). `shown` is the line for the log: the command itself, or a
// shortened form when the command holds a secret. `out` and `err` are handed to the runner as
// they are. Returns the runner's result: 0 for success.
int RunTool(EvDebug& log, const char* tag, const std::string& command, const std::string& shown,
            std::string& out, std::string& err);

// Logs "Failed to run <shown>: <err><suffix>" at -1 as plain text (never as a format).
void LogRunFailure(EvDebug& log, const char* tag, const std::string& shown, const std::string& err,
                   const char* suffix = "");

}  // namespace detail
}  // namespace kxiscsi

// How the plug-in runs a tool: one routine for every iscsiadm and ehcmcli run, so that the
// presence test, the "Running [...]" line, the runner call and the failure line read the same
// everywhere. Lines go to the caller's sink, under its tag (KxLineSink.h).
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include <kxplatform/KxProcess.h>

#include "KxLineSink.h"

namespace kxiscsi {
namespace detail {

// The presence test of a tool (access F_OK: existence only). Logs "<path> not found!!" at -1 when
// it is absent.
bool ToolPresent(LineSink& log, const char* toolPath);

// Logs "Running [<command>]" at 0, then runs `command` through KxProcess::system (timeout 0: the
// host's default; no merged output). `out` and `err` are handed to the runner as they are, and
// it replaces both. The host's record of the run shows the line as the log does (its label).
// Returns the runner's result: 0 for success.
int RunTool(LineSink& log, const std::string& command, std::string& out, std::string& err);
// The same for a command that holds a secret: the log and the record show `shown`, a shortened
// form of it, and the record masks each of `secrets` in what the tool wrote (`err` itself is
// not masked: the caller masks what it shows).
int RunTool(LineSink& log, const std::string& command, const std::string& shown, std::string& out, std::string& err,
            const std::vector<std::string_view>& secrets = {});
// The same within `timeoutSeconds` rather than the host's default bound (0: that default).
int RunTool(LineSink& log, const std::string& command, const std::string& shown, std::string& out, std::string& err,
            const std::vector<std::string_view>& secrets, int timeoutSeconds);

// The same with the tool's stdout kept where the runner captured it (KxProcess::systemCaptured).
int RunTool(LineSink& log, const std::string& command, KxCapturedOutput& out, std::string& err);

// A tool's error text as a log line shows it: whole, with a NUL byte written as the two
// characters \0 (a C string would end there, and the rest of the text would be lost).
std::string ShownToolText(std::string_view text);

// Logs "Failed to run <shown>: <err><suffix>" at -1 as plain text (never as a format), `err` as
// ShownToolText shows it.
void LogRunFailure(LineSink& log, const std::string& shown, const std::string& err, std::string_view suffix = {});

}  // namespace detail
}  // namespace kxiscsi

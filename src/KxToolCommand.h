// How the plug-in runs a tool: one routine for every iscsiadm and ehcmcli run, so that the
// presence test, the "Running [...]" line, the runner call and the failure line read the same
// everywhere, and every caller value is quoted the same way.
#pragma once

#include <string>
#include <string_view>

#include <kxplatform/EvDebug.h>

namespace kxiscsi {
namespace detail {

constexpr const char* kIscsiadm = "/sbin/iscsiadm";
constexpr const char* kEhcmcli = "/usr/sbin/ehcmcli";

// A caller value as one word of a command line. Values made only of [A-Za-z0-9@%+=:,./_-] are
// returned as they are, so ordinary command lines read as iscsiadm's documentation prints them;
// any other value, the empty one included, is single-quoted POSIX style (' becomes '\''). The
// result is one argument both for our runner's splitter and for a shell-based host runner.
std::string QuoteArg(std::string_view value);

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

// True when the error text of a failed logon says the target is logged on already:
// "initiator reported error" followed (at or after its first occurrence) by "already exists" or
// "session exists", or "requested, but" followed by "already present". Exact, case-sensitive.
bool AlreadyLoggedOn(std::string_view errorText);

// The logon result rule, after a logon run that returned non-zero: logs "Error returned by command
// is: <err>." at -1, then either "Already logged on to this target." at 0 and returns 1 (the
// target had a session already), or the failure line of `shown` and returns 0. The rule judges
// `err`, the tool's own text; `loggedErr` is what the log shows of it (the same text, or a copy
// with a secret masked).
int JudgeFailedLogon(EvDebug& log, const char* tag, const std::string& shown, const std::string& err,
                     const std::string& loggedErr);

// The operating-system gate: asks the host for its identity afresh (detectOSType) and accepts Red
// Hat family Linux (type 1) of major release 5 or later.
bool SupportedOs();

}  // namespace detail
}  // namespace kxiscsi

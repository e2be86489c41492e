// The logon result rule: when a failed logon still counts as success, because the target had a
// session already.
#pragma once

#include <string>
#include <string_view>

#include "KxLineSink.h"

namespace kxiscsi {
namespace detail {

// True when the error text of a failed logon says the target is logged on already:
// "initiator reported error" followed (at or after its first occurrence) by "already exists" or
// "session exists", or "requested, but" followed by "already present". Exact, case-sensitive.
bool AlreadyLoggedOn(std::string_view errorText);

// The logon result rule, after a logon run of `command` that returned non-zero with the error text
// `err`: logs "Error returned by command is: <err>." at -1, then either "Already logged on to this
// target." at 0 and returns 1 (the target had a session already), or the failure line of
// `command` (KxToolRun.h) and returns 0.
int JudgeFailedLogon(LineSink& log, const std::string& command, const std::string& err);
// The same where the error text may echo a secret: the rule judges `err`, the tool's own text, and
// the log shows `loggedErr`, a copy with the secret masked.
int JudgeFailedLogon(LineSink& log, const std::string& command, const std::string& err, const std::string& loggedErr);

}  // namespace detail
}  // namespace kxiscsi

// The logon result rule: when a failed logon still counts as success, because the target had a
// session already.
#pragma once

#include <string>
#include <string_view>

#include <kxplatform/EvDebug.h>

namespace kxiscsi {
namespace detail {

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

}  // namespace detail
}  // namespace kxiscsi

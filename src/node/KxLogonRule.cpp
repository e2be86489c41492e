#include "KxLogonRule.h"

#include "KxToolRun.h"

namespace kxiscsi {
namespace detail {

namespace {

// True when `second` occurs in `text` at or after the first occurrence of `first`.
bool PhraseAfter(std::string_view text, std::string_view first, std::string_view second) {
    const size_t at = text.find(first);
    return at != std::string_view::npos && text.find(second, at) != std::string_view::npos;
}

}  // namespace

bool AlreadyLoggedOn(std::string_view errorText) {
    return PhraseAfter(errorText, "initiator reported error", "already exists") ||
           PhraseAfter(errorText, "initiator reported error", "session exists") ||
           PhraseAfter(errorText, "requested, but", "already present");
}

int JudgeFailedLogon(LineSink& log, const std::string& command, const std::string& err) {
    return JudgeFailedLogon(log, command, err, err);
}

int JudgeFailedLogon(LineSink& log, const std::string& command, const std::string& err, const std::string& loggedErr) {
    log.Log(-1, "Error returned by command is: %s.", ShownToolText(loggedErr).c_str());
    if (AlreadyLoggedOn(err)) {
        log.Log(0, "Already logged on to this target.");
        return 1;
    }
    LogRunFailure(log, command, loggedErr);
    return 0;
}

}  // namespace detail
}  // namespace kxiscsi

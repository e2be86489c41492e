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

int JudgeFailedLogon(EvDebug& log, const char* tag, const std::string& shown, const std::string& err,
                     const std::string& loggedErr) {
    log.DebugLvl(tag, -1, "Error returned by command is: %s.", loggedErr.c_str());
    if (AlreadyLoggedOn(err)) {
        log.DebugLvl(tag, 0, "Already logged on to this target.");
        return 1;
    }
    LogRunFailure(log, tag, shown, loggedErr);
    return 0;
}

}  // namespace detail
}  // namespace kxiscsi

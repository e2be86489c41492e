#include "KxToolCommand.h"

#include <unistd.h>

#include <kxplatform/KxOsIdentity.h>
#include <kxplatform/KxProcess.h>

namespace kxiscsi {
namespace detail {

namespace {

bool IsPlainWordChar(char c) {
    if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9')) {
        return true;
    }
    switch (c) {
    case '@': case '%': case '+': case '=': case ':': case ',': case '.': case '/': case '_': case '-':
        return true;
    default:
        return false;
    }
}

// True when `second` occurs in `text` at or after the first occurrence of `first`.
bool PhraseAfter(std::string_view text, std::string_view first, std::string_view second) {
    const size_t at = text.find(first);
    return at != std::string_view::npos && text.find(second, at) != std::string_view::npos;
}

}  // namespace

std::string QuoteArg(std::string_view value) {
    bool plain = !value.empty();
    for (char c : value) {
        if (!IsPlainWordChar(c)) {
            plain = false;
            break;
        }
    }
    if (plain) {
        return std::string(value);
    }
    std::string quoted;
    quoted.reserve(value.size() + 2);
    quoted += '\'';
    for (char c : value) {
        if (c == '\'') {
            quoted += "'\\''";
        } else {
            quoted += c;
        }
    }
    quoted += '\'';
    return quoted;
}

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

bool SupportedOs() {
    detectOSType();
    return g_iOsType == 1 && g_iOsVersion > 4;
}

}  // namespace detail
}  // namespace kxiscsi

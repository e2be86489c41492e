/*
 * Builds the KxVolumeError values that volume operations report, and checks the arguments of a
 * call before any work starts. Every error starts from a default KxVolumeError, so fields a
 * builder does not set keep their defaults. The checks return true to go on; on false they have
 * filled the caller's error. OperationFailure works after the fact, turning the failed run found
 * for a mark into an iscsiadm or plain tool error.
 */
#include "KxVolumeErrors.h"

#include <cstring>
#include <optional>

#include "KxToolPaths.h"

namespace kxiscsi {
namespace detail {

KxVolumeError Failure(std::string message, std::string hint) {
    KxVolumeError error;
    error.message = std::move(message);
    error.hint = std::move(hint);
    return error;
}

// The path is compared by content and must not be null. A path that matches none of the three
// tools still gives an error, with an empty hint.
KxVolumeError ToolMissing(const char* path) {
    std::string hint;
    if (std::strcmp(path, kIscsiadm) == 0) {
        hint = "install open-iscsi's iscsiadm (package iscsi-initiator-utils)";
    } else if (std::strcmp(path, kDmsetup) == 0) {
        hint = "install dmsetup (package device-mapper)";
    } else if (std::strcmp(path, kMultipath) == 0) {
        hint = "install multipath (package device-mapper-multipath)";
    }
    return Failure(std::string(path) + " not found", hint);
}

// Code, name, meaning and hint all come from the explanation of the exit code and error text; only
// the message is the caller's.
KxVolumeError IscsiadmFailure(std::string message, int result, const std::string& err) {
    const KxIscsiadmError why = KxExplainIscsiadmExit(result, err.c_str());
    KxVolumeError error;
    error.message = std::move(message);
    error.code = why.code;
    error.name = why.name;
    error.meaning = why.meaning;
    error.hint = why.hint;
    return error;
}

KxVolumeError ToolFailure(std::string message, int result, const std::string& err, std::string hint) {
    KxVolumeError error;
    error.message = std::move(message);
    const std::string line = FirstLine(err);
    // Message "login failed" with err "\n  timed out\nretry" becomes "login failed: timed out";
    // blank err leaves the message as it was.
    if (!line.empty()) error.message += ": " + line;
    error.code = result;
    error.hint = std::move(hint);
    return error;
}

KxVolumeError OperationFailure(std::string message, unsigned long long mark) {
    const std::optional<KxRunRecord> run = KxProcess::failedRun(mark);
    if (!run) return Failure(std::move(message), "the log lines of the operation say why");
    // The record keeps no error text (it may echo a secret), so the hint is the code's own.
    if (run->program == kIscsiadm) return IscsiadmFailure(std::move(message), run->result, "");
    return ToolFailure(std::move(message), run->result, "", "");
}

namespace {

// The OS gate and the portal, once the pointers are known to be there.
bool CheckOsAndPortal(Frame& frame, const char* portal, Portal& given, KxVolumeError& error) {
    if (!frame.OsSupported()) {
        error = Failure("Currently not supported for this OS.", "Red Hat family Linux 5 or later is needed");
    } else if (!ParsePortal(portal, given) || !IsHostAddress(given.address)) {
        error = Failure(std::string("portal [") + portal + "] is not ADDRESS, ADDRESS:PORT or [IPV6]:PORT");
    } else {
        return true;
    }
    return false;
}

}  // namespace

bool CheckPortalCall(Frame& frame, const char* portal, Portal& given, KxVolumeError& error) {
    // This must come first: the portal is later joined into a std::string, which a null pointer
    // would break.
    if (!frame.ArgumentsPresent({portal})) {
        error = Failure("Invalid parameters: a portal is needed.");
        return false;
    }
    return CheckOsAndPortal(frame, portal, given, error);
}

bool CheckVolumeCall(Frame& frame, const char* portal, const char* iqn, int waitSeconds, Portal& given,
                     KxVolumeError& error) {
    constexpr int kMostWaitSeconds = 3600;
    if (!frame.ArgumentsPresent({portal, iqn})) {
        error = Failure("Invalid parameters: a portal and a target name are needed.");
    } else if (!CheckOsAndPortal(frame, portal, given, error)) {
        // The error already holds the OS or portal reason, so it must not be overwritten here.
        return false;
    } else if (waitSeconds < 0 || waitSeconds > kMostWaitSeconds) {
        error = Failure("Invalid parameters: the wait must be 0 to " + std::to_string(kMostWaitSeconds) + " s.");
    } else {
        return true;
    }
    return false;
}

std::string StartupValue(KxStartupChoice choice, const char* byDefault) {
    switch (choice) {
    case KxStartupAutomatic:
        return "automatic";
    case KxStartupManual:
        return "manual";
    case KxStartupKeep:
        // Empty stands for no value to set, so callers must tell it apart from a real setting.
        return {};
    case KxStartupDefault:
        break;
    }
    // Also reached by a value outside the enumerators; byDefault must not be null here.
    return byDefault;
}

// Skips leading blanks and empty lines, so " \n a b \nc" gives "a b " with its trailing space
// kept. Text of only spaces, tabs and newlines gives an empty string.
std::string FirstLine(const std::string& text) {
    size_t start = text.find_first_not_of(" \t\n");
    if (start == std::string::npos) return {};
    size_t end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    return text.substr(start, end - start);
}

}  // namespace detail
}  // namespace kxiscsi

// iscsiadm's exit statuses explained: open-iscsi's table of return codes (include/iscsi_err.h and
// usr/iscsi_err.c of its sources; the numbers have not changed since 2.0.873), each with the next
// step an administrator takes.
#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include <kxiscsi/KxVolume.h>

#include "KxNodeErrors.h"
#include "kxtk/KxNextSteps.h"
#include "kxtk/KxSignals.h"

namespace {

struct Entry {
    const char* name;
    const char* meaning;
};

// Indexed by the exit status.
const Entry kTable[] = {
    {"ISCSI_SUCCESS", "success"},
    {"ISCSI_ERR", "unknown error"},
    {"ISCSI_ERR_SESS_NOT_FOUND", "session not found"},
    {"ISCSI_ERR_NOMEM", "no available memory"},
    {"ISCSI_ERR_TRANS", "encountered connection failure"},
    {"ISCSI_ERR_LOGIN", "encountered iSCSI login failure"},
    {"ISCSI_ERR_IDBM", "encountered iSCSI database failure"},
    {"ISCSI_ERR_INVAL", "invalid parameter"},
    {"ISCSI_ERR_TRANS_TIMEOUT", "connection timed out"},
    {"ISCSI_ERR_INTERNAL", "internal error"},
    {"ISCSI_ERR_LOGOUT", "encountered iSCSI logout failure"},
    {"ISCSI_ERR_PDU_TIMEOUT", "iSCSI PDU timed out"},
    {"ISCSI_ERR_TRANS_NOT_FOUND", "iSCSI driver not found. Please make sure it is loaded, and retry the operation"},
    {"ISCSI_ERR_ACCESS", "daemon access denied"},
    {"ISCSI_ERR_TRANS_CAPS", "iSCSI driver does not support requested capability."},
    {"ISCSI_ERR_SESS_EXISTS", "session exists"},
    {"ISCSI_ERR_INVALID_MGMT_REQ", "Unknown request"},
    {"ISCSI_ERR_ISNS_UNAVAILABLE", "iSNS service not supported"},
    {"ISCSI_ERR_ISCSID_COMM_ERR", "could not communicate to iscsid"},
    {"ISCSI_ERR_FATAL_LOGIN", "encountered non-retryable iSCSI login failure"},
    {"ISCSI_ERR_ISCSID_NOTCONN", "could not connect to iscsid"},
    {"ISCSI_ERR_NO_OBJS_FOUND", "no objects found"},
    {"ISCSI_ERR_SYSFS_LOOKUP", "sysfs lookup failure"},
    {"ISCSI_ERR_HOST_NOT_FOUND", "host not found"},
    {"ISCSI_ERR_LOGIN_AUTH_FAILED", "iSCSI login failed due to authorization failure"},
    {"ISCSI_ERR_ISNS_QUERY", "iSNS query failed"},
    {"ISCSI_ERR_ISNS_REG_FAILED", "iSNS registration failed"},
    {"ISCSI_ERR_OP_NOT_SUPP", "operation not supported"},
    {"ISCSI_ERR_BUSY", "device or resource in use"},
    {"ISCSI_ERR_AGAIN", "operation failed but retry may succeed"},
    {"ISCSI_ERR_UNKNOWN_DISCOVERY_TYPE", "unknown discovery type"},
    {"ISCSI_ERR_CHILD_TERMINATED", "child process terminated"},
    {"ISCSI_ERR_SESSION_NOT_CONNECTED", "target likely not connected"},
    {"ISCSI_ERR_REQ_TIMEDOUT", "iscsid request timed out"},
};

constexpr int kEntries = static_cast<int>(sizeof kTable / sizeof kTable[0]);

// The lock file that iscsiadm names after `marker` ("Timeout on acquiring lock on DB: PATH: 17:
// File exists"), or empty.
std::string LockFileAfter(std::string_view text, std::string_view marker) {
    const size_t at = text.find(marker);
    if (at == std::string_view::npos) return {};
    const size_t start = at + marker.size();
    size_t end = text.find_first_of(": \n", start);
    if (end == std::string_view::npos) end = text.size();
    return std::string(text.substr(start, end - start));
}

// The seconds after which the host's runner ended the run ("/sbin/iscsiadm timed out after 180 s",
// its own line), or empty.
std::string TimedOutAfter(std::string_view text) {
    constexpr std::string_view marker = " timed out after ";
    const size_t at = text.find(marker);
    if (at == std::string_view::npos) return {};
    const size_t start = at + marker.size();
    const size_t end = text.find(" s", start);
    if (end == std::string_view::npos || end == start) return {};
    const std::string_view digits = text.substr(start, end - start);
    if (digits.find_first_not_of("0123456789") != std::string_view::npos) return {};
    return std::string(digits);
}

// Why a program could not be started, from the runner's "cannot run /sbin/iscsiadm: WHY" line, in
// the words an administrator acts on; empty when the text has no such line.
std::string NotRunReason(std::string_view text) {
    constexpr std::string_view marker = "cannot run ";
    const size_t at = text.find(marker);
    if (at == std::string_view::npos) return {};
    size_t end = text.find('\n', at);
    if (end == std::string_view::npos) end = text.size();
    const std::string_view line = text.substr(at + marker.size(), end - at - marker.size());
    const size_t colon = line.find(": ");
    const std::string why(colon == std::string_view::npos ? line : line.substr(colon + 2));
    static const std::pair<const char*, const char*> glosses[] = {
        {"No such file or directory", "it is missing"},
        {"Permission denied", "it is not executable, or a directory on its path cannot be searched"},
        {"Too many levels of symbolic links", "its path is a symbolic-link loop"},
        {"Exec format error", "it is no program this system runs"},
        {"Not a directory", "a component of its path is not a directory"},
        {"Is a directory", "it is a directory"},
    };
    for (const auto& [text, gloss] : glosses) {
        if (why == text) return why + ": " + gloss;
    }
    return why;
}

}  // namespace

namespace kxiscsi {
namespace detail {

Next IscsiadmNext(int code, std::string_view text) {
    if (code > 128) {
        // The runner ended it at the host's command_timeout: its line says after how long.
        const std::string seconds = TimedOutAfter(text);
        if (!seconds.empty()) return {"iscsiadm-timeout", {seconds}};
    }
    if (code == 6) {
        // The node database's lock: iscsiadm gives up after 30 s when another iscsiadm holds it,
        // or when one that was killed left it behind.
        std::string lock = LockFileAfter(text, "Timeout on acquiring lock on DB: ");
        if (!lock.empty()) return {"iscsiadm-6-lock", {lock}};
        lock = LockFileAfter(text, "Could not lock discovery DB: ");
        if (!lock.empty()) return {"iscsiadm-6-discovery-lock", {lock}};
    }
    if (code > 0 && code < kEntries) {
        static const std::vector<std::string> ids = [] {
            std::vector<std::string> all;
            for (int n = 0; n < kEntries; ++n) all.push_back("iscsiadm-" + std::to_string(n));
            return all;
        }();
        return {ids[static_cast<std::size_t>(code)].c_str()};
    }
    if (code == 0) return {};
    if (code < 0) return {"iscsiadm-not-run"};
    if (code > 128 && code < 128 + 65) return {"iscsiadm-signal"};
    return {"iscsiadm-unknown"};
}

}  // namespace detail
}  // namespace kxiscsi

KxIscsiadmError KxExplainIscsiadmExit(int code, const char* errorText) {
    const std::string_view text = errorText != nullptr ? errorText : "";
    KxIscsiadmError error;
    error.code = code;
    if (code >= 0 && code < kEntries) {
        error.name = kTable[code].name;
        error.meaning = kTable[code].meaning;
    } else if (code < 0) {
        const std::string why = NotRunReason(text);
        error.meaning = "iscsiadm could not be run" + (why.empty() ? std::string() : " (" + why + ")");
    } else if (code > 128 && code < 128 + 65) {
        const char* signal = kxtk::signalName(code - 128);
        const std::string ended = "signal " + std::to_string(code - 128) +
                                  (signal != nullptr ? std::string(" (") + signal + ")" : std::string());
        const std::string seconds = TimedOutAfter(text);
        error.meaning = seconds.empty() ? "iscsiadm was ended by " + ended
                                        : "iscsiadm timed out after " + seconds +
                                              " s (the host's command timeout) and was ended by " + ended;
    } else {
        error.meaning = "exit status " + std::to_string(code) + " is not one of iscsiadm's";
    }
    const kxiscsi::detail::Next next = kxiscsi::detail::IscsiadmNext(code, text);
    if (const kxtk::NextStep* row = next.id != nullptr ? kxtk::findNextStep(next.id) : nullptr) {
        error.hint = kxtk::fillBlanks(row->neutral, next.args);
    }
    return error;
}

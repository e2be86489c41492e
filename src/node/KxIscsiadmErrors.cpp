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

}  // namespace

namespace kxiscsi {
namespace detail {

Next IscsiadmNext(int code, std::string_view text) {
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
        error.meaning = "iscsiadm could not be run";
    } else if (code > 128 && code < 128 + 65) {
        const char* signal = kxtk::signalName(code - 128);
        error.meaning = "iscsiadm was ended by signal " + std::to_string(code - 128) +
                        (signal != nullptr ? std::string(" (") + signal + ")" : std::string());
    } else {
        error.meaning = "exit status " + std::to_string(code) + " is not one of iscsiadm's";
    }
    const kxiscsi::detail::Next next = kxiscsi::detail::IscsiadmNext(code, text);
    if (const kxtk::NextStep* row = next.id != nullptr ? kxtk::findNextStep(next.id) : nullptr) {
        error.hint = kxtk::fillBlanks(row->neutral, next.args);
    }
    return error;
}

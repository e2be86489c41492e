// iscsiadm's exit statuses explained: open-iscsi's table of return codes (include/iscsi_err.h and
// usr/iscsi_err.c of its sources; the numbers have not changed since 2.0.873), each with the next
// step an administrator takes.
#include <string>
#include <string_view>

#include <kxiscsi/KxVolume.h>

#include "kxtk/KxSignals.h"

namespace {

// The hints are worded for any host (a host application is no shell user): they name no program's
// command or flag, and a host with a command line words its own advice.
const char* const kSeeItsMessages = "iscsiadm's own messages in the operation's log lines say more";

struct Entry {
    const char* name;
    const char* meaning;
    const char* hint;
};

// Indexed by the exit status.
const Entry kTable[] = {
    {"ISCSI_SUCCESS", "success", ""},
    {"ISCSI_ERR", "unknown error", kSeeItsMessages},
    {"ISCSI_ERR_SESS_NOT_FOUND", "session not found",
     "the target has no session through this portal; the volume status lists the sessions"},
    {"ISCSI_ERR_NOMEM", "no available memory", "free memory on this host and try again"},
    {"ISCSI_ERR_TRANS", "encountered connection failure",
     "check the network path to the portal (address, port, routing, firewall) and that the target serves it"},
    {"ISCSI_ERR_LOGIN", "encountered iSCSI login failure",
     "check that the target exists at this portal and admits this initiator (its access list holds the name in "
     "/etc/iscsi/initiatorname.iscsi)"},
    {"ISCSI_ERR_IDBM", "encountered iSCSI database failure",
     "iscsiadm could not read, write or lock its node database: run it as root; where its lock timed out, "
     "another iscsiadm holds the lock lock.write (in /run/lock/iscsi, or /var/lock/iscsi before 2.1), or one "
     "that was killed left it behind: remove it only while no iscsiadm runs"},
    {"ISCSI_ERR_INVAL", "invalid parameter",
     "check the portal and the target name; an older iscsiadm may not know an option that a newer one has"},
    {"ISCSI_ERR_TRANS_TIMEOUT", "connection timed out",
     "check the network path to the portal and that the portal's address and port are right"},
    {"ISCSI_ERR_INTERNAL", "internal error", "see iscsid's log (journalctl -u iscsid, or /var/log/messages)"},
    {"ISCSI_ERR_LOGOUT", "encountered iSCSI logout failure",
     "the session may be in recovery; check the network path to the portal, then log off again"},
    {"ISCSI_ERR_PDU_TIMEOUT", "iSCSI PDU timed out",
     "the target did not answer in time; check the network path and the target's load"},
    {"ISCSI_ERR_TRANS_NOT_FOUND", "iSCSI driver not found. Please make sure it is loaded, and retry the operation",
     "load the transport's kernel module (modprobe iscsi_tcp) and try again"},
    {"ISCSI_ERR_ACCESS", "daemon access denied", "run the command as root"},
    {"ISCSI_ERR_TRANS_CAPS", "iSCSI driver does not support requested capability.",
     "the interface's transport cannot do this; use the default tcp interface"},
    {"ISCSI_ERR_SESS_EXISTS", "session exists",
     "the target is logged on through this portal already; nothing to do (the volume status shows the session)"},
    {"ISCSI_ERR_INVALID_MGMT_REQ", "Unknown request",
     "iscsiadm and the running iscsid come from different open-iscsi releases; restart iscsid from the installed "
     "package"},
    {"ISCSI_ERR_ISNS_UNAVAILABLE", "iSNS service not supported",
     "this iscsiadm has no iSNS; use sendtargets discovery of the portal"},
    {"ISCSI_ERR_ISCSID_COMM_ERR", "could not communicate to iscsid",
     "iscsid did not answer its socket; restart it (systemctl restart iscsid, or service iscsid restart)"},
    {"ISCSI_ERR_FATAL_LOGIN", "encountered non-retryable iSCSI login failure",
     "the target refused this initiator for good: check the target name and the target's access list for this "
     "initiator"},
    {"ISCSI_ERR_ISCSID_NOTCONN", "could not connect to iscsid",
     "start iscsid (systemctl start iscsid, or service iscsid start) and try again"},
    {"ISCSI_ERR_NO_OBJS_FOUND", "no objects found",
     "no node record or session matches: discover the portal first, or check the target name and the portal"},
    {"ISCSI_ERR_SYSFS_LOOKUP", "sysfs lookup failure",
     "the session went away while iscsiadm read it, or /sys is not mounted; the volume status shows what is there"},
    {"ISCSI_ERR_HOST_NOT_FOUND", "host not found",
     "the session's iSCSI host is gone; check the interface (iface) configuration"},
    {"ISCSI_ERR_LOGIN_AUTH_FAILED", "iSCSI login failed due to authorization failure",
     "check the CHAP user name and password against the target's account for this initiator"},
    {"ISCSI_ERR_ISNS_QUERY", "iSNS query failed", "check that the iSNS server answers and knows this initiator"},
    {"ISCSI_ERR_ISNS_REG_FAILED", "iSNS registration failed", "check that the iSNS server answers"},
    {"ISCSI_ERR_OP_NOT_SUPP", "operation not supported",
     "this iscsiadm, or the interface's transport, does not offer the operation"},
    {"ISCSI_ERR_BUSY", "device or resource in use",
     "something still uses the session or its devices; the volume status shows mounts and holders"},
    {"ISCSI_ERR_AGAIN", "operation failed but retry may succeed", "try again in a moment"},
    {"ISCSI_ERR_UNKNOWN_DISCOVERY_TYPE", "unknown discovery type", "use sendtargets discovery"},
    {"ISCSI_ERR_CHILD_TERMINATED", "child process terminated",
     "a process that iscsiadm started died; try again (iscsiadm's own messages in the operation's log lines say more)"},
    {"ISCSI_ERR_SESSION_NOT_CONNECTED", "target likely not connected",
     "the session is in recovery; check the network path to the portal"},
    {"ISCSI_ERR_REQ_TIMEDOUT", "iscsid request timed out",
     "iscsid took too long to answer; check that it runs and is not stuck (restart it)"},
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

KxIscsiadmError KxExplainIscsiadmExit(int code, const char* errorText) {
    const std::string_view text = errorText != nullptr ? errorText : "";
    KxIscsiadmError error;
    error.code = code;
    if (code >= 0 && code < kEntries) {
        error.name = kTable[code].name;
        error.meaning = kTable[code].meaning;
        error.hint = kTable[code].hint;
    } else if (code < 0) {
        error.meaning = "iscsiadm could not be run";
        error.hint = "check that /sbin/iscsiadm (package iscsi-initiator-utils) is installed and can be run";
    } else if (code > 128 && code < 128 + 65) {
        const char* signal = kxtk::signalName(code - 128);
        error.meaning = "iscsiadm was ended by signal " + std::to_string(code - 128) +
                        (signal != nullptr ? std::string(" (") + signal + ")" : std::string());
        error.hint =
            "a timeout (command_timeout) or someone stopped it; it may have left its node database lock "
            "(lock.write in /run/lock/iscsi, or /var/lock/iscsi on older releases) behind, which is safe to remove "
            "only while no iscsiadm runs";
    } else {
        error.meaning = "exit status " + std::to_string(code) + " is not one of iscsiadm's";
        error.hint = kSeeItsMessages;
    }
    if (code == 6) {
        // The node database's lock: iscsiadm gives up after 30 s when another iscsiadm holds it,
        // or when one that was killed left it behind.
        std::string lock = LockFileAfter(text, "Timeout on acquiring lock on DB: ");
        if (!lock.empty()) {
            error.hint = "another iscsiadm holds the node database's lock " + lock +
                         ", or one that was killed left it behind; remove " + lock +
                         " only while no iscsiadm runs (pgrep -x iscsiadm shows none), then try again";
        } else if (!(lock = LockFileAfter(text, "Could not lock discovery DB: ")).empty()) {
            error.hint = "iscsiadm could not make its lock " + lock + "; run it as root";
        }
    }
    return error;
}

// What kxiscsi makes of a failure: the plug-in's hints, worded for any host, become kxiscsi's
// own advice; and the plug-in's failure lines reach stderr by default only where they are all
// there is to say why a run failed.
#include "KxCliExplain.h"

#include <string>
#include <utility>

#include "KxCliOptions.h"
#include "KxCliOutcome.h"

namespace kxcli {
namespace {

// kxiscsi's advice for iscsiadm's exit statuses whose next step one of its commands or flags
// takes, with the status's name from open-iscsi's table (a table of another numbering keeps its
// own hints).
struct StatusAdvice {
    int code;
    const char* name;
    const char* advice;
};

const StatusAdvice kStatusAdvice[] = {
    {1, "ISCSI_ERR", "run the command again with -v to see iscsiadm's own messages"},
    {2, "ISCSI_ERR_SESS_NOT_FOUND",
     "the target has no session through this portal; `kxiscsi status` lists the sessions"},
    {15, "ISCSI_ERR_SESS_EXISTS",
     "the target is logged on through this portal already; nothing to do (`kxiscsi status` shows the session)"},
    {17, "ISCSI_ERR_ISNS_UNAVAILABLE",
     "this iscsiadm has no iSNS; use sendtargets discovery (kxiscsi discover PORTAL)"},
    {21, "ISCSI_ERR_NO_OBJS_FOUND",
     "no node record or session matches: discover the portal first (kxiscsi discover PORTAL), or check the target "
     "name and the portal"},
    {22, "ISCSI_ERR_SYSFS_LOOKUP",
     "the session went away while iscsiadm read it, or /sys is not mounted; `kxiscsi status` shows what is there"},
    {24, "ISCSI_ERR_LOGIN_AUTH_FAILED",
     "check the CHAP user name and password (--chap-user, --chap-password-file) against the target's account for "
     "this initiator"},
    {28, "ISCSI_ERR_BUSY",
     "something still uses the session or its devices; `kxiscsi status` shows mounts and holders"},
    {31, "ISCSI_ERR_CHILD_TERMINATED", "a process that iscsiadm started died; try again, with -v to see its messages"},
};

// The plug-in's phrases, in the hints that come without a status of its table (the volume
// functions' own, an exit status the table does not know), for a step that kxiscsi's commands
// and flags take; `iqn` is the target that `kxiscsi status` is to show.
std::string ownWords(std::string hint, const std::string& iqn) {
    const std::string status = iqn.empty() ? "`kxiscsi status`" : "`kxiscsi status " + iqn + "`";
    const std::pair<std::string, std::string> words[] = {
        {"the target's status shows", status + " shows"},
        {"a detach takes them away", "`kxiscsi detach` takes them away"},
        {"a longer wait may do", "a longer --wait may do"},
        {"the volume status shows", "`kxiscsi status` shows"},
        {"detach the target through all its portals", "detach the target through all its portals (--all-portals)"},
        {"detaching with force goes on regardless", "--force goes on regardless"},
        {"the log lines of the operation say why", "the log lines of the operation say why (-v shows more)"},
        {"iscsiadm's own messages in the operation's log lines say more",
         "run the command again with -v to see iscsiadm's own messages"},
    };
    for (const auto& [host, own] : words) {
        const size_t at = hint.find(host);
        if (at != std::string::npos) hint.replace(at, host.size(), own);
    }
    return hint;
}

}  // namespace

std::string kxiscsiAdvice(const KxIscsiadmError& detail, const std::string& iqn) {
    // A refused discovery is the discovery account's, not the logon's (the plug-in's hint says so).
    if (detail.code == 24 && detail.hint.find("discovery") != std::string::npos)
        return "check the discovery CHAP user name and password (--discovery-chap-user, "
               "--discovery-chap-password-file) against the portal's discovery account for this initiator";
    if (!detail.name.empty()) {
        for (const StatusAdvice& row : kStatusAdvice)
            if (row.code == detail.code && detail.name == row.name) return row.advice;
    }
    return ownWords(detail.hint, iqn);
}

FailureLines::FailureLines(const Invocation& inv) : m_hold(inv.verbosity == 0 && inv.logFile.empty()) {}

FailureLines::~FailureLines() {
    for (const EvDebugRecord& record : m_held) write(record);
}

bool FailureLines::seen(const EvDebugRecord& record) {
    if (record.level != -1) return true;
    m_messages.push_back(record.message);
    if (!m_hold) return true;
    m_held.push_back(record);
    return false;
}

void FailureLines::settle(Outcome& outcome) {
    m_hold = false;
    if (speaksForItself(outcome)) {
        m_held.clear();
        return;
    }
    for (const EvDebugRecord& record : m_held) write(record);
    m_held.clear();
    outcome.failure.log = m_messages;
}

bool speaksForItself(const Outcome& outcome) {
    return outcome.status != kExitFailed || outcome.failure.ownReason || outcome.failure.detail.code != 0 ||
           outcome.stop.signal != 0 || !outcome.stop.state.empty();
}

}  // namespace kxcli

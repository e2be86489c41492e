// iscsiadm's exit statuses explained: open-iscsi's table of return codes, the lock file that
// iscsiadm names, signals, and a status beyond the table.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>

#include "kxiscsi/KxVolume.h"

namespace {

using ::testing::HasSubstr;
using ::testing::Not;

// The table of open-iscsi's return codes, each with a meaning and a next step.
TEST(ExplainIscsiadmExit, NamesTheCodeAndTheNextStep) {
    struct Row {
        int code;
        const char* err;
        std::string name;
        std::string hint;  // a part of it
    } rows[] = {
        {24, "iscsiadm: initiator reported error (24 - iSCSI login failed due to authorization failure)",
         "ISCSI_ERR_LOGIN_AUTH_FAILED", "CHAP user name and password"},
        {8, "", "ISCSI_ERR_TRANS_TIMEOUT", "network path to the portal"},
        {20, "iscsiadm: can not connect to iSCSI daemon (111)!", "ISCSI_ERR_ISCSID_NOTCONN", "start iscsid"},
        {15, "iscsiadm: default: 1 session requested, but 1 already present.", "ISCSI_ERR_SESS_EXISTS",
         "logged on through this portal already"},
        {21, "iscsiadm: No records found", "ISCSI_ERR_NO_OBJS_FOUND", "discover the portal first"},
        {6, "iscsiadm: Timeout on acquiring lock on DB: /run/lock/iscsi/lock.write: 17: File exists", "ISCSI_ERR_IDBM",
         "remove /run/lock/iscsi/lock.write only while no iscsiadm runs"},
        {6,
         "iscsiadm: Maybe you are not root?\niscsiadm: Could not lock discovery DB: /var/lock/iscsi/lock.write: "
         "Permission denied",
         "ISCSI_ERR_IDBM", "could not make its lock /var/lock/iscsi/lock.write"},
        {6, nullptr, "ISCSI_ERR_IDBM", "remove it only while no iscsiadm runs"},
        {19, "", "ISCSI_ERR_FATAL_LOGIN", "access list"},
        {143, "", "", "safe to remove only while no iscsiadm runs"},
        {-1, "cannot run /sbin/iscsiadm: No such file or directory", "", "iscsi-initiator-utils"},
        {99, "", "", "iscsiadm's own messages in the operation's log lines say more"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(std::to_string(row.code) + " " + (row.err ? row.err : "(null)"));
        const KxIscsiadmError error = KxExplainIscsiadmExit(row.code, row.err);
        EXPECT_EQ(error.code, row.code);
        EXPECT_EQ(error.name, row.name);
        EXPECT_FALSE(error.meaning.empty());
        EXPECT_THAT(error.hint, HasSubstr(row.hint));
    }
    EXPECT_EQ(KxExplainIscsiadmExit(143, "").meaning, "iscsiadm was ended by signal 15 (SIGTERM)");
    // The signal's name is the one table's (kxtk), SIGQUIT included; a number beyond it has none.
    EXPECT_EQ(KxExplainIscsiadmExit(131, "").meaning, "iscsiadm was ended by signal 3 (SIGQUIT)");
    EXPECT_EQ(KxExplainIscsiadmExit(128 + 40, "").meaning, "iscsiadm was ended by signal 40");
    // The host's runner ended it at its timeout, or could not start it: said as such.
    const KxIscsiadmError late = KxExplainIscsiadmExit(143, "/sbin/iscsiadm timed out after 60 s\n");
    EXPECT_EQ(late.meaning,
              "iscsiadm timed out after 60 s (the host's command timeout) and was ended by signal 15 (SIGTERM)");
    EXPECT_THAT(late.hint, HasSubstr("the host's command timeout (60 s)"));
    const struct {
        const char* err;
        const char* meaning;
    } notRun[] = {
        {"cannot run /sbin/iscsiadm: No such file or directory",
         "iscsiadm could not be run (No such file or directory: it is missing)"},
        {"cannot run /sbin/iscsiadm: Permission denied",
         "iscsiadm could not be run (Permission denied: it is not executable, or a directory on its path cannot be searched)"},
        {"cannot run /sbin/iscsiadm: Too many levels of symbolic links",
         "iscsiadm could not be run (Too many levels of symbolic links: its path is a symbolic-link loop)"},
        {"", "iscsiadm could not be run"},
    };
    for (const auto& row : notRun) EXPECT_EQ(KxExplainIscsiadmExit(-1, row.err).meaning, row.meaning) << row.err;
    for (int code = 1; code <= 33; ++code) {
        SCOPED_TRACE(code);
        const KxIscsiadmError error = KxExplainIscsiadmExit(code, "");
        EXPECT_EQ(error.name.compare(0, 9, "ISCSI_ERR"), 0);
        EXPECT_FALSE(error.hint.empty());
    }
}

// A host application is no shell user: no hint of the table names a kxiscsi command or a flag
// (kxiscsi words its own advice, by the status's code and name).
TEST(ExplainIscsiadmExit, HintsNameNoCommandOrFlag) {
    struct Row {
        int code;
        std::string hint;  // the whole of it, for the statuses whose advice kxiscsi words its own
    } rows[] = {
        {1, "iscsiadm's own messages in the operation's log lines say more"},
        {2, "the target has no session through this portal; the volume status lists the sessions"},
        {15,
         "the target is logged on through this portal already; nothing to do (the volume status shows the session)"},
        {17, "this iscsiadm has no iSNS; use sendtargets discovery of the portal"},
        {21, "no node record or session matches: discover the portal first, or check the target name and the portal"},
        {22,
         "the session went away while iscsiadm read it, or /sys is not mounted; the volume status shows what is "
         "there"},
        {24, "check the CHAP user name and password against the target's account for this initiator"},
        {28, "something still uses the session or its devices; the volume status shows mounts and holders"},
        {31,
         "a process that iscsiadm started died; try again (iscsiadm's own messages in the operation's log lines say "
         "more)"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.code);
        EXPECT_EQ(KxExplainIscsiadmExit(row.code, "").hint, row.hint);
    }
    for (int code = -1; code <= 200; ++code) {
        SCOPED_TRACE(code);
        const std::string hint = KxExplainIscsiadmExit(code, "").hint;
        EXPECT_THAT(hint, Not(HasSubstr("kxiscsi")));
        EXPECT_THAT(hint, Not(HasSubstr(" --")));
        EXPECT_THAT(hint, Not(HasSubstr(" -v")));
    }
}

}  // namespace

// Logon with CHAP: three updates of the target's node record (method, user name, password), then
// the node logon. open-iscsi keeps the credentials in the node record, so there is no single
// command for it. The four runs hold the host lock as one (KxStateLock.h).
//
// Every value is checked before the first update (KxSecretArgs.h), so that no update is left half
// done for a reason known in advance. When a later step fails all the same, a line says which ran.
//
// The password is on the third command line, as iscsiadm needs it, and nowhere else: that step is
// announced and reported under a shortened line, and every error text is masked before it is
// logged, in case iscsiadm echoes the value back.
#include <string>

#include <kxiscsi/KxISCSIRedHat5.h>

#include "KxFrame.h"
#include "KxLogonRule.h"
#include "KxNodeCommand.h"
#include "KxQuote.h"
#include "KxSecretArgs.h"
#include "KxStateLock.h"
#include "KxToolPaths.h"
#include "KxToolRun.h"

namespace {

using namespace kxiscsi::detail;

void LogWhatIsLeft(LineSink& log, size_t failedStep) {
    if (const char* left = LeftAfterFailedChapStep(failedStep)) {
        log.Log(-1, "%s", left);
    }
}

}  // namespace

int LogOnToISCSITargetUsingCHAP_RedHat5(const char* portal, const char* iqn, const char* user, const char* password) {
    Frame frame("LogOnToISCSITargetUsingChap_RedHat5");
    if (!frame.ArgumentsPresent({portal, iqn, user, password}) || !ToolPresent(frame, kIscsiadm)) {
        return 0;
    }
    if (!ValuesFit(frame, {{"portal", portal, {}, false},
                           {"target IQN", iqn, {}, false},
                           {"CHAP user name", user, kValueOption, true},
                           {"CHAP password", password, kValueOption, true}})) {
        return 0;
    }
    StateLock lock;
    if (!lock.Take(frame)) {
        return 0;
    }
    std::string out;
    std::string err;
    const std::string base = NodeCommand(portal, iqn);
    const std::string update = base + " --op=update --name=node.session.auth.";

    // What each update runs, and what the log shows of it.
    struct Step {
        std::string command;
        std::string shown;
    };
    const std::string method = update + "authmethod --value=CHAP";
    const std::string username = update + "username --value=" + QuoteArg(user);
    const std::string passwordShown = update + "password";
    const Step updates[] = {
        {method, method},
        {username, username},
        {passwordShown + " --value=" + QuoteArg(password), passwordShown},
    };
    for (size_t i = 0; i < 3; ++i) {
        const Step& step = updates[i];
        if (RunTool(frame, step.command, step.shown, out, err, {password}) != 0) {
            LogRunFailure(frame, step.shown, Masked(err, password));
            LogWhatIsLeft(frame, i);
            return 0;
        }
    }
    const std::string logon = base + " -l";
    if (RunTool(frame, logon, logon, out, err, {password}) == 0) {
        return 1;
    }
    if (JudgeFailedLogon(frame, logon, err, Masked(err, password)) == 1) {
        return 1;
    }
    LogWhatIsLeft(frame, 3);
    return 0;
}

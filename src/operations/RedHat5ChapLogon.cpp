// Logon with CHAP: three updates of the target's node record (method, user name, password), then
// the node logon. open-iscsi keeps the credentials in the node record, so there is no single
// command for it. The four runs hold the target's lock as one (KxStateLock.h).
//
// Every value is checked before the first update (KxSecretArgs.h), so that no update is left half
// done for a reason known in advance. When a later step fails all the same, a line says which ran.
//
// The password is on the third command line, as iscsiadm needs it, and nowhere else: that step is
// announced and reported under a shortened line, and every error text is masked before it is
// logged, in case iscsiadm echoes the value back.
#include <string>
#include <vector>

#include <kxiscsi/KxISCSIRedHat5.h>

#include "KxLogonRule.h"
#include "KxNodeCommand.h"
#include "KxNodeWorker.h"
#include "KxSecretArgs.h"

namespace {

using namespace kxiscsi::detail;

void LogWhatIsLeft(LineSink& log, size_t failedStep) {
    if (const char* left = LeftAfterFailedChapStep(failedStep)) {
        log.Log(-1, "%s", left);
    }
}

}  // namespace

int LogOnToISCSITargetUsingCHAP_RedHat5(const char* portal, const char* iqn, const char* user, const char* password) {
    const std::vector<ArgValue> values = {{"portal", portal, {}, false},
                                          {"target IQN", iqn, {}, false},
                                          {"CHAP user name", user, kValueOption, true},
                                          {"CHAP password", password, kValueOption, true}};
    return RunNodeWorker("LogOnToISCSITargetUsingChap_RedHat5", {portal, iqn, user, password}, values, iqn,
                         [&](Frame& frame) {
                             std::string out;
                             std::string err;
                             const std::string base = NodeCommand(portal, iqn);
                             const std::vector<NodeUpdate> updates = ChapUpdates(base, user, password);
                             for (size_t i = 0; i < updates.size(); ++i) {
                                 const NodeUpdate& step = updates[i];
                                 if (RunTool(frame, step.command, step.shown, out, err, {password}) != 0) {
                                     LogRunFailure(frame, step.shown, Masked(err, password));
                                     LogWhatIsLeft(frame, i);
                                     return 0;
                                 }
                             }
                             const std::string logon = base + " -l";
                             if (RunTool(frame, logon, logon, out, err, {password}) == 0) return 1;
                             if (JudgeFailedLogon(frame, logon, err, Masked(err, password)) == 1) return 1;
                             LogWhatIsLeft(frame, 3);
                             return 0;
                         });
}

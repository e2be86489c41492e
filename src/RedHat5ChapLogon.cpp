// Logon with CHAP: three updates of the target's node record (method, user name, password), then
// the node logon. open-iscsi keeps the credentials in the node record, so there is no single
// command for it.
//
// The password is on the third command line, as iscsiadm needs it, and nowhere else: that step is
// announced and reported under a shortened line, and every error text is masked before it is
// logged, in case iscsiadm echoes the value back.
#include <string>
#include <string_view>

#include <kxiscsi/KxISCSIRedHat5.h>

#include "KxFrame.h"
#include "KxLogonRule.h"
#include "KxNodeCommand.h"
#include "KxQuote.h"
#include "KxToolPaths.h"
#include "KxToolRun.h"

namespace {

using namespace kxiscsi::detail;

constexpr std::string_view kMask = "********";

void MaskAll(std::string& text, std::string_view secret) {
    for (size_t at = text.find(secret); at != std::string::npos; at = text.find(secret, at + kMask.size())) {
        text.replace(at, secret.size(), kMask);
    }
}

// `err` with every occurrence of the password, as given and as quoted on the command line,
// replaced by a mask. An empty password hides nothing, and its quoted form '' is ordinary text.
std::string Masked(const std::string& err, std::string_view password) {
    std::string text = err;
    if (password.empty()) {
        return text;
    }
    const std::string quoted = QuoteArg(password);
    if (quoted != password) {
        MaskAll(text, quoted);
    }
    MaskAll(text, password);
    return text;
}

}  // namespace

int LogOnToISCSITargetUsingCHAP_RedHat5(const char* portal, const char* iqn, const char* user, const char* password) {
    Frame frame("LogOnToISCSITargetUsingChap_RedHat5");
    if (!frame.ArgumentsPresent({portal, iqn, user, password}) || !ToolPresent(frame, kIscsiadm)) {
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
    for (const Step& step : updates) {
        if (RunTool(frame, step.command, step.shown, out, err) != 0) {
            LogRunFailure(frame, step.shown, Masked(err, password));
            return 0;
        }
    }
    const std::string logon = base + " -l";
    if (RunTool(frame, logon, out, err) == 0) {
        return 1;
    }
    return JudgeFailedLogon(frame, logon, err, Masked(err, password));
}

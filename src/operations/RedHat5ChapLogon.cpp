// Logon with CHAP: three updates of the target's node record (method, user name, password), then
// the node logon. open-iscsi keeps the credentials in the node record, so there is no single
// command for it. The four runs hold the host lock as one (KxStateLock.h).
//
// Every value is checked before the first update, so that no update is left half done for a
// reason known in advance: a value too long for one argument (the kernel refuses the run with
// E2BIG), a user name or password that iscsiadm would cut, a line break that would write extra
// lines into the node record. When a later step fails all the same, a line says which ran.
//
// The password is on the third command line, as iscsiadm needs it, and nowhere else: that step is
// announced and reported under a shortened line, and every error text is masked before it is
// logged, in case iscsiadm echoes the value back.
#include <cstring>
#include <string>
#include <string_view>

#include <kxiscsi/KxISCSIRedHat5.h>

#include "KxFrame.h"
#include "KxLogonRule.h"
#include "KxNodeCommand.h"
#include "KxQuote.h"
#include "KxStateLock.h"
#include "KxToolPaths.h"
#include "KxToolRun.h"

namespace {

using namespace kxiscsi::detail;

constexpr std::string_view kMask = "********";
constexpr std::string_view kValueOption = "--value=";

// The longest argument the kernel hands to a program: MAX_ARG_STRLEN, 32 pages with the
// terminating zero, taken at the smallest page size there is.
constexpr size_t kMaxArgument = 32 * 4096 - 1;
// iscsiadm keeps a CHAP user name or password in 256 bytes, its terminating zero included, and
// cuts a longer one without a word.
constexpr size_t kMaxChapValue = 255;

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

// One caller value as the updates put it on the command line: `prefix` is what stands before it
// in its argument ("--value=" for the credentials), `chap` whether iscsiadm's limit of a CHAP
// value and the ban on line breaks apply. No value is ever shown: the password must not be, and a
// line break would forge a record.
struct Value {
    const char* what;
    const char* text;
    std::string_view prefix;
    bool chap;
};

bool ValuesFit(LineSink& log, std::initializer_list<Value> values) {
    for (const Value& value : values) {
        const size_t length = std::strlen(value.text);
        if (length + value.prefix.size() > kMaxArgument) {
            log.Log(
                -1,
                "The %s is %zu bytes long, more than one argument of a command may hold (%zu bytes). No command was run.",
                value.what, length, kMaxArgument - value.prefix.size());
            return false;
        }
        if (!value.chap) {
            continue;
        }
        if (length > kMaxChapValue) {
            log.Log(-1,
                    "The %s is %zu bytes long; iscsiadm keeps %zu bytes at most and would cut it. No command was run.",
                    value.what, length, kMaxChapValue);
            return false;
        }
        if (std::strpbrk(value.text, "\r\n") != nullptr) {
            log.Log(-1,
                    "The %s holds a line break (CR or LF), which would write extra lines into the node record. No "
                    "command was run.",
                    value.what);
            return false;
        }
    }
    return true;
}

// What the node record holds after the step of index `failed` (0 to 3) failed, the steps before
// it having run.
const char* const kLeftAfterFailedStep[] = {
    nullptr,  // nothing ran before the first update
    "CHAP: the authentication method was set, the user name was not, nor the password; the node record now asks "
    "for CHAP.",
    "CHAP: the authentication method and the user name were set, the password was not; the node record now asks "
    "for CHAP.",
    "CHAP: the authentication method, the user name and the password were set; the logon failed, and the node "
    "record keeps them.",
};

void LogWhatIsLeft(LineSink& log, size_t failedStep) {
    if (kLeftAfterFailedStep[failedStep] != nullptr) {
        log.Log(-1, "%s", kLeftAfterFailedStep[failedStep]);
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
        if (RunTool(frame, step.command, step.shown, out, err) != 0) {
            LogRunFailure(frame, step.shown, Masked(err, password));
            LogWhatIsLeft(frame, i);
            return 0;
        }
    }
    const std::string logon = base + " -l";
    if (RunTool(frame, logon, out, err) == 0) {
        return 1;
    }
    if (JudgeFailedLogon(frame, logon, err, Masked(err, password)) == 1) {
        return 1;
    }
    LogWhatIsLeft(frame, 3);
    return 0;
}

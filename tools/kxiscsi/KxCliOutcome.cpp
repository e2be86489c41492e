// How the outcome of a run is shown: stdout's lines or one JSON object, and stderr's lines of
// kxiscsi's own.
#include "KxCliOutcome.h"

#include <ostream>

#include "KxCliOptions.h"
#include "kxtk/KxSignals.h"

namespace kxcli {

Outcome Outcome::failed(int status, std::string why) {
    Outcome outcome;
    outcome.status = status;
    outcome.failure.message = std::move(why);
    return outcome;
}

namespace {

// "iscsiadm exit status 24 (ISCSI_ERR_LOGIN_AUTH_FAILED): iSCSI login failed due to ...",
// "multipath exit status 1" (a tool off iscsiadm's table has no name or meaning).
std::string exitStatusText(const Failure& failure) {
    const KxIscsiadmError& detail = failure.detail;
    std::string text = failure.tool + " exit status " + std::to_string(detail.code);
    if (!detail.name.empty()) text += " (" + detail.name + ")";
    if (!detail.meaning.empty()) text += ": " + detail.meaning;
    return text;
}

// The error as the text on stderr gives it: the message, the reason's lines after it (the exit
// status explained, what a CHAP logon or a stopped run left), the plug-in's failure lines where
// they are all there is to say why, and the next step; the exit status also in its parts.
nlohmann::json errorJson(const Outcome& outcome) {
    const KxIscsiadmError& detail = outcome.failure.detail;
    nlohmann::json error = {{"message", outcome.failure.message}};
    std::vector<std::string> reason;
    if (detail.code != 0) {
        error["code"] = detail.code;
        error["name"] = detail.name;
        error["meaning"] = detail.meaning;
        reason.push_back(exitStatusText(outcome.failure));
    }
    reason.insert(reason.end(), outcome.stop.state.begin(), outcome.stop.state.end());
    if (!reason.empty()) error["reason"] = reason;
    if (!outcome.failure.log.empty()) error["log"] = outcome.failure.log;
    if (!detail.hint.empty()) error["hint"] = detail.hint;
    if (!outcome.failure.hintId.empty()) error["hint_id"] = outcome.failure.hintId;
    if (!outcome.failure.moduleHint.empty()) error["module_hint"] = outcome.failure.moduleHint;
    return error;
}

}  // namespace

void printOutcome(const Invocation& inv, const Outcome& outcome, std::ostream& out, std::ostream& err) {
    bool ok = outcome.status == kExitOk;
    const KxIscsiadmError& detail = outcome.failure.detail;
    if (outcome.stop.signal != 0) err << "kxiscsi: stopped by " << kxtk::signalText(outcome.stop.signal) << '\n';
    if (!outcome.failure.message.empty()) {
        err << "kxiscsi: " << outcome.failure.message << '\n';
        if (detail.code != 0) err << "kxiscsi: " << exitStatusText(outcome.failure) << '\n';
        if (!detail.hint.empty()) err << "kxiscsi: next step: " << detail.hint << '\n';
    }
    for (const std::string& step : outcome.stop.steps) err << "kxiscsi: step " << step << '\n';
    for (const std::string& state : outcome.stop.state) err << "kxiscsi: " << state << '\n';
    // A real run's steps are for -v, but a failure's are what the administrator has to know.
    if (!inv.check && (inv.verbosity > 0 || !ok))
        for (const std::string& action : outcome.actions) err << "kxiscsi: done: " << action << '\n';
    for (const std::string& note : outcome.notes) err << "kxiscsi: note: " << note << '\n';
    if (inv.json) {
        nlohmann::json object = {{"ok", ok}};
        object["command"] = inv.command.empty() ? nlohmann::json(nullptr) : nlohmann::json(inv.command);
        for (const auto& [key, value] : outcome.fields.items()) object[key] = value;
        if (outcome.changed) {
            object["changed"] = *outcome.changed;
            object["actions"] = outcome.actions;
        }
        if (inv.check) object["check"] = true;
        if (!outcome.notes.empty()) object["notes"] = outcome.notes;
        if (!outcome.failure.message.empty()) object["error"] = errorJson(outcome);
        if (outcome.stop.signal != 0) object["signal"] = kxtk::signalText(outcome.stop.signal);
        if (!outcome.stop.steps.empty()) object["steps"] = outcome.stop.steps;
        if (!outcome.stop.state.empty()) object["state"] = outcome.stop.state;
        // Names are 8-bit text from the system; a byte that is not UTF-8 must not end the run.
        out << object.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace) << '\n';
        return;
    }
    for (const std::string& line : outcome.lines) out << line << '\n';
    if (!inv.check) return;
    for (const std::string& action : outcome.actions) out << "would " << action << '\n';
    if (ok && outcome.actions.empty()) out << "would change nothing\n";
}

}  // namespace kxcli

// How the outcome of a run is shown: stdout's lines or one JSON object, and stderr's lines of
// kxiscsi's own.
#include "KxCliOutcome.h"

#include <ostream>

#include "KxCliOptions.h"
#include "kxtk/KxSignals.h"
#include "kxtk/KxText.h"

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
    // Much of the text comes from sysfs and the tools (a target's name, a session's state, what
    // iscsiadm wrote): a control character in it must not reach the terminal as itself. JSON has
    // its own escapes.
    auto line = [&err](const std::string& head, const std::string& text) {
        err << head << kxtk::shownText(text) << '\n';
    };
    if (outcome.stop.signal != 0) err << "kxiscsi: stopped by " << kxtk::signalText(outcome.stop.signal) << '\n';
    if (!outcome.failure.message.empty()) {
        line("kxiscsi: ", outcome.failure.message);
        if (detail.code != 0) line("kxiscsi: ", exitStatusText(outcome.failure));
        if (!detail.hint.empty()) line("kxiscsi: next step: ", detail.hint);
    }
    for (const std::string& step : outcome.stop.steps) line("kxiscsi: step ", step);
    for (const std::string& state : outcome.stop.state) line("kxiscsi: ", state);
    // A real run's steps are for -v, but a failure's are what the administrator has to know.
    if (!inv.check && (inv.verbosity > 0 || !ok))
        for (const std::string& action : outcome.actions) line("kxiscsi: done: ", action);
    for (const std::string& note : outcome.notes) line("kxiscsi: note: ", note);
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
    for (const std::string& text : outcome.lines) out << kxtk::shownText(text) << '\n';
    if (!inv.check) return;
    for (const std::string& action : outcome.actions) out << "would " << kxtk::shownText(action) << '\n';
    if (ok && outcome.actions.empty()) out << "would change nothing\n";
}

}  // namespace kxcli

// What kxiscsi makes of a failure: the next step the plug-in names becomes kxiscsi's own advice
// (the table of next steps holds both wordings); and the plug-in's failure lines reach stderr by
// default only where they are all there is to say why a run failed.
#include "KxCliExplain.h"

#include <string>
#include <utility>

#include "KxCliOptions.h"
#include "KxCliOutcome.h"
#include "kxtk/KxNextSteps.h"
#include "kxtk/KxText.h"

namespace kxcli {
Advice adviceFor(const std::string& hint, const std::string& id, const std::vector<std::string>& args) {
    Advice advice;
    const kxtk::NextStep* row = id.empty() ? nullptr : kxtk::findNextStep(id);
    if (row == nullptr) {
        advice.hint = hint;
        return advice;
    }
    advice.id = id;
    advice.hint = kxtk::fillBlanks(kxtk::kxiscsiWords(*row), args);
    const std::string module = kxtk::fillBlanks(kxtk::moduleWords(*row), args);
    if (module != advice.hint) advice.moduleHint = module;
    return advice;
}

FailureLines::FailureLines(const Invocation& inv) : m_hold(inv.verbosity == 0 && inv.logFile.empty()) {}

FailureLines::~FailureLines() {
    for (const EvDebugRecord& record : m_held) write(record);
}

namespace {

// A record as stderr is to show it: what a tool wrote, quoted in a failure line or handed to a
// parser at -vv, may hold control characters, which a terminal would obey. Its line breaks and
// tabs stay (a record's continuation lines, a report's columns). A log file keeps the record as
// it was written.
EvDebugRecord shownOnTerminal(const EvDebugRecord& record) {
    if (record.sink != nullptr || EvDebugFileInstance::getDefault() != nullptr) return record;
    EvDebugRecord shown = record;
    shown.formatted = kxtk::shownText(record.formatted, "\n\t");
    return shown;
}

}  // namespace

bool FailureLines::seen(const EvDebugRecord& record) {
    if (record.level == -1) {
        m_messages.push_back(record.message);
        if (m_hold) {
            m_held.push_back(shownOnTerminal(record));
            return false;
        }
    }
    const EvDebugRecord shown = shownOnTerminal(record);
    if (shown.formatted == record.formatted) return true;
    write(shown);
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

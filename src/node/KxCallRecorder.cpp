#include "KxCallRecorder.h"

#include <algorithm>
#include <optional>
#include <utility>

#include <kxplatform/KxProcess.h>

#include "KxToolRun.h"

namespace kxiscsi {
namespace detail {

namespace {

bool Counts(const KxAction& step) {
    return step.state == KxActionDone || step.state == KxActionPlanned;
}

}  // namespace

KxAction Step(KxActionKind kind, std::string text, std::string target, std::string portal, std::string iface,
              std::string value) {
    KxAction step;
    step.kind = kind;
    step.text = std::move(text);
    step.target = std::move(target);
    step.portal = std::move(portal);
    step.iface = std::move(iface);
    step.value = std::move(value);
    return step;
}

CallRecorder::CallRecorder(bool check) : m_check(check) {}

void CallRecorder::Made(KxAction step) {
    step.state = m_check ? KxActionPlanned : KxActionDone;
    m_steps.push_back(std::move(step));
}

void CallRecorder::TookBack(KxAction step) {
    step.state = KxActionTakenBack;
    m_steps.push_back(std::move(step));
}

void CallRecorder::TakenBack(KxActionKind kind, const std::string& target, const std::string& portal,
                             const std::string& iface) {
    for (KxAction& step : m_steps) {
        if (step.kind == kind && step.state == KxActionDone && step.target == target && step.portal == portal &&
            step.iface == iface) {
            step.state = KxActionTakenBack;
        }
    }
}

void CallRecorder::TakenBackOf(KxActionKind kind, const std::string& value) {
    for (KxAction& step : m_steps) {
        if (step.kind == kind && step.state == KxActionDone && step.value == value) step.state = KxActionTakenBack;
    }
}

void CallRecorder::TakenBackAll(KxActionKind kind) {
    for (KxAction& step : m_steps) {
        if (step.kind == kind && step.state == KxActionDone) step.state = KxActionTakenBack;
    }
}

void CallRecorder::Failed(KxAction step, unsigned long long mark, std::string left) {
    step.state = KxActionFailed;
    const std::vector<KxRunRecord> runs = KxProcess::runs(mark);
    const unsigned long long thread = KxProcess::thisThread();
    const auto last =
        std::find_if(runs.rbegin(), runs.rend(), [&](const KxRunRecord& run) { return run.thread == thread; });
    if (last != runs.rend()) {
        if (last->ending == KxRunRecord::NotStarted) {
            step.state = KxActionNotRun;
        } else if (last->stop != KxRunRecord::NoStop || last->ending != KxRunRecord::Exited) {
            step.state = KxActionStopped;
        }
    }
    step.left = std::move(left);
    m_steps.push_back(std::move(step));
}

int CallRecorder::Run(LineSink& log, const KxAction& step, const std::string& command, std::string& out,
                      std::string& err) {
    const unsigned long long mark = KxProcess::runMark();
    const int result = RunTool(log, command, out, err);
    if (result != 0) Failed(step, mark);
    return result;
}

std::vector<std::string> CallRecorder::texts() const {
    std::vector<std::string> texts;
    for (const KxAction& step : m_steps) {
        // What was made and taken back is said too: the administrator sees both halves.
        if ((Counts(step) || step.state == KxActionTakenBack) && !step.text.empty()) texts.push_back(step.text);
    }
    return texts;
}

bool CallRecorder::changed() const {
    return std::any_of(m_steps.begin(), m_steps.end(), Counts);
}

bool CallRecorder::made(KxActionKind kind) const {
    return std::any_of(m_steps.begin(), m_steps.end(),
                       [&](const KxAction& step) { return step.kind == kind && Counts(step); });
}

void CallRecorder::Reason(const Fault& fault) {
    m_nextStep = fault.nextStep;
    m_nextStepArgs = fault.nextStepArgs;
}

void CallRecorder::WriteTo(KxCallRecord* record, bool ok, const KxVolumeError& error, unsigned long long mark) const {
    if (record == nullptr || record->version < 1) return;
    record->actions = m_steps;
    record->stale = m_stale;
    record->failure = KxToolFailure();
    record->nextStep.clear();
    record->nextStepArgs.clear();
    if (ok) return;
    record->nextStep = m_nextStep;
    record->nextStepArgs = m_nextStepArgs;
    if (error.code == 0) return;
    const unsigned long long thread = KxProcess::thisThread();
    const std::vector<KxRunRecord> runs = KxProcess::runs(mark);
    const auto reason = std::find_if(runs.rbegin(), runs.rend(), [&](const KxRunRecord& run) {
        return run.thread == thread && run.result == error.code;
    });
    if (reason == runs.rend()) return;
    record->failure.program = reason->program;
    record->failure.command = reason->command;
    record->failure.result = reason->result;
    record->failure.timedOut = reason->stop == KxRunRecord::TimedOut;
    record->failure.errorText = reason->errorText;
}

}  // namespace detail
}  // namespace kxiscsi

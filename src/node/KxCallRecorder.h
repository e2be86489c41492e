// What one call did, as values: each step that changes the initiator's state (KxAction) as it
// went, for the call's report (its `actions` and `changed`) and, where the host asks for one, its
// KxCallRecord (KxVolumeOptions::record), with the failed tool run that is a failure's reason.
#pragma once

#include <string>
#include <vector>

#include <kxiscsi/KxVolume.h>

#include "KxLineSink.h"
#include "KxNodeErrors.h"
#include "KxPortal.h"

namespace kxiscsi {
namespace detail {

// One step as a record: `portal` (as iscsiadm's -p takes it) empty for a step on a device.
KxAction Step(KxActionKind kind, std::string text, std::string target = {}, std::string portal = {},
              std::string iface = {}, std::string value = {});

class CallRecorder {
public:
    // With `check` a step is only planned: a real run would make it.
    explicit CallRecorder(bool check);

    // A step made (with check: one a real run would make).
    void Made(KxAction step);
    // A step that takes back what this call made (a record its discovery made, the CHAP settings
    // it set): taken back, so that it counts as no change, as what it took back does not either.
    void TookBack(KxAction step);
    // Marks the steps of `kind` on `target` at `portal` (iface `iface`) made so far as taken back.
    void TakenBack(KxActionKind kind, const std::string& target, const std::string& portal, const std::string& iface);
    // Marks the steps of `kind` with `value` made so far as taken back.
    void TakenBackOf(KxActionKind kind, const std::string& value);
    // Marks every step of `kind` made so far as taken back (a discovery whose records all went).
    void TakenBackAll(KxActionKind kind);

    // A step whose tool failed or was stopped after `mark` (KxProcess::runMark() before it): its
    // state from how that run ended, `left` what the step had changed by then.
    void Failed(KxAction step, unsigned long long mark, std::string left = {});

    // Runs `command` (RunTool) as the tool of `step`, and records the step as failed when the run
    // fails (the caller logs why). Returns the runner's result; the caller records the step made
    // once it is.
    int Run(LineSink& log, const KxAction& step, const std::string& command, std::string& out, std::string& err);

    // The texts of the steps made (or planned), in order: the report's `actions`.
    std::vector<std::string> texts() const;
    // Whether a step was made (or planned).
    bool changed() const;
    // Whether a step of `kind` was made (or planned).
    bool made(KxActionKind kind) const;
    const std::vector<KxAction>& steps() const { return m_steps; }

    // A discovery's records of the portal that it no longer offers, for the record.
    void Stale(std::vector<KxFoundRecord> stale) { m_stale = std::move(stale); }

    // The failure that ended the call: its next step goes into the record.
    void Reason(const Fault& fault);

    // Writes what the call did into `record` (nothing when it is null), the members of the
    // versions it knows: the steps, and for a failed call whose reason is a tool's exit status
    // (`error.code`) the last run since `mark` that ended so, with what it wrote.
    void WriteTo(KxCallRecord* record, bool ok, const KxVolumeError& error, unsigned long long mark) const;

private:
    const bool m_check;
    std::vector<KxAction> m_steps;
    std::vector<KxFoundRecord> m_stale;
    std::string m_nextStep;
    std::vector<std::string> m_nextStepArgs;
};

// A failed call, as Failed (KxNodeErrors.h) has it, with the failure's next step kept for the
// call record.
template <class Result>
Result Failed(LineSink& log, const char* what, Result& result, const Fault& error, CallRecorder& recorder) {
    recorder.Reason(error);
    return Failed(log, what, result, error);
}

}  // namespace detail
}  // namespace kxiscsi

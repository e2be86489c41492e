// What the tool runs of an operation did: each run and how it ended, from the host's record of its
// runs (KxProcess::runs), and what the call's steps left, from the plug-in's record of the call
// (KxCallRecord, KXISCSI_1.3), worded here by the kind of each step.
#include "KxCliSteps.h"

#include <string>
#include <vector>

#include "KxCliOptions.h"
#include "KxCliOutcome.h"
#include "kxplatform/KxProcess.h"

namespace kxcli {
namespace {

// How kxiscsi words a step of each kind: what it is, and what a cut at an arbitrary point leaves
// of it (the tool may or may not have made its change).
struct KindWords {
    KxActionKind kind;
    const char* what;     // "the logon"; a "%" stands for the step's value
    const char* stopped;  // "the logon was stopped, and ..."
};

const KindWords kKindWords[] = {
    {KxActionDiscover, "the discovery",
     "the discovery was stopped: the node records of the portal's targets may be incomplete"},
    {KxActionDiscoveryRecord, "the update of the discovery record",
     "the update of the discovery record was stopped: it may or may not have been made"},
    {KxActionDiscoveryChap, "the update of the discovery record's CHAP setting",
     "the update of the discovery record's CHAP setting was stopped: it may or may not have been made"},
    {KxActionChap, "the update of the node record's CHAP setting",
     "the update of the node record's CHAP setting was stopped: it may or may not have been made"},
    {KxActionMutualChap, "the update of the node record's mutual CHAP setting",
     "the update of the node record's mutual CHAP setting was stopped: it may or may not have been made"},
    {KxActionStartup, "the update of node.startup",
     "the update of node.startup was stopped: the node record may or may not have its new value"},
    {KxActionLogOn, "the logon", "the logon was stopped, and iscsid may still complete it (see iscsiadm -m session)"},
    {KxActionLogOff, "the logoff", "the logoff was stopped: the session may still be there"},
    {KxActionDeleteRecord, "the deletion of the node record",
     "the deletion was stopped: the node record may or may not be gone"},
    {KxActionRemoveDevice, "the removal of %", "the removal of % was stopped: it may or may not be gone"},
    {KxActionDeleteDisk, "the deletion of %", "the deletion of % was stopped: it may or may not be gone"},
    {KxActionRescan, "the rescan",
     "the rescan was stopped: the sizes and LUNs it would have found may not all be there"},
    {KxActionResizeMap, "the resize of the map",
     "the resize of the map was stopped: the map may or may not have its new size"},
    {KxActionReplacementTimeout, "the update of node.session.timeo.replacement_timeout",
     "the update of node.session.timeo.replacement_timeout was stopped: the node record may or may not have its "
     "new value"},
    {KxActionRecoveryTimeout, "the update of the session's recovery_tmo",
     "the update of the session's recovery_tmo was stopped: it may or may not have its new value"},
    {KxActionAddWwid, "the addition of WWID % to multipath's wwids file",
     "the addition of WWID % to multipath's wwids file was stopped: it may or may not be there"},
};

std::string withValue(const char* words, const std::string& value) {
    std::string text = words;
    const std::size_t at = text.find('%');
    if (at != std::string::npos) text.replace(at, 1, value);
    return text;
}

// What one step of the record leaves; empty for one that changed nothing (planned, not run).
std::string leftBy(const KxAction& action) {
    const KindWords* words = nullptr;
    for (const KindWords& row : kKindWords)
        if (row.kind == action.kind) words = &row;
    const std::string what = words != nullptr ? withValue(words->what, action.value) : "the step " + action.text;
    switch (action.state) {
    case KxActionDone:
        return what + " was made";
    case KxActionFailed:
        return !action.left.empty() ? action.left : what + " failed and changed nothing";
    case KxActionStopped:
        if (!action.left.empty()) return action.left;
        return words != nullptr ? withValue(words->stopped, action.value)
                                : what + " was stopped: it may or may not have been made";
    case KxActionTakenBack:
        return what + " was made and taken back";
    case KxActionPlanned:
    case KxActionNotRun:
        break;
    }
    return std::string();
}

// The commands that change nothing, whatever their runs: the reports, and a check.
bool changesNothing(const Invocation& inv) {
    if (inv.check) return true;
    for (const char* name : {"devices", "device", "target", "status", "ifaces"})
        if (inv.command == name) return true;
    return false;
}

}  // namespace

void reportSteps(const Invocation& inv, const std::vector<KxRunRecord>& runs, Outcome& outcome) {
    const std::vector<KxAction>* actions = outcome.record ? &outcome.record->actions : nullptr;
    if (outcome.stop.signal == 0) {
        if (outcome.status != kExitFailed) return;
        // A step that failed after it had made part of its change (a CHAP update among its
        // three): what it left is the failure's reason.
        if (actions != nullptr) {
            for (const KxAction& action : *actions)
                if (action.state == KxActionFailed && !action.left.empty()) outcome.stop.state.push_back(action.left);
            return;
        }
        // An older plug-in's CHAP logon that failed after a run of it made a change: the steps,
        // since nothing but its own log lines tells what they left.
        if (inv.command != "login" || !inv.chap.user || outcome.changed) return;
        bool changed = false;
        for (const KxRunRecord& run : runs) changed = changed || (run.ending == KxRunRecord::Exited && run.code == 0);
        if (!changed) return;
        for (const KxRunRecord& run : runs) outcome.stop.steps.push_back(run.command + ": " + run.how);
        return;
    }

    for (const KxRunRecord& run : runs) outcome.stop.steps.push_back(run.command + ": " + run.how);
    // A record without a step, though a tool ran, says nothing of what that tool did.
    bool ran = false;
    for (const KxRunRecord& run : runs) ran = ran || run.ending != KxRunRecord::NotStarted;
    if (actions != nullptr && (!actions->empty() || !ran)) {
        for (const KxAction& action : *actions) {
            std::string left = leftBy(action);
            if (!left.empty()) outcome.stop.state.push_back(std::move(left));
        }
        if (outcome.stop.state.empty()) outcome.stop.state.push_back("nothing was changed");
        return;
    }
    // Without the plug-in's record, the runs' command lines are all there is: they are shown, and
    // what they left is not read from them.
    if (changesNothing(inv)) outcome.stop.state.push_back("nothing was changed");
}

}  // namespace kxcli

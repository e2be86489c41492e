// The result of one run of kxiscsi and how it is shown: what the command found (stdout's lines and
// the same as members of the JSON object), what it changed, why it failed, and how a stop ended.
#pragma once

#include <iosfwd>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "kxiscsi/KxVolume.h"

namespace kxcli {

struct Invocation;

enum ExitStatus : int {
    kExitOk = 0,           // the operation returned 1
    kExitFailed = 1,       // the operation returned 0, or a log record could not be written
    kExitUsage = 2,        // bad options or operands, an unusable configuration, log file or password
    kExitUnavailable = 3,  // the plug-in did not load, refuses this system, or lacks a function asked for
    kExitSignal = 128,     // plus the number of the signal that stopped the run
};

// Why a run failed; an empty message on success.
struct Failure {
    std::string message;  // kxiscsi's first line
    // Why beyond its one line, the plug-in's own record: a tool's exit status explained (code 0
    // when no tool's status is the reason), and the next step in kxiscsi's words.
    KxIscsiadmError detail;
    // The tool whose exit status that is: iscsiadm, unless the plug-in's record names another
    // (multipath, whose flush of a map failed).
    std::string tool = "iscsiadm";
    // The next step's row in the table of next steps (kxtk/KxNextSteps.h), and the Ansible
    // modules' words for it where they differ from kxiscsi's; empty where the plug-in named none.
    std::string hintId;
    std::string moduleHint;
    // The reason stands on its own, though no tool's status is explained: the kernel's answer, a
    // volume function's refusal. The plug-in's failure lines are then not needed to say why.
    bool ownReason = false;
    // The plug-in's failure lines (their messages) where they are all there is to say why
    // (FailureLines::settle); stderr shows them, JSON carries them in "error".
    std::vector<std::string> log;
};

// How the run was stopped, or what a failed CHAP logon left: which tool runs the operation made
// and how each ended, and what that leaves, when the administrator needs to know (reportSteps).
struct StopReport {
    int signal = 0;  // the signal that stopped the run, 0 for none
    std::vector<std::string> steps;
    std::vector<std::string> state;
};

struct Outcome {
    int status = kExitOk;
    // Where set (0 and up), the process's exit status in place of `status`: health's verdict.
    int exitStatus = -1;
    // What the command found: its stdout lines, and the same as members of the JSON object.
    std::vector<std::string> lines;
    nlohmann::json fields = nlohmann::json::object();
    // What a 1.2 function changed (with --check: would change) and each step, in order; nothing
    // from an older plug-in's path, which cannot tell. Under --check stdout shows the steps as
    // "would STEP" lines; otherwise stderr shows them as "kxiscsi: done: STEP" with -v or after a
    // failure, and JSON always as "changed" and "actions".
    std::optional<bool> changed;
    std::vector<std::string> actions;
    std::vector<std::string> notes;  // said on stderr as "kxiscsi: note: ...", and in JSON
    Failure failure;
    StopReport stop;
    // What the call did as values, where the plug-in records it (KXISCSI_1.3): what reportSteps
    // words a stop's or a failed step's leavings from.
    std::optional<KxCallRecord> record;

    static Outcome failed(int status, std::string why);
};

// Shows the outcome: plain lines (or one JSON object with --json) on `out`; an error, the steps
// and what they left on `err`.
void printOutcome(const Invocation& inv, const Outcome& outcome, std::ostream& out, std::ostream& err);

}  // namespace kxcli

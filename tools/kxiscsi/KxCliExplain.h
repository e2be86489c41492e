// What kxiscsi makes of a failure: kxiscsi's own advice in place of the plug-in's hints, and the
// plug-in's failure lines held back until the outcome says whether they are needed.
#pragma once

#include <string>
#include <vector>

#include "kxiscsi/KxVolume.h"
#include "kxplatform/EvDebugWatch.h"

namespace kxcli {

struct Invocation;
struct Outcome;

// The next step of a failure as kxiscsi shows it: where the plug-in names a row of the table of
// next steps (KxCallRecord::nextStep), the row's words for kxiscsi, which name its commands and
// flags, and the Ansible modules' where they differ, their blanks filled with `args`; otherwise
// (an older plug-in, an id this kxiscsi does not know) the plug-in's hint as it gives it.
struct Advice {
    std::string hint;
    std::string id;          // empty: the plug-in named no row that kxiscsi knows
    std::string moduleHint;  // empty: the same as `hint`
};
Advice adviceFor(const std::string& hint, const std::string& id, const std::vector<std::string>& args);

// The plug-in's failure lines (level -1) of a run, from the loading of the plug-in to the
// outcome. By default they are held back from stderr: the run's outcome decides (settle). -v and
// -vv show every line as it comes; a --log-file gets every line as it comes, as the record.
// What reaches stderr has its control characters spelled out (kxtk::shownText).
class FailureLines final : public EvDebugWatch {
public:
    explicit FailureLines(const Invocation& inv);
    ~FailureLines() override;  // writes what is still held back
    bool seen(const EvDebugRecord& record) override;
    // After the run: where the outcome is a failure for which kxiscsi has no reason of its own
    // (speaksForItself), the held lines go to stderr and the messages of all of them to
    // outcome.failure.log; otherwise the held ones are dropped. Later lines are not held.
    void settle(Outcome& outcome);

private:
    bool m_hold;
    std::vector<EvDebugRecord> m_held;
    std::vector<std::string> m_messages;
};

// Whether an outcome says why without the plug-in's failure lines: success, a status of
// kxiscsi's own (usage, an unusable plug-in), iscsiadm's exit status explained, what a CHAP logon
// or a stopped run left, a reason that stands on its own (Failure::ownReason).
bool speaksForItself(const Outcome& outcome);

}  // namespace kxcli

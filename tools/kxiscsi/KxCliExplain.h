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

// kxiscsi's own next step for a failure the plug-in explained (`detail`): the plug-in words its
// hints for any host, kxiscsi names its commands and flags. By iscsiadm's exit status where it has
// advice for it (the status's code and name both), else by the plug-in's phrases for a step that
// one of kxiscsi's commands or flags takes; `iqn` is the target that `kxiscsi status` shows (empty:
// all). A hint that names no such step is as the plug-in gives it.
std::string kxiscsiAdvice(const KxIscsiadmError& detail, const std::string& iqn = "");

// The plug-in's failure lines (level -1) of a run, from the loading of the plug-in to the
// outcome. By default they are held back from stderr: the run's outcome decides (settle). -v and
// -vv show every line as it comes; a --log-file gets every line as it comes, as the record.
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

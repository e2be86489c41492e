// The frame of every worker that changes iscsiadm's node database (discovery, logon, logoff,
// deletion, the CHAP logon): the argument check, the presence test of iscsiadm, the checks of the
// values that ride on its command lines, then the host lock (KxStateLock.h), and only then its
// runs, under that lock as one.
#pragma once

#include <initializer_list>
#include <vector>

#include "KxFrame.h"
#include "KxSecretArgs.h"
#include "KxStateLock.h"
#include "KxToolPaths.h"
#include "KxToolRun.h"

namespace kxiscsi {
namespace detail {

// Runs `work` (int work(Frame&): the worker's result) in the frame of `tag` once every check has
// passed and the lock is held: that of `target`'s records, or without a target (a discovery)
// the whole node database's; 0, after the line of the check that failed, without it.
template <class Work>
int RunNodeWorker(const char* tag, std::initializer_list<const void*> args, const std::vector<ArgValue>& values,
                  const char* target, Work work) {
    Frame frame(tag);
    if (!frame.ArgumentsPresent(args) || !ToolPresent(frame, kIscsiadm) || !ValuesFit(frame, values)) return 0;
    StateLock lock(target != nullptr ? target : "");
    if (!lock.Take(frame)) return 0;
    return work(frame);
}

}  // namespace detail
}  // namespace kxiscsi

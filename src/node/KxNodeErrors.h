// How the node work and the volume functions say why they failed (KxVolumeError).
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include <kxiscsi/KxVolume.h>
#include <kxplatform/KxProcess.h>

#include "KxLineSink.h"

namespace kxiscsi {
namespace detail {

// A failure as the plug-in carries it: what a host reads (KxVolumeError, its hint in words for any
// host), and which row of the table of next steps (kxtk/KxNextSteps.h) that hint is, with what
// fills the row's blanks, for the call record. A report's error is its KxVolumeError part.
struct Fault : KxVolumeError {
    std::string nextStep;
    std::vector<std::string> nextStepArgs;
};

// A row of the table of next steps and what fills its blanks; no id: no next step.
struct Next {
    const char* id = nullptr;
    std::vector<std::string> args = {};
};

// A failure with `message` and the next step `next` (its host-neutral words as the hint).
Fault Failure(std::string message, Next next = {});
// A tool that is not installed: its path, and the package that brings it where one does.
Fault ToolMissing(const char* path);
// A run of iscsiadm that exited with `result`: the message, then the exit status explained.
Fault IscsiadmFailure(std::string message, int result, const std::string& err);
// A run of another tool (dmsetup, multipath): the message with the tool's first line of error.
Fault ToolFailure(std::string message, int result, const std::string& err, Next next);
// An operation that returned 0: the message, explained by the last failed tool run of this
// thread after `mark` (KxProcess::runMark() before the operation) when there was one, with what
// it wrote; else the operation failed before it ran a tool, and its log lines say why.
Fault OperationFailure(std::string message, unsigned long long mark);
// `error` with the next step `next` in place of its own.
void SetNext(Fault& error, Next next);
// The row of iscsiadm's exit status `code` (with what iscsiadm wrote, `errorText`, where it names
// a lock file), and what fills its blanks.
Next IscsiadmNext(int code, std::string_view errorText);

// The first line of a tool's error text, for a message.
std::string FirstLine(const std::string& text);

// A failed call: "<what> failed: MESSAGE" at -1, and the result without ok, with `error`.
template <class Result>
Result Failed(LineSink& log, const char* what, Result& result, KxVolumeError error) {
    log.Log(-1, "%s failed: %s", what, error.message.c_str());
    result.ok = false;
    result.error = std::move(error);
    return result;
}

}  // namespace detail
}  // namespace kxiscsi
